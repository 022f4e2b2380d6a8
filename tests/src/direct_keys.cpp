// The two acquirer keys used without DUKPT, against the simulated security
// processor: the RSA date-signing key, whose signature verifies with the
// key's public half, and the PAN-token key, whose token is TDES-ECB of the
// block; and the software RSA functions beside them.
#include "src/key_manager.h"
#include "src/rsa.h"

#include "helpers.h"
#include "src/helper_mbuf.h"
#include "sim/simroot.h"
#include "src/helper_terminal_keys.h"
#include "src/sapiwrapper.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kInstalled = TerminalKeys::kInstalled;
// The PanToken fixture seals this clear key into the key file it installs and also computes the
// expected tokens from it in software. A token can then match only if the processor used this very
// key.
const TdesKey kPanKey = {0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0D, 0x0E,
                         0x10, 0x13, 0x15, 0x16, 0x19, 0x1A, 0x1C, 0x1F};

// Shared ground for both key types: a simulated file system root and the terminal keys living in
// it. Each test gets a fresh pair, so installed files and logged requests do not carry over
// between tests.
class DirectKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
    }
    // Plain concatenation, so p has to be absolute as the terminal sees it, for example
    // "/tmp/rsa.mpk". The code under test takes such paths as they are; only the test's own file
    // access needs the prefix.
    std::string at(const std::string &p) const { return root_.path() + p; }
    void put(const std::string &p, const Bytes &content) const
    {
        ASSERT_TRUE(write_file(at(p), std::string(content.begin(), content.end()))) << p;
    }
    // The operations the processor was asked for since the last clear.
    std::vector<uint8_t> ops()
    {
        std::vector<uint8_t> o;
        // The first byte of a request is its operation code. An empty request is recorded as 0
        // rather than skipped, so the size of the result still equals the number of requests.
        for (const SapiLogEntry &e : keys_.processor().requests())
            o.push_back(e.request.empty() ? 0 : e.request[0]);
        return o;
    }

    // keys_ is built from root_, so root_ must stay declared first: members are constructed in
    // this order and destroyed in reverse.
    SimRoot root_;
    TerminalKeys keys_{root_, TerminalKeys::Setup::Store};
};

// ---- RSA date signing ----

class DateSign : public DirectKeys {
protected:
    void SetUp() override
    {
        DirectKeys::SetUp();
        // A key pair the processor made, and its public half from a
        // certificate the processor issues for it.
        ASSERT_EQ(sapi_op_key_generate(SAPI_KEY_RSA, "/tmp/rsa.mpk", 0), 0);
        // The protected key file is kept as bytes so that a test can install it under whatever
        // file name, and so whatever acquirer number, it needs.
        const std::string key = read_file(at("/tmp/rsa.mpk"));
        key_.assign(key.begin(), key.end());
        // The load has to come before the certificate request, which names no key itself and is
        // issued for the generated key once that is loaded.
        ASSERT_EQ(sapi_op_key_load_file("/tmp/rsa.mpk", 0, 0, nullptr), 0);
        ASSERT_EQ(sapi_op_x509_generate("/tmp/rsa.crt"), 0);
        FILE *f = fopen(at("/tmp/rsa.crt").c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(x, nullptr);
        // X509_get_pubkey hands out a reference of its own, so the key outlives the certificate
        // freed next and must be released in TearDown.
        public_ = X509_get_pubkey(x);
        X509_free(x);
        ASSERT_NE(public_, nullptr);
        // Generating, loading and certifying the key were requests too. Dropping them lets the
        // tests count from zero.
        keys_.processor().clear_requests();
    }
    // EVP_PKEY_free accepts null, so this also works when SetUp stopped before the public key was
    // read.
    void TearDown() override { EVP_PKEY_free(public_); }

    // The block of the signed date: PKCS #1 v1.5 of SHA-256, as long as the key.
    static Bytes date_block(const std::string &date, size_t size)
    {
        Bytes hash(32);
        unsigned n = 0;
        EVP_Digest(date.data(), date.size(), hash.data(), &n, EVP_sha256(), nullptr);
        // The fixed 19 bytes that PKCS #1 puts before a SHA-256 hash; the last one, 0x20, is the
        // hash length of 32. With the hash, info is 51 bytes long.
        Bytes info = hex_bytes("3031300D060960864801650304020105000420");
        info.insert(info.end(), hash.begin(), hash.end());
        Bytes block{0x00, 0x01};
        // The new size counts the two bytes already there. For size 256 it is 256 - 51 - 1 = 204,
        // giving 202 bytes of 0xFF; the zero byte and the 51 bytes of info then make 256. A size
        // too small for info would wrap around in this unsigned subtraction.
        block.resize(size - info.size() - 1, 0xFF);
        block.push_back(0x00);
        block.insert(block.end(), info.begin(), info.end());
        return block;
    }
    bool verifies(const std::string &date, const Bytes &signature) const
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(public_, nullptr);
        Bytes hash(32);
        unsigned n = 0;
        EVP_Digest(date.data(), date.size(), hash.data(), &n, EVP_sha256(), nullptr);
        // OpenSSL is given only the hash and checks the padding and hash prefix itself, so this
        // does not depend on date_block being right. The init call must precede the two settings,
        // and the chain stops at the first failure, including a null context.
        bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(),
                                  hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        return ok;
    }

    Bytes key_;
    // Owned by the fixture; null until SetUp has read the certificate.
    EVP_PKEY *public_ = nullptr;
};

TEST_F(DateSign, SignatureVerifiesWithThePublicHalf)
{
    Buf in(date_block("261212", 256)), out;
    LogCapture log;
    EXPECT_EQ(rsa_date_sign(&in.b, &out.b), KEY_NONE) << "no key loaded yet";
    EXPECT_TRUE(ops().empty()) << "nothing asked of the processor";
    EXPECT_NE(log.text().find("Error: RSA date sign key not loaded or invalid\n"),
              std::string::npos);

    // The acquirer number comes from the digits in the file name: 0002 becomes acquirer 2, checked
    // below in the global and again in the third byte of both requests.
    put(kInstalled + "rsa-date-sign-0002.mpk", key_);
    int length = 0;
    ASSERT_EQ(load_date_sign_rsa_key(&length), 0);
    EXPECT_EQ(length, 256);
    EXPECT_EQ(date_sign_rsa_key_acq_id, 2);
    ASSERT_EQ(rsa_date_sign(&in.b, &out.b), 0);
    EXPECT_EQ(out.bytes().size(), 256u);
    EXPECT_TRUE(verifies("261212", out.bytes()));
    // The neighbouring date must fail, which shows that the check really depends on the signed
    // date.
    EXPECT_FALSE(verifies("261213", out.bytes()));
    // The requests: the key into register 0 of acquirer 2, then the signature.
    auto requests = keys_.processor().requests();
    // Two requests, not three: the attempt before the key was loaded never reached the processor.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(hex_text(Bytes(requests[0].request.begin(), requests[0].request.begin() + 4)),
              "B8D10200");
    EXPECT_EQ(hex_text(Bytes(requests[1].request.begin(), requests[1].request.begin() + 4)),
              "B1D10200");

    // Refused by the processor (not as long as the key) or too long to send.
    Buf shorter(Bytes(255, 1)), longer(Bytes(4089, 1));
    EXPECT_EQ(rsa_date_sign(&shorter.b, &out.b), KEY_CRYPT_FAILED);
    EXPECT_EQ(rsa_date_sign(&longer.b, &out.b), KEY_CRYPT_FAILED);
    EXPECT_EQ(rsa_date_sign(nullptr, &out.b), KEY_FAILED);
    EXPECT_EQ(rsa_date_sign(&in.b, nullptr), KEY_FAILED);
}

// Which installed key files load, and that signing after a failed load asks
// nothing of the processor.
TEST_F(DateSign, LoadByKeyFiles)
{
    struct Case {
        std::vector<std::string> files;
        bool refuse; // the processor refuses the load
        // acquirer is what date_sign_rsa_key_acq_id must hold after the load: the number from the
        // file name on success, 0 after any failure. The numbers tried show 1 and 99 accepted, 0
        // and 100 refused.
        int result, acquirer;
    } cases[] = {
        {{}, false, KEY_NONE, 0},
        {{"rsa-date-sign-0099.mpk"}, false, 0, 99},
        {{"rsa-date-sign-0001.mpk"}, false, 0, 1},
        {{"rsa-date-sign-0100.mpk"}, false, KEY_BAD_ACQUIRER, 0},
        {{"rsa-date-sign-0150.mpk"}, false, KEY_BAD_ACQUIRER, 0},
        {{"rsa-date-sign-0000.mpk"}, false, KEY_BAD_ACQUIRER, 0},
        {{"rsa-date-sign-0001.mpk", "rsa-date-sign-0002.mpk"}, false, KEY_TOO_MANY, 0},
        {{"rsa-date-sign-0001.mpk"}, true, KEY_REGISTER_LOAD_FAILED, 0},
    };
    Buf in(date_block("261212", 256)), out;
    for (const Case &c : cases) {
        const std::string name = c.files.empty() ? "(none)" : c.files.back();
        for (const std::string &f : c.files)
            put(kInstalled + f, key_);
        // No case expects 7, so a load that fails without resetting the global is noticed.
        date_sign_rsa_key_acq_id = 7; // left from an earlier load
        keys_.processor().refuse_next(c.refuse ? SAPI_ERR_INVALID_PROTECTED_KEY : 0,
                                      SAPI_OP_KEY_LOAD);
        int length = 0;
        EXPECT_EQ(load_date_sign_rsa_key(&length), c.result) << name;
        EXPECT_EQ(date_sign_rsa_key_acq_id, c.acquirer) << name;
        // Cleared after the load, so the count below covers signing alone: one request with a
        // loaded key, none without. Unlike the PAN token, signing does not load the key again.
        keys_.processor().clear_requests();
        EXPECT_EQ(rsa_date_sign(&in.b, &out.b), c.result == 0 ? 0 : KEY_NONE) << name;
        EXPECT_EQ(ops().size(), c.result == 0 ? 1u : 0u) << name;
        // A file left behind would join those of the next case and turn its result into
        // KEY_TOO_MANY.
        for (const std::string &f : c.files)
            unlink(at(kInstalled + f).c_str());
    }
}

// ---- PAN tokens ----

class PanToken : public DirectKeys {
protected:
    void SetUp() override
    {
        DirectKeys::SetUp();
        key_ = keys_.processor().seal_tdes_key(kPanKey);
        keys_.processor().clear_requests();
    }
    static Bytes ecb(const Bytes &plain)
    {
        Bytes c(plain.size());
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(tdes_ecb_buffer(kPanKey, plain.data(), plain.size(), c.data(), true));
        return c;
    }
    Bytes key_;
};

TEST_F(PanToken, TokenIsEcbOfTheBlock)
{
    put(kInstalled + "3des-pan-token-0005.mpk", key_);
    const Bytes pan = hex_bytes("4012345678909FFF0000000000000000");
    // The output starts longer than the 16 byte token and filled with another value, so appending
    // to it or leaving its old tail would break the comparison.
    Buf in(pan), out(Bytes(40, 0xEE));
    ASSERT_EQ(data_encrypt_3des_static_ecb(&in.b, &out.b), 0);
    EXPECT_EQ(out.bytes(), ecb(pan)) << "16 bytes, replacing what was there";
    // The key is loaded into register 2 of its acquirer for every token.
    ASSERT_EQ(data_encrypt_3des_static_ecb(&in.b, &out.b), 0);
    auto requests = keys_.processor().requests();
    // Two tokens at two requests each: even positions are key loads, odd ones encryptions.
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(hex_text(Bytes(requests[i].request.begin(), requests[i].request.begin() + 4)),
                  i % 2 == 0 ? "B8D10502" : "B1D20502")
            << i;

    // The largest input is encrypted; one byte more is refused after the key
    // load and before any encryption request, as is one that is not whole blocks.
    const Bytes largest(1016, 0x5A);
    // 1016 bytes are 127 whole blocks of 8.
    Buf big(largest);
    ASSERT_EQ(data_encrypt_3des_static_ecb(&big.b, &out.b), 0);
    EXPECT_EQ(out.bytes(), ecb(largest));
    for (size_t size : {1017, 12}) {
        Buf odd(Bytes(size, 1));
        keys_.processor().clear_requests();
        EXPECT_EQ(data_encrypt_3des_static_ecb(&odd.b, &out.b), KEY_CRYPT_FAILED) << size;
        EXPECT_EQ(ops().front(), SAPI_OP_KEY_LOAD) << size;
        // Both sizes return the same error, and the request count tells them apart. 1017 stops
        // after the key load; 12 passes the length limit, so the encryption request is sent as
        // well and fails there.
        EXPECT_EQ(ops().size(), size == 1017 ? 1u : 2u) << size;
    }
    EXPECT_EQ(data_encrypt_3des_static_ecb(nullptr, &out.b), KEY_FAILED);
    EXPECT_EQ(data_encrypt_3des_static_ecb(&in.b, nullptr), KEY_FAILED);
}

TEST_F(PanToken, KeyFiles)
{
    struct Case {
        std::vector<std::string> files;
        bool refuse; // the processor refuses the load
        // An acquirer number out of range gives plain KEY_FAILED here, where the date-signing load
        // reports KEY_BAD_ACQUIRER.
        int result;
    } cases[] = {
        {{}, false, KEY_NONE},
        {{"3des-pan-token-0099.mpk"}, false, 0},
        {{"3des-pan-token-0000.mpk"}, false, KEY_FAILED},
        {{"3des-pan-token-0100.mpk"}, false, KEY_FAILED},
        {{"3des-pan-token-0001.mpk", "3des-pan-token-0002.mpk"}, false, KEY_TOO_MANY},
        {{"3des-pan-token-0001.mpk"}, true, KEY_REGISTER_LOAD_FAILED},
    };
    Buf in(Bytes(16, 0x33)), out;
    for (const Case &c : cases) {
        const std::string name = c.files.empty() ? "(none)" : c.files.back();
        for (const std::string &f : c.files)
            put(kInstalled + f, key_);
        keys_.processor().refuse_next(c.refuse ? SAPI_ERR_INVALID_PROTECTED_KEY : 0,
                                      SAPI_OP_KEY_LOAD);
        keys_.processor().clear_requests();
        EXPECT_EQ(data_encrypt_3des_static_ecb(&in.b, &out.b), c.result) << name;
        // Trouble with the files is found before the processor is asked for anything. The refused
        // case is left out because its load request has to be sent in order to be refused.
        if (c.result != 0 && !c.refuse) {
            EXPECT_TRUE(ops().empty()) << name;
        }
        for (const std::string &f : c.files)
            unlink(at(kInstalled + f).c_str());
    }
}

// ---- software RSA ----

TEST(SoftwareRsa, RawOperationsWithPemKeys)
{
    EVP_PKEY *key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    // Captures key by reference, so both PEM texts must be made before the key is freed.
    auto pem = [&](bool pub) {
        BIO *b = BIO_new(BIO_s_mem());
        if (pub)
            PEM_write_bio_PUBKEY(b, key);
        else
            PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        char *d = nullptr;
        long n = BIO_get_mem_data(b, &d);
        // BIO_get_mem_data points into the BIO's own memory, so the text is copied before the BIO
        // is freed.
        std::string s(d, (size_t)n);
        BIO_free(b);
        return s;
    };
    const std::string pub = pem(true), priv = pem(false);
    EVP_PKEY_free(key);
    // Without padding the input must be exactly as long as the key, 1024 bits or 128 bytes, and
    // the bare RSA operation can be undone byte for byte.
    ASSERT_EQ(padding, RSA_NO_PADDING);

    Bytes data(128, 0x42);
    // A 1024-bit modulus has its top bit set, so a number starting with a zero byte is always
    // smaller. The round trips also show that this leading zero survives.
    data[0] = 0x00; // below the modulus
    Bytes mid(128), back(128);
    ASSERT_EQ(rsa_public_encrypt(data.data(), 128, pub.c_str(), mid.data()), 128);
    EXPECT_NE(mid, data);
    ASSERT_EQ(rsa_private_decrypt(mid.data(), 128, priv.c_str(), back.data()), 128);
    EXPECT_EQ(back, data);
    // The opposite direction: what the private key transforms, the public key restores.
    ASSERT_EQ(rsa_private_encrypt(data.data(), 128, priv.c_str(), mid.data()), 128);
    ASSERT_EQ(rsa_public_decrypt(mid.data(), 128, pub.c_str(), back.data()), 128);
    EXPECT_EQ(back, data);

    // Capturing starts after the successful calls, so the messages looked for below come from the
    // three failing ones.
    LogCapture log;
    // A public PEM holds no private key to decrypt with.
    EXPECT_EQ(rsa_private_decrypt(mid.data(), 128, pub.c_str(), back.data()), -1);
    // One byte short of the key size, which raw RSA does not fill up.
    EXPECT_EQ(rsa_public_encrypt(data.data(), 127, pub.c_str(), mid.data()), -1);
    EXPECT_EQ(createRSA("not a key", 1), nullptr);
    EXPECT_NE(log.text().find("Failed to create RSA"), std::string::npos);
    EXPECT_NE(log.text().find("rsa ERROR: "), std::string::npos);
}

} // namespace
