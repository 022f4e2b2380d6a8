// The DOL builders over a contact kernel context (the simulated kernel's own
// context record), the contactless stand-in and the TLV pool: list files and
// their syntax, the SRED refusals, the masked PAN and track 2, the values made
// on demand (P2PE data, MAC, PAN token), and the in-memory lists. Cipher
// text, MACs and tokens are checked with the tests' own cryptography.
#include "src/dol_builder.h"
#include "src/key_manager.h"

#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "platform/secproc_dev.h"
#include "sim/emvk.h"
#include "sim/sim_certs.h"
#include "sim/sim_ctls_context.h"
#include "sim/simroot.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/helper_mbuf.h"
#include "src/helper_terminal_keys.h"
#include "src/tlv.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using dukpt_oracle::from_hex;
using dukpt_oracle::to_hex;

const std::string kConfig = "/home/zazu-zavu/emvconfig/";
const std::string kInstalled = TerminalKeys::kInstalled;

class DolBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(keys_.ok());
        ResetTLVPool();
        MC_PAN_TOKEN_ALLOWED_forget();
        Environment.sred_enforced = 1;
        iccmode = 1;
        TxnInProgress = 0;
    }
    void TearDown() override
    {
        tlvPurge();
        sim_ctls_clear_objects();
    }
    void list(const std::string &name, const std::string &content)
    {
        ASSERT_TRUE(write_file(root_.path() + kConfig + name, content)) << name;
    }
    void kernel(uint32_t tag, const std::string &hex)
    {
        Bytes v = from_hex(hex);
        ASSERT_EQ(EMV_ContextSetTagValue(&ctx_, tag, v.data(), (uint32_t)v.size()), 0);
    }
    // The contact file build of name, as hex.
    std::string build(const std::string &name, int unrestricted = 0)
    {
        Buf out;
        BuildDOLFromFile(&ctx_, name.c_str(), &out.b, unrestricted);
        return to_hex(out.bytes());
    }
    std::string build_ctls(const std::string &name)
    {
        Buf out;
        BuildCTLSDOLFromFile(sim_ctls_live_context(), name.c_str(), &out.b, 0);
        return to_hex(out.bytes());
    }
    int count(uint8_t op)
    {
        int n = 0;
        for (const SapiLogEntry &e : keys_.processor().requests())
            n += !e.request.empty() && e.request[0] == op;
        return n;
    }

    SimRoot root_;
    TerminalKeys keys_{root_};
    emv_context ctx_;
};

TEST_F(DolBuild, MaskedPanAndTrack2)
{
    struct Case {
        const char *name;
        const char *written; // the line of the list
        uint32_t kernel_tag;
        const char *value;
        const char *built;
    } cases[] = {
        {"16-digit PAN", "DFAE5A", 0x5A, "1234567890123456", "DFAE5A08123456FFFFFF3456"},
        {"10 digits stay", "DFAE5A", 0x5A, "1234567890", "DFAE5A051234567890"},
        {"11 digits and pad", "DFAE5A", 0x5A, "12345678901F", "DFAE5A06123456F8901F"},
        {"track 2", "DFAE57", 0x57, "1234567890123456D2512101123450000000",
         "DFAE5712123456FFFFFF3456D2512101FFFFFFFFFFFF"},
        {"track 2 of a short PAN", "DFAE57", 0x57, "1234567890D2512101999F",
         "DFAE570B1234567890D2512101FFFF"},
        // Contact looks DFAE6B up itself: no value in the kernel's 9F6B.
        {"DFAE6B on contact", "DFAE6B", 0x9F6B, "1234567890123456D2512101", ""},
    };
    for (const Case &c : cases) {
        ctx_.objects.clear();
        kernel(c.kernel_tag, c.value);
        list("TEST.CFG", std::string(c.written) + "\n");
        EXPECT_EQ(build("TEST.CFG"), c.built) << c.name;
    }
    // OP_Track2 keeps the unmasked text of the last track.
    ctx_.objects.clear();
    kernel(0x57, "1234567890123456D2512101123450000000");
    list("TEST.CFG", "DFAE57\n");
    build("TEST.CFG");
    EXPECT_STREQ(OP_Track2, "1234567890123456D2512101123450000000");
}

TEST_F(DolBuild, TrackWithoutSeparatorEndsTheList)
{
    kernel(0x9F02, "000000001000");
    kernel(0x57, "12345678901234567890");
    list("TEST.CFG", "9F02\nDFAE57\n9F02\n");
    EXPECT_EQ(build("TEST.CFG"), "9F0206000000001000");
}

TEST_F(DolBuild, SredRefusesRestrictedTagsButNotTheirMaskedForms)
{
    kernel(0x5A, "1234567890123456");
    list("TEST.CFG", "5A\nDFAE5A\n");
    struct Case {
        const char *name;
        uint8_t enforced;
        bool key;
        int unrestricted;
        const char *built;
    } cases[] = {
        {"SRED enforced", 1, true, 0, "DFAE5A08123456FFFFFF3456"},
        // An installed SRED key puts SRED in force by itself.
        {"SRED key installed", 0, true, 0, "DFAE5A08123456FFFFFF3456"},
        {"unrestricted list", 1, true, 1, "5A081234567890123456DFAE5A08123456FFFFFF3456"},
    };
    for (const Case &c : cases) {
        Environment.sred_enforced = c.enforced;
        LogCapture log;
        EXPECT_EQ(build("TEST.CFG", c.unrestricted), c.built) << c.name;
        if (!c.unrestricted) {
            EXPECT_NE(log.text().find("Access denied for 5A due to SRED\n"), std::string::npos);
        }
        EXPECT_EQ(log.text().find("34567890"), std::string::npos) << c.name;
    }
}

// The track 1 and track 2 discretionary data and the ICC PIN encipherment
// key certificate (whose recovery gives the PAN, as 9F46's does) a list
// names: a production terminal leaves them out as card data; a test
// terminal, its SRED key installed, builds them, as an unrestricted list does
// everywhere.
TEST_F(DolBuild, UnlistedCardDataLeftOutOnAProductionTerminal)
{
    kernel(0x9F1F, "30383135343732363930");
    kernel(0x9F20, "5860319427");
    kernel(0x9F2D, "6A1F2E3D4C5B");
    kernel(0x9F02, "000000001000");
    list("TEST.CFG", "9F1F\n9F02\n9F20\n9F2D\n");
    const char *all = "9F1F0A30383135343732363930" "9F0206000000001000" "9F20055860319427"
                      "9F2D066A1F2E3D4C5B";
    struct Case {
        const char *name;
        uint8_t enforced;
        int unrestricted;
        const char *built;
    } cases[] = {
        {"production terminal", 1, 0, "9F0206000000001000"},
        {"test terminal with the SRED key", 0, 0, all},
        {"unrestricted list", 1, 1, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Environment.sred_enforced = c.enforced;
        LogCapture log;
        EXPECT_EQ(build("TEST.CFG", c.unrestricted), c.built);
        const bool refused = c.enforced && !c.unrestricted;
        for (const char *tag : {"9F1F", "9F20", "9F2D"}) {
            EXPECT_EQ(log.text().find(std::string("Access denied for ") + tag + " due to SRED\n") !=
                          std::string::npos,
                      refused)
                << tag << "\n" << log.text();
        }
    }
}

TEST(DolBuildWithoutKey, RestrictedTagsPassWhileSredIsOff)
{
    SimRoot root;
    TerminalKeys keys(root, TerminalKeys::Setup::Store);
    ASSERT_TRUE(keys.ok());
    Environment.sred_enforced = 0;
    emv_context ctx;
    const Bytes pan = from_hex("1234567890123456");
    ASSERT_EQ(EMV_ContextSetTagValue(&ctx, 0x5A, pan.data(), 8), 0);
    ASSERT_TRUE(write_file(root.path() + kConfig + "TEST.CFG", "5A\n"));
    Buf out;
    BuildDOLFromFile(&ctx, "TEST.CFG", &out.b, 0);
    EXPECT_EQ(to_hex(out.bytes()), "5A081234567890123456");
    EXPECT_EQ(SRED_RestrictedTag("\x5A"), 0);
    Environment.sred_enforced = 1;
    EXPECT_EQ(SRED_RestrictedTag("\x5A"), 1);
}

TEST_F(DolBuild, ListSyntax)
{
    kernel(0x9F02, "000000001000");
    kernel(0x9C, "00");
    kernel(0xFF0D, "AA");
    struct Case {
        const char *name;
        const char *content;
        const char *built;
    } cases[] = {
        {"line ends", "9F02\r\n9C\r", "9F02060000000010009C0100"},
        {"a carriage return inside a line", "9F02\n9C\r9F02\n", "9F0206000000001000"},
        {"$ ends the list", "9F02\n$\n9C\n", "9F0206000000001000"},
        {"empty line ends the list", "9C\n\n9F02\n", "9C0100"},
        {"odd digits end the list", "9C\n9F0\n9F02\n", "9C0100"},
        {"not hex ends the list", "9C\n9G02\n9F02\n", "9C0100"},
        {"more than 4 bytes ends the list", "9C\n9F02000000\n9F02\n", "9C0100"},
        {"lower case", "9f02\n", "9F0206000000001000"},
        {"pseudo-tag DF06", "DF06\n", "DF0601AA"},
        {"tags without data are skipped", "9F03\n9C\n", "9C0100"},
    };
    for (const Case &c : cases) {
        list("TEST.CFG", c.content);
        EXPECT_EQ(build("TEST.CFG"), c.built) << c.name;
    }
}

TEST_F(DolBuild, MissingListFallsBackToTdol)
{
    kernel(0x9C, "00");
    std::filesystem::remove(root_.path() + kConfig + "ARQCDOL.CFG");
    list("TDOL.CFG", "9C\n");
    EXPECT_EQ(build("ARQCDOL.CFG"), "9C0100");
    std::filesystem::remove(root_.path() + kConfig + "TDOL.CFG");
    EXPECT_EQ(build("ARQCDOL.CFG"), "");
    // A name too long for the path is refused, TDOL.CFG or not.
    list("TDOL.CFG", "9C\n");
    EXPECT_EQ(build(std::string(74, 'A')), "");
    EXPECT_EQ(build(std::string(73, 'A')), "9C0100");
}

TEST_F(DolBuild, EncryptedDataAndMacAreMadeOnceAndThenTakenFromThePool)
{
    kernel(0x5A, "1234567890123456");
    kernel(0x9F02, "000000001000");
    list("P2PEDOL.CFG", "5A\n5F24\n");
    list("MACDOL.CFG", "9F02\n5A\n");
    list("TEST.CFG", "DFAE02\nDFAE03\nDFAE06\n");
    TxnInProgress = 1; // the P2PE list takes the kernel's values
    keys_.processor().clear_requests();
    Buf first, second;
    BuildDOLFromFile(&ctx_, "TEST.CFG", &first.b, 0);
    BuildDOLFromFile(&ctx_, "TEST.CFG", &second.b, 0);
    EXPECT_EQ(first.bytes(), second.bytes());
    EXPECT_EQ(count(SAPI_OP_ENCRYPT), 1);
    EXPECT_EQ(count(SAPI_OP_MAC_GENERATE), 1);

    Bytes built = first.bytes();
    Bytes cipher(16), ksn(10), mac(8);
    uint8_t value[64];
    uint32_t len = 0;
    Bytes wrapped = {0xE0, (uint8_t)built.size()};
    wrapped.insert(wrapped.end(), built.begin(), built.end());
    char tag[5] = "\xDF\xAE\x02";
    ASSERT_EQ(TLV_Extract(wrapped.data(), wrapped.size(), 0, tag, value, sizeof value, &len), 0);
    cipher.assign(value, value + len);
    strcpy(tag, "\xDF\xAE\x03");
    ASSERT_EQ(TLV_Extract(wrapped.data(), wrapped.size(), 0, tag, value, sizeof value, &len), 0);
    ksn.assign(value, value + len);
    strcpy(tag, "\xDF\xAE\x06");
    ASSERT_EQ(TLV_Extract(wrapped.data(), wrapped.size(), 0, tag, value, sizeof value, &len), 0);
    mac.assign(value, value + len);
    ASSERT_EQ(ksn.size(), 10u);
    // 5F24 is not for encryption: the P2PE data holds 5A alone.
    EXPECT_EQ(to_hex(TerminalKeys::sred_decrypt(ksn.data(), cipher)),
              "5A081234567890123456000000000000");
    EXPECT_EQ(Bytes(OP_SRED_Data, OP_SRED_Data + OP_SRED_Data_len), cipher);
    EXPECT_EQ(Bytes(OP_SRED_KSN, OP_SRED_KSN + 10), ksn);
    // The MAC list is built unrestricted, under the key the encryption loaded.
    Bytes mac_data = from_hex("9F02060000000010005A081234567890123456");
    EXPECT_EQ(to_hex(mac), to_hex(dukpt_oracle::retail_mac(
                                dukpt_oracle::mac_key(TerminalKeys::key_at(ksn.data())), mac_data)));
}

// A MAC list that names the MAC itself builds once, without a MAC inside.
TEST_F(DolBuild, MacListNamingItsOwnMac)
{
    kernel(0x9F02, "000000001000");
    list("MACDOL.CFG", "9F02\nDFAE06\n");
    list("TEST.CFG", "DFAE06\n");
    keys_.processor().clear_requests();
    std::string built = build("TEST.CFG");
    EXPECT_EQ(built.substr(0, 8), "DFAE0608");
    EXPECT_EQ(count(SAPI_OP_MAC_GENERATE), 1);
}

TEST_F(DolBuild, PanTokenNotAllowedGivesNoPanValue)
{
    // The key-signing certificate of this terminal names no organisation; the
    // PAN token key is there, so only the organisation keeps the token out.
    const TdesKey pan_key = {0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0D, 0x0E,
                             0x10, 0x13, 0x15, 0x16, 0x19, 0x1A, 0x1C, 0x1F};
    Bytes sealed = keys_.processor().seal_tdes_key(pan_key);
    ASSERT_TRUE(write_file(root_.path() + kInstalled + "3des-pan-token-0001.mpk",
                           std::string(sealed.begin(), sealed.end())));
    kernel(0x5A, "1234567890123456");
    list("TEST.CFG", "DFAE1B\n");
    EXPECT_EQ(MC_PAN_TOKEN_ALLOWED(), 0);
    EXPECT_EQ(build("TEST.CFG"), "");
    EXPECT_EQ(build_ctls("TEST.CFG"), "");
}

TEST_F(DolBuild, PanTokenIsTdesOfTheHandBuiltBlock)
{
    ASSERT_EQ(sim_maker_certs_write(root_.path()), 0);
    const TdesKey pan_key = {0x01, 0x02, 0x04, 0x07, 0x08, 0x0B, 0x0D, 0x0E,
                             0x10, 0x13, 0x15, 0x16, 0x19, 0x1A, 0x1C, 0x1F};
    Bytes sealed = keys_.processor().seal_tdes_key(pan_key);
    ASSERT_TRUE(write_file(root_.path() + kInstalled + "3des-pan-token-0001.mpk",
                           std::string(sealed.begin(), sealed.end())));
    list("TEST.CFG", "DFAE1B\n");
    struct Case {
        const char *pan;
        const char *sequence; // "" when the kernel has none
        const char *block;    // "" when no token is made
    } cases[] = {
        {"1234567890123456", "01", "00000000000000123456789012345601"},
        {"1234567890123456", "", "00000000000000123456789012345600"},
        {"123456789012", "02", "00000000000000000012345678901202"},
        {"12345678901234567890", "", "00000000001234567890123456789000"},
        {"1234567890", "", ""},
        {"1234567890123456789012", "", ""},
    };
    for (const Case &c : cases) {
        ctx_.objects.clear();
        kernel(0x5A, c.pan);
        if (c.sequence[0] != '\0')
            kernel(0x5F34, c.sequence);
        std::string expected;
        if (c.block[0] != '\0') {
            dukpt_oracle::Key k{};
            std::copy(pan_key.begin(), pan_key.end(), k.begin());
            expected = "DFAE1B10" + to_hex(dukpt_oracle::tdes_ecb(k, from_hex(c.block)));
        }
        EXPECT_EQ(build("TEST.CFG"), expected) << c.pan;
    }
}

TEST_F(DolBuild, ContactlessBuilder)
{
    sim_ctls_set_object(0x9F6B, from_hex("1234567890123456D2512101123450000000"));
    sim_ctls_set_object(0x57, from_hex("5413330089010434D2212201"));
    list("TEST.CFG", "DFAE6B\n9F03\nDFAE57\n");
    EXPECT_EQ(build_ctls("TEST.CFG"), "DFAE6B12123456FFFFFF3456D2512101FFFFFFFFFFFF"
                                      "9F0306000000000000"
                                      "DFAE570C541333FFFFFF0434D2212201");
}

TEST_F(DolBuild, InMemoryListsTakeKernelValuesOnlyDuringATransaction)
{
    kernel(0x9F02, "000000001000");
    kernel(0xFF0D, "AA");
    kernel(0x9F10, std::string(1030, 'B')); // 515 bytes: too long for the list
    const Bytes pool = from_hex("000000002000");
    ASSERT_EQ(tlvPutData("\x9F\x02", pool.data(), 6), 0);
    const Bytes pool_iad = from_hex("0102");
    ASSERT_EQ(tlvPutData("\x9F\x10", pool_iad.data(), 2), 0);
    uint8_t out[64];
    struct Case {
        int running;
        int capacity;
        const char *built;
    } cases[] = {
        {1, sizeof out, "9F0206000000001000DF0601AA9F10020102"},
        {0, sizeof out, "9F02060000000020009F10020102"},
        {1, 9, "9F0206000000001000"},
        {1, 8, ""},
    };
    for (const Case &c : cases) {
        TxnInProgress = c.running;
        int length = c.capacity;
        EXPECT_EQ(emvL2_GetDOL(&ctx_, "\x9F\x02\xDF\x06\x9F\x10", out, &length), 0);
        EXPECT_EQ(to_hex(out, (size_t)length), c.built) << c.running << " " << c.capacity;
    }
    // The contactless kernel counts only while its own transaction runs.
    sim_ctls_set_object(0x9F02, from_hex("000000003000"));
    TxnInProgress = 1;
    CTLSTxnInProgress = 0;
    int length = sizeof out;
    CTLS_GetDOL(sim_ctls_live_context(), "\x9F\x02", out, &length);
    EXPECT_EQ(to_hex(out, (size_t)length), "9F0206000000002000");
    CTLSTxnInProgress = 1;
    length = sizeof out;
    CTLS_GetDOL(sim_ctls_live_context(), "\x9F\x02", out, &length);
    EXPECT_EQ(to_hex(out, (size_t)length), "9F0206000000003000");
}

TEST_F(DolBuild, P2peListKeepsAllowedTagsThatFit)
{
    list("TEST.CFG", "5A\n5F24\n57\n9F46\nDFDF41\n");
    // The list keeps room for its terminating zero byte.
    char tags[8];
    EXPECT_EQ(SRED_GetDOLFromFile("TEST.CFG", tags, sizeof tags), 7);
    EXPECT_EQ(to_hex((const uint8_t *)tags, 8), "5A579F46DFDF4100");
    char small[7];
    EXPECT_EQ(SRED_GetDOLFromFile("TEST.CFG", small, sizeof small), 4);
    EXPECT_EQ(to_hex((const uint8_t *)small, 5), "5A579F4600");
}

// The ICC PIN encipherment key certificate, card data on a production
// terminal, goes into its P2PE list to be encrypted as 9F46 does; a test
// terminal keeps to its seven tags. The P2PE data a list of both then
// carries holds it, encrypted.
TEST_F(DolBuild, P2peListTakesThePinKeyCertificateOnAProductionTerminal)
{
    list("P2PEDOL.CFG", "9F2D\n5A\n");
    kernel(0x9F2D, "6A1F2E3D4C5B");
    kernel(0x5A, "1234567890123456");
    list("TEST.CFG", "DFAE02\nDFAE03\n");
    TxnInProgress = 1; // the P2PE list takes the kernel's values
    struct Case {
        uint8_t enforced;
        const char *list;
        const char *plain; // the P2PE data, opened
    } cases[] = {
        {1, "9F2D5A", "9F2D066A1F2E3D4C5B5A081234567890123456" "0000000000"},
        {0, "5A", "5A081234567890123456" "000000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enforced ? "production terminal" : "test terminal with the SRED key");
        Environment.sred_enforced = c.enforced;
        char tags[16];
        LogCapture log;
        const int n = SRED_GetDOLFromFile("P2PEDOL.CFG", tags, sizeof tags);
        EXPECT_EQ(to_hex((const uint8_t *)tags, (size_t)n), c.list);
        EXPECT_EQ(log.text().find("SRED Encryption denied for 9F2D\n") != std::string::npos,
                  c.enforced == 0)
            << log.text();
        tlvPurge();
        Buf out;
        BuildDOLFromFile(&ctx_, "TEST.CFG", &out.b, 0);
        EXPECT_EQ(to_hex(TerminalKeys::sred_decrypt(OP_SRED_KSN, Bytes(OP_SRED_Data, OP_SRED_Data +
                                                                              OP_SRED_Data_len))),
                  c.plain);
    }
}

TEST(TagPolicies, Tables)
{
    for (uint32_t t : {0x56u, 0x57u, 0x5Au, 0x9F46u, 0x9F6Bu, 0xDFDF41u, 0xDFDF42u}) {
        char s[5] = {};
        int n = 0;
        for (int shift = 24; shift >= 0; shift -= 8)
            if ((t >> shift) & 0xFF || n)
                s[n++] = (char)((t >> shift) & 0xFF);
        EXPECT_EQ(SRED_AllowedTag(s), 1) << std::hex << t;
    }
    for (const char *t : {"\x5F\x24", "\xDF\x81\x07", "\x9F\x47", "\x58"})
        EXPECT_EQ(SRED_AllowedTag(t), 0);
    // The ICC PIN encipherment key certificate may be encrypted on a
    // production terminal only; its neighbours never.
    for (uint8_t production : {0, 1}) {
        Environment.sred_enforced = production;
        EXPECT_EQ(SRED_AllowedTag("\x9F\x2D"), production);
        for (const char *t : {"\x9F\x2C", "\x9F\x2E"})
            EXPECT_EQ(SRED_AllowedTag(t), 0) << int(production);
    }
    Environment.sred_enforced = 0;
    // The card data that SRED keeps out of lists and logs: tracks, PAN,
    // ICC data and the kernels' track and PIN records.
    for (uint32_t t : {0x56u, 0x57u, 0x5Au, 0x9F46u, 0x9F6Bu, 0xDF8107u, 0xDF8111u, 0xDF8113u,
                       0xDFDF41u, 0xDFDF42u, 0xFF8101u, 0xFF8105u, 0xFF8106u, 0xFF812Au,
                       0xFF812Bu})
        EXPECT_EQ(SRED_ListedTag(t), 1) << std::hex << t;
    for (uint32_t t : {0x9F02u, 0x5F24u, 0x9F6Cu, 0xDF8108u})
        EXPECT_EQ(SRED_ListedTag(t), 0) << std::hex << t;
    // The track 1 and track 2 discretionary data and the ICC PIN
    // encipherment key certificate: card data on a production terminal only;
    // their neighbours never.
    for (uint8_t production : {0, 1}) {
        Environment.sred_enforced = production;
        for (uint32_t t : {0x9F1Fu, 0x9F20u, 0x9F2Du})
            EXPECT_EQ(SRED_ListedTag(t), production) << std::hex << t;
        for (uint32_t t : {0x9F1Eu, 0x9F21u, 0x9F2Cu, 0x9F2Eu})
            EXPECT_EQ(SRED_ListedTag(t), 0) << std::hex << t;
    }
    Environment.sred_enforced = 0;
    struct Case {
        uint32_t tag;
        int allowed;
    } cases[] = {{0x9F17, 1}, {0x9F50, 1}, {0x9F58, 1}, {0x9F6F, 0}, {0x9F70, 1},
                 {0x9F79, 1}, {0x9F7A, 0}, {0x9F51, 0}, {0x9F16, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(ICC_AllowedTag(c.tag), c.allowed) << std::hex << c.tag;
}

} // namespace
