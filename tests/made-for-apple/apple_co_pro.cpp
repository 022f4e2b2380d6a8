/*
 * The co-processor through the device seam, against the simulated chip:
 * information, certificate pages, challenge, signature and the chip's faults.
 * Every operation leaves the device closed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "examples/made-for-apple/apple-co-pro.h"
#include "made-for-apple/helper_iap.h"

namespace {

// Each case gets a terminal of its own, so faults and logs set on the simulated chip never reach
// the next case. The code under test keeps its descriptor in the global apple_co_pro_fd, which
// does outlive a case; the tear-down therefore checks it after failed operations too. A case that
// opens the device itself must close it and set the global back to -1 before it ends.
class CoPro : public testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_EQ(terminal.copro->open_descriptors(), 0);
        // The balance catches what the open count alone could miss, such as a close made after an
        // open that failed.
        EXPECT_EQ(terminal.copro->closes(), terminal.copro->successful_opens());
        EXPECT_EQ(apple_co_pro_fd, -1);
    }

    /* Reads the certificate; its bytes, or nothing on failure. */
    int read_cert(Bytes *out)
    {
        mbuf cert = {MBUF_HEAP, 1, 0, 0, nullptr};
        int result = get_accessory_cert(&cert);
        const uint8_t *p = static_cast<const uint8_t *>(mbuf_begin(&cert));
        // The copy is made whatever the result, so a case can check that a refused length left no
        // bytes behind. It must come before mbuf_destroy, because p points into the buffer.
        out->assign(p, p + mbuf_size(&cert));
        mbuf_destroy(&cert);
        return result;
    }

    IapTerminal terminal;
};

// Neighbouring pages of 128 bytes differ, so a page read twice in a row or out of step shows up:
// byte 0 is 3 and byte 128 is 899 mod 256 = 131. The values repeat after 256 bytes.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

TEST_F(CoPro, InformationCarriesTheDeviceId)
{
    uint8_t info[CO_PRO_INFO_SIZE];
    ASSERT_EQ(get_co_pro_info(info), 0);
    EXPECT_EQ(info[2], 2); /* protocol 2.0 */
    EXPECT_EQ(info[3], 0);
    EXPECT_EQ(Bytes(info + 4, info + 8), hex_bytes("00 00 02 00"));
}

TEST_F(CoPro, CertificateOf600BytesIsReadInFivePages)
{
    terminal.copro->set_certificate(pattern(600));
    Bytes cert;
    ASSERT_EQ(read_cert(&cert), 0);
    EXPECT_EQ(cert, pattern(600));
    // A read request is logged as register, 1, byte count. The two length bytes come first, since
    // they decide how many pages follow: 600 = 4 * 128 + 88, so the fifth page asks for 88 only.
    std::vector<Bytes> expected = {{0x30, 1, 2},   {0x31, 1, 128}, {0x32, 1, 128},
                                   {0x33, 1, 128}, {0x34, 1, 128}, {0x35, 1, 88}};
    EXPECT_EQ(terminal.copro->requests(), expected);
}

TEST_F(CoPro, CertificateLengthMustFitThePageRegisters)
{
    // Page registers run from 0x31 to 0x3F, 15 pages of 128 bytes, which makes 1920 the longest
    // certificate; 1921 would need a sixteenth. Both ends are tried on each side.
    struct Case {
        size_t length;
        int result;
    } cases[] = {{1, 0}, {1920, 0}, {0, 1}, {1921, 1}};
    for (const Case &c : cases) {
        terminal.copro->set_certificate(pattern(c.length));
        Bytes cert;
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_cert(&cert), c.result) << c.length;
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            EXPECT_EQ(cert, pattern(c.length));
        } else {
            EXPECT_TRUE(cert.empty());
            EXPECT_EQ(log, "Co-Processor interface Error: get_accessory_cert:Invalid certificate "
                           "length " + std::to_string(c.length) + "\n");
        }
    }
}

TEST_F(CoPro, ShortPageFailsTheCertificate)
{
    terminal.copro->set_certificate(pattern(600));
    // Page 2 of 600 bytes is a full one, hence the expected 128 in the message.
    terminal.copro->short_page(2, 100);
    Bytes cert;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_cert(&cert), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Co-Processor interface Error: get_accessory_cert:Error in read. Read 100, "
              "expected 128\n");
}

TEST_F(CoPro, ChallengeLengthsOutsideOneToTwentyAreRefusedBeforeTheOpen)
{
    // There are 21 real bytes, so the too long length still stays inside the array.
    const uint8_t challenge[21] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21};
    struct Case {
        int length;
        int result;
    } cases[] = {{-1, 1}, {0, 1}, {21, 1}, {1, 0}, {20, 0}};
    for (const Case &c : cases) {
        // With the log emptied, opens() speaks of this length alone, whatever the order of the
        // table.
        terminal.copro->clear_log();
        testing::internal::CaptureStdout();
        EXPECT_EQ(set_challenge_data(challenge, c.length), c.result) << c.length;
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result) {
            EXPECT_EQ(terminal.copro->opens(), 0) << c.length;
            EXPECT_EQ(log, "Co-Processor interface Error: set_challenge_data:Invalid challenge "
                           "length - " + std::to_string(c.length) + ".\n");
        } else {
            EXPECT_EQ(terminal.copro->challenge(), Bytes(challenge, challenge + c.length));
        }
    }
}

/* Verifies a signature with the public key of the chip's certificate. */
bool signature_valid(const Bytes &cert, const Bytes &challenge, const Bytes &signature)
{
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char *der = cert.data();
    X509 *x509 = d2i_X509(nullptr, &der, static_cast<long>(cert.size()));
    EVP_PKEY *key = x509 ? X509_get_pubkey(x509) : nullptr;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // The challenge is passed as the message, so SHA-1 is run over it before the check. Only 1
    // means a match; 0 and negative values are failures. A certificate that does not parse leaves
    // key null and ends the chain here, and the frees below accept null.
    bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), challenge.data(),
                               challenge.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(x509);
    return ok;
}

TEST_F(CoPro, SignatureAfterBusyPolls)
{
    const Bytes challenge = pattern(20);
    struct Case {
        int busy;
        // Nine busy polls still end in a signature and ten do not, which pins the limit from both
        // sides.
        int result;
    } cases[] = {{0, 0}, {9, 0}, {10, 1}};
    for (const Case &c : cases) {
        terminal.copro->busy_polls(c.busy);
        ASSERT_EQ(set_challenge_data(challenge.data(), 20), 0);
        uint8_t signature[200];
        // The length goes in as the room in the buffer, 200, and comes back as the size of the
        // signature, 128.
        int length = sizeof signature;
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_challenge_signature(signature, &length), c.result) << c.busy;
        std::string log = testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            EXPECT_EQ(log, "") << c.busy; /* busy polls are quiet */
            ASSERT_EQ(length, 128);
            Bytes cert(sim_copro_certificate_der,
                       sim_copro_certificate_der + sim_copro_certificate_der_len);
            EXPECT_TRUE(signature_valid(cert, challenge, Bytes(signature, signature + 128)));
        } else {
            // The -1 stands where a result read from the chip would be shown, as the 2 is in the
            // next case.
            EXPECT_EQ(log, "Co-Processor interface Error: get_challenge_signature:Error with "
                           "signature generation. Received -1 expected 1\n");
        }
    }
}

TEST_F(CoPro, ResultOtherThanReadyGivesNoSignature)
{
    terminal.copro->set_result(2);
    const Bytes challenge = pattern(20);
    ASSERT_EQ(set_challenge_data(challenge.data(), 20), 0);
    uint8_t signature[128];
    int length = sizeof signature;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_challenge_signature(signature, &length), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Co-Processor interface Error: get_challenge_signature:Error with signature "
              "generation. Received 2 expected 1\n");
}

TEST_F(CoPro, SignatureBufferTooSmall)
{
    const Bytes challenge = pattern(20);
    ASSERT_EQ(set_challenge_data(challenge.data(), 20), 0);
    uint8_t signature[128];
    // One byte less than the signature needs. Only the stated size is short; the array has all
    // 128.
    int length = 127;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_challenge_signature(signature, &length), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Co-Processor interface Error: read_signature:Error: Buffer supplied is too "
              "small\n");
}

TEST_F(CoPro, UnacknowledgedReadRequestFailsQuietly)
{
    // The single busy poll is used up by the first status read, so the same call succeeds when
    // repeated.
    terminal.copro->busy_polls(1);
    const uint8_t start = CO_PRO_START_SIGNATURE;
    ASSERT_EQ(set_challenge_data(&start, 1), 0);
    // set_challenge_data opens and closes the device by itself, while the control and status calls
    // below work on a device already open.
    ASSERT_EQ(open_co_pro_device(), 0);
    ASSERT_EQ(set_auth_control(CO_PRO_START_SIGNATURE), 0);
    int result = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_auth_status(&result), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(get_auth_status(&result), 0);
    EXPECT_EQ(result, 1);
    dev_close(apple_co_pro_fd);
    apple_co_pro_fd = -1;
}

TEST_F(CoPro, LowPowerWritesFiveToTheControlRegister)
{
    ASSERT_EQ(open_co_pro_device(), 0);
    EXPECT_EQ(set_low_power_mode(), 0);
    dev_close(apple_co_pro_fd);
    apple_co_pro_fd = -1;
    // A write is logged as register, 0, byte count, data. The exact list also shows that opening
    // sends no request.
    EXPECT_EQ(terminal.copro->requests(), (std::vector<Bytes>{{0x10, 0, 1, 5}}));
}

TEST_F(CoPro, DeviceFaultsFailEveryOperation)
{
    struct Case {
        const char *name;
        std::function<void(SimCoPro &)> fault;
        // The numbers in the texts are the Linux errno values: ENOENT is 2 and EIO is 5. Failing
        // writes stop the reading operations too, since a register read starts by writing its
        // request.
        const char *log_part;
    } cases[] = {
        {"open", [](SimCoPro &c) { c.fail_open(ENOENT); },
         "Failed to open apple co processor device, error 2\n"},
        {"write", [](SimCoPro &c) { c.fail_writes(true); },
         "Failed to write to apple co processor device, error 5\n"},
    };
    const Bytes challenge = pattern(20);
    for (const Case &c : cases) {
        c.fault(*terminal.copro);
        uint8_t info[CO_PRO_INFO_SIZE];
        uint8_t signature[128];
        int length = sizeof signature;
        Bytes cert;
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_co_pro_info(info), 1) << c.name;
        EXPECT_EQ(read_cert(&cert), 1) << c.name;
        EXPECT_EQ(set_challenge_data(challenge.data(), 20), 1) << c.name;
        EXPECT_EQ(get_challenge_signature(signature, &length), 1) << c.name;
        std::string log = testing::internal::GetCapturedStdout();
        // One capture spans all four operations, so the message is searched for within the log
        // instead of compared whole.
        EXPECT_NE(log.find(c.log_part), std::string::npos) << c.name << ": " << log;
        // Both faults are cleared whichever was set, so the next row meets its own alone.
        terminal.copro->fail_open(0);
        terminal.copro->fail_writes(false);
    }
}

} // namespace
