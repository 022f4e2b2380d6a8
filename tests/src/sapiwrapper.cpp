// The security-processor interface against the simulated processor, through the
// device seam: request framing of every operation, the published DUKPT test
// data, PAN digit selection, error paths (the device closed on every way out),
// the key-load counter, certificates, the tool runner and the SRED log rule.
#include "src/sapiwrapper.h"

#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "src/helper_mbuf.h"
#include "platform/device.h"
#include "platform/root.h"
#include "sim/sim_secproc.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// The BDK and the initial KSN of the test data. The low 21 bits of the KSN are the transaction
// counter and are zero here, which an initial KSN has to satisfy.
const char kBdk[] = "0123456789ABCDEFFEDCBA9876543210";
const char kIksn[] = "FFFF9876543210E00000";

/* The test data's transaction key at counter, derived by the tests' own DUKPT. */
TdesKey test_key_at(uint32_t counter)
{
    // The counter fills the low 21 bits of the KSN: bytes 9 and 8 and the lower five bits of byte
    // 7. The OR keeps the upper three bits of E0, which belong to the device's identifier. Counter
    // 1 gives FFFF9876543210E00001.
    Bytes ksn = hex_bytes(kIksn);
    ksn[9] = (uint8_t)counter;
    ksn[8] = (uint8_t)(counter >> 8);
    ksn[7] |= (uint8_t)(counter >> 16 & 0x1F);
    return dukpt_oracle::transaction_key(dukpt_oracle::key_of(kBdk), ksn);
}

// Gives each test a new simulated processor behind both device names, plus helpers that send raw
// requests, load keys and read the processor's request log. Tests arm a fault or load a key
// through proc(), call the interface, then compare the result, the log and all_closed().
class Sapi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_ = sim_sapi_install();
        ASSERT_TRUE(sim_.processor);
        // The pause, the load counter and the Environment fields are globals that outlive a test.
        // They are set here so that no test depends on the one before it; the load counter matters
        // most, since tests compare its absolute value.
        sapi_keygen_pause_ms = 0;
        sapi_op_key_load_count = 0;
        Environment.sred_enforced = 0;
        Environment.options = 0;
    }
    void TearDown() override
    {
        // Takes both devices out of the registry, so that the simulation of one test does not stay
        // reachable in the next.
        dev_unregister(SAPI_DEVICE);
        dev_unregister(SAPI0_DEVICE);
    }

    SimSecproc &proc() { return *sim_.processor; }

    /* One request on /dev/sapi through the interface: 0 and the answer, or 1. */
    int exchange(uint8_t op, uint8_t mode, uint8_t acquirer, uint8_t index, const Bytes &data,
                 Bytes *answer = nullptr)
    {
        Bytes req(8 + data.size());
        // The header is four single bytes and a 32-bit length, eight bytes together, and the
        // length counts the data alone. It goes out in the machine's byte order: 25 bytes of data
        // appear as 19000000 in the framing test.
        SapiRequestHeader h = {op, mode, acquirer, index, (uint32_t)data.size()};
        memcpy(req.data(), &h, 8);
        if (!data.empty())
            memcpy(req.data() + 8, data.data(), data.size());
        if (sapi_open() != 0)
            return 1;
        int rc = sapi_write((const SapiRequestHeader *)req.data(), (uint32_t)req.size());
        // Without an answer pointer nothing is read and the write alone decides the result. A
        // failed write skips the read, but the close below is reached either way.
        if (rc == 0 && answer != nullptr) {
            answer->resize(4096);
            int n = 4096;
            rc = sapi_read(answer->data(), &n);
            // Cut to the length that was read, or emptied after a failed read, so a caller never
            // sees the 4096 bytes of buffer as an answer.
            answer->resize(rc == 0 ? (size_t)n : 0);
        }
        sapi_close();
        return rc;
    }

    /* The initial load of the test IPEK (derived from the test BDK and IKSN by
     * the key-loading side) through B2: the DUKPT data block. */
    Bytes initial_block(const char *iksn = kIksn)
    {
        TdesKey bdk, ipek;
        Ksn k;
        Bytes b = hex_bytes(kBdk), i = hex_bytes(iksn);
        std::copy(b.begin(), b.end(), bdk.begin());
        std::copy(i.begin(), i.end(), k.begin());
        EXPECT_TRUE(dukpt_ipek(bdk, k, &ipek));
        // The load request carries the ten bytes of the IKSN first and the sealed initial key
        // behind them. The key is sealed by this same simulated processor, which has to open it
        // again.
        Bytes data = i;
        Bytes file = proc().seal_initial_key(ipek);
        data.insert(data.end(), file.begin(), file.end());
        Bytes block;
        EXPECT_EQ(exchange(SAPI_OP_DUKPT_INITIAL_LOAD, SAPI_MODE_NONE, 1, 0, data, &block), 0);
        return block;
    }

    /* Loads the next DUKPT key of block into a register (B8); the KSN. */
    Bytes advance(Bytes *block, uint8_t acquirer, uint8_t index)
    {
        // The answer is the ten-byte KSN followed by the successor block. The caller's block is
        // replaced by that successor, so calling again moves on to the next counter. On a failure
        // the block stays as it was and the returned KSN is empty.
        Bytes answer;
        if (exchange(SAPI_OP_KEY_LOAD, SAPI_MODE_NONE, acquirer, index, *block, &answer) != 0 ||
            answer.size() < 10)
            return {};
        block->assign(answer.begin() + 10, answer.end());
        return Bytes(answer.begin(), answer.begin() + 10);
    }

    /* A DUKPT key of the test data loaded into a register. */
    void load_dukpt(uint8_t acquirer, uint8_t index)
    {
        // Starts from a new initial block each time, so the register ends up with the key at
        // counter 1. That is why the expected values elsewhere use test_key_at(1).
        Bytes block = initial_block();
        ASSERT_EQ(advance(&block, acquirer, index).size(), 10u);
    }

    /* A sealed key file under the root, as key injection leaves it. */
    std::string key_file(const Bytes &sealed, const char *name = "/tmp/key.mpk")
    {
        // The file is written below the simulated root, but the name is returned without the root,
        // as the interface expects its paths. Calls that use the default name overwrite the same
        // file.
        EXPECT_TRUE(write_file(root_.path() + name,
                               std::string(sealed.begin(), sealed.end())));
        return name;
    }

    /* The requests since the last call, and the devices all closed. */
    std::vector<SapiLogEntry> take_requests()
    {
        // Only fetches and empties the log; whether the devices are closed is for all_closed() to
        // tell. Calling it and dropping the result clears out earlier requests before a measured
        // call.
        auto r = proc().requests();
        proc().clear_requests();
        return r;
    }

    /* The refusal code of the last request (-1 when there was none); the
     * requests are cleared unless keep. */
    int last_refused(bool clear = true)
    {
        // Passing false leaves the log in place. The value -1 lies outside the one-byte refusal
        // codes, so an empty log cannot be mistaken for a refusal.
        auto r = proc().requests();
        if (clear)
            proc().clear_requests();
        return r.empty() ? -1 : r.back().refused;
    }

    bool all_closed()
    {
        // Looks at both sides: the simulated devices count no open descriptor, and the interface
        // has reset its own descriptor variable.
        return sim_.sapi->open_descriptors() == 0 && sim_.sapi0->open_descriptors() == 0 &&
               sapi_fd == -1;
    }

    // Declared before sim_, so the root exists before the simulation is set up and is destroyed
    // after it.
    SimRoot root_;
    SimSapi sim_;
};

// ---- The published ANSI X9.24-1 test data through the request path ----

TEST_F(Sapi, PublishedDukptTestDataThroughTheRequestPath)
{
    Bytes block = initial_block();
    ASSERT_FALSE(block.empty());
    TdesKey ipek;
    Ksn iksn;
    // Starts at a value that the block cannot hold, so the check for 0 proves that the counter was
    // really written.
    uint32_t counter = 99;
    ASSERT_TRUE(proc().open_dukpt_block(block, &ipek, &iksn, &counter));
    EXPECT_EQ(hex_text(Bytes(ipek.begin(), ipek.end())), "6AC292FAA1315B4D858AB3A3D7D5933A");
    EXPECT_EQ(counter, 0u);

    // The first advance moves from counter 0 to 1 and puts that key into acquirer 1, index 0, the
    // same pair that the PIN call below names.
    EXPECT_EQ(hex_text(advance(&block, 1, 0)), "FFFF9876543210E00001");
    proc().set_pin("1234");
    uint8_t pin_block[32];
    int len = sizeof pin_block;
    ASSERT_EQ(sapi_online_pin_encrypt(0, "4012345678909", pin_block, &len, 1, 0), 0);
    EXPECT_EQ(hex_text(Bytes(pin_block, pin_block + len)), "1B9C1845EB993A7A");
    EXPECT_FALSE(proc().pin_held()); // a PIN serves one block
    EXPECT_TRUE(all_closed());

    // The next key of the block: the next counter and the published block.
    EXPECT_EQ(hex_text(advance(&block, 1, 0)), "FFFF9876543210E00002");
    // The first block used up the PIN, so it has to be set again. The length is both input and
    // output and now holds 8, so it is also set back to the buffer size.
    proc().set_pin("1234");
    len = sizeof pin_block;
    ASSERT_EQ(sapi_online_pin_encrypt(0, "4012345678909", pin_block, &len, 1, 0), 0);
    EXPECT_EQ(hex_text(Bytes(pin_block, pin_block + len)), "10A01C8D02C69107");
}

TEST_F(Sapi, DukptRefusalsOfTheProcessor)
{
    Bytes block = initial_block();
    // Near exhaustion: the last counter is handed out, then no more keys.
    proc().dukpt_counter_next(0x1FF7FF);
    // A DUKPT counter may have at most ten one bits. 0x1FF7FF has twenty, so the next usable one
    // is 0x1FF800 with exactly ten, which reads FFF800 behind the upper bits of E0. Any larger
    // 21-bit counter has more than ten, so the following advance must find none left.
    EXPECT_EQ(hex_text(advance(&block, 1, 0)), "FFFF9876543210FFF800");
    LogCapture log;
    EXPECT_TRUE(advance(&block, 1, 0).empty());
    EXPECT_NE(log.text().find("sapi_write ERROR: Error: No more DUKPT keys available\n"),
              std::string::npos);
    EXPECT_EQ(last_refused(), SAPI_ERR_DUKPT_EXHAUSTED);

    // A block changed by one bit is corrupt; an IKSN with counter bits is refused.
    Bytes bad = initial_block();
    // Flips one bit in the middle of the block, inside the data and not at an edge.
    bad[bad.size() / 2] ^= 1;
    EXPECT_TRUE(advance(&bad, 1, 0).empty());
    EXPECT_EQ(last_refused(), SAPI_ERR_DUKPT_CORRUPT);
    Bytes data = hex_bytes("FFFF9876543210E00001");
    // One byte is no sealed key either. The code expected below is the one for the IKSN, so the
    // IKSN must be judged before the key behind it.
    data.push_back(0);
    EXPECT_EQ(exchange(SAPI_OP_DUKPT_INITIAL_LOAD, SAPI_MODE_NONE, 1, 0, data), 1);
    EXPECT_EQ(last_refused(), SAPI_ERR_INVALID_IKSN);
}

// ---- Framing of every operation ----

struct FrameCase {
    // One interface call and the exact requests it has to send. The hex strings are split at the
    // field borders, with the eight-byte header first: operation, mode, acquirer, index, length.
    const char *what;
    std::function<int()> call;
    const char *device;
    std::vector<std::string> requests; // hex of each request, in order
};

TEST_F(Sapi, RequestFramingOfEveryOperation)
{
    const Bytes p16 = hex_bytes("00112233445566778899AABBCCDDEEFF");
    Bytes out(2048);
    int out_len = 0;
    Buf msg(hex_bytes("0102030405060708090A0B0C0D0E0F1011121314"));
    Buf mac4(hex_bytes("A1B2C3D4"));
    Buf result;
    Buf rsa_in(Bytes(16, 0x11));
    ASSERT_TRUE(write_file(root_.path() + "/tmp/k.mpk", "KEYFILE"));
    // The comparison reads whole requests, so the simulation is told to keep their data in plain.
    proc().keep_plain_requests(true);
    // Encryption and key-file loading take the index before the acquirer, while the header has
    // them the other way round: arguments 1, 7 become 0701. The CBC length of 25 is one IV length
    // byte, eight IV bytes and 16 of data. The verification's 25 is one MAC length byte, four MAC
    // bytes and 20 of message.
    const std::vector<FrameCase> cases = {
        {"CBC of 16 bytes: data length 25, 33 bytes in all",
         [&] { return sapi_encrypt_buffer(p16.data(), 16, out.data(), &out_len, 1, 7, SAPI_MODE_CBC); },
         "/dev/sapi", {"B1D3070119000000" "080000000000000000" "00112233445566778899AABBCCDDEEFF"}},
        {"ECB of 16 bytes: no IV",
         [&] { return sapi_encrypt_buffer(p16.data(), 16, out.data(), &out_len, 2, 7, SAPI_MODE_ECB); },
         "/dev/sapi", {"B1D2070210000000" "00112233445566778899AABBCCDDEEFF"}},
        {"raw RSA private-key operation",
         [&] { return sapi_rsa_priv_enc(&rsa_in.b, &result.b, 0, 0); },
         "/dev/sapi", {"B1D1000010000000" + std::string(32, '1')}},
        {"PIN block: format request, then the selected digits",
         [&] { int n = 32; return sapi_online_pin_encrypt(0, "4012345678909", out.data(), &n, 3, 0); },
         "/dev/sapi", {"B9D100000100000000", "BBD203000C000000" "343031323334353637383930"}},
        {"MAC generation after its initialisation",
         [&] { return sapi_mac_generate(&msg.b, &result.b, 5); },
         "/dev/sapi", {"C1D105000100000003", "C0D9050114000000" "0102030405060708090A0B0C0D0E0F1011121314"}},
        {"MAC verification: 4-byte MAC over 20 bytes, data length 25",
         [&] { return sapi_mac_verify(&mac4.b, &msg.b, 5); },
         "/dev/sapi", {"C1D105000100000003", "C4D9050119000000" "04A1B2C3D4" "0102030405060708090A0B0C0D0E0F1011121314"}},
        {"RSA key generation: 14 bytes (refused: no key made here)",
         [&] { proc().refuse_next(SAPI_ERR_HARDWARE); return sapi_op_key_generate(SAPI_KEY_RSA, "/tmp/rsa.mpk", 0); },
         "/dev/sapi0", {"B6D1000006000000304B52440008"}},
        {"TDES key generation",
         [&] { return sapi_op_key_generate(SAPI_KEY_TDES, "/tmp/tdes.mpk", 2); },
         "/dev/sapi0", {"B6D1000206000000304B54448000"}},
        {"key file load: the whole file",
         [&] { return sapi_op_key_load_file("/tmp/k.mpk", 2, 12, nullptr); },
         "/dev/sapi0", {"B8D10C0207000000" "4B455946494C45"}},
        {"certificate: 39 bytes",
         [&] { return sapi_op_x509_generate("/tmp/cert.crt"); },
         "/dev/sapi0", {"BDD100001F000000" "0E2D6C6F63616C2D6B65796C6F6164" "0F6B6579456E6369706865726D656E74"}},
    };
    for (const FrameCase &c : cases) {
        take_requests();
        // The result is dropped on purpose. This test loads no working key first, so a call may
        // well be refused; what counts is the request that went out, which is logged either way.
        c.call();
        auto reqs = take_requests();
        // Has to stop the test on a mismatch, because the loop below indexes the expected list by
        // the number of logged requests.
        ASSERT_EQ(reqs.size(), c.requests.size()) << c.what;
        for (size_t i = 0; i < reqs.size(); i++) {
            EXPECT_EQ(hex_text(reqs[i].request), c.requests[i]) << c.what;
            EXPECT_EQ(reqs[i].device, c.device) << c.what;
        }
        EXPECT_TRUE(all_closed()) << c.what;
    }
}

TEST_F(Sapi, EncryptionSizeLimits)
{
    // Acquirer 1 gets a DUKPT key at index 1 for the CBC cases and a static TDES key at index 2
    // for the ECB cases. The call below picks the index by the mode.
    load_dukpt(1, 1);
    TdesKey k{};
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 1, nullptr), 0);
    Bytes big(1017, 0x42), out(1024);
    // A request may be 1024 bytes long. ECB adds the eight-byte header, so 1016 bytes fit and 1017
    // do not. CBC adds nine more for the IV and its length, so 1007 bytes make 1024 and 1008 make
    // 1025. The 1007-byte case passes the size check but is refused by the processor, as it is not
    // made of whole blocks.
    struct Case {
        int length;
        uint8_t mode;
        int rc;
        size_t sent; // bytes of the request; 0: refused before the device is opened
    } cases[] = {
        {1008, SAPI_MODE_CBC, 1, 0},
        {1007, SAPI_MODE_CBC, 1, 1024}, // sent whole; no multiple of 8 for the processor
        {1000, SAPI_MODE_CBC, 0, 1017},
        {1008, SAPI_MODE_ECB, 0, 1016},
        {1016, SAPI_MODE_ECB, 0, 1024},
        {1017, SAPI_MODE_ECB, 1, 0},
    };
    for (const Case &c : cases) {
        take_requests();
        // Comparing the number of opens tells a refusal made before the device was touched from
        // one made by the processor.
        int opens = sim_.sapi->opens();
        // A value that no result can have, so the last check of the loop proves the length is
        // written in both outcomes: the input length on success, 0 on failure.
        int n = -1;
        EXPECT_EQ(sapi_encrypt_buffer(big.data(), c.length, out.data(), &n,
                                      c.mode == SAPI_MODE_ECB ? 2 : 1, 1, c.mode),
                  c.rc)
            << c.length;
        auto reqs = take_requests();
        if (c.sent == 0) {
            EXPECT_TRUE(reqs.empty()) << c.length;
            EXPECT_EQ(sim_.sapi->opens(), opens) << c.length;
        } else {
            ASSERT_EQ(reqs.size(), 1u) << c.length;
            EXPECT_EQ(reqs[0].length, c.sent) << c.length;
        }
        EXPECT_EQ(n, c.rc == 0 ? c.length : 0);
    }
    EXPECT_TRUE(all_closed());
}

// ---- Cipher results checked with OpenSSL directly ----

Bytes evp(const char *name, const TdesKey &key, const Bytes &in)
{
    // Encrypts with OpenSSL alone, so the expected value does not come from the code under test.
    // DES-EDE is TDES with a two-part key of 16 bytes, and ECB ignores the IV.
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 8);
    int n = 0, t = 0;
    static const uint8_t iv[8] = {};
    EVP_EncryptInit_ex2(ctx, c, key.data(), iv, nullptr);
    // OpenSSL pads by default and would add a whole block to data that already fills its blocks.
    // With padding off the input must be a multiple of eight bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size());
    EVP_EncryptFinal_ex(ctx, out.data() + n, &t);
    out.resize((size_t)(n + t));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

TEST_F(Sapi, EcbUnderAStaticKeyAndCbcUnderTheDataKey)
{
    TdesKey k;
    Bytes kb = hex_bytes("0123456789ABCDEFFEDCBA9876543210");
    std::copy(kb.begin(), kb.end(), k.begin());
    int len = 0;
    // Goes into index 2 of acquirer 4. The reported length is that of the key, 16 bytes, not that
    // of the sealed file.
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 4, &len), 0);
    EXPECT_EQ(len, 16);
    Bytes plain = hex_bytes("4111111111111111D2512101000000000000000000000000");
    Bytes data = plain; // in place, as the callers do
    int n = 0;
    ASSERT_EQ(sapi_encrypt_buffer(data.data(), (int)data.size(), data.data(), &n, 2, 4,
                                  SAPI_MODE_ECB),
              0);
    EXPECT_EQ(data, evp("DES-EDE-ECB", k, plain));

    // CBC with the zero IV under the data encryption key of the DUKPT key at E00001.
    load_dukpt(4, 1);
    // This key sits at index 1 of the same acquirer, next to the static key at index 2, so the two
    // refusals at the end of the test differ from the good calls only in the index.
    const TdesKey key = test_key_at(1);
    data = plain;
    ASSERT_EQ(sapi_encrypt_buffer(data.data(), (int)data.size(), data.data(), &n, 1, 4,
                                  SAPI_MODE_CBC),
              0);
    EXPECT_EQ(data, evp("DES-EDE-CBC", dukpt_oracle::data_key(key), plain));
    // Neither the variant by itself nor the transaction key may give the same result. This pins
    // down that the last derivation step, from variant to data key, takes place.
    EXPECT_NE(data, evp("DES-EDE-CBC", dukpt_oracle::data_variant(key), plain));
    EXPECT_NE(data, evp("DES-EDE-CBC", key, plain));
    // A static key is no DUKPT key, and a DUKPT key is not for ECB.
    EXPECT_EQ(sapi_encrypt_buffer(plain.data(), 8, data.data(), &n, 2, 4, SAPI_MODE_CBC), 1);
    EXPECT_EQ(last_refused(), SAPI_ERR_INVALID_KEY_USAGE);
    EXPECT_EQ(sapi_encrypt_buffer(plain.data(), 8, data.data(), &n, 1, 4, SAPI_MODE_ECB), 1);
    EXPECT_EQ(last_refused(), SAPI_ERR_INVALID_KEY_USAGE);
}

TEST_F(Sapi, RetailMacGeneratedAndVerified)
{
    // The MAC calls take only an acquirer. They address index 1, as the framing test shows, so the
    // key has to be loaded there.
    load_dukpt(3, 1);
    Buf data(bytes_of("Now is the time for all "));
    Buf mac;
    ASSERT_EQ(sapi_mac_generate(&data.b, &mac.b, 3), 0);
    Bytes m = mac.bytes();
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(sapi_mac_verify(&mac.b, &data.b, 3), 0);

    // The MAC variant of the key at E00001.
    EXPECT_EQ(m, dukpt_oracle::retail_mac(dukpt_oracle::mac_key(test_key_at(1)), data.bytes()));

    // A MAC changed by one bit, or data changed by one bit, is refused.
    LogCapture log;
    Bytes bad = m;
    bad[7] ^= 1;
    Buf bad_mac(bad);
    EXPECT_EQ(sapi_mac_verify(&bad_mac.b, &data.b, 3), 1);
    // The result 1 is kept for a MAC that the processor judged wrong. The refusal code confirms
    // that the cause was the comparison and not, say, a missing key.
    EXPECT_EQ(last_refused(), SAPI_ERR_INVALID_MAC);
    EXPECT_NE(log.text().find("sapi_write ERROR: Error: Invalid MAC\n"), std::string::npos);
    Bytes changed = data.bytes();
    changed[0] ^= 0x80;
    Buf changed_data(changed);
    EXPECT_EQ(sapi_mac_verify(&mac.b, &changed_data.b, 3), 1);
    // A truncated MAC of four bytes is checked on its four bytes.
    Buf mac4(Bytes(m.begin(), m.begin() + 4));
    // The four bytes are the leading ones of the full MAC, and the one-byte length in the request
    // tells the processor how many to compare.
    EXPECT_EQ(sapi_mac_verify(&mac4.b, &data.b, 3), 0);
    EXPECT_TRUE(all_closed());
}

TEST_F(Sapi, MacSizeLimits)
{
    load_dukpt(3, 1);
    Buf mac;
    // Generation sends the eight-byte header and the message: 4088 + 8 is exactly 4096, and 4089
    // goes one over.
    Buf most(Bytes(4088, 1)), over(Bytes(4089, 1));
    EXPECT_EQ(sapi_mac_generate(&most.b, &mac.b, 3), 0);
    int opens = sim_.sapi->opens();
    // The oversized message gets a result of its own, and the unchanged number of opens shows that
    // it was caught before the device was opened.
    EXPECT_EQ(sapi_mac_generate(&over.b, &mac.b, 3), 2);
    EXPECT_EQ(sim_.sapi->opens(), opens);
    // MAC length + message length + 9 at most 4096.
    Buf m8(Bytes(8, 0)), m256(Bytes(256, 0));
    // The 9 is the eight-byte header and the one-byte MAC length. With a MAC of 8 the first
    // message has 4079 bytes and fills 4096 exactly; the second has 4080 and makes 4097.
    Buf fits(Bytes(4096 - 9 - 8, 1)), too_big(Bytes(4096 - 9 - 7, 1));
    LogCapture log;
    EXPECT_EQ(sapi_mac_verify(&m8.b, &fits.b, 3), SAPI_MAC_REFUSED); // sent: a wrong MAC
    // One more open, although a verification sends two requests: the initialisation and the check
    // share one open device.
    EXPECT_EQ(sim_.sapi->opens(), opens + 1);
    EXPECT_EQ(sapi_mac_verify(&m8.b, &too_big.b, 3), SAPI_MAC_VERIFY_FAILED);
    // A MAC of 256 bytes is one longer than its one-byte length field can express. Like the
    // oversized message, it gives the result for a check that could not run, not the one for a
    // wrong MAC.
    EXPECT_EQ(sapi_mac_verify(&m256.b, &fits.b, 3), SAPI_MAC_VERIFY_FAILED);
    EXPECT_EQ(sim_.sapi->opens(), opens + 1);
    std::string t = log.text();
    EXPECT_NE(t.find("Error MAC data too big\n"), std::string::npos);
    EXPECT_NE(t.find("Error: Incorrect size for MAC\n"), std::string::npos);
}

// ---- PAN digits of the PIN block ----

TEST_F(Sapi, PanDigitSelection)
{
    // Format 0 drops the check digit and sends at most the twelve digits before it. Of
    // 4000123456789010 that leaves 012345678901, and of a 13-digit PAN the first twelve. Format 1
    // sends the last ten digits with the check digit, or all of them when there are fewer.
    struct Case {
        uint8_t format;
        bool jmups;
        const char *pan;
        int rc;
        const char *sent; // digits of the block request; null: nothing written
    } cases[] = {
        {0, false, "4000123456789010", 0, "012345678901"}, // characters 4 to 15
        {0, false, "4012345678909", 0, "401234567890"},
        {0, false, "400012345678", 0, "40001234567"},      // 12 digits: the first 11
        {0, false, "400012345", 0, "40001234"},
        {0, false, "40001234", 1, nullptr},                // 8 digits: refused
        {0, true, "4000123456789010", 0, "012345678901"},  // the flag changes nothing
        {1, true, "4000123456789010", 0, "3456789010"},    // the last 10, check digit too
        {1, true, "4000123456", 0, "4000123456"},
        {1, true, "400012345", 0, "400012345"},
        {1, false, "4000123456789010", 4, nullptr},        // format 1 needs J-Mups
        {2, true, "4000123456789010", 4, nullptr},
    };
    proc().keep_plain_requests(true);
    // One key serves all the cases, since the encryption of a PIN block does not use up the
    // register.
    load_dukpt(1, 0);
    for (const Case &c : cases) {
        // A 1 in the options switches on the J-Mups support without which format 1 is refused.
        Environment.options = c.jmups ? 1 : 0;
        // Set for each case because a successful one uses the PIN up.
        proc().set_pin("1234");
        take_requests();
        uint8_t out[32];
        int len = sizeof out;
        EXPECT_EQ(sapi_online_pin_encrypt(c.format, c.pan, out, &len, 1, 0), c.rc) << c.pan;
        auto reqs = take_requests();
        // A null means refused before any request, so there is no digit string to look at. Not
        // even the format request may have gone out.
        if (c.sent == nullptr) {
            EXPECT_TRUE(reqs.empty()) << c.pan;
            continue;
        }
        ASSERT_EQ(reqs.size(), 2u) << c.pan;
        // The first request carries the format as its single data byte; the second holds the
        // digits as characters behind the eight-byte header.
        EXPECT_EQ(reqs[0].request.back(), c.format);
        std::string digits(reqs[1].request.begin() + 8, reqs[1].request.end());
        EXPECT_EQ(digits, c.sent) << c.pan;
        EXPECT_EQ(len, 8);
    }
    EXPECT_TRUE(all_closed());
}

// Format 1 carries no PAN: control 1, the PIN, then the transaction field,
// here filled from the ten digits sent.
TEST_F(Sapi, FormatOneBlockDecrypts)
{
    Environment.options = 1;
    load_dukpt(1, 0);
    proc().set_pin("98765");
    uint8_t out[32];
    int len = sizeof out;
    ASSERT_EQ(sapi_online_pin_encrypt(1, "4000123456789010", out, &len, 1, 0), 0);
    // The block is decrypted under the PIN variant of the key at counter 1, using the tests' own
    // derivation.
    std::string field = hex_text(dukpt_oracle::tdes_ecb(dukpt_oracle::pin_key(test_key_at(1)),
                                                        Bytes(out, out + 8), false));
    // The sixteen hex digits start with control 1, PIN length 5 and the PIN 98765, seven digits in
    // all. Nine remain, and they hold the last nine of the ten digits sent: 3456789010 gives
    // 456789010.
    EXPECT_EQ(field.substr(0, 7), "1598765");
    EXPECT_EQ(field.substr(7), "456789010");
    // No PIN in the store: nothing to encrypt.
    len = sizeof out;
    // The block above used the PIN up, so the block request itself is refused, which this call
    // reports as 2.
    EXPECT_EQ(sapi_online_pin_encrypt(1, "4000123456789010", out, &len, 1, 0), 2);
}

// ---- Error paths: the result and every descriptor closed ----

enum Fault {
    // The PIN and MAC operations send a preparatory request before their own, so refusals and
    // short writes come in two kinds. For operations with a single request both kinds hit the same
    // one.
    OpenFails,
    RefusedFirst, // the first request of the operation
    RefusedMain,  // the operation's own request
    ReadRefused,
    ShortWrite,     // the first request of the operation
    ShortWriteMain, // the operation's own request
    EmptyAnswer,
    ShortAnswer,
    LongAnswer,
};

TEST_F(Sapi, EveryErrorPathClosesTheDevice)
{
    // Each operation finds its key under acquirer 1: the PIN block at index 0, the MACs at index 1
    // and the ECB encryption at index 2.
    load_dukpt(1, 0);
    load_dukpt(1, 1);
    TdesKey k{};
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 1, nullptr), 0);
    Bytes in(16, 0x33), out(64, 0xEE);
    Buf msg(Bytes(20, 7)), mac;
    Buf good_mac;
    // A correct MAC is needed so that the verification gives 0 whenever the fault does not reach
    // it, and any other result comes from the fault.
    ASSERT_EQ(sapi_mac_generate(&msg.b, &good_mac.b, 1), 0);
    std::string tdes_file = key_file(proc().seal_tdes_key(k), "/tmp/load.mpk");

    struct Op {
        const char *name;
        bool on_sapi0;
        // The code of the operation's own request. A fault armed with it passes over a preparatory
        // request and strikes the main one.
        uint8_t op;
        std::function<int()> call;
    };
    const Op ops[] = {
        {"encrypt", false, SAPI_OP_ENCRYPT,
         [&] { int n; return sapi_encrypt_buffer(in.data(), 16, out.data(), &n, 2, 1, SAPI_MODE_ECB); }},
        {"pin", false, SAPI_OP_ONLINE_PIN_BLOCK,
         [&] { proc().set_pin("1234"); int n = 32; return sapi_online_pin_encrypt(0, "4012345678909", out.data(), &n, 1, 0); }},
        {"mac", false, SAPI_OP_MAC_GENERATE, [&] { return sapi_mac_generate(&msg.b, &mac.b, 1); }},
        {"verify", false, SAPI_OP_MAC_VERIFY, [&] { return sapi_mac_verify(&good_mac.b, &msg.b, 1); }},
        {"keygen", true, SAPI_OP_KEY_GENERATE,
         [&] { return sapi_op_key_generate(SAPI_KEY_TDES, "/tmp/out.bin", 2); }},
        {"keyload", true, SAPI_OP_KEY_LOAD,
         [&] { int l; return sapi_op_key_load_file(tdes_file.c_str(), 2, 1, &l); }},
        {"keyload without answer", true, SAPI_OP_KEY_LOAD,
         [&] { return sapi_op_key_load_file(tdes_file.c_str(), 2, 1, nullptr); }},
    };
    // The MAC initialisation's result is not checked: a refused or short
    // initialisation still gives the MAC request its chance. A short write of
    // a request without an answer (MAC verification, a quiet key load) is a
    // failure too, never taken as done.
    struct Expect {
        // One row for each fault, with the expected results in the order of ops[]. The PIN call
        // tells its stages apart: 5 when the format request fails, 2 when the block request fails,
        // 3 when no usable answer comes. A verification and a quiet key load read no answer, so
        // faults in the answer leave them at 0.
        Fault fault;
        int encrypt, pin, mac, verify, keygen, keyload, keyload_quiet;
    } table[] = {
        {OpenFails, 1, 1, 1, 2, 1, 1, 1}, // a verification that cannot run is no refused MAC
        {RefusedFirst, 1, 5, 0, 0, 1, 1, 1},
        {RefusedMain, 1, 2, 4, 2, 1, 1, 1},
        {ReadRefused, 1, 3, 5, 0, 1, 1, 0},
        {ShortWrite, 1, 5, 0, 0, 1, 1, 1},
        {ShortWriteMain, 1, 2, 4, 2, 1, 1, 1},
        {EmptyAnswer, 1, 3, 5, 0, 1, 1, 0},
        {ShortAnswer, 1, 0, 0, 0, 0, 1, 0}, // a key-load answer of one byte fails
        {LongAnswer, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const Expect &e : table) {
        // The order has to match ops[] exactly, because the loop pairs the two by index. A new
        // operation needs an entry in ops[], a column in the table and a place here.
        const int want[] = {e.encrypt, e.pin,    e.mac,         e.verify,
                            e.keygen,  e.keyload, e.keyload_quiet};
        for (size_t i = 0; i < std::size(ops); i++) {
            const Op &op = ops[i];
            // Only the failing open is armed on the device, so it must be the one that the
            // operation uses. The other faults are armed on the processor behind both devices.
            SimSapiDevice &dev = op.on_sapi0 ? *sim_.sapi0 : *sim_.sapi;
            switch (e.fault) {
            case OpenFails: dev.fail_open(ENOENT); break;
            case RefusedFirst: proc().refuse_next(SAPI_ERR_HARDWARE); break;
            case RefusedMain: proc().refuse_next(SAPI_ERR_HARDWARE, op.op); break;
            case ReadRefused: proc().refuse_next_read(SAPI_ERR_INTERNAL); break;
            case ShortWrite: proc().short_write_next(); break;
            case ShortWriteMain: proc().short_write_next(op.op); break;
            case EmptyAnswer: proc().fault_next_answer(SimSecproc::AnswerFault::Empty); break;
            case ShortAnswer: proc().fault_next_answer(SimSecproc::AnswerFault::Short); break;
            case LongAnswer: proc().fault_next_answer(SimSecproc::AnswerFault::OverLong); break;
            }
            EXPECT_EQ(op.call(), want[i]) << op.name << " fault " << e.fault;
            EXPECT_TRUE(all_closed()) << op.name << " fault " << e.fault;
            // clear what the operation left unused
            dev.fail_open(0);
            // An operation that reads nothing leaves a read or answer fault armed, and the next
            // operation would then fail for the wrong reason.
            proc().refuse_next(0);
            proc().refuse_next_read(0);
            proc().fault_next_answer(SimSecproc::AnswerFault::None);
        }
    }
}

TEST_F(Sapi, EncryptionAnswerOfAnotherLengthIsNotCopied)
{
    TdesKey k{};
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 1, nullptr), 0);
    Bytes in(16, 0x33);
    for (auto fault : {SimSecproc::AnswerFault::OverLong, SimSecproc::AnswerFault::Short}) {
        // The area is eight bytes longer than the expected answer, so a copy of the over-long
        // answer would show in the guard. The short answer must not be copied in part either.
        Bytes area(16 + 8, 0xEE); // the caller's area and a guard behind it
        int n = -1;
        proc().fault_next_answer(fault);
        EXPECT_EQ(sapi_encrypt_buffer(in.data(), 16, area.data(), &n, 2, 1, SAPI_MODE_ECB), 1);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(area, Bytes(24, 0xEE)) << "nothing copied";
    }
}

TEST_F(Sapi, DescriptorIsForgottenAfterClose)
{
    // The variable is checked as well as the results, because a stale number could later belong to
    // another file that a second close would then hit.
    ASSERT_EQ(sapi_open(), 0);
    EXPECT_GE(sapi_fd, 0);
    EXPECT_EQ(sapi_close(), 0);
    EXPECT_EQ(sapi_fd, -1);
    EXPECT_EQ(SapiClose(), 0); // a second close touches nothing
    sim_.sapi->fail_open(EACCES);
    LogCapture log;
    EXPECT_EQ(SapiOpen(), 1);
    // EACCES is error 13 on Linux, which is the number the log line has to show.
    EXPECT_NE(log.text().find("SAPI open failed, Error 13\n"), std::string::npos);
}

// ---- Key generation, key loads, certificates, RSA ----

TEST_F(Sapi, KeyGenerationLoadAndCertificate)
{
    EXPECT_EQ(sapi_keygen_pause_ms.load(), 0u);
    // Both key files are made first and loaded afterwards: generating a key only writes its sealed
    // file, and a register is filled by the load.
    ASSERT_EQ(sapi_op_key_generate(SAPI_KEY_RSA, "/tmp/rsa.mpk", 0), 0);
    ASSERT_EQ(sapi_op_key_generate(SAPI_KEY_TDES, "/tmp/tdes.mpk", 0), 0);
    // The key blocks are sealed: no plain key in the files.
    std::string rsa = read_file(root_.path() + "/tmp/rsa.mpk");
    ASSERT_GT(rsa.size(), 256u);
    // In DER a 2048-bit modulus is an integer of 257 bytes, 256 and a leading zero, so its header
    // is 02 82 01 01. Finding these bytes would mean that the key structure lies open in the file.
    EXPECT_EQ(rsa.find("\x02\x82\x01\x01"), std::string::npos); // no DER modulus
    struct stat st;
    ASSERT_EQ(stat((root_.path() + "/tmp/tdes.mpk").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6 + 12 + 16 + 16);

    int len = 0;
    ASSERT_EQ(sapi_op_key_load_file("/tmp/rsa.mpk", 0, 0, &len), 0);
    // The two answer bytes are read high byte first, 1 * 256 + 0, which is the size in bytes of a
    // 2048-bit modulus.
    EXPECT_EQ(len, 256); // answer 01 00
    ASSERT_EQ(sapi_op_key_load_file("/tmp/tdes.mpk", 2, 0, &len), 0);
    EXPECT_EQ(len, 16);

    // The certificate is made for the RSA key in register 0, so the load above has to come first.
    // It takes no key argument of its own.
    ASSERT_EQ(sapi_op_x509_generate("/tmp/temp-keyload.crt"), 0);
    std::string pem = read_file(root_.path() + "/tmp/temp-keyload.crt");
    BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    std::string ca_pem = read_file(root_.path() + "/usr/local/share/certs/terminal.crt");
    bio = BIO_new_mem_buf(ca_pem.data(), (int)ca_pem.size());
    X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(ca, nullptr);
    // Checks the signature with the CA's public key. The subject and the key usage are looked at
    // separately below.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca)), 1) << "issued by the terminal CA";
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "VQX-SIM-local-keyload");
    EXPECT_EQ(X509_get_key_usage(cert), (uint32_t)KU_KEY_ENCIPHERMENT);

    // The raw private-key operation, undone with the certificate's public key.
    Bytes input(256, 0);
    // Byte 0 stays zero, which keeps the number below the 256-byte modulus, as an RSA operation
    // without padding requires.
    input[1] = 0x5A;
    input[255] = 0x01;
    Buf in(input), out;
    ASSERT_EQ(sapi_rsa_priv_enc(&in.b, &out.b, 0, 0), 0);
    Bytes sig = out.bytes();
    ASSERT_EQ(sig.size(), 256u);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert), nullptr);
    Bytes back(256);
    size_t back_len = back.size();
    // Encrypting without padding is the bare public-key operation. It gives back the input only if
    // the certificate carries the public half of the very key that the register holds.
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, back.data(), &back_len, sig.data(), sig.size()), 1);
    EXPECT_EQ(back, input);
    EVP_PKEY_CTX_free(ctx);
    X509_free(cert);
    X509_free(ca);

    // Without an RSA key in register 0 there is no certificate to make.
    ASSERT_EQ(sapi_op_key_load_file("/tmp/tdes.mpk", 0, 0, nullptr), 0);
    // The TDES key was loaded over the RSA key in register 0. The generation must then fail and
    // leave no file behind.
    EXPECT_EQ(sapi_op_x509_generate("/tmp/second.crt"), 1);
    EXPECT_NE(access((root_.path() + "/tmp/second.crt").c_str(), F_OK), 0);
    EXPECT_TRUE(all_closed());
}

TEST_F(Sapi, KeyFileLimitsAndLoadCounter)
{
    // One byte over the limit and exactly at it.
    ASSERT_TRUE(write_file(root_.path() + "/tmp/big.mpk", std::string(4097, 'k')));
    ASSERT_TRUE(write_file(root_.path() + "/tmp/max.mpk", std::string(4096, 'k')));
    LogCapture log;
    EXPECT_EQ(sapi_op_key_load_file("/tmp/big.mpk", 0, 0, nullptr), 1);
    EXPECT_EQ(sim_.sapi0->opens(), 0) << "refused without opening the device";
    // The counter stands for requests sent, not for calls, so neither the oversized file here nor
    // the missing one below may raise it.
    EXPECT_EQ(sapi_op_key_load_count, 0);
    EXPECT_NE(log.text().find("FATAL: Invalid key block size.\n"), std::string::npos);
    EXPECT_EQ(sapi_op_key_load_file("/tmp/missing.mpk", 0, 0, nullptr), 1);

    // The 4096-byte file goes out (and is refused as no key of this processor).
    EXPECT_EQ(sapi_op_key_load_file("/tmp/max.mpk", 0, 0, nullptr), 1);
    ASSERT_FALSE(proc().requests().empty());
    // The 4096 bytes of the file and the eight-byte header.
    EXPECT_EQ(proc().requests().back().request.size(), 4104u);
    EXPECT_EQ(last_refused(), SAPI_ERR_INVALID_PROTECTED_KEY);
    EXPECT_EQ(sapi_op_key_load_count, 1) << "every B8 request counts";

    // B8 through sapi_write counts too; other requests do not.
    Bytes block = initial_block();
    // The initial DUKPT load is operation B2 and is not counted. The two advances that follow are
    // B8 requests and bring the count from 1 to 3, and the key file makes it 4.
    EXPECT_EQ(sapi_op_key_load_count, 1);
    advance(&block, 1, 0);
    advance(&block, 1, 0);
    EXPECT_EQ(sapi_op_key_load_count, 3);
    TdesKey k{};
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 1, nullptr), 0);
    EXPECT_EQ(sapi_op_key_load_count, 4);
    EXPECT_TRUE(all_closed());
}

TEST_F(Sapi, OfflinePinRequestAccepted)
{
    // Nothing is loaded or set beforehand, and exchange() gets no answer pointer, so only the
    // acceptance of the request is checked. The eight-byte challenge goes behind these six bytes.
    Bytes data = {3, 0xC1, 0x23, 0x45, 1, 0x03};
    Bytes challenge = hex_bytes("0102030405060708");
    data.insert(data.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(exchange(SAPI_OP_OFFLINE_PIN_ENCIPHER, SAPI_MODE_NONE, 0, 0, data), 0);
    data.pop_back(); // a challenge of 7 bytes
    EXPECT_EQ(exchange(SAPI_OP_OFFLINE_PIN_ENCIPHER, SAPI_MODE_NONE, 0, 0, data), 1);
    EXPECT_EQ(last_refused(), SAPI_ERR_INVALID_DATA_LENGTH);
}

// ---- Texts and the request log ----

TEST_F(Sapi, CodeTexts)
{
    char buf[64];
    struct Case {
        // The three lookups share one signature here. Those that take a byte are wrapped in
        // lambdas without captures, which convert to plain function pointers.
        int (*lookup)(int, char *, size_t);
        int code;
        const char *text;
    } cases[] = {
        {[](int c, char *b, size_t s) { return get_op_text((uint8_t)c, b, s); }, 0xB8,
         "Load a cryptographic key for working with"},
        {[](int c, char *b, size_t s) { return get_op_text((uint8_t)c, b, s); }, 0xC1, ""},
        {[](int c, char *b, size_t s) { return get_op_text((uint8_t)c, b, s); }, 0xB7,
         "UNKNOWN OP CODE (B7), debug code needs updating"},
        {[](int c, char *b, size_t s) { return get_op_mode_text((uint8_t)c, b, s); }, 0xD9,
         "ISO 9797-1 MAC padding method 1."},
        {[](int c, char *b, size_t s) { return get_op_mode_text((uint8_t)c, b, s); }, 0xD6,
         "UNKNOWN OP MODE (D6), debug code needs updating"},
        {get_sapi_error_text, 0xFD, "Error: Invalid MAC"},
        {get_sapi_error_text, 0xEB, "Error: Invalid initialization vector length"},
        {get_sapi_error_text, 0x10, "UNKNOWN ERROR CODE (0x10), debug code needs updating"},
    };
    for (const Case &c : cases) {
        // Filling the buffer first makes the comparison fail if the lookup leaves out the
        // terminating zero.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.lookup(c.code, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.text);
    }
    // 53 bytes hold the longest text; one less is refused untouched.
    char small[53];
    EXPECT_EQ(get_sapi_error_text(0x10, small, sizeof small), 0);
    // The longest text has 52 characters and needs one more byte for its end, hence 53.
    EXPECT_EQ(strlen(small), 52u);
    LogCapture log;
    memset(buf, 'x', sizeof buf);
    // The text for this code would fit into 52 bytes easily. The size is checked against the
    // longest text, whatever the code, so a buffer is either good for all codes or refused for
    // all.
    EXPECT_EQ(get_sapi_error_text(0xFD, buf, 52), 1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(get_op_text(0xB1, nullptr, 64), 1);
    std::string t = log.text();
    EXPECT_NE(t.find("Error: get_sapi_error_text: Invalid buffer size\n"), std::string::npos);
    EXPECT_NE(t.find("Error: get_op_text: Invalid Argument\n"), std::string::npos);
}

TEST_F(Sapi, RequestLogLinesAndErrorTexts)
{
    TdesKey k{};
    // Loaded before the log capture starts, so the lines checked below come from the encryption
    // alone. Acquirer 2A shows that the log prints hexadecimal.
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 0x2A, nullptr), 0);
    LogCapture log;
    Bytes in(8, 1), out(8);
    int n;
    ASSERT_EQ(sapi_encrypt_buffer(in.data(), 8, out.data(), &n, 2, 0x2A, SAPI_MODE_ECB), 0);
    std::string t = log.text();
    for (const char *line : {"sapi_write()\n", "SAPI WRITE\n",
                             "op      : B1 (Encrypt a block of data)\n",
                             "op_mode : D2 (Electronic Codebook Mode (ECB))\n",
                             "acquirer: 2A\n", "Key idx : 02\n", "data_len: 00000008\n",
                             "sapi_write SUCCESS\n", "sapi_read SUCCESS, len=8\n",
                             "sapi_encrypt_buffer(): read SUCCESS asked for 1024 bytes, got 8\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;

    // A refusal is logged with errno and the device's text; an unknown code too.
    for (auto [code, text] : {std::pair<int, const char *>{0xFD, "Error: Invalid MAC"},
                              {0x10, "UNKNOWN ERROR CODE (0x10), debug code needs updating"}}) {
        // A new capture for each code, so that a line from the first refusal cannot satisfy the
        // check for the second.
        LogCapture failed;
        proc().refuse_next((uint8_t)code);
        EXPECT_EQ(sapi_encrypt_buffer(in.data(), 8, out.data(), &n, 2, 0x2A, SAPI_MODE_ECB), 1);
        std::string f = failed.text();
        // The refusal code arrives as the error number and is logged in decimal, so 0xFD appears
        // as 253 and 0x10 as 16.
        EXPECT_NE(f.find("sapi_write ERROR " + std::to_string(code) + "\n"), std::string::npos);
        EXPECT_NE(f.find(std::string("sapi_write ERROR: ") + text + "\n"), std::string::npos);
    }
}

// With SRED enforced no plain data of any request reaches the log; without it
// the same data shows behind "SRED NOT FORCED" (which proves the scan sees it).
TEST_F(Sapi, LogScanForPlainData)
{
    // Index 0 serves the PIN block, index 1 the CBC encryption and the MACs. The static key for
    // ECB goes into index 2.
    load_dukpt(1, 0);
    load_dukpt(1, 1);
    TdesKey k{};
    ASSERT_EQ(sapi_op_key_load_file(key_file(proc().seal_tdes_key(k)).c_str(), 2, 1, nullptr), 0);
    const Bytes secret = hex_bytes("5EC4E75EC4E75EC4");
    const std::string secret_hex = "5E C4 E7 5E C4 E7 5E C4";
    // Sends the same data through each kind of request that carries it, so the two runs differ
    // only in the SRED setting. The PIN is set inside because each run uses it up.
    auto run_all = [&] {
        Bytes buf = secret;
        int n;
        EXPECT_EQ(sapi_encrypt_buffer(secret.data(), 8, buf.data(), &n, 1, 1, SAPI_MODE_CBC), 0);
        EXPECT_EQ(sapi_encrypt_buffer(secret.data(), 8, buf.data(), &n, 2, 1, SAPI_MODE_ECB), 0);
        Buf data(secret), mac;
        EXPECT_EQ(sapi_mac_generate(&data.b, &mac.b, 1), 0);
        EXPECT_EQ(sapi_mac_verify(&mac.b, &data.b, 1), 0);
        proc().set_pin("1234");
        uint8_t block[32];
        int len = sizeof block;
        EXPECT_EQ(sapi_online_pin_encrypt(0, "5432109876543210", block, &len, 1, 0), 0);
    };
    // The dump format: find the bytes however the dump spaces them.
    auto shows = [](const std::string &log, const std::string &hex) {
        // Spaces are taken out of the log and of the searched text, so 5E C4 and 5EC4 count as
        // equal. The labels searched for below are written without spaces for the same reason.
        std::string squeezed;
        for (char c : log)
            if (c != ' ')
                squeezed += c;
        std::string h;
        for (char c : hex)
            if (c != ' ')
                h += c;
        return squeezed.find(h) != std::string::npos;
    };
    std::string enforced, open;
    {
        // The setting is in force before the capture begins, and the block ends the capture before
        // the other run starts its own.
        Environment.sred_enforced = 1;
        LogCapture log;
        run_all();
        enforced = log.text();
    }
    {
        Environment.sred_enforced = 0;
        LogCapture log;
        run_all();
        open = log.text();
    }
    EXPECT_FALSE(shows(enforced, secret_hex));
    // Of PAN 5432109876543210 the block request takes characters 4 to 15, 210987654321. As
    // character codes in hex these are 32 31 30 and so on up to 31.
    EXPECT_FALSE(shows(enforced, "323130393837363534333231")); // the block's PAN digits
    EXPECT_EQ(enforced.find("SRED NOT FORCED"), std::string::npos);
    // The zero IV is no secret and is still logged. Finding it shows that the enforced run did
    // write a log, so the missing data is not just an empty capture.
    EXPECT_NE(enforced.find("IV: 0000000000000000"), std::string::npos);
    // The positive control.
    EXPECT_TRUE(shows(open, "SREDNOTFORCED:Data:" + secret_hex));
    // The encryption and MAC requests use labels that differ by a colon, so each path is shown to
    // have logged its own data.
    EXPECT_TRUE(shows(open, "SREDNOTFORCEDData:" + secret_hex)); // MAC requests
    EXPECT_TRUE(shows(open, "SREDNOTFORCEDData:323130393837363534333231"));
}

// ---- The device-tool runner ----

class ToolRunner : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    /* Replaces the tool by a script that records its arguments. */
    void tool(const std::string &body, mode_t mode = 0755)
    {
        // The script takes the tool's place below the simulated root. It writes each argument in
        // brackets on a line of its own, which makes the borders between arguments visible, and
        // then runs the given body. The argument file is rewritten on each run, so args() shows
        // the latest call.
        std::string path = root_.path() + "/usr/bin/tavix-auth";
        ASSERT_TRUE(write_file(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > "
                                     "\"$VQX_ROOT/tmp/args\"\n" + body + "\n"));
        // Set explicitly so that a test can also put a file there that may not be executed.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string args() { return read_file(root_.path() + "/tmp/args"); }
    SimRoot root_;
};

TEST_F(ToolRunner, ArgumentVectorsAndExitCodes)
{
    tool("exit 0");
    EXPECT_EQ(sys_tavix_auth("--install-kbpk", "12", "/tmp/kbpk.bin", nullptr), 0);
    // The path arguments reach the tool with the root in front, while the option and the slot
    // number are passed on unchanged.
    EXPECT_EQ(args(), "[--install-kbpk]\n[12]\n[" + root_.path() + "/tmp/kbpk.bin]\n");
    EXPECT_EQ(sys_tavix_auth("--remove-kbpk", "12", nullptr, "never"), 0);
    EXPECT_EQ(args(), "[--remove-kbpk]\n[12]\n") << "a null argument ends the vector";
    EXPECT_EQ(sys_tavix_auth("--install-key", "3", "/tmp/a", "/tmp/b"), 0);
    EXPECT_EQ(args(), "[--install-key]\n[3]\n[" + root_.path() + "/tmp/a]\n[" + root_.path() +
                          "/tmp/b]\n");
    // Exit codes come back as they are, up to 255, the largest that a process can return.
    for (int code : {1, 2, 255}) {
        tool("exit " + std::to_string(code));
        EXPECT_EQ(sys_tavix_auth("--verify-kbpk-pci-pin", "7", nullptr, nullptr), code);
    }
}

// A tool that cannot run, or dies, gives its own answer, never exit code 1.
TEST_F(ToolRunner, RunnerFailureIsNoExitCode)
{
    // The script kills itself, so the process ends by a signal and has no exit code at all.
    tool("kill -9 $$");
    EXPECT_EQ(sys_tavix_auth("--verify-kbpk-pci-pin", "7", nullptr, nullptr), TAVIX_AUTH_NOT_RUN);
    tool("exit 0", 0644); // not executable
    EXPECT_EQ(sys_tavix_auth("--verify-kbpk-pci-pin", "7", nullptr, nullptr), TAVIX_AUTH_NOT_RUN);
    // The third way of not running: no file at the tool's path. It has to give the same answer as
    // a file that may not be executed.
    unlink((root_.path() + "/usr/bin/tavix-auth").c_str());
    EXPECT_EQ(sys_tavix_auth("--verify-kbpk-pci-pin", "7", nullptr, nullptr), TAVIX_AUTH_NOT_RUN);
    EXPECT_NE(TAVIX_AUTH_NOT_RUN, 1);
}

TEST_F(ToolRunner, InstallTr31Key)
{
    LogCapture log;
    // No script has been put in place yet. The missing key block is reported with a message of its
    // own and not as a failed tool call.
    EXPECT_EQ(install_tr31_key("5", "/tmp/missing.tr31", "/tmp/key"), 1);
    EXPECT_NE(log.text().find("A TR-31 Key Block has not been supplied.\n"), std::string::npos);
    // The script never opens the block, so any content will do; the file only has to exist.
    ASSERT_TRUE(write_file(root_.path() + "/tmp/k.tr31", "B0096..."));
    tool("exit 0");
    EXPECT_EQ(install_tr31_key("5", "/tmp/k.tr31", "/tmp/key"), 0);
    EXPECT_EQ(args(), "[--install-key]\n[5]\n[" + root_.path() + "/tmp/k.tr31]\n[" +
                          root_.path() + "/tmp/key]\n");
    EXPECT_NE(log.text().find("Installing TR-31 Key Block...\n"), std::string::npos);
    tool("exit 3");
    // Each failure of the tool becomes 1 for the caller, and only the log keeps the tool's own
    // code. A tool that died is logged as -1 below, which no exit code can be.
    EXPECT_EQ(install_tr31_key("5", "/tmp/k.tr31", "/tmp/key"), 1);
    EXPECT_NE(log.text().find("Call to tavix-auth failed with code 3.\n"), std::string::npos);
    tool("kill -9 $$");
    EXPECT_EQ(install_tr31_key("5", "/tmp/k.tr31", "/tmp/key"), 1);
    EXPECT_NE(log.text().find("Call to tavix-auth failed with code -1.\n"), std::string::npos);
}

} // namespace
