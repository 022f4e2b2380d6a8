// Command class EE and the P2PE routines against the simulated security
// processor with a DUKPT SRED key of the published test BDK. Cipher text and
// MACs are checked with the tests' own DUKPT (helper_dukpt_oracle.h), the
// date signature with the public half of the key and OpenSSL's own SHA-1.
#include "src/Class_Encryption.h"
#include "src/key_manager.h"

#include "helper_dukpt_oracle.h"
#include "helper_host_files.h"
#include "helper_hash_faults.h"
#include "helpers.h"
#include "platform/secproc_dev.h"
#include "sim/emvk.h"
#include "sim/simroot.h"
#include "src/Class_EMV.h"
#include "src/VQXConfig.h"
#include "src/dol_builder.h"
#include "src/helper_fake_clock.h"
#include "src/helper_mbuf.h"
#include "src/helper_session.h"
#include "src/helper_terminal_keys.h"
#include "src/host_block.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using dukpt_oracle::to_hex;

// A path as the terminal sees it; at() or root.path() must be put in front before the host's file
// system is used.
const std::string kInstalled = TerminalKeys::kInstalled;
// Eight bytes, so the element 5A 08 plus value is 10 bytes long and encrypts to 16. The tests
// below count on that size.
const Bytes kPan = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56};
// Eighteen bytes: the element under 57 is 20 bytes, and 30 together with the one of the PAN, which
// padding brings to 32.
const Bytes kTrack2 = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0xD2,
                       0x51, 0x21, 0x01, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00};

// Sends one command of class EE with P1 and P2 zero through the handler and returns its data and
// status word. The default of no data serves the commands that take none.
Answer ee(uint8_t ins, const Bytes &data = {})
{
    return handle(Class_Encryption, 0xEE, ins, 0, 0, data);
}

// The value of tag inside the template EE (or E1) of an answer; empty when absent.
Bytes element(const Answer &a, const char *tag)
{
    uint8_t value[1024];
    // Five zeroed bytes with at most four copied leave a terminating zero in place. The tag
    // arrives as a C string, so a tag that contains a zero byte cannot be passed.
    char t[5] = {};
    strncpy(t, tag, 4);
    uint32_t len = 0;
    // A failed extraction and an element of length zero both come back as an empty vector, so
    // tests that care check the size or the status word first.
    if (TLV_Extract(a.data.data(), a.data.size(), 0, t, value, sizeof value, &len) != 0)
        return {};
    return Bytes(value, value + len);
}

// Encodes one element with its own length rules, apart from the code under test. Under 128 the
// length is one byte; 252 becomes 81 FC, and 300 becomes 82 01 2C. The value must stay below 65536
// bytes, as two length bytes hold no more.
Bytes tlv(const Bytes &tag, const Bytes &value)
{
    Bytes out = tag;
    if (value.size() >= 128)
        out.push_back(value.size() < 256 ? 0x81 : 0x82);
    if (value.size() >= 256)
        out.push_back((uint8_t)(value.size() >> 8));
    out.push_back((uint8_t)value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Expected plain text is padded before comparing, because zero padding cannot be stripped
// unambiguously from decrypted data. 16 bytes stay 16, 17 become 24, and empty data stays empty.
Bytes with_padding(Bytes data)
{
    while (data.size() % 8 != 0)
        data.push_back(0);
    return data;
}

// Sensitive fragments of the PAN and track used here, as any log would show them.
bool shows_card_data(const std::string &log)
{
    // The first pattern is digits 3 to 10 of the PAN, which also open the track; the second is the
    // track from its separator on. The masked form 123456FFFFFF3456 matches neither, so masked
    // output in a log does not count as a leak.
    return log.find("34567890") != std::string::npos || log.find("D2512101") != std::string::npos;
}

// Gives each test its own simulated root with installed terminal keys and an empty tag pool. Tests
// put card data in the pool, run a command or routine, then decrypt its output with keys derived
// apart from the code under test, or look at the requests the simulated processor has recorded.
class Encryption : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running on a half-built root or without
        // keys.
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        // The mode and the tag pool are globals that outlive a test, so they are set again for
        // each one.
        iccmode = 1;
        ResetTLVPool();
    }
    void TearDown() override { tlvPurge(); }
    std::string at(const std::string &p) const { return root_.path() + p; }
    // The operations asked of the processor since the last clear.
    std::vector<uint8_t> ops()
    {
        std::vector<uint8_t> o;
        // The first byte of a request names its operation. An empty request is entered as 0, since
        // reading its first byte would run past the vector.
        for (const SapiLogEntry &e : keys_.processor().requests())
            o.push_back(e.request.empty() ? 0 : e.request[0]);
        return o;
    }
    // Looks at every request recorded since the log was last cleared, so a test calls
    // clear_requests() just before the step it wants to judge.
    bool asked(uint8_t op)
    {
        for (uint8_t o : ops())
            if (o == op)
                return true;
        return false;
    }
    // DFAE02 of an answer opened with the key of its DFAE03.
    static Bytes opened(const Answer &a)
    {
        // The KSN travels with the cipher text and selects the key, so an answer can be opened
        // without knowing how many encryptions went before.
        Bytes ksn = element(a, "\xDF\xAE\x03");
        EXPECT_EQ(ksn.size(), 10u);
        // The decryption takes a bare pointer to the KSN, so any size but ten bytes ends in an
        // empty result and not in a read past the vector. ASSERT cannot be used in a function that
        // returns a value.
        return ksn.size() == 10 ? TerminalKeys::sred_decrypt(ksn.data(),
                                                             element(a, "\xDF\xAE\x02"))
                                : Bytes();
    }

    // Must stay declared before keys_, which is built from it; members are constructed in order of
    // declaration and destroyed in reverse.
    SimRoot root_;
    TerminalKeys keys_{root_};
};

// ---- EE E3 ----

TEST_F(Encryption, TagListDataDecryptsToTheTlvsWithZeroPadding)
{
    ASSERT_EQ(tlvPutData("\x5A", kPan.data(), 8), 0);
    ASSERT_EQ(tlvPutData("\x57", kTrack2.data(), (uint32_t)kTrack2.size()), 0);
    // Cleared beforehand so that the check after the command shows that the command itself set it.
    maskSADtag = false;
    Answer a = ee(0xE3, {0x5A, 0x57});
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_TRUE(maskSADtag) << "the answer's block is logged with DFAE02 masked";
    // The elements are expected in the order of the tag list: 10 bytes of 5A, then 20 of 57, then
    // two zero bytes up to 32.
    Bytes plain = tlv({0x5A}, kPan);
    Bytes t2 = tlv({0x57}, kTrack2);
    plain.insert(plain.end(), t2.begin(), t2.end());
    EXPECT_EQ(to_hex(opened(a)), to_hex(with_padding(plain)));
    // Each encryption takes a fresh key: a second answer has another KSN.
    Answer b = ee(0xE3, {0x5A});
    ASSERT_EQ(b.sw, 0x9000);
    EXPECT_NE(element(a, "\xDF\xAE\x03"), element(b, "\xDF\xAE\x03"));
    EXPECT_EQ(to_hex(opened(b)), to_hex(with_padding(tlv({0x5A}, kPan))));
}

// Data of a whole number of blocks gets no padding; one byte more gets a block.
TEST_F(Encryption, PaddingToWholeBlocks)
{
    // Tag and length add two bytes: a value of 14 gives 16, exactly two blocks, and 15 gives 17,
    // padded to 24.
    struct Case {
        size_t value;
        size_t cipher;
    } cases[] = {{14, 16}, {15, 24}};
    for (const Case &c : cases) {
        Bytes value(c.value, 0x42);
        ASSERT_EQ(tlvPutData("\x56", value.data(), (uint32_t)value.size()), 0);
        Answer a = ee(0xE3, {0x56});
        ASSERT_EQ(a.sw, 0x9000) << c.value;
        EXPECT_EQ(element(a, "\xDF\xAE\x02").size(), c.cipher) << c.value;
        EXPECT_EQ(to_hex(opened(a)), to_hex(with_padding(tlv({0x56}, value)))) << c.value;
    }
}

// Runs tag lists at the edges of what E3 accepts. A refusal has to come before any encryption, so
// besides the status word the answer must be empty and the processor must not have been asked to
// encrypt.
TEST_F(Encryption, TagListRequestsRefused)
{
    ASSERT_EQ(tlvPutData("\x5A", kPan.data(), 8), 0);
    const Bytes expiry = {0x25, 0x12, 0x31};
    ASSERT_EQ(tlvPutData("\x5F\x24", expiry.data(), 3), 0);
    // A list of 248 bytes: 5A and tags the pool lacks.
    Bytes longest = {0x5A};
    // The 5A in front has a value, so the 248-byte list does not end as one without data. The two
    // long lists differ by one byte, which leaves the length as the reason for the refusal of 249.
    longest.resize(248, 0x50);
    Bytes too_long = longest;
    too_long.push_back(0x50);
    const Bytes big(300, 0x33);
    ASSERT_EQ(tlvPutData("\xDF\xDF\x41", big.data(), (uint32_t)big.size()), 0);
    const Bytes certificate = {0x6A, 0x1F, 0x2E, 0xBC};
    ASSERT_EQ(tlvPutData("\x9F\x2D", certificate.data(), 4), 0);
    struct Case {
        const char *name;
        Bytes list;
        uint16_t sw;
        // Rows that leave this out run as on a test terminal.
        uint8_t production = 0;
    } cases[] = {
        {"248 bytes", longest, 0x9000},
        // The ICC PIN encipherment key certificate: card data a production
        // terminal encrypts as 9F46; a test terminal keeps to its seven tags.
        {"9F2D on a production terminal", {0x9F, 0x2D, 0x5A}, 0x9000, 1},
        {"9F2D on a test terminal", {0x9F, 0x2D, 0x5A}, 0x9FED, 0},
        {"249 bytes", too_long, 0x9FE1},
        {"empty", {}, 0x9FE1},
        {"5F24 among allowed tags", {0x5A, 0x5F, 0x24}, 0x9FED},
        {"5F24 first", {0x5F, 0x24, 0x5A}, 0x9FED},
        // An element too long for a 256-byte view is still checked, and so is
        // every element after it.
        {"5F24 after a long value", {0xDF, 0xDF, 0x41, 0x5F, 0x24}, 0x9FED},
        {"long value alone", {0xDF, 0xDF, 0x41}, 0x9000},
        {"tags without value", {0x9F, 0x46, 0x56}, 0x9FE2},
    };
    for (const Case &c : cases) {
        keys_.processor().clear_requests();
        // The setting is a global read while the command runs. It goes back to 0 right after the
        // call, so neither later rows nor later tests inherit it.
        Environment.sred_enforced = c.production;
        Answer a = ee(0xE3, c.list);
        Environment.sred_enforced = 0;
        EXPECT_EQ(a.sw, c.sw) << c.name;
        if (c.sw != 0x9000) {
            EXPECT_TRUE(a.data.empty()) << c.name;
            EXPECT_FALSE(asked(SAPI_OP_ENCRYPT)) << c.name << ": nothing encrypted";
        }
    }
    // What a production terminal encrypts of 9F2D is its value.
    Environment.sred_enforced = 1;
    // The table proves only that 9F2D is accepted; this decrypts the answer to show that the
    // element went in whole, under its own tag.
    Answer a = ee(0xE3, {0x9F, 0x2D});
    // Reset before the ASSERT below, which would leave the test at once and carry the production
    // setting into later tests.
    Environment.sred_enforced = 0;
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(to_hex(opened(a)), to_hex(with_padding(tlv({0x9F, 0x2D}, certificate))));
}

// Stands outside the fixture because the fixture installs an SRED key. Here the root has the key
// store but no key, so the pool has to be reset and purged by hand. A missing key must win over
// every other error in the request.
TEST(EncryptionWithoutKey, EveryRoutineRefusesAtOnce)
{
    SimRoot root;
    TerminalKeys keys(root, TerminalKeys::Setup::Store);
    ASSERT_TRUE(keys.ok());
    ResetTLVPool();
    ASSERT_EQ(tlvPutData("\x5A", kPan.data(), 8), 0);
    Environment.sred_enforced = 0;
    LogCapture log;
    EXPECT_EQ(ee(0xE3, {0x5A}).sw, 0x9FE0);
    EXPECT_EQ(ee(0xE3, {}).sw, 0x9FE0) << "the key is asked for before the list";
    // With a key installed, an empty list and one of 249 bytes both get 9FE1; without a key the
    // answer is 9FE0 for both.
    Bytes list_too_long(249, 0x5A);
    EXPECT_EQ(ee(0xE3, list_too_long).sw, 0x9FE0);
    // With no key the routine has to return before it touches its output pointers, so null for all
    // of them must do no harm.
    EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "", nullptr, nullptr, nullptr, nullptr), 1);
    Buf plain(kPan), cipher, ksn;
    EXPECT_EQ(P2PE_Encrypt_Buffer(&plain.b, &cipher.b, &ksn.b), 1);
    EXPECT_EQ(P2PE_Magdata(&plain.b), 1);
    // A refused P2PE_Magdata leaves its buffer unchanged, although on success it overwrites the
    // same buffer with the cipher text.
    EXPECT_EQ(plain.bytes(), kPan);
    uint8_t out[256], k[10];
    int out_len = sizeof out, k_len = sizeof k;
    EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "\x5A", out, &out_len, k, &k_len), 1);
    // The refusals are logged with a PAN in the pool and in the buffer; neither may show up in the
    // text.
    EXPECT_FALSE(shows_card_data(log.text())) << log.text();
    tlvPurge();
}

// ---- The P2PE routines ----

TEST_F(Encryption, BufferEncryption)
{
    struct Case {
        size_t plain;
        size_t cipher;
    } cases[] = {{16, 16}, {17, 24}, {1, 8}};
    for (const Case &c : cases) {
        Bytes data(c.plain);
        // Gives 1, 8, 15 and so on up to 113 for 17 bytes: all different and none zero, so swapped
        // bytes or data taken for padding would show.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 7 + 1);
        Buf plain(data), cipher, ksn;
        ASSERT_EQ(P2PE_Encrypt_Buffer(&plain.b, &cipher.b, &ksn.b), 0) << c.plain;
        EXPECT_EQ(plain.bytes(), data) << "the plain buffer is left as it was";
        ASSERT_EQ(cipher.bytes().size(), c.cipher) << c.plain;
        // Fatal, because the next step reads ten bytes through a bare pointer.
        ASSERT_EQ(ksn.bytes().size(), 10u);
        EXPECT_EQ(TerminalKeys::sred_decrypt(ksn.bytes().data(), cipher.bytes()),
                  with_padding(data));
    }
}

// P2PE_Magdata works in place: the buffer goes in as track elements and comes out as DFAE02
// followed by the KSN element. It also leaves copies of both values in the OP_SRED globals, which
// are compared with the buffer.
TEST_F(Encryption, StripeDataBecomesCipherTextAndKsn)
{
    Bytes tracks = tlv({0xDF, 0xDF, 0x42}, kTrack2);
    Buf buffer(tracks);
    ASSERT_EQ(P2PE_Magdata(&buffer.b), 0);
    Answer a;
    // The routine writes its elements without a template, while element() looks inside one, so an
    // EE is wrapped around them.
    a.data = tlv({0xEE}, buffer.bytes());
    Bytes cipher = element(a, "\xDF\xAE\x02");
    EXPECT_EQ(to_hex(opened(a)), to_hex(with_padding(tracks)));
    // 14 is the whole DFAE03 element: three tag bytes, one length byte and ten of KSN. The 22
    // bytes of track data encrypt to 24, so the buffer holds 28 + 14 = 42 bytes.
    EXPECT_EQ(tlv({0xDF, 0xAE, 0x02}, cipher).size() + 14, buffer.bytes().size())
        << "DFAE02 and DFAE03 without a template";
    EXPECT_EQ(Bytes(OP_SRED_Data, OP_SRED_Data + OP_SRED_Data_len), cipher);
    EXPECT_EQ(Bytes(OP_SRED_KSN, OP_SRED_KSN + 10), element(a, "\xDF\xAE\x03"));
}

// The copy of the last cipher text holds 256 bytes: longer stripe data is
// refused before anything is encrypted, and the copy keeps its content.
TEST_F(Encryption, StripeDataLongerThanTheCopyIsRefused)
{
    // Tag and length take five bytes here, DFDF42 and 81 with the length. A value of 251 makes 256
    // bytes, which needs no padding and fills the copy exactly; 252 makes 257 and is refused with
    // 5.
    struct Case {
        size_t value;
        int result;
    } cases[] = {{251, 0}, {252, 5}};
    for (const Case &c : cases) {
        // Marks the copy and its length, so that a write during a refused call can be seen
        // afterwards.
        memset(OP_SRED_Data, 0x77, sizeof OP_SRED_Data);
        OP_SRED_Data_len = 1;
        Bytes tracks = tlv({0xDF, 0xDF, 0x42}, Bytes(c.value, 0x31)); // 5 + value bytes
        Buf buffer(tracks);
        keys_.processor().clear_requests();
        EXPECT_EQ(P2PE_Magdata(&buffer.b), c.result) << c.value;
        if (c.result != 0) {
            EXPECT_FALSE(asked(SAPI_OP_ENCRYPT));
            EXPECT_EQ(OP_SRED_Data_len, 1);
            EXPECT_EQ(OP_SRED_Data[255], 0x77);
        } else {
            EXPECT_EQ(OP_SRED_Data_len, 256);
        }
    }
}

TEST_F(Encryption, TagListEncryptionForTheBuilders)
{
    ASSERT_EQ(tlvPutData("\x5A", kPan.data(), 8), 0);
    uint8_t cipher[256], ksn[10];
    // Both lengths go in as capacities and come back as the sizes written, so they have to be set
    // again before a call that tests another capacity.
    int cipher_len = sizeof cipher, ksn_len = sizeof ksn;
    ASSERT_EQ(P2PE_Encrypt_Data(nullptr, "\x5A", cipher, &cipher_len, ksn, &ksn_len), 0);
    ASSERT_EQ(cipher_len, 16);
    EXPECT_EQ(ksn_len, 10);
    EXPECT_EQ(TerminalKeys::sred_decrypt(ksn, Bytes(cipher, cipher + 16)),
              with_padding(tlv({0x5A}, kPan)));
    // Capacities: the cipher text must fit; a short KSN capacity comes after
    // the cipher text has been copied.
    cipher_len = 15;
    EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "\x5A", cipher, &cipher_len, ksn, &ksn_len), 232);
    cipher_len = 16;
    ksn_len = 9;
    // Wiped so that the check below can tell newly copied cipher text from what an earlier call
    // left. Callers that get 233 therefore have cipher text without its KSN.
    memset(cipher, 0, sizeof cipher);
    EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "\x5A", cipher, &cipher_len, ksn, &ksn_len), 233);
    EXPECT_EQ(cipher_len, 16);
    EXPECT_NE(Bytes(cipher, cipher + 16), Bytes(16, 0));
    // Restores a sufficient capacity, so the two calls below fail for their tag list: 2 for an
    // empty one, 3 for tags that have no value.
    ksn_len = 10;
    EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "", cipher, &cipher_len, ksn, &ksn_len), 2);
    EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "\x9F\x46", cipher, &cipher_len, ksn, &ksn_len), 3);
}

// Each failure of the SRED encryption, as each routine reports it.
TEST_F(Encryption, EncryptionFailuresMapToEachRoutinesCodes)
{
    enum Fault { InitialLoad, KeyLoad, Encrypt, BadAcquirer };
    // One row per failure, with the code each of the four routines gives for it. A refused
    // encryption, for example, is 229 from P2PE_Encrypt_Data, 9FE5 from E3, 4 from P2PE_Magdata
    // and 7 from P2PE_Encrypt_Buffer. BadAcquirer must stay the last row, because it renames the
    // key files and nothing renames them back.
    struct Case {
        Fault fault;
        int data;
        uint16_t e3;
        int magdata;
        int buffer;
    } cases[] = {
        {InitialLoad, 227, 0x9FE3, 2, 5},
        {KeyLoad, 228, 0x9FE4, 3, 6},
        {Encrypt, 229, 0x9FE5, 4, 7},
        {BadAcquirer, 230, 0x9FE6, 5, 8},
    };
    ASSERT_EQ(tlvPutData("\x5A", kPan.data(), 8), 0);
    const std::string info = at(kInstalled + "dukpt-sred-info-0001.mpk");
    for (const Case &c : cases) {
        // Four tries, each with the fault made anew.
        for (int routine = 0; routine < 4; routine++) {
            SCOPED_TRACE(::testing::Message() << "fault " << c.fault << " routine " << routine);
            switch (c.fault) {
            case InitialLoad:
                // Without the info file and with the key status reset, the next encryption has to
                // begin with the initial load, which is the request refused here.
                std::filesystem::remove(info);
                init_sred_key_status();
                keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_DUKPT_INITIAL_LOAD);
                break;
            case KeyLoad:
                // Resetting the status alone makes the routine load the key again, so the refusal
                // meets the load and not the encryption.
                init_sred_key_status();
                keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_KEY_LOAD);
                break;
            case Encrypt:
                // Aimed at the encryption request alone, so any loading of the key before it still
                // succeeds.
                keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_ENCRYPT);
                break;
            case BadAcquirer:
                // Moves the key from number 0001 to 0150. The expected codes differ from the one
                // for a missing key, so the renamed key still counts as present and is refused for
                // its number.
                for (const char *kind : {"dukpt-sred-", "dukpt-sred-info-", "dukpt-sred-iksn-"})
                    for (const char *ext : {".mpk", ".txt"}) {
                        std::string from = at(kInstalled + kind + "0001" + ext);
                        // Not every kind has to exist with both extensions, and after the first
                        // routine the files already bear the new number.
                        if (std::filesystem::exists(from))
                            std::filesystem::rename(from, at(kInstalled + kind + "0150" + ext));
                    }
                break;
            }
            uint8_t cipher[256], ksn[10];
            int cipher_len = sizeof cipher, ksn_len = sizeof ksn;
            Buf plain(kPan), out, k;
            switch (routine) {
            case 0:
                EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "\x5A", cipher, &cipher_len, ksn, &ksn_len),
                          c.data);
                break;
            case 1:
                EXPECT_EQ(ee(0xE3, {0x5A}).sw, c.e3);
                break;
            case 2:
                EXPECT_EQ(P2PE_Magdata(&plain.b), c.magdata);
                break;
            case 3:
                EXPECT_EQ(P2PE_Encrypt_Buffer(&plain.b, &out.b, &k.b), c.buffer);
                // On failure the caller's cipher buffer must not hold partial output.
                EXPECT_TRUE(out.bytes().empty());
                break;
            }
            // Withdraws a refusal that the routine did not use up, so it cannot strike in the next
            // try.
            keys_.processor().refuse_next(0);
        }
    }
}

// ---- E0, E1, E2 ----

TEST(P2PEStatus, StatusByteByKeysAndCertificates)
{
    // The low bits add up: 01 for a started injection, 02 for a PIN key, 04 for an SRED key, 07
    // for all three. A missing certificate replaces them with a code from 81 on. The SRED key is
    // installed in those rows, yet the maker chain gives 81 and not 85.
    struct Case {
        const char *name;
        const char *remove; // a certificate taken away
        bool temp_cert;
        bool sred;
        bool pin;
        uint8_t status;
    } cases[] = {
        {"no keys", nullptr, false, false, false, 0x00},
        {"injection initialised", nullptr, true, false, false, 0x01},
        {"PIN key", nullptr, false, false, true, 0x02},
        {"SRED key", nullptr, false, true, false, 0x04},
        {"all", nullptr, true, true, true, 0x07},
        {"maker chain", "/usr/ssl/cert.pem", false, true, false, 0x81},
        {"product signing", "/usr/local/share/certs/prod-sign.crt", false, true, false, 0x82},
        {"terminal", "/usr/local/share/certs/terminal.crt", false, true, false, 0x83},
        {"key signing", "/usr/local/share/certs/keysign-zazu-zavu.crt", false, true, false, 0x84},
    };
    for (const Case &c : cases) {
        // A new root for each row, since keys and removed certificates would otherwise carry over
        // into the next one.
        SimRoot root;
        TerminalKeys keys(root, TerminalKeys::Setup::Store);
        ASSERT_TRUE(keys.ok());
        if (c.sred) {
            ASSERT_TRUE(keys.install("dukpt-sred", 1));
        }
        if (c.pin) {
            ASSERT_TRUE(keys.install("dukpt-pin", 1));
        }
        if (c.temp_cert) {
            // The text is no real certificate; the presence of the file is enough to set the bit.
            ASSERT_TRUE(write_file(root.path() + kInstalled + "temp-keyload.crt", "cert\n"));
        }
        if (c.remove)
            std::filesystem::remove(root.path() + c.remove);
        Answer a = ee(0xE0);
        ASSERT_EQ(a.sw, 0x9000) << c.name;
        // Template E1 of five bytes: the three-byte tag DFAE01, length 1 and the status byte.
        EXPECT_EQ(to_hex(a.data), to_hex(Bytes{0xE1, 0x05, 0xDF, 0xAE, 0x01, 1, c.status}))
            << c.name;
    }
}

// The phases are called through plain function pointers, which cannot carry a captured value, so
// the wanted result passes through this global.
int g_phase_result;
int phase_stand_in(const char *) { return g_phase_result; }

TEST(KeyInjectionPhases, ResultCodesToStatusWords)
{
    // Both hooks are global and are put back at the end of the test. Only EXPECT checks stand in
    // between, so a failed one cannot skip that step.
    p2pe_initialise_phase = phase_stand_in;
    p2pe_import_phase = phase_stand_in;
    // The same code means different things to the two commands: 9 is 9FE5 from E1 but 9FE0 from
    // E2. Codes without a status word of their own fall to 9FE5 in E1 and to 9FE6 in E2.
    struct Case {
        int code;
        uint16_t e1, e2;
    } cases[] = {
        {0, 0x9000, 0x9000},   {1, 0x9FE5, 0x9FE6},   {2, 0x9FE0, 0x9FE6},
        {3, 0x9FE0, 0x9FE6},   {4, 0x9FE0, 0x9FE6},   {5, 0x9FE0, 0x9FE6},
        {6, 0x9FE1, 0x9FE6},   {7, 0x9FE2, 0x9FE2},   {8, 0x9FE3, 0x9FE6},
        {9, 0x9FE5, 0x9FE0},   {10, 0x9FE5, 0x9FE6},  {11, 0x9FE4, 0x9FE6},
        {12, 0x9FE5, 0x9FE1},  {13, 0x9FE5, 0x9FE1},  {14, 0x9FE5, 0x9FE0},
        {15, 0x9FE5, 0x9FE0},  {16, 0x9FE5, 0x9FE6},  {17, 0x9FE5, 0x9FE3},
        {18, 0x9FE5, 0x9FE0},  {19, 0x9FE5, 0x9FE6},  {20, 0x9FE5, 0x9FE0},
        {21, 0x9FE5, 0x9FE5},  {22, 0x9FE5, 0x9FE6},  {23, 0x9FE5, 0x9FE6},
        {24, 0x9FE5, 0x9FE4},  {25, 0x9FE5, 0x9FE6},  {27, 0x9FE5, 0x9FE6},
        {28, 0x9FE5, 0x9FE4},  {29, 0x9FE5, 0x9FE6},
        // E1 maps the low byte of the result.
        {0x100 + 11, 0x9FE4, 0x9FE6},
    };
    for (const Case &c : cases) {
        g_phase_result = c.code;
        EXPECT_EQ(ee(0xE1).sw, c.e1) << c.code;
        EXPECT_EQ(ee(0xE2).sw, c.e2) << c.code;
    }
    LogCapture log;
    // 9FE6 covers many codes, so the log line is where the exact number can still be found.
    g_phase_result = 22;
    ee(0xE2);
    EXPECT_NE(log.text().find("P2PE_Import: Key error 22\n"), std::string::npos);
    p2pe_initialise_phase = initialise_key_injection;
    p2pe_import_phase = install_keys_from_dir;
}

// The phases themselves, failing at the processor: each answers its status
// word, and the P2PE status stays as it was (no injection initialised).
TEST_F(Encryption, PhaseFailuresAtTheProcessorChangeNothing)
{
    // A result of 0 also means that the folder was not there before; a test that already had it
    // would fail here.
    ASSERT_EQ(mkdir(at("/home/zazu-zavu/VQXtempfiles").c_str(), 0700), 0);
    // Refusing one operation stops the first phase at a chosen step: making the key pair, loading
    // it, or making the certificate. The second phase needs no refusal, as it already fails for
    // want of a package.
    struct Case {
        const char *name;
        uint8_t ins;
        uint8_t refused_op; // 0: none
        uint16_t sw;
    } cases[] = {
        {"key pair not made", 0xE1, SAPI_OP_KEY_GENERATE, 0x9FE1},
        {"key pair not loaded", 0xE1, SAPI_OP_KEY_LOAD, 0x9FE2},
        {"certificate not made", 0xE1, SAPI_OP_X509_CERTIFICATE, 0x9FE3},
        {"no package", 0xE2, 0, 0x9FE0},
    };
    for (const Case &c : cases) {
        if (c.refused_op)
            keys_.processor().refuse_next(SAPI_ERR_HARDWARE, c.refused_op);
        Answer a = ee(c.ins);
        EXPECT_EQ(a.sw, c.sw) << c.name;
        EXPECT_TRUE(a.data.empty()) << c.name;
        keys_.processor().refuse_next(0);
        // Still 04, the installed SRED key alone: a phase that failed halfway must not leave
        // behind what sets bit 01.
        EXPECT_EQ(to_hex(ee(0xE0).data), "E105DFAE010104") << c.name;
    }
    // Without a failure the first phase marks the terminal.
    EXPECT_EQ(ee(0xE1).sw, 0x9000);
    // The same 04 with 01 added for the started injection.
    EXPECT_EQ(to_hex(ee(0xE0).data), "E105DFAE010105");
}

// Besides 00, these are the codes right after the last ones in use, E6 and 1A.
TEST(ClassEE, UnknownInstructions)
{
    for (uint8_t ins : {0x00, 0xE7, 0x1B}) {
        Answer a = ee(ins);
        EXPECT_EQ(a.sw, 0x9F0F) << (int)ins;
        EXPECT_TRUE(a.data.empty());
    }
}

// ---- E4, E5, E6 ----

class MacCommands : public Encryption {
protected:
    // Builds the request of E4 and E6: template E0 with the name under 84 and, if one is given,
    // the MAC under DFAE06. An empty MAC leaves the element out, which is the form E6 takes.
    static Bytes named(const std::string &name, const Bytes &mac = {})
    {
        Bytes inner = tlv({0x84}, Bytes(name.begin(), name.end()));
        if (!mac.empty()) {
            Bytes m = tlv({0xDF, 0xAE, 0x06}, mac);
            inner.insert(inner.end(), m.begin(), m.end());
        }
        return tlv({0xE0}, inner);
    }
};

TEST_F(MacCommands, VerifyAMacMadeFromTheBdk)
{
    const std::string content = "terminal parameters\n";
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQXtempfiles/params.cfg"), content));
    Bytes mac = keys_.mac(Bytes(content.begin(), content.end()));
    Answer a = ee(0xE4, named("params.cfg", mac));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(element(a, "\xDF\xAE\x07"), Bytes{0x01});
    // One flipped bit is enough. A wrong MAC is a result and not an error: the command still
    // answers 9000, with 00 in DFAE07.
    mac[3] ^= 0x10;
    a = ee(0xE4, named("params.cfg", mac));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(element(a, "\xDF\xAE\x07"), Bytes{0x00});
    // The longest name E4 takes: 98 bytes.
    const std::string longest(98, 'n');
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQXtempfiles/" + longest), content));
    a = ee(0xE4, named(longest, keys_.mac(Bytes(content.begin(), content.end()))));
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(element(a, "\xDF\xAE\x07"), Bytes{0x01});
}

TEST_F(MacCommands, MalformedRequestsAreRefused)
{
    // The file exists where E4 looks, so requests that name it correctly are refused for their
    // form and not because nothing is found.
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQXtempfiles/a"), "x"));
    // Present where E6 looks: a name one byte too long is refused before any
    // path is used, not for want of a file.
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/" + std::string(64, 'a')), "x"));
    const Bytes mac(8, 0x11);
    // All of these answer 9FE6, so the status word cannot tell how far a request got. The loop
    // therefore also checks that no MAC was asked of the processor and that neither file routine
    // left its line in the log.
    struct Case {
        const char *name;
        uint8_t ins;
        Bytes data;
    } cases[] = {
        {"no data", 0xE4, {}},
        {"no E0 template", 0xE4, tlv({0xE1}, tlv({0x84}, {'a'}))},
        {"E4 name of 99 bytes", 0xE4, named(std::string(99, 'a'), mac)},
        {"E4 slash", 0xE4, named("../a", mac)},
        {"E4 space first", 0xE4, named(" a", mac)},
        {"E4 dots only", 0xE4, named("..", mac)},
        {"E4 one dot", 0xE4, named(".", mac)},
        {"E4 zero byte", 0xE4, named(std::string("a\0/x", 4), mac)},
        {"E4 MAC of 33 bytes", 0xE4, named("a", Bytes(33, 1))},
        {"E4 no name", 0xE4, tlv({0xE0}, tlv({0xDF, 0xAE, 0x06}, mac))},
        {"E6 name of 64 bytes", 0xE6, named(std::string(64, 'a'))},
        {"E6 slash", 0xE6, named("emvconfig/ARQCDOL.CFG")},
        {"E6 dots only", 0xE6, named("..")},
        {"E6 no name", 0xE6, tlv({0xE0}, tlv({0x85}, {'a'}))},
        {"E6 not found", 0xE6, named("nowhere.cfg")},
    };
    for (const Case &c : cases) {
        LogCapture log;
        keys_.processor().clear_requests();
        Answer a = ee(c.ins, c.data);
        EXPECT_EQ(a.sw, 0x9FE6) << c.name;
        EXPECT_TRUE(a.data.empty()) << c.name;
        EXPECT_FALSE(asked(SAPI_OP_MAC_VERIFY)) << c.name;
        EXPECT_FALSE(asked(SAPI_OP_MAC_GENERATE)) << c.name;
        EXPECT_EQ(log.text().find("P2PE_MAC_FILE "), std::string::npos) << c.name;
        EXPECT_EQ(log.text().find("verify_mac_file "), std::string::npos) << c.name;
    }
    // A MAC of 7 bytes is no MAC: it is an unused element.
    LogCapture log;
    // Ignored for its length, the element leaves the request without a MAC, and that is refused.
    EXPECT_EQ(ee(0xE4, named("a", Bytes(7, 1))).sw, 0x9FE6);
    EXPECT_NE(log.text().find("Unused data element\n"), std::string::npos);
}

TEST_F(MacCommands, ANameCannotForgeALogLine)
{
    // Looks like a complete log line, so a raw line break in front of it would make it pass for a
    // real entry. The whole name has 45 bytes, under the limits of both commands, so its length is
    // not what gets it refused.
    const std::string forged = "00:00:00.000: MAC verified for params.cfg";
    for (uint8_t ins : {uint8_t(0xE4), uint8_t(0xE6)}) {
        LogCapture log;
        Answer a = ee(ins, named("a\n" + forged + "\r\x1b", Bytes(8, 0x11)));
        EXPECT_EQ(a.sw, 0x9FE6);
        std::istringstream lines(log.text());
        std::string line;
        int named_lines = 0;
        while (std::getline(lines, line)) {
            // Compares the start of the line only: the forged text may appear inside a line, but
            // must not begin one.
            EXPECT_NE(line.rfind(forged, 0), 0u) << "forged line: " << line;
            if (line.find("filename: ") != std::string::npos) {
                named_lines++;
                // The control characters must appear as visible text, a backslash with n, r or
                // x1B, all on the line that names the file.
                EXPECT_NE(line.find("filename: a\\n" + forged + "\\r\\x1B"), std::string::npos)
                    << line;
            }
        }
        EXPECT_EQ(named_lines, 1) << log.text();
    }
}

// A name that is a FIFO or a link to a serial line is not readable, also
// where a file of that name was installed with a MAC before it was replaced:
// E4 and E6 answer 9FE6 at once, nothing is MACed and nothing stays open.
TEST_F(MacCommands, ANameThatIsNoRegularFileIsNotReadable)
{
    for (const char *folder : {"/home/zazu-zavu/", "/home/zazu-zavu/VQXtempfiles/"})
        for (const char *name : {"fifo", "line"}) {
            const std::string path = std::string(folder) + name;
            ASSERT_TRUE(write_file(at(path), "parameters\n"));
            // Takes the path as the terminal sees it, while the calls that work on the host's
            // files need at(path). The digest stays stored after the file is gone, so a missing
            // digest cannot be what refuses the name later.
            SetMACedFileSHA256(path.c_str());
            // The name has to be free again before the FIFO or the link can take its place.
            ASSERT_EQ(unlink(at(path).c_str()), 0);
        }
    // One set for each command, in the folder it searches: E6 the home folder, E4 the folder of
    // temporary files.
    NonRegularFiles e6(root_.path(), "/home/zazu-zavu/fifo", "/home/zazu-zavu/line");
    NonRegularFiles e4(root_.path(), "/home/zazu-zavu/VQXtempfiles/fifo",
                       "/home/zazu-zavu/VQXtempfiles/line");
    ASSERT_TRUE(e6.ok());
    ASSERT_TRUE(e4.ok());
    const Bytes mac(8, 0x11);
    struct Case {
        const char *name;
        uint8_t ins;
        Bytes data;
        NonRegularFiles &traps;
    } cases[] = {
        {"E4 FIFO", 0xE4, named("fifo", mac), e4},
        {"E4 serial line", 0xE4, named("line", mac), e4},
        {"E6 FIFO", 0xE6, named("fifo"), e6},
        {"E6 serial line", 0xE6, named("line"), e6},
    };
    for (Case &c : cases) {
        keys_.processor().clear_requests();
        // Opening a FIFO for reading normally waits until a writer appears, so a command that
        // tried it could hang; the call is run through the helper for that reason.
        Answer a = c.traps.without_waiting<Answer>([&] { return ee(c.ins, c.data); }, c.name);
        EXPECT_EQ(a.sw, 0x9FE6) << c.name;
        EXPECT_TRUE(a.data.empty()) << c.name;
        EXPECT_FALSE(asked(SAPI_OP_MAC_VERIFY)) << c.name;
        EXPECT_FALSE(asked(SAPI_OP_MAC_GENERATE)) << c.name;
        EXPECT_FALSE(c.traps.held()) << c.name;
    }
}

TEST_F(MacCommands, MacOfAnInstalledFileIsTheRetailMacOfItsDigest)
{
    const std::string path = "/home/zazu-zavu/emvconfig/ARQCDOL.CFG";
    // E6 gives a MAC only for a file whose digest was stored and still matches, so the test has to
    // record it first.
    SetMACedFileSHA256(path.c_str());
    Answer a = ee(0xE6, named("ARQCDOL.CFG"));
    ASSERT_EQ(a.sw, 0x9000);
    Bytes ksn = element(a, "\xDF\xAE\x03");
    ASSERT_EQ(ksn.size(), 10u);
    const std::string content = read_file(at(path));
    Bytes digest(32);
    unsigned n = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &n, EVP_sha256(), nullptr);
    // Recomputed from the outside: the KSN gives the key, the key its MAC variant, and the retail
    // MAC runs over the 32 bytes of the SHA-256 digest, not over the file's content.
    Bytes expected =
        dukpt_oracle::retail_mac(dukpt_oracle::mac_key(TerminalKeys::key_at(ksn.data())), digest);
    EXPECT_EQ(to_hex(element(a, "\xDF\xAE\x06")), to_hex(expected));
    // E5 names the key of the next MAC: the same one while it stays loaded.
    Answer k = ee(0xE5);
    ASSERT_EQ(k.sw, 0x9000);
    EXPECT_EQ(element(k, "\xDF\xAE\x03"), ksn);

    // The longest name E6 takes: 63 bytes.
    const std::string longest(63, 'b');
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/" + longest), content));
    SetMACedFileSHA256(("/home/zazu-zavu/" + longest).c_str());
    EXPECT_EQ(ee(0xE6, named(longest)).sw, 0x9000);

    // Changed since installation; never installed with a MAC.
    ASSERT_TRUE(write_file(at(path), "9F02\n"));
    EXPECT_EQ(ee(0xE6, named("ARQCDOL.CFG")).sw, 0x9FE8);
    EXPECT_EQ(ee(0xE6, named("TDOL.CFG")).sw, 0x9FE7);
}

// An installed file that cannot be opened or read when it is hashed for its
// MAC (after the check of its digest) gets 9FE6 and no MAC.
TEST_F(MacCommands, AFileThatCannotBeHashedGetsNoMac)
{
    const std::string path = "/home/zazu-zavu/emvconfig/ARQCDOL.CFG";
    SetMACedFileSHA256(path.c_str());
    for (HashFault::Where where : {HashFault::Open, HashFault::Read}) {
        SCOPED_TRACE(where == HashFault::Open ? "open" : "read");
        keys_.processor().clear_requests();
        // E6 hashes the file twice, once for the check and once for the MAC. Failing the second
        // pass reaches the later error path; the object is local to the loop, so each round starts
        // a new count.
        HashFault fault(where, 2); // the first hash checks the stored digest
        Answer a = ee(0xE6, named("ARQCDOL.CFG"));
        EXPECT_EQ(a.sw, 0x9FE6);
        EXPECT_TRUE(a.data.empty());
        EXPECT_FALSE(asked(SAPI_OP_MAC_GENERATE));
    }
}

// A name present in more than one folder: the signed files' folder comes
// first, then the home folder, then the EMV configuration.
TEST_F(MacCommands, MacFileTakesTheFirstFolderHoldingTheName)
{
    // The copies differ in content and only the first folder's digest is stored, so picking any
    // other copy could not end in 9000. The log line tells whether the signed folder or another
    // one supplied the file.
    struct Case {
        const char *name;
        std::vector<std::string> folders; // holding the name, in the order E6 looks
        const char *located;
    } cases[] = {
        {"signed.cfg", {"/usr/local/zazu-zavu/", "/home/zazu-zavu/", "/home/zazu-zavu/emvconfig/"},
         "Located matching signed file"},
        {"unsigned.cfg", {"/home/zazu-zavu/", "/home/zazu-zavu/emvconfig/"},
         "Located matching unsigned file"},
    };
    for (const Case &c : cases) {
        // Only the first copy is installed with a MAC; the others differ from it.
        for (size_t i = 0; i < c.folders.size(); i++)
            ASSERT_TRUE(write_file(at(c.folders[i] + c.name), "copy " + std::to_string(i) + "\n"));
        SetMACedFileSHA256((c.folders[0] + c.name).c_str());
        LogCapture log;
        Answer a = ee(0xE6, named(c.name));
        EXPECT_EQ(a.sw, 0x9000) << c.name;
        EXPECT_NE(log.text().find(c.located), std::string::npos) << c.name;
    }
}

// ---- 1A ----

// An RSA key of exactly bits bits, also below the sizes OpenSSL generates.
EVP_PKEY *rsa_key(int bits)
{
    // OpenSSL refuses to generate RSA keys below 512 bits, so smaller ones are put together by
    // hand below. The caller owns the key and frees it; null means that it could not be built.
    if (bits >= 512)
        return EVP_RSA_gen((unsigned)bits);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = BN_new(),
           *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *dp = BN_new(), *dq = BN_new(),
           *qi = BN_new();
    BN_set_word(e, 65537);
    // Two primes of 208 bits can have a product of 415 or 416 bits, and the tests need the exact
    // length, so a short one is thrown away. A new pair is also drawn if 65537 divides phi,
    // because then no private exponent exists.
    do {
        BN_generate_prime_ex(p, bits / 2, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q, bits - bits / 2, 0, nullptr, nullptr, nullptr);
        BN_mul(n, p, q, ctx);
        BN_sub(p1, p, BN_value_one());
        BN_sub(q1, q, BN_value_one());
        BN_mul(phi, p1, q1, ctx);
    } while (BN_num_bits(n) != bits || BN_mod_inverse(d, e, phi, ctx) == nullptr);
    // The values for the Chinese remainder form: d reduced by p-1 and by q-1, and the inverse of q
    // modulo p. OpenSSL expects them in this pairing with factor 1 as p and factor 2 as q.
    BN_mod(dp, d, p1, ctx);
    BN_mod(dq, d, q1, ctx);
    BN_mod_inverse(qi, q, p, ctx);
    OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi);
    // The builder only refers to the big numbers until this call, so they must not be freed
    // earlier.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(kctx) != 1 ||
        EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(kctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    for (BIGNUM *x : {p, q, n, e, d, p1, q1, phi, dp, dq, qi})
        BN_clear_free(x);
    BN_CTX_free(ctx);
    return key;
}

// Adds a date-signing key to the fixture. The private key is sealed and installed where the
// terminal looks for it, while the test keeps its own copy to open signatures and compare the
// block underneath byte by byte.
class SignedDate : public Encryption {
protected:
    void TearDown() override
    {
        EVP_PKEY_free(key_);
        // The override replaces the base version, so the purge of the tag pool has to be called
        // explicitly.
        Encryption::TearDown();
    }
    // Installs a date-signing key of bits bits.
    void install(int bits)
    {
        // A test may install several keys in turn; the one before is released here, and freeing
        // null does nothing the first time.
        EVP_PKEY_free(key_);
        key_ = rsa_key(bits);
        ASSERT_NE(key_, nullptr);
        // Null asks i2d_PrivateKey to allocate the buffer itself. It then holds the private key in
        // plain form, so it is wiped as it is freed.
        unsigned char *der = nullptr;
        int n = i2d_PrivateKey(key_, &der);
        ASSERT_GT(n, 0);
        Bytes sealed = keys_.processor().seal_rsa_key(Bytes(der, der + n));
        OPENSSL_clear_free(der, (size_t)n);
        ASSERT_TRUE(write_file(at(kInstalled + "rsa-date-sign-0001.mpk"),
                               std::string(sealed.begin(), sealed.end())));
    }
    // The block under a signature: the raw public-key operation.
    Bytes block_of(const Bytes &signature)
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key_, nullptr);
        Bytes out(signature.size());
        size_t n = out.size();
        bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, signature.data(), signature.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        out.resize(ok ? n : 0);
        return out;
    }
    static int64_t at_noon(int year, int month, int day)
    {
        struct tm t = {};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        // Noon UTC keeps the calendar date the same for any zone less than twelve hours away. The
        // fields count years from 1900 and months from 0, so December 2029 is 129 and 11.
        t.tm_hour = 12;
        return (int64_t)timegm(&t);
    }
    // Null until install() has run; owned by the fixture.
    EVP_PKEY *key_ = nullptr;
};

// Checks each field of the block except the eight random bytes at 20 to 27. The fields take 32
// bytes, the hash 20 and the trailer 1, so a 256-byte block is filled up with 203 bytes of BB.
TEST_F(SignedDate, BlockOfA2048BitKey)
{
    install(2048);
    fake_clock_install(at_noon(2029, 12, 31)); // a Monday
    Answer a = ee(0x1A);
    ASSERT_EQ(a.sw, 0x9000);
    EXPECT_EQ(element(a, "\x9A"), (Bytes{0x29, 0x12, 0x31}));
    Bytes signature = element(a, "\xDF\xAE\x1A");
    ASSERT_EQ(signature.size(), 256u);
    Bytes block = block_of(signature);
    ASSERT_EQ(block.size(), 256u);
    char serial[16] = {};
    ASSERT_EQ(GetTruncatedSerialNumber(serial, sizeof serial), 0);
    EXPECT_EQ(block[0], 0x6A);
    EXPECT_EQ(block[1], 0xF0);
    EXPECT_EQ(std::string(block.begin() + 2, block.begin() + 10), std::string(serial, 8));
    // The expiry is one year after the clock's date, 301231, followed by bytes that do not depend
    // on the date.
    EXPECT_EQ(to_hex(Bytes(block.begin() + 10, block.begin() + 20)), "30123100000001010D08");
    // Today's date and the weekday, which counts from Monday as 0.
    EXPECT_EQ(to_hex(Bytes(block.begin() + 28, block.begin() + 32)), "29123100");
    EXPECT_EQ(Bytes(block.begin() + 32, block.begin() + 235), Bytes(203, 0xBB));
    Bytes hash(20);
    unsigned n = 0;
    // The hash covers bytes 1 to 234: everything between the leading 6A and the hash itself.
    EVP_Digest(block.data() + 1, 234, hash.data(), &n, EVP_sha1(), nullptr);
    EXPECT_EQ(Bytes(block.begin() + 235, block.begin() + 255), hash);
    EXPECT_EQ(block[255], 0xBC);
}

TEST_F(SignedDate, DatesAndWeekdays)
{
    install(512);
    // The rows cross a year's end and a leap day. 28 and 29 February 2028 share the expiry 290228
    // and differ only in today's date and weekday; Sunday is 06.
    struct Case {
        int year, month, day;
        const char *dates; // expiry, zeros, fixed bytes
        const char *today; // today and the weekday
    } cases[] = {
        {2029, 12, 30, "301230", "29123006"}, // a Sunday
        {2029, 12, 31, "301231", "29123100"},
        {2030, 1, 1, "310101", "30010101"},
        // A year on from 29 February is 28 February.
        {2028, 2, 29, "290228", "28022901"},
        {2028, 2, 28, "290228", "28022800"},
        {2027, 3, 1, "280301", "27030100"},
    };
    for (const Case &c : cases) {
        fake_clock_install(at_noon(c.year, c.month, c.day));
        Answer a = ee(0x1A);
        ASSERT_EQ(a.sw, 0x9000);
        Bytes block = block_of(element(a, "\xDF\xAE\x1A"));
        ASSERT_EQ(block.size(), 64u);
        EXPECT_EQ(to_hex(Bytes(block.begin() + 10, block.begin() + 13)), c.dates) << c.today;
        EXPECT_EQ(to_hex(Bytes(block.begin() + 28, block.begin() + 32)), c.today);
        EXPECT_EQ(block[63], 0xBC);
    }
}

// The block holds 53 bytes of fields, hash and trailer, and a signature
// response holds 256: a key outside that is refused before anything is signed.
TEST_F(SignedDate, KeyLengthsOutsideTheBlockAreRefused)
{
    // 416 bits are 52 bytes, one too few. 424 bits are 53 and leave no room for filler, 2048 bits
    // are 256, and 2056 bits are 257, one too many.
    struct Case {
        int bits;
        uint16_t sw;
    } cases[] = {{416, 0x9FE1}, {424, 0x9000}, {2048, 0x9000}, {2056, 0x9FE1}};
    fake_clock_install(at_noon(2026, 12, 12));
    for (const Case &c : cases) {
        install(c.bits);
        keys_.processor().clear_requests();
        Answer a = ee(0x1A);
        EXPECT_EQ(a.sw, c.sw) << c.bits;
        if (c.sw == 0x9000) {
            Bytes block = block_of(element(a, "\xDF\xAE\x1A"));
            ASSERT_EQ(block.size(), (size_t)(c.bits / 8)) << c.bits;
            EXPECT_EQ(block.back(), 0xBC);
            Bytes hash(20);
            unsigned n = 0;
            // 22 bytes stay out of the hash: the leading 6A, the 20 of the hash and the trailer.
            // For the 53-byte block that leaves 31 bytes, the fields alone.
            EVP_Digest(block.data() + 1, block.size() - 22, hash.data(), &n, EVP_sha1(), nullptr);
            EXPECT_EQ(Bytes(block.end() - 21, block.end() - 1), hash) << c.bits;
        } else {
            EXPECT_TRUE(a.data.empty());
            EXPECT_FALSE(asked(SAPI_OP_ENCRYPT)) << c.bits << ": no signing request";
        }
    }
}

// The random bytes are OpenSSL's: two dates signed in one second differ, and
// the C library's generator is neither used nor reseeded.
TEST_F(SignedDate, RandomBytesDifferAndLeaveTheLibraryGeneratorAlone)
{
    install(512);
    fake_clock_install(at_noon(2026, 12, 12));
    srandom(42);
    long first = random();
    // Seeding again rewinds the generator. If the two commands drew from it or reseeded it, the
    // next random() would not repeat the first value.
    srandom(42);
    Answer a = ee(0x1A), b = ee(0x1A);
    EXPECT_EQ(random(), first);
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(b.sw, 0x9000);
    Bytes x = block_of(element(a, "\xDF\xAE\x1A")), y = block_of(element(b, "\xDF\xAE\x1A"));
    ASSERT_EQ(x.size(), 64u);
    ASSERT_EQ(y.size(), 64u);
    // Bytes 20 to 27 are the random field. The clock stands still between the two commands, so the
    // 20 bytes in front must be equal.
    EXPECT_NE(Bytes(x.begin() + 20, x.begin() + 28), Bytes(y.begin() + 20, y.begin() + 28));
    EXPECT_EQ(Bytes(x.begin(), x.begin() + 20), Bytes(y.begin(), y.begin() + 20));
}

// No date-signing key was installed, and the status word is the same as for a key of unusable
// length.
TEST_F(SignedDate, WithoutKey)
{
    LogCapture log;
    Answer a = ee(0x1A);
    EXPECT_EQ(a.sw, 0x9FE1);
    EXPECT_TRUE(a.data.empty());
    EXPECT_NE(log.text().find("Get_Signed_Date ERROR\n"), std::string::npos);
}

// ---- The log under SRED ----

TEST_F(Encryption, CardDataReachesTheLogOnlyWhileSredIsOff)
{
    // Runs the same steps in both modes. The run with SRED off shows that these steps do log card
    // data and that the capture catches it, which gives the silence of the first run its meaning.
    // It also comes last, so the setting ends at 0.
    for (uint8_t enforced : {1, 0}) {
        Environment.sred_enforced = enforced;
        ResetTLVPool();
        ASSERT_EQ(tlvPutData("\x5A", kPan.data(), 8), 0);
        ASSERT_EQ(tlvPutData("\x57", kTrack2.data(), (uint32_t)kTrack2.size()), 0);
        // Starts after the pool is filled, so only the encryption and the builders are judged.
        LogCapture log;
        EXPECT_EQ(ee(0xE3, {0x5A, 0x57}).sw, 0x9000);
        uint8_t cipher[256], ksn[10];
        int cipher_len = sizeof cipher, ksn_len = sizeof ksn;
        EXPECT_EQ(P2PE_Encrypt_Data(nullptr, "\x5A\x57", cipher, &cipher_len, ksn, &ksn_len), 0);
        Buf stripe(tlv({0xDF, 0xDF, 0x42}, kTrack2)), plain(kPan), out, k;
        EXPECT_EQ(P2PE_Magdata(&stripe.b), 0);
        EXPECT_EQ(P2PE_Encrypt_Buffer(&plain.b, &out.b, &k.b), 0);
        // The builders: restricted tags, their masked forms, P2PE data made
        // on demand, from the pool and from a kernel.
        ASSERT_TRUE(write_file(at("/home/zazu-zavu/emvconfig/TEST.CFG"),
                               "5A\n57\nDFAE5A\nDFAE57\nDFAE02\nDFAE03\n"));
        Buf built;
        // Holds the same card data as the pool, so the builder can also take it from the kernel.
        emv_context kernel;
        EMV_ContextSetTagValue(&kernel, 0x5A, kPan.data(), 8);
        EMV_ContextSetTagValue(&kernel, 0x57, kTrack2.data(), (uint32_t)kTrack2.size());
        BuildDOLFromFile(&kernel, "TEST.CFG", &built.b, 0);
        // The masked element keeps the first six and last four digits of the PAN, and it is
        // expected in both modes.
        EXPECT_NE(to_hex(built.bytes()).find("DFAE5A08123456FFFFFF3456"), std::string::npos);
        std::string text = log.text();
        if (enforced) {
            EXPECT_FALSE(shows_card_data(text)) << text;
            EXPECT_EQ(text.find("SRED NOT FORCED"), std::string::npos);
        } else {
            EXPECT_TRUE(shows_card_data(text));
            EXPECT_NE(text.find("SRED NOT FORCED: got dol: 5A08123456789012"), std::string::npos);
        }
    }
}

} // namespace
