// Class DE: the contact start command (D1) on the simulated card and kernel
// of a freshly laid-out root, with the host in memory and a person at the PIN
// device; the PIN commands (D6, D7); the digests; and the checks of every
// command's data.
#include "src/helper_tlv.h"
#include "src/Class_EMV.h"

#include "helper_dukpt_oracle.h"
#include "helper_host_files.h"
#include "helpers.h"
#include "platform/root.h"
#include "platform/secpe_dev.h"
#include "sim/emv_crypto.h"
#include "sim/emvk.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_pin_device.h"
#include "src/Class_Display.h"
#include "src/Class_Encryption.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/console.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/emvL2wrapper.h"
#include "src/host_block.h"
#include "src/logging.h"
#include "src/pin-entry.h"
#include "src/utils.h"
#include "src/helper_emv_config.h"
#include "src/helper_memory_host.h"
#include "src/helper_pin_person.h"
#include "src/helper_terminal_keys.h"
#include "src/tlv.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Answer {
    std::string data;
    uint8_t sw1, sw2;
    std::string sw() const
    {
        char t[5];
        snprintf(t, sizeof t, "%02X%02X", sw1, sw2);
        return t;
    }
    // The value of an element of the answer's template, "-" when absent.
    std::string element(const char *tag) const
    {
        std::vector<uint8_t> d = hex_bytes(data);
        uint8_t out[1024];
        uint32_t n = 0;
        char t[5] = {};
        strncpy(t, tag, 4);
        if (d.empty() || TLV_Extract(d.data(), d.size(), 0, t, out, sizeof out, &n) != 0)
            return "-";
        return hex_text(std::vector<uint8_t>(out, out + n));
    }
};

Answer send(uint8_t ins, const std::string &hex, uint8_t p1 = 0, uint8_t p2 = 0)
{
    CommandBlock cmd{};
    cmd.CLA = 0xDE;
    cmd.INS = ins;
    cmd.P1 = p1;
    cmd.P2 = p2;
    std::vector<uint8_t> data = hex_bytes(hex);
    cmd.Lc = (uint8_t)data.size();
    if (!data.empty())
        memcpy(cmd.data, data.data(), data.size());
    ResponseBlock resp{};
    Class_EMV(&resp, &cmd);
    return {hex_text(std::vector<uint8_t>(resp.data, resp.data + resp.len)), resp.SW1, resp.SW2};
}

bool has(const std::string &log, const std::string &line)
{
    return log.find(line) != std::string::npos;
}

// The objects of a purchase of 10.00 on 12 December 2025, without their E0.
const char kPurchaseObjects[] = "9F0206000000001000" "9A03251212" "9F2103120000" "9C0100";

// An E0 template of objects (hex).
std::string e0(const std::string &objects)
{
    char head[16];
    snprintf(head, sizeof head, "E0%02X", (unsigned)objects.size() / 2);
    return head + objects;
}

// Nothing but the two seeds of an emptied pool.
bool pool_emptied()
{
    for (int i = 0; i < tlvobjects; i++)
        if (strcmp(tlvpool[i].tag, "\xC1") != 0 && strcmp(tlvpool[i].tag, "\x9F\x1E") != 0)
            return false;
    return true;
}

// The continue command with data.
std::vector<uint8_t> continue_with(const std::string &hex)
{
    std::vector<uint8_t> data = hex_bytes(hex);
    return continue_transaction(data);
}

// The data of a block the terminal wrote (without the status word).
std::vector<uint8_t> block_data(const std::vector<uint8_t> &block)
{
    if (block.size() < 6)
        return {};
    return std::vector<uint8_t>(block.begin() + 3, block.end() - 3);
}

// The simulated issuer's answer to an online request: 8A with arc and 91 with
// the ARPC over the request's ARQC under the card's session key (the
// simulator's own issuer, with the master key of the shipped profiles).
std::string issuer_answer(const std::vector<uint8_t> &request, const std::string &arc,
                          bool arpc_wrong = false)
{
    uint8_t arqc[8], atc[2];
    uint32_t n = 0, m = 0;
    char t26[] = "\x9F\x26", t36[] = "\x9F\x36";
    if (TLV_Extract(request.data(), request.size(), 0, t26, arqc, 8, &n) != 0 || n != 8 ||
        TLV_Extract(request.data(), request.size(), 0, t36, atc, 2, &m) != 0 || m != 2)
        return "";
    std::vector<uint8_t> master = hex_bytes("00112233445566778899AABBCCDDEEFF");
    uint8_t key[16], x[8], arpc[8];
    emv_session_key(master.data(), atc, key);
    memcpy(x, arqc, 8);
    x[0] ^= (uint8_t)arc[0];
    x[1] ^= (uint8_t)arc[1];
    emv_des3_encrypt(key, x, arpc);
    if (arpc_wrong)
        arpc[7] ^= 0x01;
    std::string a = hex_text(std::vector<uint8_t>(arc.begin(), arc.end()));
    return "E0108A02" + a + "910A" + hex_text(std::vector<uint8_t>(arpc, arpc + 8)) + a;
}

// in ^ e mod n, as many bytes as n.
std::vector<uint8_t> rsa_public(const std::vector<uint8_t> &n, const std::vector<uint8_t> &e,
                                const std::vector<uint8_t> &in)
{
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *bn = BN_bin2bn(n.data(), (int)n.size(), nullptr);
    BIGNUM *be = BN_bin2bn(e.data(), (int)e.size(), nullptr);
    BIGNUM *bx = BN_bin2bn(in.data(), (int)in.size(), nullptr);
    BIGNUM *r = BN_new();
    std::vector<uint8_t> out(n.size());
    if (BN_mod_exp(r, bx, be, bn, ctx) != 1 || BN_bn2binpad(r, out.data(), (int)out.size()) < 0)
        out.clear();
    BN_free(r);
    BN_free(bx);
    BN_free(be);
    BN_free(bn);
    BN_CTX_free(ctx);
    return out;
}

class Txn : public EmvConfigTest {
protected:
    void SetUp() override
    {
        EmvConfigTest::SetUp();
        emv_today(2025, 12, 12);
        sim_card_readers_install();
        sim_emv_fault_clear();
        sim_card_keep_log(true);
        TxnInProgress = 0;
    }
    void TearDown() override
    {
        sim_card_alter_answers(nullptr);
        sim_card_remove();
        EmvConfigTest::TearDown();
    }
    void insert(const std::string &profile)
    {
        sim_card_remove();
        std::string error;
        ASSERT_EQ(sim_card_insert(profile.c_str(), &error), 0) << error;
        sim_card_clear_log();
    }
    // A copy of a shipped profile with lines replaced (old line, new line).
    std::string variant(const std::string &profile, const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &lines)
    {
        std::string text = read_file(root_.path() + "/sim/cards/" + profile + ".ini");
        for (const auto &[from, to] : lines) {
            size_t at = text.find(from + "\n");
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos)
                text.replace(at, from.size(), to);
        }
        write_file(root_.path() + "/sim/cards/" + name + ".ini", text);
        return name;
    }
    int commands(uint8_t ins) const
    {
        int n = 0;
        for (const SimApdu &a : sim_card_apdu_log())
            n += a.command.size() > 1 && a.command[1] == ins;
        return n;
    }
    // When the terminal sends a block whose data start with tag, answer
    // gives the command the host sends (none when empty).
    void host_on(uint8_t tag, std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> answer)
    {
        host_.on_block([this, tag, answer](const std::vector<uint8_t> &block) {
            std::vector<uint8_t> data = block_data(block);
            if (!data.empty() && data[0] == tag) {
                std::vector<uint8_t> apdu = answer(data);
                if (!apdu.empty())
                    host_.send_command(apdu);
            }
        });
    }
    MemoryHost host_;
};

// ---------------------------------------------------------------------------
// The objects of the start command
// ---------------------------------------------------------------------------

// Accepted combinations of amounts and transaction types. A start that runs
// finds no card (9F 23); a refusal touches nothing (no kernel, no
// transaction flag) and names the flag bits.
TEST_F(Txn, AcceptedCombinations)
{
    struct Case {
        const char *name;
        std::string objects;
        const char *sw;
        const char *line;
    } cases[] = {
        {"purchase", "9F0206000000001000" "9A03251212" "9F2103120000" "9C0100", "9F23", nullptr},
        {"cash", "9F0206000000001000" "9A03251212" "9F2103120000" "9C0120", "9F23", nullptr},
        {"purchase with amount other",
         "9F0206000000001000" "9F0306000000000000" "9A03251212" "9F2103120000" "9C0100", "6A88",
         "StartTransaction INVALID Parameters 1F"},
        {"cashback", "9F0206000000001000" "9F0306000000000500" "9A03251212" "9F2103120000" "9C0109",
         "9F23", nullptr},
        {"type 01 with amount other",
         "9F0206000000001000" "9F0306000000000500" "9A03251212" "9F2103120000" "9C0101", "9F23",
         nullptr},
        {"cashback without amount other",
         "9F0206000000001000" "9A03251212" "9F2103120000" "9C0109", "6A88",
         "StartTransaction INVALID Parameters 1D"},
        {"type 21", "9F0206000000001000" "9A03251212" "9F2103120000" "9C0121", "6A88",
         "INVALID Parameters 1D"},
        {"type 02 with amount other",
         "9F0206000000001000" "9F0306000000000500" "9A03251212" "9F2103120000" "9C0102", "6A88",
         "INVALID Parameters 1F"},
        {"amount of 5 bytes", "9F02050000001000" "9A03251212" "9F2103120000" "9C0100", "6A88",
         "INVALID Parameters 1C"},
        {"amount of 7 bytes", "9F020700000000001000" "9A03251212" "9F2103120000" "9C0100", "6A88",
         "INVALID Parameters 1C"},
        {"no time", "9F0206000000001000" "9A03251212" "9C0100", "6A88", "INVALID Parameters 15"},
        {"no date", "9F0206000000001000" "9F2103120000" "9C0100", "6A88", "INVALID Parameters 19"},
        {"no type", "9F0206000000001000" "9A03251212" "9F2103120000", "6A88",
         "INVALID Parameters 0D"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        strcpy(OP_Track2, ";9999990060000011=3012201?"); // the last card's, from before
        LogCapture capture;
        Answer a = send(0xD1, e0(c.objects));
        std::string log = capture.text();
        EXPECT_EQ(a.sw(), c.sw) << log;
        EXPECT_EQ(TxnInProgress, 0);
        EXPECT_EQ(OP_Track2[0], '\0'); // cleared by every start, refused or run
        if (c.line) {
            EXPECT_TRUE(has(log, c.line)) << log;
            EXPECT_FALSE(has(log, "emvL2w_Terminate")) << log;
            EXPECT_FALSE(has(log, "Loaded")) << log; // no kernel set up
        }
    }
}

// Options: defaults at every start, the two sticky ones, the terminal
// identifier of exactly 8 bytes, local selection only with a display.
TEST_F(Txn, OptionsAndDefaults)
{
    memcpy(SerialNumber, "SN000042", 9);
    Environment.display_present = 0;
    send(0xD1, e0(std::string(kPurchaseObjects) + "DFA20D0102" "DFA20A0101" "DFA2030101" +
                  "DFA20F0101" "DFA2040101" "9F1C085445524D30303031"));
    EXPECT_EQ(CommonDebitMode, 2);
    EXPECT_EQ(GPOStageRequested, 1);
    EXPECT_EQ(TRMStageRequested, 1);
    EXPECT_EQ(PinEntryAmountMode, 1);
    EXPECT_EQ(LocalApplicationSelection, 0); // no display
    EXPECT_STREQ(strTID, "TERM0001");
    EXPECT_EQ(get_PIN_Bypass_override(), 0);

    Environment.display_present = 1;
    send(0xD1, e0(std::string(kPurchaseObjects) + "DFA20B0102"));
    EXPECT_EQ(get_PIN_Bypass_override(), 1); // any value but 0 turns it on
    send(0xD1, e0(std::string(kPurchaseObjects) + "DFA2040101" "9F1C075445524D303030"));
    EXPECT_EQ(get_PIN_Bypass_override(), 0); // not sticky
    EXPECT_EQ(LocalApplicationSelection, 1);
    EXPECT_EQ(CommonDebitMode, 2);   // kept
    EXPECT_EQ(GPOStageRequested, 1); // kept
    EXPECT_EQ(TRMStageRequested, 0);
    EXPECT_EQ(PinEntryAmountMode, 0);
    EXPECT_STREQ(strTID, "SN000042"); // 7 bytes: an additional element
    Environment.display_present = 0;
}

// The terminal identifier holds at most 8 characters of the serial number:
// a longer one refuses the start before the kernel is set up.
TEST_F(Txn, SerialNumberFitsTheTerminalId)
{
    const std::pair<std::string, const char *> cases[] = {{"SN000042", "9F23"},
                                                          {"SN0000421", "9FE1"}};
    for (const auto &[serial, sw] : cases) {
        SCOPED_TRACE(serial);
        memcpy(SerialNumber, serial.data(), serial.size()); // 9: no terminator left
        if (serial.size() < sizeof SerialNumber)
            SerialNumber[serial.size()] = '\0';
        LogCapture capture;
        Answer a = send(0xD1, e0(kPurchaseObjects));
        EXPECT_EQ(a.sw(), sw) << capture.text();
        EXPECT_EQ(a.data, "");
        EXPECT_EQ(TxnInProgress, 0);
        bool refused = std::string(sw) == "9FE1";
        EXPECT_EQ(has(capture.text(), "Avoided buffer overflow"), refused) << capture.text();
        EXPECT_EQ(has(capture.text(), "emvL2w_Terminate"), !refused) << capture.text();
        if (!refused) {
            EXPECT_STREQ(strTID, serial.c_str());
        }
    }
    memset(SerialNumber, 0, sizeof SerialNumber);
}

// The sequence counter object is recognised with 1 to 4 bytes; a 4-byte one
// sets the counter, so that the next one handed out is that value. Any other
// length is an additional element and leaves the counter alone.
TEST_F(Txn, SequenceCounterObject)
{
    struct Case {
        const char *object;
        bool recognised;
        const char *next; // the counter handed out afterwards
    } cases[] = {
        {"9F4100", false, "00000001"},
        {"9F410141", true, "00000001"},
        {"9F410400000041", true, "00000041"},
        {"9F41050000000041", false, "00000001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.object);
        std::remove(files_.at("/home/zazu-zavu/.emv/TSN").c_str());
        LogCapture capture;
        send(0xD1, e0(std::string(kPurchaseObjects) + c.object));
        std::string log = capture.text();
        EXPECT_EQ(has(log, "Transaction Sequence Counter"), c.recognised) << log;
        EXPECT_EQ(has(log, "Additional data element"), !c.recognised) << log;
        EXPECT_EQ(send(0x02, "").data, std::string("E1079F4104") + c.next);
    }
}

// Malformed start data: refused with 6A 88 before the kernel or the card is
// touched.
TEST_F(Txn, MalformedStartData)
{
    insert("cda");
    const std::string good = e0(kPurchaseObjects);
    const std::string cases[] = {
        "",
        "E1" + good.substr(2),
        good.substr(0, good.size() - 2),             // cut inside the last value
        "E018" + good.substr(4),                    // template longer than the data
        "E017" "9F0220" + good.substr(10),            // an element past the template
        "E0829F02",                                  // long length form cut
        "E003" "9F0207",                             // value cut
        "E002" "9F",                                 // tag cut
        "E0" "0" "4" "DF",                           // tag runs out
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        sim_card_clear_log();
        LogCapture capture;
        Answer a = send(0xD1, c);
        EXPECT_EQ(a.sw(), "6A88") << capture.text();
        EXPECT_EQ(commands(0xA4), 0);
        EXPECT_FALSE(has(capture.text(), "emvL2w_Terminate"));
    }
}

// Currency: the command's, else the configured one, else 0826; the exponent
// the command's, else 2. The kernel's 5F2A holds what was used.
TEST_F(Txn, Currency)
{
    insert("cda");
    Answer a = send(0xD1, e0(std::string(kPurchaseObjects) + "5F2A020978" "5F360103"));
    EXPECT_EQ(a.element("\x5F\x2A"), "0978") << a.data;
    Answer b = send(0xD1, e0(kPurchaseObjects));
    EXPECT_EQ(b.element("\x5F\x2A"), "0826");
    std::string cfg = files_.read("/home/zazu-zavu/emvconfig/emv.cfg");
    files_.write("/home/zazu-zavu/emvconfig/emv.cfg",
                 cfg.replace(cfg.find("9F1A=0826"), 9, "9F1A=0826\n5F2A=0840"));
    std::remove(files_.at(kDateMarker).c_str()); // split the configuration again
    Answer c = send(0xD1, e0(kPurchaseObjects));
    EXPECT_EQ(c.element("\x5F\x2A"), "0840");
    Answer d = send(0xD1, e0(std::string(kPurchaseObjects) + "5F2A020978"));
    EXPECT_EQ(d.element("\x5F\x2A"), "0978");
}

// Additional elements reach the kernel's context; what only the card gives
// is still the card's: a host's PAN does not replace the card's, and a CDOL
// the card lacks is not taken from the host.
TEST_F(Txn, AdditionalElements)
{
    insert("cda");
    LogCapture capture;
    Answer a = send(0xD1, e0(std::string(kPurchaseObjects) + "9F3501" "25" +
                             "5A081111112222223333" "9F1A020840"));
    EXPECT_EQ(a.sw(), "9000") << capture.text();
    EXPECT_EQ(a.element("\x9F\x1A"), "0840"); // a terminal object: changed
    std::string pan = a.element("\xDF\xAE\x5A");
    ASSERT_GE(pan.size(), 10u) << a.data;
    EXPECT_EQ(pan.substr(0, 6), "999999") << pan; // the card's, not 111111
    EXPECT_EQ(a.element("\x95"), "0000000000"); // the certified PAN matched
    EXPECT_TRUE(has(capture.text(), "Processing additional data elements"));
    EXPECT_FALSE(has(capture.text(), "1111112222223333")); // card data never logged

    insert(variant("cda", "no_cdol2", {{"tag.8D = 8A029F02069F03069F1A0295055F2A029A039C019F3704",
                                        ""}}));
    Answer b = send(0xD1, e0(std::string(kPurchaseObjects) +
                             "8D178A029F02069F03069F1A0295055F2A029A039C019F3704"));
    EXPECT_EQ(b.sw(), "9F41"); // the records are not complete
    EXPECT_EQ(commands(0xAE), 0);
}

// Additional elements the kernel cannot take are left out and the
// transaction runs on: a terminal object of another length keeps its
// configured value, and a tag holding a zero byte (which cannot be named to
// the kernel) is dropped instead of spoiling the list of the others.
TEST_F(Txn, AdditionalElementsLeftOut)
{
    struct Case {
        const char *name;
        const char *objects;
        const char *tag;   // an element of the answer
        const char *value; // its value
    } cases[] = {
        {"terminal object of another length", "9F1A03000840", "\x9F\x1A", "0826"},
        {"zero byte in the tag", "9F000101" "9F1A020840", "\x9F\x1A", "0840"},
        {"zero byte after a one-byte tag", "DF00020102" "9F1A020840", "\x9F\x1A", "0840"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        insert("cda");
        LogCapture capture;
        Answer a = send(0xD1, e0(std::string(kPurchaseObjects) + c.objects));
        EXPECT_EQ(a.sw(), "9000") << capture.text();
        EXPECT_EQ(a.data.substr(0, 2), "E3") << capture.text();
        EXPECT_EQ(a.element(c.tag), c.value) << capture.text();
    }
}

// ---------------------------------------------------------------------------
// Outcomes
// ---------------------------------------------------------------------------

// Each result code of the kernel driver and its answer; the pool holds no
// transaction data afterwards, and no transaction is left running.
TEST_F(Txn, ResultCodes)
{
    struct Case {
        const char *name;
        const char *profile;  // nullptr: no card
        const char *function; // kernel function given a fault
        int code;
        const char *sw;
        const char *tmpl;     // the template's first byte, or ""
        const char *line;
    } cases[] = {
        {"approved", "cda", nullptr, 0, "9000", "E3", "Use TCDOL.CFG"},
        {"declined", "decline", nullptr, 0, "9000", "E5", "Use AACDOL.CFG"},
        {"terminated", "cda", "EMV_TerminalRiskMng", 13, "9F25", "", "Report Error 9F25"},
        {"not accepted", "cda", "EMV_RequestApplCryptogram", 13, "9F28", "",
         "Report not accepted 9F28"},
        {"cancelled", "cda", "EMV_CardHolderVerification", 12, "9F41", "",
         "Report customer canceled 9F41"},
        {"no card", nullptr, nullptr, 0, "9F23", "", "Report No smartcard 9F23"},
        {"read error", "cda", "EMV_ApplSelectionBuildCandidateList", 0x0A, "9F30", "",
         "Report error reading card"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_emv_fault_clear();
        sim_card_remove();
        if (c.profile)
            insert(c.profile);
        if (c.function)
            sim_emv_fault_set(c.function, 1, c.code);
        tlvPutData("\xDF\xAE\x02", "x", 1); // left by an earlier command
        maskSADtag = false;
        LogCapture capture;
        Answer a = send(0xD1, e0(kPurchaseObjects));
        EXPECT_EQ(a.sw(), c.sw) << capture.text();
        EXPECT_EQ(a.data.substr(0, 2), c.tmpl);
        if (*c.tmpl) {
            EXPECT_TRUE(maskSADtag); // the template is logged masked when it goes out
        }
        EXPECT_TRUE(has(capture.text(), c.line)) << capture.text();
        EXPECT_TRUE(pool_emptied());
        EXPECT_EQ(TxnInProgress, 0);
        EXPECT_FALSE(sim_card_powered());
    }
}

// The result template is built under the SRED rules: while they are in
// force the clear PAN and track are left out and only their masked forms
// go.
TEST_F(Txn, ResultTemplateUnderSred)
{
    TerminalKeys keys(root_, TerminalKeys::Setup::Store); // no data encryption key
    ASSERT_TRUE(keys.ok());
    files_.write("/home/zazu-zavu/emvconfig/TCDOL.CFG", "5A\n57\nDFAE5A\n9F27\n");
    struct Case {
        int sred;
        const char *pan, *track; // "-" when left out
    } cases[] = {
        {0, "9999990060000011", "9999990060000011D30122010000000000"},
        {1, "-", "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sred);
        Environment.sred_enforced = (uint8_t)c.sred;
        insert("cda");
        Answer a = send(0xD1, e0(kPurchaseObjects));
        EXPECT_EQ(a.data.substr(0, 2), "E3") << a.data;
        EXPECT_EQ(a.element("\x5A"), c.pan);
        EXPECT_EQ(a.element("\x57"), c.track);
        EXPECT_EQ(a.element("\xDF\xAE\x5A"), "999999FFFFFF0011");
        EXPECT_EQ(a.element("\x9F\x27"), "40");
    }
    Environment.sred_enforced = 0;
}

// A result list that builds nothing still answers its template, empty.
TEST_F(Txn, EmptyResultList)
{
    files_.write("/home/zazu-zavu/emvconfig/TCDOL.CFG", "\n");
    insert("cda");
    LogCapture capture;
    Answer a = send(0xD1, e0(kPurchaseObjects));
    EXPECT_EQ(a.sw(), "9000");
    EXPECT_EQ(a.data, "E300") << capture.text();
    EXPECT_TRUE(has(capture.text(), "StartTransaction: Adding empty E3")) << capture.text();
}

// No CA keys, or a key whose hash check fails: 9F 40 before any card command.
TEST_F(Txn, CaKeysThatFailTheirCheck)
{
    const std::string path = "/usr/local/zazu-zavu/capkeys.cfg";
    std::string keys = files_.read(path);
    // The first hash value of the file: one hex digit changed.
    size_t at = keys.find("HASH=");
    ASSERT_NE(at, std::string::npos) << keys;
    at += 5;
    keys[at] = keys[at] == '0' ? '1' : '0';
    files_.write(path, keys);
    insert("cda");
    LogCapture capture;
    Answer a = send(0xD1, e0(kPurchaseObjects));
    EXPECT_EQ(a.sw(), "9F40") << capture.text();
    EXPECT_EQ(commands(0xA4), 0);
    EXPECT_TRUE(sim_card_apdu_log().empty());
}

// A kernel that cannot be made ready ends the command with 9F 25, without a
// card command and with the transaction flag down; the next start runs.
TEST_F(Txn, KernelNotReady)
{
    const std::string cfg = "/home/zazu-zavu/emvconfig/emv.cfg";
    const std::string configuration = files_.read(cfg);
    struct Case {
        const char *name;
        std::function<void()> arrange, restore;
    } cases[] = {
        {"no configuration", [&] { std::remove(files_.at(cfg).c_str()); },
         [&] { files_.write(cfg, configuration); }},
        {"selection set-up fails", [] { sim_emv_fault_set("EMV_ApplSelectionInit", 1, 0x21); },
         [] { sim_emv_fault_clear(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        insert("cda");
        c.arrange();
        LogCapture capture;
        Answer a = send(0xD1, e0(kPurchaseObjects));
        EXPECT_EQ(a.sw(), "9F25") << capture.text();
        EXPECT_TRUE(sim_card_apdu_log().empty());
        EXPECT_EQ(TxnInProgress, 0);
        EXPECT_TRUE(has(capture.text(), "emvL2w_Terminate done")) << capture.text();
        c.restore();
    }
    // Made ready again, the next start runs.
    insert("cda");
    EXPECT_EQ(send(0xD1, e0(kPurchaseObjects)).data.substr(0, 2), "E3");
}

// A start while a transaction runs is refused and leaves it alone.
TEST_F(Txn, StartWhileRunning)
{
    insert("cda");
    TxnInProgress = 1;
    LogCapture capture;
    Answer a = send(0xD1, e0(kPurchaseObjects));
    EXPECT_EQ(a.sw(), "9F26");
    EXPECT_EQ(TxnInProgress, 1);
    EXPECT_TRUE(sim_card_apdu_log().empty());
    EXPECT_TRUE(has(capture.text(), "Trying to start a transaction while another is running."));
    TxnInProgress = 0;
}

// ---------------------------------------------------------------------------
// Whole transactions
// ---------------------------------------------------------------------------

// The clear ISO format 0 block of an answer's DFAE04, XORed with the PAN
// field of pan: "0" + PIN length + PIN + F padding when pan is right.
std::string opened_block(const Answer &a, const std::string &pan)
{
    std::vector<uint8_t> block = hex_bytes(a.element("\xDF\xAE\x04"));
    std::vector<uint8_t> ksn = hex_bytes(a.element("\xDF\xAE\x05"));
    if (block.size() != 8 || ksn.size() != 10)
        return "no block";
    dukpt_oracle::Key key = dukpt_oracle::pin_key(TerminalKeys::key_at(ksn.data()));
    dukpt_oracle::Bytes clear = dukpt_oracle::tdes_ecb(key, block, false);
    std::string digits = pan.substr(0, pan.size() - 1); // without the check digit
    if (digits.size() > 12)
        digits = digits.substr(digits.size() - 12);
    dukpt_oracle::Bytes field =
        dukpt_oracle::from_hex(std::string(16 - digits.size(), '0') + digits);
    for (int i = 0; i < 8; i++)
        clear[i] ^= field[i];
    return dukpt_oracle::to_hex(clear);
}

// The online PIN command's template: amount, prompt, masked track 2 (text
// or binary) and currency.
std::string online_request(const std::string &masked_track)
{
    return e0("9F0206000000001000" "50045649534" "1" + masked_track + "5F2A020826");
}

// A terminal with the test DUKPT PIN key installed and a person at the PIN
// device.
class WithPinKey : public Txn {
protected:
    void SetUp() override
    {
        Txn::SetUp();
        ASSERT_TRUE(keys_.ok());
        ASSERT_TRUE(keys_.install("dukpt-pin", 1));
        ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    }

    TerminalKeys keys_{root_};
    PinPerson person_;
    std::string log_;
};

// Whole transactions of each card profile: the person types at the PIN
// device, the host answers the online request in memory.
class Whole : public WithPinKey {
protected:
    // Runs a purchase of amount with the card of profile in the slot, the
    // person typing each entry in turn.
    Answer run(const std::string &profile, const std::vector<std::string> &entries = {},
               const char *amount = "000000001000")
    {
        insert(profile);
        std::thread typing([&] { person_.entries(entries); });
        LogCapture capture;
        Answer a = send(0xD1, e0(std::string("9F0206") + amount +
                                 "9A03251212" "9F2103120000" "9C0100"));
        typing.join();
        log_ = capture.text();
        return a;
    }
    // The host's online request, kept when it comes.
    void issuer(const std::string &arc, const char *kind = "arpc")
    {
        host_on(0xE4, [this, arc, kind](const std::vector<uint8_t> &request) {
            request_ = request;
            std::string k = kind;
            if (k == "abort")
                return std::vector<uint8_t>{0xD0, 0xFF, 0x00, 0x00, 0x00};
            if (k == "empty")
                return continue_with("");
            return continue_with(issuer_answer(request, arc, k == "wrong"));
        });
    }
    std::string requested(const char *tag) const
    {
        return Answer{hex_text(request_), 0x90, 0x00}.element(tag);
    }

    std::vector<uint8_t> request_;
};

TEST_F(Whole, Profiles)
{
    struct Case {
        const char *name;
        const char *profile;
        std::vector<std::string> entries;
        const char *online; // "": no host answer expected; else the ARC
        const char *kind;   // how the issuer answers
        const char *sw;
        const char *tmpl;   // the template's tag and CID ("E3 40"), or ""
        const char *line;
    } cases[] = {
        {"cda offline", "cda", {}, "", "", "9000", "E3 40", "Use TCDOL.CFG"},
        {"offline PIN", "offline_pin", {"1234E"}, "", "", "9000", "E3 40", "PIN OK"},
        {"offline PIN wrong first", "offline_pin", {"9999E", "1234E"}, "", "", "9000", "E3 40",
         "INCORRECT PIN"},
        {"declined", "decline", {}, "", "", "9000", "E5 00", "Use AACDOL.CFG"},
        {"blocked", "blocked", {}, "", "", "9F25", "", "Report Error 9F25"},
        {"online approved", "online_pin", {"4321E"}, "00", "arpc", "9000", "E3 40",
         "Use TCDOL.CFG"},
        {"online declined by the issuer", "online_pin", {"4321E"}, "05", "arpc", "9000", "E5 00",
         "Use AACDOL.CFG"},
        {"online wrong ARPC", "online_pin", {"4321E"}, "00", "wrong", "9000", "E5 00",
         "Use AACDOL.CFG"},
        {"online without answer", "online_pin", {"4321E"}, "00", "empty", "9000", "E5 00",
         "Use AACDOL.CFG"},
        {"aborted in the online wait", "online_pin", {"4321E"}, "00", "abort", "9000", "E5 -",
         "Txn Aborted"},
        {"cancelled at the PIN", "online_pin", {"C"}, "", "", "9F41", "",
         "Report customer canceled 9F41"},
    };
    Environment.sred_enforced = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_.on_block(nullptr);
        host_.clear_commands();
        request_.clear();
        if (*c.online)
            issuer(c.online, c.kind);
        Answer a = run(c.profile, c.entries);
        EXPECT_EQ(a.sw(), c.sw) << log_;
        std::string tmpl =
            a.data.empty() ? "" : a.data.substr(0, 2) + " " + a.element("\x9F\x27");
        EXPECT_EQ(tmpl, *c.tmpl ? c.tmpl : "") << log_;
        EXPECT_TRUE(has(log_, c.line)) << log_;
        EXPECT_EQ(!request_.empty(), *c.online != '\0') << log_;
        EXPECT_TRUE(pool_emptied());
        EXPECT_EQ(TxnInProgress, 0);
        // SRED is in force: no run of the log's hex digits holds the card's
        // PAN.
        std::string digits;
        for (char ch : log_)
            if (isxdigit((unsigned char)ch))
                digits += ch;
        std::string profile = read_file(root_.path() + "/sim/cards/" + c.profile + ".ini");
        size_t at = profile.find("tag.5A = ");
        ASSERT_NE(at, std::string::npos);
        std::string pan = profile.substr(at + 9, profile.find('\n', at) - at - 9);
        EXPECT_EQ(digits.find(pan), std::string::npos) << pan << "\n" << log_;
        if (std::string(c.profile) == "blocked") {
            EXPECT_EQ(commands(0xAE), 0);
        }
    }
}

// The online request carries the ARQC and a PIN block that opens, under the
// test BDK, to the typed PIN over the card's PAN; the issuer's code is
// reported.
TEST_F(Whole, OnlineRequestAndIssuerCode)
{
    issuer("05");
    Answer a = run("online_pin", {"472916E"});
    ASSERT_EQ(a.sw(), "9000") << log_;
    EXPECT_EQ(a.data.substr(0, 2), "E5");
    EXPECT_EQ(a.element("\x8A"), "3035");
    EXPECT_EQ(requested("\x9F\x27"), "80");
    EXPECT_EQ(requested("\x9F\x26").size(), 16u);
    std::vector<uint8_t> block = hex_bytes(requested("\xDF\xAE\x04"));
    std::vector<uint8_t> ksn = hex_bytes(requested("\xDF\xAE\x05"));
    ASSERT_EQ(block.size(), 8u);
    ASSERT_EQ(ksn.size(), 10u);
    dukpt_oracle::Key key = dukpt_oracle::pin_key(TerminalKeys::key_at(ksn.data()));
    dukpt_oracle::Bytes clear = dukpt_oracle::tdes_ecb(key, block, false);
    // The online PIN card's PAN is 9999990020000010: its 12 digits before
    // the check digit.
    dukpt_oracle::Bytes pan = dukpt_oracle::from_hex("0000999002000001");
    for (int i = 0; i < 8; i++)
        clear[i] ^= pan[i];
    EXPECT_EQ(dukpt_oracle::to_hex(clear), "06472916FFFFFFFF");
    EXPECT_FALSE(has(log_, "472916")) << log_;
}

// The hex digits of a log, upper case, in one run: a value logged with
// spaces between its bytes or over several lines is found whole.
std::string log_digits(const std::string &log)
{
    std::string digits;
    for (char ch : log)
        if (isxdigit((unsigned char)ch))
            digits += (char)toupper((unsigned char)ch);
    return digits;
}

// The host's online PIN command (D6) while the transaction waits for the
// issuer, quoting the masked track 2 of the online request, with the shipped
// list (5A) and one the host installed (57): the answer carries the PIN block
// over the card's PAN, its KSN and (where listed) the encrypted card data;
// the PAN and track 2 in clear only on a test terminal. The answer's log line
// shows neither the PIN block nor the card data.
TEST_F(Whole, OnlinePinCommandDuringTheOnlineWait)
{
    const std::string opdol = "/home/zazu-zavu/emvconfig/OPDOL.CFG";
    const std::string shipped = read_file(root_.path() + opdol);
    ASSERT_EQ(shipped.rfind("5A\n", 0), 0u) << shipped;
    const std::string with_track2 = "57\n5F34\n9F02\n5F2A\nDFAE02\nDFAE03\nDFAE04\nDFAE05\n";
    const std::string pan = "9999990020000010", track2 = "9999990020000010D30122010000000000";
    struct Case {
        const char *name;
        const std::string &list;
        uint8_t sred;
        const char *tag; // the card data tag of the list
    } cases[] = {
        {"shipped list, test terminal", shipped, 0, "5A"},
        {"shipped list, production terminal", shipped, 1, "5A"},
        {"host list with 57, test terminal", with_track2, 0, "57"},
        {"host list with 57, production terminal", with_track2, 1, "57"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Environment.sred_enforced = c.sred;
        files_.write(opdol, c.list);
        host_.clear_commands();
        request_.clear();
        std::vector<uint8_t> pin_answer;
        bool asked = false;
        host_.on_block([&](const std::vector<uint8_t> &block) {
            const std::vector<uint8_t> data = block_data(block);
            if (block.size() < 2 || (block[1] & 0x40) != 0) // unsolicited
                return;
            if (!asked && !data.empty() && data[0] == 0xE4) {
                request_ = data;
                asked = true;
                std::string masked = requested("\xDF\xAE\x57");
                std::vector<uint8_t> apdu = {0xDE, 0xD6, 0x01, 0x00};
                std::vector<uint8_t> body = hex_bytes(online_request(
                    "DFAE57" + hex_text({(uint8_t)(masked.size() / 2)}) + masked));
                apdu.push_back((uint8_t)body.size());
                apdu.insert(apdu.end(), body.begin(), body.end());
                host_.send_command(apdu);
            } else if (asked && pin_answer.empty()) {
                pin_answer = block;
                host_.send_command(continue_with(issuer_answer(request_, "00")));
            }
        });
        Answer a = run("online_pin", {"4321E", "2468E"});
        host_.on_block(nullptr);
        EXPECT_EQ(a.sw(), "9000") << log_;
        EXPECT_EQ(a.data.substr(0, 2), "E3") << log_;
        ASSERT_GE(pin_answer.size(), 6u) << log_;
        const size_t n = pin_answer.size();
        Answer d6{hex_text(block_data(pin_answer)), pin_answer[n - 3], pin_answer[n - 2]};
        ASSERT_EQ(d6.sw(), "9000") << log_;
        ASSERT_EQ(d6.data.substr(0, 2), "E1") << d6.data;
        EXPECT_EQ(d6.element("\x5A"), c.sred || c.tag[1] != 'A' ? "-" : pan) << d6.data;
        EXPECT_EQ(d6.element("\x57"), c.sred || c.tag[1] != '7' ? "-" : track2) << d6.data;
        EXPECT_EQ(has(log_, std::string("Access denied for ") + c.tag + " due to SRED"),
                  c.sred == 1)
            << log_;
        EXPECT_EQ(opened_block(d6, pan), "042468FFFFFFFFFF");
        if (&c.list == &with_track2) {
            // The card data of the online request go with the answer
            // encrypted under the SRED key.
            std::vector<uint8_t> cipher = hex_bytes(d6.element("\xDF\xAE\x02"));
            std::vector<uint8_t> ksn = hex_bytes(d6.element("\xDF\xAE\x03"));
            ASSERT_EQ(ksn.size(), 10u) << d6.data;
            std::string plain = hex_text(TerminalKeys::sred_decrypt(ksn.data(), cipher));
            EXPECT_TRUE(has(plain, "5A08" + pan)) << plain;
            EXPECT_TRUE(has(plain, "5711" + track2)) << plain;
        }
        // The answer's log line (TX:) shows no value of it in clear; on a
        // production terminal no line shows the card data.
        const std::string head = hex_text({pin_answer[0], pin_answer[1], pin_answer[2], 0xE1});
        std::string tx;
        for (const std::string &entry : log_entries(log_)) {
            const size_t at = entry.find("TX: ");
            if (at != std::string::npos && log_digits(entry.substr(at)).rfind(head, 0) == 0)
                tx = entry;
        }
        ASSERT_NE(tx, "") << log_;
        const std::string block = d6.element("\xDF\xAE\x04");
        ASSERT_EQ(block.size(), 16u) << d6.data;
        for (const std::string &value : {block, pan, track2.substr(0, 24)}) {
            EXPECT_EQ(log_digits(tx).find(value), std::string::npos) << value << "\n" << tx;
            if (c.sred) {
                EXPECT_EQ(log_digits(log_).find(value), std::string::npos) << value << "\n" << log_;
            }
        }
    }
    Environment.sred_enforced = 0;
}

// A card whose CDOL1 asks for its PAN and track 2 is sent them in its
// GENERATE AC: under SRED the command is logged as its header and data
// length, and neither reaches the log file or its rotated copy.
TEST_F(Whole, CdolCardDataStayOutOfTheLogFiles)
{
    const std::string log_file = "/home/zazu-zavu/vqx.log", previous = "/home/zazu-zavu/vqx.log.1";
    Environment.sred_enforced = 1;
    Answer a;
    {
        LogCapture capture(vqx_path(log_file.c_str()));
        // The log just under its rotation threshold: the transaction's lines
        // pass it, and the next pass of the session loop moves them to the
        // rotated copy.
        const std::string filler = std::string(999, '.') + "\n";
        for (long i = 0; i < LOG_ROTATE_THRESHOLD / 1000 - 1; i++)
            fputs(filler.c_str(), stdout);
        insert("cdol_pan");
        a = send(0xD1, e0(kPurchaseObjects));
        rotatelogfile();
    }
    Environment.sred_enforced = 0;
    const std::string rotated = read_file(vqx_path(previous.c_str()));
    const std::string current = read_file(vqx_path(log_file.c_str()));
    EXPECT_EQ(a.sw(), "9000") << rotated;
    EXPECT_EQ(a.data.substr(0, 2), "E3") << rotated;
    // CDOL1 is 54 bytes long: amounts, country, TVR, currency, date, type,
    // unpredictable number, PAN (8) and track 2 (17).
    EXPECT_TRUE(has(rotated, "80AE500036 (data length 54, SRED enforced)")) << rotated;
    for (const std::string &file : {rotated, current}) {
        const std::string digits = log_digits(file);
        EXPECT_EQ(digits.find("9999990090000015"), std::string::npos) << file;
        EXPECT_EQ(digits.find("9999990090000015D3012201"), std::string::npos) << file;
    }
}

// CDA: the approval carries the signed dynamic data, which recovers under
// the card's ICC key with the same cryptogram as 9F26.
TEST_F(Whole, CdaSignatureHoldsTheCryptogram)
{
    Answer a = run("cda");
    ASSERT_EQ(a.data.substr(0, 2), "E3") << log_;
    std::vector<uint8_t> sdad = hex_bytes(a.element("\x9F\x4B"));
    std::string profile = read_file(root_.path() + "/sim/cards/cda.ini");
    auto value = [&](const std::string &key) {
        size_t at = profile.find(key + " = ");
        size_t end = profile.find('\n', at);
        return hex_bytes(profile.substr(at + key.size() + 3, end - at - key.size() - 3));
    };
    std::vector<uint8_t> n = value("icc_modulus"), e = value("tag.9F47");
    ASSERT_EQ(sdad.size(), n.size());
    std::vector<uint8_t> x = rsa_public(n, e, sdad);
    ASSERT_EQ(x.size(), n.size());
    // Header 6A, format 05, hash algorithm, then the ICC dynamic data: its
    // length, the ICC dynamic number (length-prefixed), CID and cryptogram.
    ASSERT_EQ(x[0], 0x6A);
    ASSERT_EQ(x[1], 0x05);
    size_t idn = x[4];
    EXPECT_EQ(hex_text(std::vector<uint8_t>(x.begin() + 5 + (long)idn + 1,
                                            x.begin() + 5 + (long)idn + 9)),
              a.element("\x9F\x26"));
    EXPECT_EQ(x.back(), 0xBC);
}

// The card pulled out while the PIN is being entered: no smartcard.
TEST_F(Whole, CardPulledDuringPinEntry)
{
    insert("online_pin");
    std::thread pulling([&] {
        if (person_.wait_held())
            sim_card_remove();
    });
    LogCapture capture;
    Answer a = send(0xD1, e0(kPurchaseObjects));
    pulling.join();
    EXPECT_EQ(a.sw(), "9F23") << capture.text();
    EXPECT_EQ(TxnInProgress, 0);
}

// Two applications: the host chooses the debit one from the list it is
// sent; with local selection the cardholder chooses on the device.
TEST_F(Whole, TwoApplications)
{
    std::vector<uint8_t> list;
    host_on(0xE2, [&](const std::vector<uint8_t> &data) {
        list = data;
        return continue_with("E00A9F0607A0000009992010");
    });
    Answer a = run("two_apps");
    EXPECT_EQ(a.sw(), "9000") << log_;
    EXPECT_EQ(a.element("\x9F\x06"), "A0000009992010");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], 0xE2);

    // Local selection: the cardholder picks the credit application on the
    // device's menu, then enters its offline PIN.
    host_.on_block(nullptr);
    list.clear();
    ASSERT_EQ(OpenKeypad(), 0);
    insert("two_apps");
    int frames = person_.frames();
    std::thread cardholder([&] {
        for (int i = 0; i < 4000 && person_.frames() == frames; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        person_.press_now("1");
        person_.entries({"4321E"});
    });
    LogCapture capture;
    Answer local = send(0xD1, e0(std::string(kPurchaseObjects) + "DFA2040101"));
    cardholder.join();
    CloseKeypad();
    EXPECT_EQ(local.sw(), "9000") << capture.text();
    EXPECT_EQ(local.element("\x9F\x06"), "A0000009991010");
    EXPECT_EQ(local.element("\x9F\x27"), "40");
    EXPECT_TRUE(list.empty()); // the host was not asked
    EXPECT_EQ(commands(0x20), 1);
}

// ---------------------------------------------------------------------------
// PIN commands
// ---------------------------------------------------------------------------

// The PIN commands.
class PinCommands : public WithPinKey {
protected:
    void TearDown() override
    {
        Environment.options = 0;
        WithPinKey::TearDown();
    }
    // Sends the command while the person types keys (nothing for "").
    Answer pin_command(uint8_t ins, uint8_t p1, const std::string &data, const std::string &keys,
                       uint8_t p2 = 0)
    {
        std::thread typing([&] { person_.press(keys); });
        LogCapture capture;
        Answer a = send(ins, data, p1, p2);
        typing.join();
        log_ = capture.text();
        return a;
    }
};

std::string text_hex(const std::string &text)
{
    return hex_text(std::vector<uint8_t>(text.begin(), text.end()));
}

// A masked track as the host has it: the middle digits of the account number
// replaced, the separator and the rest kept.
std::string masked(const std::string &track, size_t start, size_t separator, char mask)
{
    std::string m = track;
    for (size_t i = start + 6; i + 4 < separator; i++)
        m[i] = mask;
    return m;
}

// Whether a log shows the PIN in clear: its digits as text, its PIN field
// in hex ("04" and the digits), or its digits as hexadecimal ASCII. The
// digits alone are looked for only where no other hex digit touches them:
// a wrapped key dumped in hex holds any four hex digits now and then.
bool shows_pin(const std::string &log, const std::string &pin)
{
    std::string ascii;
    for (char ch : pin)
        ascii += hex_text({(uint8_t)ch});
    char field[3];
    snprintf(field, sizeof field, "%02zX", pin.size());
    if (has(log, field + pin) || has(log, ascii))
        return true;
    for (size_t at = log.find(pin); at != std::string::npos; at = log.find(pin, at + 1)) {
        bool before = at > 0 && isxdigit((unsigned char)log[at - 1]);
        bool after = at + pin.size() < log.size() && isxdigit((unsigned char)log[at + pin.size()]);
        if (!before && !after)
            return true;
    }
    return false;
}

// The account number of the PIN block is taken from the stored track 2:
// after the start sentinel of a swiped track, from the first character of a
// chip card's track (which has none), up to the separator.
TEST_F(PinCommands, AccountNumberOfTheStoredTrack)
{
    struct Case {
        const char *name;
        std::string pan;
        bool swiped;
    } cases[] = {
        {"swiped, 11 digits", "12345678903", true},
        {"swiped, 16 digits", "9999990060000011", true},
        {"swiped, 19 digits", "9999990060000011234", true},
        {"chip, 11 digits", "12345678903", false},
        {"chip, 16 digits", "9999990060000011", false},
        {"chip, 19 digits", "9999990060000011234", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string track, request;
        if (c.swiped) {
            track = ";" + c.pan + "=30122010000000000?";
            request = online_request("DFAE22" + hex_text({(uint8_t)track.size()}) +
                                     text_hex(masked(track, 1, c.pan.size() + 1, '*')));
        } else {
            track = c.pan + "D30122010000000000";
            if (track.size() % 2)
                track += "F";
            std::string m = masked(track, 0, c.pan.size(), 'F');
            request = online_request("DFAE57" + hex_text({(uint8_t)(m.size() / 2)}) + m);
        }
        memset(OP_Track2, 0, sizeof OP_Track2);
        memcpy(OP_Track2, track.data(), track.size());
        Answer a = pin_command(0xD6, 0x01, request, "2468E");
        EXPECT_EQ(a.sw(), "9000") << log_;
        EXPECT_EQ(a.data.substr(0, 2), "E1");
        EXPECT_EQ(opened_block(a, c.pan), "042468FFFFFFFFFF");
        EXPECT_EQ(OP_Track2[0], '\0');
        EXPECT_EQ(tlvobjects, 0);
        EXPECT_FALSE(shows_pin(log_, "2468")) << log_;
    }
}

// Refusals of the online PIN command: nothing is asked of the cardholder,
// and the stored track does not outlive the command.
TEST_F(PinCommands, OnlineRefusals)
{
    const std::string pan = "9999990060000011";
    const std::string swiped = ";" + pan + "=30122010000000000?";
    const std::string good = "DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                             text_hex(masked(swiped, 1, 17, '*'));
    struct Case {
        const char *name;
        std::string track; // stored
        std::string data;
        uint8_t p1;
        const char *sw;
    } cases[] = {
        {"format 1 without J-Mups", swiped, online_request(good), 0x21, "9F0F"},
        {"format 1 without J-Mups, high nibble 1", swiped, online_request(good), 0x11, "9F0F"},
        {"format 3", swiped, online_request(good), 0x31, "9F0F"},
        {"P1 low nibble 2", swiped, online_request(good), 0x02, "9F0F"},
        {"first 6 differ", swiped,
         online_request("DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                        text_hex(";8" + masked(swiped, 1, 17, '*').substr(2))),
         0x01, "6A88"},
        {"sixth character differs", swiped,
         online_request("DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                        text_hex(masked(swiped, 1, 17, '*').replace(5, 1, "8"))),
         0x01, "6A88"},
        {"fourth-last digit differs", swiped,
         online_request("DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                        text_hex(masked(swiped, 1, 17, '*').replace(13, 1, "9"))),
         0x01, "6A88"},
        {"last 4 differ", swiped,
         online_request("DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                        text_hex(masked(swiped, 1, 17, '*').replace(13, 4, "0000"))),
         0x01, "6A88"},
        {"masked track ends before the separator", swiped,
         online_request("DFAE220F" + text_hex(swiped.substr(0, 15))), 0x01, "6A88"},
        {"account number of 20 digits", ";" + pan + "1234=3012201000000?",
         online_request("DFAE2219" + text_hex(";999999**********1234=30")), 0x01, "6A88"},
        {"account number of 10 digits", ";1234567890=3012201000000?",
         online_request("DFAE2213" + text_hex(";1234567890=3012201")), 0x01, "6A88"},
        {"binary masked track over 64 bytes", "9999990060000011D30122010000000000",
         online_request("DFAE5741" "999999FFFFFF0011D30122010000000000" + std::string(96, 'F')),
         0x01, "6A88"},
        {"no masked track", swiped, online_request(""), 0x01, "6A88"},
        {"no stored track", "", online_request(good), 0x01, "6A88"},
        {"no prompt", swiped, e0("9F0206000000001000" + good + "5F2A020826"), 0x01, "6A88"},
        {"no currency", swiped, e0("9F0206000000001000" "500141" + good), 0x01, "6A88"},
        {"amount of 5 bytes", swiped, e0("9F02050000001000" "500141" + good + "5F2A020826"),
         0x01, "6A88"},
        {"template cut", swiped, online_request(good).substr(0, 40), 0x01, "6A88"},
        {"inner length past the template", swiped,
         "E005" "9F020600000000" "1000", 0x01, "6A88"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(OP_Track2, 0, sizeof OP_Track2);
        memcpy(OP_Track2, c.track.data(), c.track.size());
        person_.device().clear_log();
        Answer a = pin_command(0xD6, c.p1, c.data, "");
        EXPECT_EQ(a.sw(), c.sw) << log_;
        EXPECT_EQ(person_.device().opens(), 0);
        EXPECT_EQ(OP_Track2[0], '\0');
    }
    // Without refusal the same stored track makes a block.
    memcpy(OP_Track2, swiped.data(), swiped.size());
    EXPECT_EQ(pin_command(0xD6, 0x01, online_request(good), "1357E").sw(), "9000") << log_;
}

// On a J-Mups device P1 21 makes an ISO format 1 block: the PIN over a
// random number, no account number in it.
// The random number reaches the log only while SRED is not in force.
TEST_F(PinCommands, Format1Block)
{
    Environment.options = 1;
    const std::string swiped = ";9999990060000011=30122010000000000?";
    for (uint8_t sred : {0, 1}) {
        SCOPED_TRACE(sred);
        Environment.sred_enforced = sred;
        memcpy(OP_Track2, swiped.data(), swiped.size());
        Answer a = pin_command(0xD6, 0x21,
                               online_request("DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                                              text_hex(masked(swiped, 1, 17, '*'))),
                               "97531E");
        ASSERT_EQ(a.sw(), "9000") << log_;
        std::vector<uint8_t> block = hex_bytes(a.element("\xDF\xAE\x04"));
        std::vector<uint8_t> ksn = hex_bytes(a.element("\xDF\xAE\x05"));
        ASSERT_EQ(block.size(), 8u);
        ASSERT_EQ(ksn.size(), 10u);
        dukpt_oracle::Key key = dukpt_oracle::pin_key(TerminalKeys::key_at(ksn.data()));
        std::string clear = dukpt_oracle::to_hex(dukpt_oracle::tdes_ecb(key, block, false));
        EXPECT_EQ(clear.substr(0, 7), "1597531") << clear;
        EXPECT_EQ(has(log_, "Format 1 random value: "), sred == 0) << log_;
        EXPECT_EQ(OP_Track2[0], '\0');
    }
    Environment.sred_enforced = 0;
}

// The PIN screen shows the command's prompt (its first 21 characters) and
// its amount with the exponent of a one-byte 5F36 only.
TEST_F(PinCommands, PinScreenOfTheCommand)
{
    Environment.display_present = 1;
    Environment.screen_width = 320;
    const std::string swiped = ";9999990060000011=30122010000000000?";
    const std::string track = "DFAE22" + hex_text({(uint8_t)swiped.size()}) +
                              text_hex(masked(swiped, 1, 17, '*'));
    memcpy(OP_Track2, swiped.data(), swiped.size());
    Answer a = pin_command(0xD6, 0x01,
                           e0("9F0206000000001000" "5019" + text_hex("ABCDEFGHIJKLMNOPQRSTUVWXY") +
                              track + "5F2A020826" "5F36020003"),
                           "C");
    EXPECT_EQ(a.data, "08") << log_;
    EXPECT_TRUE(has(log_, "line 1 'ABCDEFGHIJKLMNOPQRSTU\n'")) << log_;
    EXPECT_TRUE(has(log_, "10.00\n'")) << log_; // exponent 2: the 2-byte 5F36 is not one
    Environment.display_present = 0;
}

// The PIN device's outcomes that are no PIN, each with the device arranged
// to give it. P2 bit 0 allows a bypass (Enter with no digit); without it the
// same Enter is ignored and Cancel ends the entry.
struct EntryOutcome {
    const char *name, *keys;
    uint8_t p2;
    std::function<void(SimPinDevice &)> arrange;
    const char *online_byte; // D6: the answer's one data byte
    const char *offline_sw;  // D7: the status word
    const char *online_sw = "9000"; // D6: the status word
};
const EntryOutcome kEntryOutcomes[] = {
    {"cancelled", "C", 0, nullptr, "08", "9F41"},
    {"timed out", "T", 0, nullptr, "08", "9F41"},
    {"completion refused", "1234E", 0,
     [](SimPinDevice &d) { d.fail_request(SECPE_IOC_COMPLETE, EIO); }, "09", "9F02"},
    {"device does not open", "", 0, [](SimPinDevice &d) { d.fail_open(ENODEV); }, "0A", "9F03"},
    {"device does not close", "1234E", 0, [](SimPinDevice &d) { d.fail_close(EIO); }, "0B",
     "9F04"},
    {"Enter without bypass", "EC", 0, nullptr, "08", "9F41"},
    {"bypassed", "EC", 1, nullptr, "0C", "9F0C"},
    {"13 digits on a device that completes them", "1234567890123E", 0,
     [](SimPinDevice &d) {
         d.set_max_digits(13);
         d.set_complete_any_length(true);
     },
     "", "9F01", "6A88"},
};

void reset_device(SimPinDevice &d)
{
    d.set_max_digits(SimPinDevice::MAX_DIGITS);
    d.set_complete_any_length(false);
    d.fail_open(0);
    d.fail_close(0);
    d.fail_request(SECPE_IOC_COMPLETE, 0);
}

// Entries that end without a PIN the command can use: one data byte naming
// how, or a refusal of the PIN's length.
TEST_F(PinCommands, OnlineEntryOutcomes)
{
    const std::string swiped = ";9999990060000011=30122010000000000?";
    const std::string request = online_request(
        "DFAE22" + hex_text({(uint8_t)swiped.size()}) + text_hex(masked(swiped, 1, 17, '*')));
    for (const EntryOutcome &c : kEntryOutcomes) {
        SCOPED_TRACE(c.name);
        reset_device(person_.device());
        if (c.arrange)
            c.arrange(person_.device());
        memcpy(OP_Track2, swiped.data(), swiped.size());
        Answer a = pin_command(0xD6, 0x01, request, c.keys, c.p2);
        EXPECT_EQ(a.sw(), c.online_sw) << log_;
        EXPECT_EQ(a.data, c.online_byte) << log_;
        // A refusal is the PIN's length, before any block is asked for.
        EXPECT_EQ(has(log_, "pin length error"), a.sw() == "6A88") << log_;
        EXPECT_EQ(OP_Track2[0], '\0');
        EXPECT_EQ(tlvobjects, 0);
    }
}

// The online PIN answer's list: the numeric entry and the last encrypted card
// data go with one answer only and are wiped once handed over; the card's PAN,
// track 2 and discretionary data are taken from the kernel while a
// transaction holds it, in clear on a test terminal, left out on a production
// terminal (SRED) as in every other list; a list that builds nothing answers
// 6A 89.
TEST_F(PinCommands, OnlinePinList)
{
    const std::string swiped = ";9999990060000011=30122010000000000?";
    const std::string request = online_request(
        "DFAE22" + hex_text({(uint8_t)swiped.size()}) + text_hex(masked(swiped, 1, 17, '*')));
    const std::string opdol = "/home/zazu-zavu/emvconfig/OPDOL.CFG";
    files_.write(opdol, "5A\n57\n9F1F\n9F20\nDFA208\nDFAE02\nDFAE03\nDFAE04\nDFAE05\n");
    emv_context kernel;
    const std::string pan = "9999990060000011", track2 = "9999990060000011D30122010000000000";
    // The track 1 and track 2 discretionary data, card data as well.
    const std::string dd1 = "30383135343732363930", dd2 = "5860319427";
    const struct {
        const char *tag; // raw
        uint32_t number;
        const std::string &value;
    } card_data[] = {{"\x5A", 0x5A, pan},
                     {"\x57", 0x57, track2},
                     {"\x9F\x1F", 0x9F1F, dd1},
                     {"\x9F\x20", 0x9F20, dd2}};
    for (const auto &d : card_data) {
        const std::vector<uint8_t> v = hex_bytes(d.value);
        ASSERT_EQ(EMV_ContextSetTagValue(&kernel, d.number, v.data(), (uint32_t)v.size()), 0);
    }
    hEMV = &kernel;
    const std::vector<uint8_t> cipher = hex_bytes("A1A2A3A4A5A6A7A8");

    for (uint8_t sred : {0, 1}) {
        SCOPED_TRACE(sred ? "production terminal" : "test terminal");
        Environment.sred_enforced = sred;
        strcpy(OP_Numeric_Data, "4711");
        memcpy(OP_SRED_Data, cipher.data(), cipher.size());
        OP_SRED_Data_len = (int)cipher.size();
        memset(OP_SRED_KSN, 0x42, sizeof OP_SRED_KSN);
        struct Expect {
            const char *numeric, *cipher, *ksn;
        } answers[] = {
            {"34373131", "A1A2A3A4A5A6A7A8", "42424242424242424242"},
            {"-", "-", "-"}, // handed over once
        };
        for (const Expect &e : answers) {
            memcpy(OP_Track2, swiped.data(), swiped.size());
            Answer a = pin_command(0xD6, 0x01, request, "2468E");
            ASSERT_EQ(a.sw(), "9000") << log_;
            for (const auto &d : card_data) {
                const std::string name = hex_text(
                    std::vector<uint8_t>(d.tag, d.tag + strlen(d.tag)));
                EXPECT_EQ(a.element(d.tag), sred ? "-" : d.value) << name;
                EXPECT_EQ(has(log_, "Access denied for " + name + " due to SRED"), sred == 1)
                    << log_;
            }
            EXPECT_EQ(a.element("\xDF\xA2\x08"), e.numeric);
            EXPECT_EQ(a.element("\xDF\xAE\x02"), e.cipher);
            EXPECT_EQ(a.element("\xDF\xAE\x03"), e.ksn);
            EXPECT_EQ(opened_block(a, pan), "042468FFFFFFFFFF");
            EXPECT_EQ(OP_Numeric_Data[0], '\0');
            EXPECT_EQ(OP_SRED_Data_len, 0);
            EXPECT_EQ(OP_SRED_Data[0], 0);
            EXPECT_EQ(OP_SRED_KSN[0], 0);
            EXPECT_EQ(tlvobjects, 0);
        }
    }
    hEMV = nullptr;

    files_.write(opdol, "\n");
    memcpy(OP_Track2, swiped.data(), swiped.size());
    Answer empty = pin_command(0xD6, 0x01, request, "2468E");
    EXPECT_EQ(empty.sw(), "6A89") << log_;
    EXPECT_EQ(empty.data, "");
    EXPECT_EQ(tlvobjects, 0);
    EXPECT_EQ(OP_Track2[0], '\0');
    Environment.sred_enforced = 0;
}

// No DUKPT PIN key: 9F E0 before the data are looked at.
TEST_F(Txn, OnlinePinWithoutKey)
{
    LogCapture capture;
    EXPECT_EQ(send(0xD6, "E0", 0x01).sw(), "9FE0");
    EXPECT_TRUE(has(capture.text(), "not PIN READY")) << capture.text();
}

// The offline PIN command (J-Mups devices only): the status words of the
// entry's outcomes, and the command data kept for one card command.
TEST_F(PinCommands, OfflinePin)
{
    const std::string request = e0("9F0206000000001000" "5F2A020826" "5F2D02656E");
    LogCapture off;
    EXPECT_EQ(send(0xD7, request, 0x01).sw(), "9F0F");
    EXPECT_TRUE(has(off.text(), "UNKNOWN INS D7"));

    Environment.options = 1;
    struct Case {
        const char *name;
        uint8_t p1;
        std::string data;
        const char *keys;
        const char *sw;
        bool kept;
    } cases[] = {
        {"kept", 0x01, request, "1234E", "9000", true},
        {"not asked to keep", 0x00, request, "1234E", "9000", false},
        {"cancelled", 0x01, request, "C", "9F41", false},
        {"timed out", 0x01, request, "T", "9F41", false},
        {"no amount", 0x01, e0("5F2A020826"), "", "6A88", false},
        {"no currency", 0x01, e0("9F0206000000001000"), "", "6A88", false},
        {"cut", 0x01, request.substr(0, request.size() - 4), "", "6A88", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        getOfflinePINCommandData(nullptr, 0);
        person_.device().clear_log();
        Answer a = pin_command(0xD7, c.p1, c.data, c.keys);
        EXPECT_EQ(a.sw(), c.sw) << log_;
        EXPECT_EQ(a.data, "");
        if (!*c.keys) {
            EXPECT_EQ(person_.device().opens(), 0);
        }
        uint8_t kept[300];
        int n = getOfflinePINCommandData(kept, sizeof kept);
        EXPECT_EQ(hex_text(std::vector<uint8_t>(kept, kept + n)), c.kept ? c.data : "");
        EXPECT_EQ(getOfflinePINCommandData(kept, sizeof kept), 0); // for one command only
    }

    // What was kept stays through an entry that fails and goes with the next
    // success, whether or not that one asks to keep its own.
    struct Step {
        uint8_t p1;
        const char *keys;
        const char *sw;
    };
    const std::pair<Step, bool> sequences[] = {
        {{0x00, "C", "9F41"}, true},
        {{0x00, "1234E", "9000"}, false},
    };
    const std::string other = e0("9F0206000000002000" "5F2A020978");
    for (const auto &[then, still_kept] : sequences) {
        SCOPED_TRACE(then.keys);
        getOfflinePINCommandData(nullptr, 0);
        ASSERT_EQ(pin_command(0xD7, 0x01, request, "1234E").sw(), "9000") << log_;
        EXPECT_EQ(pin_command(0xD7, then.p1, other, then.keys).sw(), then.sw) << log_;
        uint8_t kept[300];
        int n = getOfflinePINCommandData(kept, sizeof kept);
        EXPECT_EQ(hex_text(std::vector<uint8_t>(kept, kept + n)), still_kept ? request : "");
    }
}

// The same outcomes of an offline entry, as status words.
TEST_F(PinCommands, OfflineEntryOutcomes)
{
    Environment.options = 1;
    const std::string request = e0("9F0206000000001000" "5F2A020826");
    for (const EntryOutcome &c : kEntryOutcomes) {
        SCOPED_TRACE(c.name);
        reset_device(person_.device());
        if (c.arrange)
            c.arrange(person_.device());
        Answer a = pin_command(0xD7, 0x01, request, c.keys, c.p2);
        EXPECT_EQ(a.sw(), c.offline_sw) << log_;
        EXPECT_EQ(a.data, "");
    }
}

// ---------------------------------------------------------------------------
// Digests and the sequence counter
// ---------------------------------------------------------------------------

// The MD5 of a file under the root, as hex text, by the test's own OpenSSL.
std::string md5_hex(const std::string &path)
{
    std::string content = read_file(path);
    unsigned char digest[16];
    unsigned n = 0;
    EVP_Digest(content.data(), content.size(), digest, &n, EVP_md5(), nullptr);
    std::string hex = hex_text(std::vector<uint8_t>(digest, digest + n));
    for (char &ch : hex)
        ch = (char)tolower((unsigned char)ch);
    return hex;
}

class Digests : public EmvConfigTest {
protected:
    void SetUp() override
    {
        EmvConfigTest::SetUp();
        // The hash tool of the root notes each run, then hashes.
        calls_ = root_.path() + "/sim/md5sum.calls";
        std::string tool = root_.path() + "/usr/bin/md5sum";
        std::remove(tool.c_str());
        write_file(tool, "#!/bin/sh\necho \"$@\" >> " + calls_ + "\nexec /usr/bin/md5sum \"$@\"\n");
        chmod(tool.c_str(), 0755);
    }
    int runs() const
    {
        std::string calls = read_file(calls_);
        return (int)std::count(calls.begin(), calls.end(), '\n');
    }
    std::string lib(const char *name) const
    {
        return root_.path() + "/usr/local/share/lib/" + name;
    }
    std::string calls_;
};

// A named file's digest comes from the first search folder that has it; only
// plain names are looked for, anything else is refused before the tool runs.
TEST_F(Digests, FileHash)
{
    files_.write("/home/zazu-zavu/both.txt", "home");
    files_.write("/etc/both.txt", "etc");
    files_.write("/home/zazu-zavu/secret", "key");
    struct Case {
        const char *name;
        std::string file; // its data (hex of the name, NUL and anything after)
        const char *sw;
        std::string hashed; // the file whose digest answers, "" for none
        int runs;           // how often the tool ran
    } cases[] = {
        {"kernel", "libemvl2_kernel.so", "9000", "/usr/local/share/lib/libemvl2_kernel.so", 1},
        {"second folder", "capkeys.cfg", "9000", "/usr/local/zazu-zavu/capkeys.cfg", 2},
        {"first of two", "both.txt", "9000", "/home/zazu-zavu/both.txt", 3},
        {"ended by NUL", std::string("both.txt\0zz", 11), "9000", "/home/zazu-zavu/both.txt", 3},
        {"nowhere", "missing.cfg", "9FE0", "", 4},
        {"63 characters", std::string(63, 'a'), "9FE0", "", 4},
        {"64 characters", std::string(64, 'a'), "9FE0", "", 0},
        {"empty", "", "9FE0", "", 0},
        {"out of the folders", "../../../home/zazu-zavu/secret", "9FE0", "", 0},
        {"parent", "..", "9FE0", "", 0},
        {"in a folder", "zazu-zavu/secret", "9FE0", "", 0},
        {"blank", "both .txt", "9FE0", "", 0},
        // There, but no regular file: never hashed, the other folders are.
        {"a FIFO", "fifo", "9FE0", "", 3},
        {"a serial line", "line", "9FE0", "", 3},
    };
    NonRegularFiles traps(root_.path(), "/home/zazu-zavu/fifo", "/home/zazu-zavu/line");
    ASSERT_TRUE(traps.ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(calls_.c_str());
        Answer a = traps.without_waiting<Answer>(
            [&] {
                return send(0x01, hex_text(std::vector<uint8_t>(c.file.begin(), c.file.end())),
                            0x01);
            },
            c.name);
        EXPECT_EQ(a.sw(), c.sw);
        EXPECT_EQ(a.data, c.hashed.empty() ? ""
                                           : text_hex(md5_hex(root_.path() + c.hashed)) + "00");
        EXPECT_EQ(runs(), c.runs);
    }
}

// The kernel digests: the PIN hash value and the first bytes of the contact
// kernel's digest; the contactless kernels' prefixes or whole digests with
// their labels. A kernel file that cannot be hashed gives zeros.
TEST_F(Digests, KernelLibraries)
{
    auto prefix = [&](const char *name) { return md5_hex(lib(name)).substr(0, 8); };
    std::string contact = "00000000" "FDF08714" + prefix("libemvl2_kernel.so") + "00000000";
    for (uint8_t p1 : {0x00, 0x02}) {
        Answer a = send(0x01, "", p1);
        EXPECT_EQ(a.sw(), "9000");
        EXPECT_EQ(a.data, hex_text(hex_bytes(contact)));
    }
    std::remove(lib("libemvl2_kernel3.so").c_str());
    Answer c = send(0xC2, "", 0x00);
    EXPECT_EQ(c.sw(), "9000");
    EXPECT_EQ(c.data, hex_text(hex_bytes("00000000" + prefix("libemvl2_kernel2.so") + "00000000" +
                                         prefix("libemvl2_kernel4.so") + "00000000")));

    Answer all = send(0xC2, "", 0x01);
    EXPECT_EQ(all.sw(), "9000");
    std::string expected;
    for (const char *k : {"1", "2", "3", "4", "6", "A"}) {
        std::string label = std::string("EMVL2K") + k;
        std::string digest = k == std::string("3")
                                 ? std::string(32, '0')
                                 : md5_hex(lib(("libemvl2_kernel" + label.substr(6) + ".so").c_str()));
        expected += "EF1DDF0D07" + text_hex(label) + "DF7F10" + digest;
    }
    EXPECT_EQ(all.data, hex_text(hex_bytes("E181BA" + expected)));
    EXPECT_EQ(send(0xC2, "", 0x02).sw(), "9F00");
}

// Sequence counters: E1 holding 9F41, the file advanced.
TEST_F(Digests, SequenceCounter)
{
    const std::pair<const char *, const char *> cases[] = {
        {nullptr, "00000001"}, {"00000099", "00000100"}, {"99999999", "00000001"}};
    for (const auto &[before, after] : cases) {
        SCOPED_TRACE(after);
        std::remove(files_.at("/home/zazu-zavu/.emv/TSN").c_str());
        if (before) {
            std::vector<uint8_t> b = hex_bytes(before);
            files_.write("/home/zazu-zavu/.emv/TSN", std::string(b.begin(), b.end()));
        }
        Answer a = send(0x02, "");
        EXPECT_EQ(a.sw(), "9000");
        EXPECT_EQ(a.data, std::string("E1079F4104") + after);
    }
}

// The continue command carries the host's data to a waiting transaction step
// and is refused outside a transaction; an instruction not offered answers
// 9F 0F.
TEST(ClassEmv, ContinueTransaction)
{
    struct Case {
        const char *name;
        int in_progress;
        uint8_t ins;
        const char *data;
        Answer answer;
    } cases[] = {
        {"data for the waiting step", 1, 0xD2, "E0038A0230", {"E0038A0230", 0x00, 0x00}},
        {"no data", 1, 0xD2, "", {"", 0x00, 0x00}},
        {"outside a transaction", 0, 0xD2, "E000", {"", 0x9F, 0x26}},
        {"not offered", 1, 0xD3, "", {"", 0x9F, 0x0F}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TxnInProgress = c.in_progress;
        Answer a = send(c.ins, c.data);
        EXPECT_EQ(a.data, c.answer.data);
        EXPECT_EQ(a.sw1, c.answer.sw1);
        EXPECT_EQ(a.sw2, c.answer.sw2);
    }
    TxnInProgress = 0;
}

} // namespace
