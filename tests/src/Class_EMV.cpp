// Class DE: the contact start command (D1) on the simulated card and kernel
// of a freshly laid-out root, with the host in memory and a person at the PIN
// device; the PIN commands (D6, D7); the digests; and the checks of every
// command's data.
#include "src/Class_EMV.h"

#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "platform/root.h"
#include "sim/emv_crypto.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_emv_kernel.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/emvL2config.h"
#include "src/emvL2wrapper.h"
#include "src/pin-entry.h"
#include "src/utils.h"
#include "src/helper_emv_config.h"
#include "src/helper_memory_host.h"
#include "src/helper_pin_person.h"
#include "src/helper_terminal_keys.h"
#include "src/tlv.h"

#include <openssl/evp.h>

#include <cstdio>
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
[[maybe_unused]] std::vector<uint8_t> continue_with(const std::string &hex)
{
    std::vector<uint8_t> data = hex_bytes(hex);
    std::vector<uint8_t> apdu = {0xDE, 0xD2, 0x00, 0x00, (uint8_t)data.size()};
    apdu.insert(apdu.end(), data.begin(), data.end());
    return apdu;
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
[[maybe_unused]] std::string issuer_answer(const std::vector<uint8_t> &request, const std::string &arc,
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
        LogCapture capture;
        Answer a = send(0xD1, e0(c.objects));
        std::string log = capture.text();
        EXPECT_EQ(a.sw(), c.sw) << log;
        EXPECT_EQ(TxnInProgress, 0);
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

    Environment.display_present = 1;
    send(0xD1, e0(std::string(kPurchaseObjects) + "DFA2040101" "9F1C075445524D303030"));
    EXPECT_EQ(LocalApplicationSelection, 1);
    EXPECT_EQ(CommonDebitMode, 2);   // kept
    EXPECT_EQ(GPOStageRequested, 1); // kept
    EXPECT_EQ(TRMStageRequested, 0);
    EXPECT_EQ(PinEntryAmountMode, 0);
    EXPECT_STREQ(strTID, "SN000042"); // 7 bytes: an additional element
    Environment.display_present = 0;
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
        LogCapture capture;
        Answer a = send(0xD1, e0(kPurchaseObjects));
        EXPECT_EQ(a.sw(), c.sw) << capture.text();
        EXPECT_EQ(a.data.substr(0, 2), c.tmpl);
        EXPECT_TRUE(has(capture.text(), c.line)) << capture.text();
        EXPECT_TRUE(pool_emptied());
        EXPECT_EQ(TxnInProgress, 0);
        EXPECT_FALSE(sim_card_powered());
    }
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
