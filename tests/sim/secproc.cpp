// The simulated security processor: MAC companions, and the processor behind
// its devices.
#include "sim/sim_secproc.h"
#include "sim/simroot.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <string>

#include <gtest/gtest.h>

namespace {

// Checks the simulated security processor against values worked out separately, and its requests
// against expected refusal codes. The first tests compare MAC companion files and a derived DUKPT
// key with known results. The later ones build raw requests with ask() and hand them straight to
// the processor, bypassing the device layer. Sealed keys and certificates are state kept in a
// folder of the root, so those tests depend on which root is alive when a processor is opened or
// installed.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SimSecproc, CompanionsCoverContentOrNameAndContent)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    const TdesKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string path = root.path() + "/tmp/terminal.cfg";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the companions are computed.
    std::ofstream(path) << "[VQX]\n";
    ASSERT_EQ(sim_mac_companion(path.c_str(), false, key), 0);
    ASSERT_EQ(sim_mac_companion(path.c_str(), true, key), 0);

    Block8 mac;
    const std::string content = "[VQX]\n";
    ASSERT_TRUE(retail_mac(key, reinterpret_cast<const uint8_t *>(content.data()),
                           content.size(), &mac));
    // The plain companion holds the raw MAC bytes of the content alone, with no text encoding.
    EXPECT_EQ(slurp(path + ".mac"), std::string(mac.begin(), mac.end()));

    // The name goes in without its folder and with no separator, so the hashed text is
    // "terminal.cfg[VQX]\n". Moving the file keeps its companion valid, while renaming it does
    // not.
    const std::string named = "terminal.cfg" + content;
    uint8_t digest[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(named.data(), named.size(), digest, &n, EVP_sha256(), nullptr), 1);
    // The MAC here is taken over the 32-byte SHA-256 digest, not over the text itself.
    ASSERT_TRUE(retail_mac(key, digest, sizeof digest, &mac));
    EXPECT_EQ(slurp(path + ".smac"), std::string(mac.begin(), mac.end()));

    EXPECT_EQ(sim_mac_companion((root.path() + "/tmp/missing").c_str(), false, key), -1);
}

// The MAC key of a KSN is the request MAC variant of the published
// transaction key: FFFF9876543210E00001 under the test BDK has the key
// 042666B49184CFA368DE9628D0397BC9, and the variant flips byte 6 of each half.
TEST(SimSecproc, MacKeyOfAKsn)
{
    const Ksn ksn = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01};
    // Counting from 0, byte 6 of each half is XORed with FF: CF becomes 30 in the first half and
    // 7B becomes 84 in the second. The other bytes are those of the transaction key.
    const TdesKey expected = {0x04, 0x26, 0x66, 0xB4, 0x91, 0x84, 0x30, 0xA3,
                              0x68, 0xDE, 0x96, 0x28, 0xD0, 0x39, 0x84, 0xC9};
    TdesKey mac_key;
    ASSERT_TRUE(sim_dukpt_mac_key(SIM_TEST_BDK, ksn, &mac_key));
    EXPECT_EQ(mac_key, expected);
}

} // namespace

// ---- The processor behind /dev/sapi and /dev/sapi0 ----

#include "platform/device.h"
#include "platform/secproc_dev.h"

namespace {

/* One request straight to the processor: the refusal code, or 0. */
int ask(SimSecproc &p, uint8_t op, uint8_t mode, uint8_t acquirer, uint8_t index,
        std::vector<uint8_t> data, uint32_t claimed = 0xFFFFFFFF,
        std::vector<uint8_t> *answer = nullptr)
{
    // A claimed length of 0xFFFFFFFF stands for the real data size; any other value is sent as
    // given, which lets a case lie about its length.
    SapiRequestHeader h = {op, mode, acquirer, index,
                           claimed == 0xFFFFFFFF ? (uint32_t)data.size() : claimed};
    std::vector<uint8_t> req(sizeof h);
    // The header is copied as it lies in memory, so the struct's layout and the host's byte order
    // are the request format.
    memcpy(req.data(), &h, sizeof h);
    req.insert(req.end(), data.begin(), data.end());
    std::vector<uint8_t> local;
    bool answered = false;
    int code = 0;
    // Callers that pass no answer vector still need somewhere for the reply to go, hence the local
    // one.
    long n = p.write("/dev/sapi", req.data(), req.size(), answer ? answer : &local, &answered,
                     &code);
    return n < 0 ? code : 0;
}

TEST(SimSapi, HeaderChecksAndUnknownRequests)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    SimSapi s = sim_sapi_install();
    ASSERT_TRUE(s.processor);
    SimSecproc &p = *s.processor;
    struct Case {
        const char *what;
        uint8_t op, mode, acquirer, index;
        // Layouts differ by request. Key generation ends with the bit length, low byte first: {0,
        // 4} is 1024 and {192, 0} is 192. Certificate strings carry a length byte before them, the
        // common name first, so {0, 3, 'f', 'o', 'o'} has an empty name; its error wins although
        // "foo" is also an unknown usage.
        std::vector<uint8_t> data;
        uint32_t claimed;
        // 0 means accepted. Acquirers 99 and 100 sit on either side of the upper limit.
        int code;
    } cases[] = {
        {"data length differs from the bytes", 0xC1, 0xD1, 1, 0, {3}, 2, SAPI_ERR_INVALID_DATA_LENGTH},
        {"acquirer 100", 0xC1, 0xD1, 100, 0, {3}, 0xFFFFFFFF, SAPI_ERR_INVALID_ACQUIRER},
        {"acquirer 99", 0xC1, 0xD1, 99, 0, {3}, 0xFFFFFFFF, 0},
        {"register 3", 0xC1, 0xD1, 1, 3, {3}, 0xFFFFFFFF, SAPI_ERR_INVALID_KEY_INDEX},
        {"MAC algorithm other than 3", 0xC1, 0xD1, 1, 0, {1}, 0xFFFFFFFF, SAPI_ERR_INVALID_MAC_ALGORITHM},
        {"decryption is not offered", 0xB0, 0xD2, 1, 0, {}, 0xFFFFFFFF, SAPI_ERR_INVALID_OPERATION},
        {"PIN block format 2", 0xB9, 0xD1, 0, 0, {2}, 0xFFFFFFFF, SAPI_ERR_INVALID_PIN_FORMAT},
        {"no key in the register", 0xB1, 0xD2, 5, 2, std::vector<uint8_t>(8), 0xFFFFFFFF, SAPI_ERR_INVALID_KEY_DATA},
        {"key generation: unknown algorithm", 0xB6, 0xD1, 0, 0, {'0', 'K', 'X', 'D', 0, 8}, 0xFFFFFFFF, SAPI_ERR_INVALID_KEY_ALGORITHM},
        {"key generation: 1024-bit RSA", 0xB6, 0xD1, 0, 0, {'0', 'K', 'R', 'D', 0, 4}, 0xFFFFFFFF, SAPI_ERR_INVALID_KEY_LENGTH},
        {"key generation: 192-bit TDES", 0xB6, 0xD1, 0, 0, {'0', 'K', 'T', 'D', 192, 0}, 0xFFFFFFFF, SAPI_ERR_INVALID_KEY_LENGTH},
        {"certificate: unknown key usage", 0xBD, 0xD1, 0, 0, {1, 'x', 3, 'f', 'o', 'o'}, 0xFFFFFFFF, SAPI_ERR_INVALID_STRING},
        {"certificate: empty common name", 0xBD, 0xD1, 0, 0, {0, 3, 'f', 'o', 'o'}, 0xFFFFFFFF, SAPI_ERR_INVALID_COMMON_NAME},
        {"a key file of another processor", 0xB8, 0xD1, 1, 0, std::vector<uint8_t>(50, 'V'), 0xFFFFFFFF, SAPI_ERR_INVALID_PROTECTED_KEY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(p, c.op, c.mode, c.acquirer, c.index, c.data, c.claimed), c.code) << c.what;
    // Refused requests are logged too, in the order sent. The size must hold before entry 1, the
    // acquirer 100 case, is read.
    ASSERT_EQ(p.requests().size(), std::size(cases));
    EXPECT_EQ(p.requests()[1].refused, SAPI_ERR_INVALID_ACQUIRER);
    // Both device names are released so that a later test can install its own processor.
    dev_unregister(SAPI_DEVICE);
    dev_unregister(SAPI0_DEVICE);
}

// Sealed files: every seal differs, a restarted processor of the same root opens
// them, a processor of another root does not; terminal.crt is the CA's.
TEST(SimSapi, SealedKeysSurviveARestartOfTheirRootOnly)
{
    const TdesKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Declared outside the inner block because they must outlive the first root: the second root's
    // processor is tried with the same block and compared with the same certificate.
    std::vector<uint8_t> sealed, block;
    std::string cert;
    {
        SimRoot root;
        ASSERT_TRUE(root.ok());
        std::string state = root.path() + "/sim/secproc";
        auto p = SimSecproc::open(state);
        ASSERT_TRUE(p);
        sealed = p->seal_initial_key(key);
        // Sealing the same key twice must give different bytes, so equal keys cannot be recognised
        // from their files.
        EXPECT_NE(p->seal_initial_key(key), sealed);
        std::string plain(key.begin(), key.end());
        EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find(plain), std::string::npos);
        // An initial load takes the ten-byte IKSN followed directly by the sealed key, and answers
        // with the DUKPT block used below.
        std::vector<uint8_t> data = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0, 0};
        data.insert(data.end(), sealed.begin(), sealed.end());
        ASSERT_EQ(ask(*p, 0xB2, 0xD1, 1, 0, data, 0xFFFFFFFF, &block), 0);
        cert = p->terminal_cert_pem();
        // The first processor is gone before the folder is opened again, so the second can only
        // know what was stored there.
        p.reset();

        auto again = SimSecproc::open(state);
        ASSERT_TRUE(again);
        TdesKey ipek;
        Ksn iksn;
        // Starts at 9 so that the 0 expected below must have been written by the call.
        uint32_t counter = 9;
        EXPECT_TRUE(again->open_dukpt_block(block, &ipek, &iksn, &counter));
        EXPECT_EQ(ipek, key);
        EXPECT_EQ(counter, 0u);
        EXPECT_EQ(again->terminal_cert_pem(), cert);
        std::vector<uint8_t> answer;
        EXPECT_EQ(ask(*again, 0xB8, 0xD1, 1, 0, block, 0xFFFFFFFF, &answer), 0);
        // The answer to an accepted block is ten bytes longer than the block.
        EXPECT_EQ(answer.size(), 10 + block.size());
    }
    SimRoot other;
    ASSERT_TRUE(other.ok());
    SimSapi s = sim_sapi_install();
    ASSERT_TRUE(s.processor);
    // A block from another root is refused as a corrupt DUKPT block, unlike the 50 bytes of 'V' in
    // the test above, which the same request rejects as an invalid protected key.
    EXPECT_EQ(ask(*s.processor, 0xB8, 0xD1, 1, 0, block), SAPI_ERR_DUKPT_CORRUPT);
    EXPECT_NE(s.processor->terminal_cert_pem(), cert);
    EXPECT_EQ(slurp(other.path() + "/usr/local/share/certs/terminal.crt"),
              s.processor->terminal_cert_pem());
    dev_unregister(SAPI_DEVICE);
    dev_unregister(SAPI0_DEVICE);
}

} // namespace
