// The contact kernel driver on the simulated card and kernel: a terminal
// configured from its live folder and capkeys.cfg, a card of a shipped profile
// in the slot, a host in memory. Each case checks the result code, the log and
// whether the card was left powered.
#include "src/helper_tlv.h"
#include "src/emvL2wrapper.h"

#include "sim/emv_fixtures.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_emv_kernel.h"
#include "src/CAPK-Import.h"
#include "src/Class_EMV.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/tlv.h"
#include "src/helper_emv_config.h"
#include "src/helper_memory_host.h"
#include "src/helper_memory_scan.h"
#include "src/helper_pin_person.h"
#include "src/emvL2callbacks.h"
#include "src/pin-entry.h"
#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "src/helper_terminal_keys.h"
#include "platform/secproc_dev.h"
#include "sim/sim_secproc.h"

#include <cstring>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

std::function<void(const bytes &)> on_command; // sees each command APDU
std::function<void(unsigned char *, int *)> on_auth; // answers the online request

void log_callback(int type, const void *data, int length)
{
    if (type == EMV_LOG_CMD_APDU && on_command)
        on_command(bytes((const uint8_t *)data, (const uint8_t *)data + length));
}

int auth_callback(const unsigned char *, int, unsigned char *response, int *length)
{
    *length = 0;
    if (on_auth)
        on_auth(response, length);
    return 0;
}

struct Outcome {
    int init = -1;
    int result = -1;
    std::string log;
    bool powered = false;
    std::vector<SimApdu> apdus;
    int count(uint8_t ins) const
    {
        int n = 0;
        for (const SimApdu &a : apdus)
            n += a.command.size() > 1 && a.command[1] == ins;
        return n;
    }
    std::string object(uint32_t tag) const { return objects.count(tag) ? objects.at(tag) : "-"; }
    std::map<uint32_t, std::string> objects;
};

class Driver : public EmvConfigTest {
protected:
    void SetUp() override
    {
        EmvConfigTest::SetUp();
        files_.mkdir(kLive);
        files_.write(std::string(kLive) + "terminal",
                     "E001=00\n9F1A=0826\n5F2A=0826\n9F33=E0F8C8\n9F35=22\n9F40=6000F0A001\n"
                     "DFDF02=9F26089F270195059F3602\nDFDF05=9F26089F3602\n"
                     "FF0D=0000000000\nFF0E=0000000000\nFF0F=0000008000\n");
        for (const char *aid : {"A0000009991010", "A0000009992010"})
            files_.write(std::string(kLive) + aid, "E001=00\n9F09=0002\n9F1B=00002710\n");
        files_.write(kDateMarker, std::string("\x24\x06\x01", 3));
        EmvCaKey ca;
        std::string error;
        ASSERT_EQ(emv_fixture_load_ca(fixture("emv/sim-ca.key"), &ca, &error), 0) << error;
        files_.write(CAPKEYS_FILE, emv_fixture_capkeys_block(ca));
        memcpy(strTID, "TID00001", 9);
        sim_card_readers_install();
        sim_emv_fault_clear();
        sim_card_keep_log(true);
        iccmode = 1;
        emv_callbacks = PARAMS{};
        emv_callbacks.callback_log_info = log_callback;
        emv_callbacks.callback_auth = auth_callback;
        TxnInProgress = 1;
        LocalApplicationSelection = 0;
        GPOStageRequested = 0;
        TRMStageRequested = 0;
    }
    void TearDown() override
    {
        on_command = nullptr;
        on_auth = nullptr;
        sim_card_remove();
        EmvConfigTest::TearDown();
    }

    // A copy of the online PIN card that completes without issuer
    // authentication: unanswered, its default action approves.
    std::string lenient_online_card()
    {
        std::string text = read_file(root_.path() + "/sim/cards/online_pin.ini");
        size_t at = text.find("issuer_auth_required = 1");
        EXPECT_NE(at, std::string::npos);
        text.replace(at, 24, "issuer_auth_required = 0");
        std::string path = root_.path() + "/sim/cards/lenient_online.ini";
        write_file(path, text);
        return "lenient_online";
    }

    void insert(const std::string &profile)
    {
        std::string error;
        ASSERT_EQ(sim_card_insert(profile.c_str(), &error), 0) << error;
    }

    // A purchase (amount 6 BCD bytes) on 12 December 2025 after Init: the
    // result code.
    static int purchase(const char *amount)
    {
        const unsigned char now[6] = {0x25, 0x12, 0x12, 0x12, 0x00, 0x00};
        unsigned char result = 0xFF;
        std::vector<uint8_t> a = hex_bytes(amount);
        EXPECT_EQ(emvL2w_StartTransaction(now, 0x00, hex_bytes("0826").data(), 2, a.data(),
                                          hex_bytes("000000000000").data(), &result),
                  0);
        return result;
    }

    // Init and a purchase of 10.00; the objects of the context are read
    // before Terminate.
    Outcome run(const char *amount = "000000001000")
    {
        Outcome o;
        LogCapture capture;
        o.init = emvL2w_Init("/dev/emvl1_uart");
        if (o.init == 0) {
            o.result = purchase(amount);
            for (uint32_t tag : {0x8Au, 0x95u, 0x9F27u, 0x5Au, 0x9F06u}) {
                EMV_DATA_OBJECT d{};
                if (EMV_ContextGetDataObject(hEMV, tag, &d) == 0)
                    o.objects[tag] = hex_text(std::vector<uint8_t>(d.value, d.value + d.length));
            }
        }
        o.powered = sim_card_powered();
        o.apdus = sim_card_apdu_log();
        emvL2w_Terminate();
        o.log = capture.text();
        return o;
    }

    // The host's continue command with data, queued for the next wait.
    void host_answers(const std::string &hex)
    {
        std::vector<uint8_t> data = hex_bytes(hex);
        std::vector<uint8_t> apdu = continue_transaction(data);
        host_.send_command(apdu);
    }
    // A purchase with a fresh card of the cda profile, the host answering
    // empty templates to the first answers messages, arrange run just
    // before; *sent: the bytes the terminal sent the host meanwhile.
    Outcome run_answered(int answers, size_t *sent, const std::function<void()> &arrange = nullptr)
    {
        sim_card_remove();
        insert("cda");
        for (int i = 0; i < answers; i++)
            host_answers("E000");
        if (arrange)
            arrange();
        size_t before = host_.answers().size();
        Outcome o = run();
        *sent = host_.answers().size() - before;
        host_.clear_commands();
        return o;
    }
    // The data of every intermediate response the terminal sent.
    std::vector<std::string> sent_to_host()
    {
        std::vector<std::string> out;
        std::vector<uint8_t> all = host_.answers();
        for (size_t at = 0; at + 3 <= all.size();) {
            size_t len = all[at + 2];
            if (at + 3 + len + 1 > all.size())
                break;
            out.push_back(hex_text(std::vector<uint8_t>(all.begin() + (long)at + 3,
                                                         all.begin() + (long)(at + 3 + len))));
            at += 3 + len + 1;
        }
        return out;
    }

    MemoryHost host_;
};

bool has(const std::string &log, const std::string &line)
{
    return log.find(line) != std::string::npos;
}

// One row of the outcome table: a card, a kernel fault, the result code and a
// line of the log.
struct Row {
    const char *name;
    const char *profile;        // nullptr: no card
    const char *function;       // kernel function given a fault, or nullptr
    int code;
    int result;
    const char *line;
};

TEST_F(Driver, OutcomeTable)
{
    const Row rows[] = {
        {"approved offline", "cda", nullptr, 0, EMV_TXN_APPROVED, "TRANSACTION RESULT: APPROVED"},
        {"declined by the card", "decline", nullptr, 0, EMV_TXN_DECLINED,
         "Card Action Analysis Declined"},
        {"no card", nullptr, nullptr, 0, EMV_TXN_NO_CARD, "No Card Present: 1"},
        {"risk management fails", "cda", "EMV_TerminalRiskMng", 13, EMV_TXN_TERMINATED,
         "Error occurred while executing transaction = 0xd"},
        {"cryptogram not accepted", "cda", "EMV_RequestApplCryptogram", 13,
         EMV_TXN_NOT_ACCEPTED, "TRANSACTION ERROR: NOT ACCEPTED"},
        {"card action declines", "cda", "EMV_CardActionAnalysis", 24, EMV_TXN_DECLINED,
         "Card Action Analysis Declined"},
        {"card action not accepted", "cda", "EMV_CardActionAnalysis", 11, EMV_TXN_NOT_ACCEPTED,
         "Card Action Analysis Accepted"},
        {"PIN timed out", "cda", "EMV_CardHolderVerification", 2, EMV_TXN_CANCELLED,
         "CVM TIMEOUT or CANCELLED"},
        {"PIN cancelled", "cda", "EMV_CardHolderVerification", 12, EMV_TXN_CANCELLED,
         "CVM TIMEOUT or CANCELLED"},
        {"other CVM failure", "cda", "EMV_CardHolderVerification", 0x21, EMV_TXN_TERMINATED,
         "Cardholder Verification FAILED"},
        {"signature goes on", "cda", "EMV_CardHolderVerification", EMV_RESULT_SIGNATURE,
         EMV_TXN_APPROVED, "CVM REQUIRES SIGNATURE"},
        // Online PIN is a success: the CVM results must then be there (the
        // fault skipped the card's CVM, so none were recorded).
        {"online PIN without CVM results", "cda", "EMV_CardHolderVerification",
         EMV_RESULT_ONLINE_PIN, EMV_TXN_TERMINATED, "CVM Results checking FAILED"},
        {"read fails", "cda", "EMV_ReadApplData", 0x30, EMV_TXN_CANCELLED,
         "Read Application Data FAILED: 0x30"},
        {"candidates fail", "cda", "EMV_ApplSelectionBuildCandidateList", 0x0A,
         EMV_TXN_READ_ERROR, "CARD READ ERROR"},
        {"no candidates", "cda", "EMV_ApplSelectionBuildCandidateList", 53,
         EMV_TXN_NOT_ACCEPTED, "EMV_ApplSelectionBuildCandidateList FAILED: 0x35"},
        {"initiation filtered", "cda", "EMV_InitiateApplicationProcessing", 0x0C,
         EMV_TXN_READ_ERROR, "error 0x0C filtered to: 0x0A"},
        {"initiation refused, no candidate left", "cda", "EMV_InitiateApplicationProcessing", 2,
         EMV_TXN_NOT_ACCEPTED, "ProcessCandidates filtered to: 0x02"},
        {"invalid ICC data", "cda", "EMV_OnlineProcessing", EMV_RESULT_INVALID_ICC_DATA,
         EMV_TXN_TERMINATED, "Error: Invalid ICC data"},
        {"power up fails", "cda", "EMV_power_up_scr", 6, EMV_TXN_TERMINATED,
         "EMV_power_up_scr FAILED: 0x06"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim_emv_fault_clear();
        sim_card_remove();
        sim_card_clear_log();
        if (row.profile)
            insert(row.profile);
        if (row.function)
            sim_emv_fault_set(row.function, 1, row.code);
        Outcome o = run();
        EXPECT_EQ(o.init, 0);
        EXPECT_EQ(o.result, row.result);
        EXPECT_TRUE(has(o.log, row.line)) << o.log;
        EXPECT_TRUE(has(o.log, "End of Transaction"));
        EXPECT_FALSE(has(o.log, "failed loading")) << o.log; // every key loaded
        EXPECT_FALSE(o.powered);
    }
}

TEST_F(Driver, NoCaKeysSendsNoCardCommand)
{
    files_.write(CAPKEYS_FILE, "");
    insert("cda");
    Outcome o = run();
    EXPECT_EQ(o.result, EMV_TXN_NO_CAPKEYS);
    EXPECT_TRUE(has(o.log, "No CAPKs configured"));
    EXPECT_TRUE(has(o.log, "TRANSACTION NOT POSSIBLE, NO CAPKEYS"));
    EXPECT_TRUE(o.apdus.empty());
    EXPECT_FALSE(o.powered);
}

// A key whose check value fails loads no key at all; the log names the key,
// and says that none was loaded only when it was the first.
TEST_F(Driver, CaKeyFailureNamesTheKey)
{
    const std::string good = read_file(root_.path() + CAPKEYS_FILE);
    std::string bad = good;
    size_t at = bad.find("HASH=");
    ASSERT_NE(at, std::string::npos);
    bad[at + 5] = bad[at + 5] == '0' ? '1' : '0';
    struct Case {
        std::string file;
        const char *line;
        bool none_before;
    } cases[] = {
        {bad + good, "failed loading key 1\n", true},
        {good + bad, "failed loading key 2\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        files_.write(CAPKEYS_FILE, c.file);
        sim_card_remove();
        insert("cda");
        Outcome o = run();
        EXPECT_EQ(o.result, EMV_TXN_NO_CAPKEYS);
        EXPECT_TRUE(has(o.log, c.line)) << o.log;
        EXPECT_EQ(has(o.log, "CAPKey Import failed loading ANY keys"), c.none_before) << o.log;
        EXPECT_TRUE(o.apdus.empty());
    }
}

TEST_F(Driver, InitFailuresGiveTheirCodes)
{
    const std::pair<const char *, int> steps[] = {
        {"EMV_Init", 3}, {"EMV_ApplSelectionInit", 4}, {"EMV_ApplSelectionBuildTerminalList", 5},
        {"EMV_ContextInit", 6}, {"EMV_ContextInitFix", 7}};
    for (const auto &[function, code] : steps) {
        SCOPED_TRACE(function);
        sim_emv_fault_clear();
        sim_emv_fault_set(function, 1, 0x21);
        Outcome o = run();
        EXPECT_EQ(o.init, code);
        EXPECT_TRUE(has(o.log, std::string(function))) << o.log;
    }
    // The second stage of the context set-up has a line of its own.
    sim_emv_fault_clear();
    sim_emv_fault_set("EMV_ContextInitFix", 2, 0x22);
    Outcome o = run();
    EXPECT_EQ(o.init, 7);
    EXPECT_TRUE(has(o.log, "EMV_ContextInitFix2 FAILED: 0x22")) << o.log;
}

// The class's names of the driver's set-up and tear-down give the driver's
// results: a kernel that opens and closes again, and a failure's own code.
TEST_F(Driver, ClassNamesOfInitAndTerminate)
{
    LogCapture capture;
    EXPECT_EQ(Class_EMV_Init("/dev/emvl1_uart"), 0);
    EXPECT_NE(hEMV, nullptr);
    EXPECT_EQ(Class_EMV_Terminate(), 0);
    EXPECT_EQ(hEMV, nullptr);
    EXPECT_TRUE(has(capture.text(), "emvL2w_Terminate num_keys = 1.")) << capture.text();
    sim_emv_fault_set("EMV_ApplSelectionInit", 1, 0x21);
    EXPECT_EQ(Class_EMV_Init("/dev/emvl1_uart"), 4);
    EXPECT_EQ(Class_EMV_Terminate(), 0);
}

TEST_F(Driver, CardRemovedMidwayEndsAsNoCard)
{
    insert("cda");
    on_command = [](const bytes &c) {
        if (c.size() > 1 && c[1] == 0xAE)
            sim_card_remove();
    };
    Outcome o = run();
    EXPECT_EQ(o.result, EMV_TXN_NO_CARD);
    EXPECT_TRUE(has(o.log, "FINAL ERROR UPDATE :: TRANSACTION NOT POSSIBLE, NO CARD"));
}

// A certificate in the wrong format: with the workaround on (the default) only
// the method fails and the transaction goes on; off, it ends.
TEST_F(Driver, CertificateFormatWorkaround)
{
    insert("cda");
    sim_emv_fault_set("EMV_OfflineDataAuth", 1, EMV_RESULT_INVALID_FORMAT);
    Outcome on = run();
    EXPECT_TRUE(has(on.log, "Certificate extraction error: EMV_INVALID_FORMAT"));
    EXPECT_TRUE(has(on.log, "*** Transaction: Cardholder Verification ***"));
    EXPECT_NE(on.result, EMV_TXN_TERMINATED);

    files_.write("/home/zazu-zavu/VQX-Dynamic.cfg", "[ISSUE_1657]\nenabled=0\n");
    sim_emv_fault_clear();
    sim_emv_fault_set("EMV_OfflineDataAuth", 1, EMV_RESULT_INVALID_FORMAT);
    Outcome off = run();
    EXPECT_FALSE(has(off.log, "Certificate extraction error"));
    EXPECT_TRUE(has(off.log, "Offline Data Authentication FAILED"));
    EXPECT_EQ(off.result, EMV_TXN_TERMINATED);
}

// The host's response code: two characters replace 8A before completion; any
// other length leaves the kernel's.
TEST_F(Driver, HostResponseCodeInjection)
{
    const std::pair<const char *, const char *> cases[] = {{"00", "3030"}, {"0", "3035"}};
    for (const auto &[arc, expected] : cases) {
        SCOPED_TRACE(arc);
        insert("online_pin");
        // The host declines ("05"); the terminal's own code replaces it.
        on_auth = [arc = std::string(arc)](unsigned char *response, int *length) {
            const uint8_t reply[] = {0x70, 0x04, 0x8A, 0x02, '0', '5'};
            memcpy(response, reply, sizeof reply);
            *length = sizeof reply;
            memset(hostARC, 0, sizeof hostARC);
            memcpy(hostARC, arc.data(), arc.size());
        };
        Outcome o = run("000000050000");
        EXPECT_EQ(o.object(0x8A), expected) << o.log;
        EXPECT_EQ(has(o.log, "Injected hostARC: 00"), std::string(arc) == "00");
    }
}

// A host that aborts the online exchange: the card would approve by its
// default action (no answer, no default denial), yet the transaction must end
// declined without a second cryptogram.
TEST_F(Driver, AbortedOnlineExchangeNeverCompletes)
{
    insert(lenient_online_card());
    Outcome unanswered = run("000000050000");
    ASSERT_EQ(unanswered.result, EMV_TXN_APPROVED) << unanswered.log;

    sim_card_clear_log();
    on_auth = [](unsigned char *, int *) { TxnAbort = 1; };
    Outcome o = run("000000050000");
    EXPECT_EQ(o.result, EMV_TXN_DECLINED);
    EXPECT_TRUE(has(o.log, "Txn Aborted"));
    EXPECT_FALSE(has(o.log, "*** Transaction: Completion ***"));
    EXPECT_EQ(o.count(0xAE), 1);
    EXPECT_FALSE(o.powered);
}

// The context keeps its objects after the transaction until Terminate, and
// eraseTLVTag overwrites a value with zeros of its length.
TEST_F(Driver, ObjectsStayUntilTerminateAndEraseZeroes)
{
    insert("cda");
    ASSERT_EQ(emvL2w_Init("/dev/emvl1_uart"), 0);
    purchase("000000001000");
    EMV_DATA_OBJECT pan{};
    ASSERT_EQ(EMV_ContextGetDataObject(hEMV, 0x5A, &pan), 0);
    uint32_t length = pan.length;
    ASSERT_GT(length, 0u);
    eraseTLVTag(0x5A);
    ASSERT_EQ(EMV_ContextGetDataObject(hEMV, 0x5A, &pan), 0);
    EXPECT_EQ(pan.length, length);
    EXPECT_EQ(std::vector<uint8_t>(pan.value, pan.value + pan.length),
              std::vector<uint8_t>(length, 0));

    // A value above the bound is left as it is, with a line.
    std::vector<uint8_t> big(ERASE_TLV_MAX + 1, 0x55), edge(ERASE_TLV_MAX, 0x55);
    EMV_ContextSetTagValue(hEMV, 0xDF8113, big.data(), (uint32_t)big.size());
    EMV_ContextSetTagValue(hEMV, 0xDF8111, edge.data(), (uint32_t)edge.size());
    LogCapture capture;
    eraseTLVTag(0xDF8113);
    eraseTLVTag(0xDF8111);
    EMV_DATA_OBJECT o{};
    ASSERT_EQ(EMV_ContextGetDataObject(hEMV, 0xDF8113, &o), 0);
    EXPECT_EQ(o.value[0], 0x55);
    ASSERT_EQ(EMV_ContextGetDataObject(hEMV, 0xDF8111, &o), 0);
    EXPECT_EQ(o.value[ERASE_TLV_MAX - 1], 0x00);
    EXPECT_TRUE(has(capture.text(), "Upper bound reached for tag DF8113; maximum is 1280, "
                                    "needed 1281."));
    emvL2w_Terminate();
    EXPECT_EQ(hEMV, nullptr);
}

// Init, Terminate without a transaction, then a whole transaction: the Terminal
// ID's journal entry of the first Init must not be replayed into freed memory.
TEST_F(Driver, TerminateWithoutTransactionThenWholeTransaction)
{
    ASSERT_EQ(emvL2w_Init("/dev/emvl1_uart"), 0);
    emvL2w_Terminate();
    insert("cda");
    Outcome o = run();
    EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
    EXPECT_EQ(new_elements, 0);
}

// Two candidates: the host gets both (AID and name, in list order) and picks
// one by AID; an AID that matches none, or one too short to count, cancels.
TEST_F(Driver, HostChoosesTheApplication)
{
    struct Case {
        const char *answer;
        int result;
        const char *aid; // selected; nullptr: none
        const char *line = "";
    } cases[] = {
        {"E00A9F0607A0000009992010", EMV_TXN_APPROVED, "A0000009992010"},
        {"", EMV_TXN_CANCELLED, nullptr, "No data received, cancelling"},
        {"E00A9F0607A0000009991010", EMV_TXN_APPROVED, "A0000009991010"},
        // A short 9F06 is skipped, the next one counts.
        {"E0129F0605A0000009999F0607A0000009992010", EMV_TXN_APPROVED, "A0000009992010"},
        {"E0089F0605A000000999", EMV_TXN_CANCELLED, nullptr},
        {"E00A9F0607A0000009993010", EMV_TXN_CANCELLED, nullptr},
        {"E10A9F0607A0000009992010", EMV_TXN_CANCELLED, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        sim_card_remove();
        insert("two_apps");
        host_answers(c.answer);
        Outcome o = run();
        EXPECT_EQ(o.result, c.result) << o.log;
        EXPECT_EQ(o.object(0x9F06), c.aid ? c.aid : "-");
        EXPECT_TRUE(has(o.log, c.line)) << o.log;
        EXPECT_TRUE(has(o.log, "DISPLAY: (1) SIM CREDIT"));
        EXPECT_TRUE(has(o.log, "DISPLAY: (2) SIM DEBIT"));
    }
    std::vector<std::string> sent = sent_to_host();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "E22B9F0607A0000009991010500A53494D204352454449549F0607A0000009992010"
                       "5009"
                       "53494D2044454249549000");
}

// The stage after selection: E8 with the AID and the card's 9F6E goes to the
// host when it fits the host's 60-byte answer buffer; one that does not is
// never sent and stops the transaction.
TEST_F(Driver, GpoStageMessageFitsOrStops)
{
    struct Case {
        int extra; // 9F6E value bytes in the pool
        bool sent;
    } cases[] = {{0, true}, {45, true}, {46, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        sim_card_remove();
        insert("cda");
        GPOStageRequested = 1;
        tlvPurge();
        if (c.extra)
            tlvPutData("\x9F\x6E", std::string((size_t)c.extra, 'x').data(), (uint32_t)c.extra);
        size_t before = sent_to_host().size();
        host_answers("E0039F3501" "22");
        Outcome o = run();
        std::vector<std::string> sent = sent_to_host();
        bool e8 = sent.size() > before && sent.back().rfind("E8", 0) == 0;
        EXPECT_EQ(e8, c.sent) << o.log;
        if (c.sent) {
            EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
        } else {
            EXPECT_TRUE(has(o.log, "Txn Aborted at GPO Stage")) << o.log;
            EXPECT_EQ(o.result, EMV_TXN_DECLINED);
        }
        // The queued answer is not read when nothing was sent.
        host_.clear_commands();
    }
}

// ---- Candidate lists ----

// Candidates of directory entries (61), each given as its hex content.
struct Candidates {
    explicit Candidates(const std::vector<std::string> &entries)
    {
        for (const std::string &e : entries)
            data.push_back(hex_bytes(e));
        records.resize(data.size());
        for (size_t k = 0; k < data.size(); k++) {
            records[k].template_tag = 0x61;
            records[k].template_data = data[k].data();
            records[k].template_length = (uint32_t)data[k].size();
            records[k].entry = data[k].data();
            records[k].entry_length = (uint32_t)data[k].size();
            list_push_back(&list, &records[k]);
        }
    }
    ~Candidates() { list_init(&list); }
    // The 1-based numbers of the candidates left, in list order.
    std::vector<int> left()
    {
        std::vector<int> out;
        for (list_node *n = list_begin(&list); n != list_end(&list); n = list_next(n))
            out.push_back((int)((EMV_CANDIDATE *)n->data - records.data()) + 1);
        return out;
    }
    std::vector<std::vector<uint8_t>> data;
    std::vector<EMV_CANDIDATE> records;
    list_t list{};
};

// A directory entry of an AID and, when given, an IIN (42).
std::string entry(const std::string &aid, const std::string &iin = "")
{
    auto tlv = [](const char *tag, const std::string &hex) {
        return tag + hex_text(std::vector<uint8_t>{(uint8_t)(hex.size() / 2)}) + hex;
    };
    return tlv("4F", aid) + (iin.empty() ? "" : tlv("42", iin));
}

TEST(CandidateFilter, HostNumbersPickAndOrder)
{
    struct Case {
        const char *numbers;
        std::vector<int> left;
    } cases[] = {
        {"020201", {2, 1}},      // a number taken twice counts once
        {"03", {3}},             // the last candidate is in range
        {"04", {1, 2, 3}},       // past the last: nothing valid, nothing changes
        {"00", {1, 2, 3}},
        {"", {1, 2, 3}},
        {"0301040302", {3, 1, 2}},
        {"01010101010101010101010101010101010101", {1}}, // 19 numbers still count
        {"0101010101010101010101010101010101010101", {1, 2, 3}}, // 20 do not
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.numbers);
        Candidates cands({entry("A0000009991010"), entry("A0000009992010"),
                          entry("A0000009993010")});
        std::vector<uint8_t> n = hex_bytes(c.numbers);
        EXPECT_EQ(FilterCandidateList(n.data(), (int)n.size(), &cands.list), 0);
        EXPECT_EQ(cands.left(), c.left);
    }
}

// ProcessCandidates before anything is selected: the host is offered the
// list and its answer matches nothing, so the call ends there.
TEST_F(Driver, CandidateCountBound)
{
    for (int count : {12, 13}) {
        SCOPED_TRACE(count);
        Candidates cands(std::vector<std::string>((size_t)count, "4F07A0000009991010"));
        host_answers("E00A9F0607A0000009999999");
        LogCapture log;
        int rc = ProcessCandidates(nullptr, nullptr, &cands.list);
        EXPECT_EQ(rc, count > MAX_CANDIDATES ? 11 : 12);
        EXPECT_EQ(has(log.text(), "too many candidates in list! 13 > 12"), count == 13);
        host_.clear_commands();
    }
}

// The name each candidate is offered under: the preferred name when the code
// table allows it, else the label, else the AID; names over 16 bytes are not
// taken.
TEST_F(Driver, CandidateDisplayNames)
{
    const std::string aid = "4F07A0000009991010";
    struct Case {
        const char *name, *entry, *shown;
    } cases[] = {
        {"preferred, table 1", "9F110101 9F1203505245 50034C4142", "PRE"},
        {"preferred, no table", "9F1203505245 50034C4142", "PRE"},
        {"table 2: the label", "9F110102 9F1203505245 50034C4142", "LAB"},
        {"no names: the AID", "", "A0000009991010"},
        {"label of 16 bytes", "5010" "41424344454647484950515253545556", "ABCDEFGHIPQRSTUV"},
        {"label of 17 bytes", "5011" "4142434445464748495051525354555657", "A0000009991010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string first = aid + c.entry;
        first.erase(std::remove(first.begin(), first.end(), ' '), first.end());
        Candidates cands({first, entry("A0000009992010")});
        host_answers("E00A9F0607A0000009999999");
        LogCapture log;
        ProcessCandidates(nullptr, nullptr, &cands.list);
        EXPECT_TRUE(has(log.text(), std::string("DISPLAY: (1) ") + c.shown + "\n")) << log.text();
        host_.clear_commands();
    }
}

// Two candidates sharing an IIN, one the common-debit AID of the file: mode 1
// keeps it, mode 2 keeps the scheme's (removing the candidate being walked).
TEST_F(Driver, CommonDebitKeepsOneOfTwoSharingAnIin)
{
    files_.write(std::string(kEmvFolder) + "emv-common-aid.cfg",
                 "# common debit\nAID1=A0000009992010\n");
    struct Case {
        const char *name;
        int mode;
        const char *credit_iin, *debit_iin;
        std::vector<int> left;
    } cases[] = {
        {"mode 1", 1, "123456", "123456", {2}},
        {"mode 2", 2, "123456", "123456", {1}},
        {"other IIN", 1, "654321", "123456", {1, 2}},
        {"IIN of the first three bytes", 2, "12345699", "123456", {1}},
        {"no IIN", 2, "123456", "", {1, 2}},
        {"mode 0", 0, "123456", "123456", {1, 2}},
        {"mode 3", 3, "123456", "123456", {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Candidates cands({entry("A0000009991010", c.credit_iin),
                          entry("A0000009992010", c.debit_iin)});
        EXPECT_EQ(PrepareCommonDebitCandidateList(&cands.list, c.mode), 0);
        EXPECT_EQ(cands.left(), c.left);
    }
}

TEST_F(Driver, CommonDebitFileLines)
{
    files_.write(std::string(kEmvFolder) + "emv-common-aid.cfg",
                 "// comment\nX=A0\nNAME=A0000009992010\nAID1=A000000999201\n"
                 "AID2=A0000009992010\nAID3=A0000009992010A0000009992010A000\n");
    CommonDebitAidEntry table[MAX_COMMON_DEBIT_AIDS];
    LogCapture log;
    ASSERT_EQ(BuildCommonDebitsAidListFromFile("emv-common-aid.cfg", table), 1);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(table[0].aid, table[0].aid + table[0].length)),
              "A0000009992010");
    EXPECT_TRUE(has(log.text(), "Ignoring comment in common aid config"));
    // Lines are read 23 characters at a time: a long one is cut into pieces.
    EXPECT_TRUE(has(log.text(), "ERROR AID A000000999201 length 13 faild to store"));
    EXPECT_TRUE(has(log.text(), "ERROR AID A0000009992010A00 length 17 faild to store"));
}

// The host edits the list: it keeps only the second candidate, which is then
// selected without a choice; or it orders both, and still chooses.
TEST_F(Driver, HostEditsTheCandidateList)
{
    struct Case {
        std::vector<std::string> answers;
        const char *aid;
    } cases[] = {
        {{"E003C00102"}, "A0000009992010"},
        {{"E004C0020201", "E00A9F0607A0000009991010"}, "A0000009991010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers[0]);
        sim_card_remove();
        insert("two_apps");
        LocalApplicationSelection = 2;
        for (const std::string &a : c.answers)
            host_answers(a);
        size_t before = sent_to_host().size();
        Outcome o = run();
        EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
        EXPECT_EQ(o.object(0x9F06), c.aid);
        std::vector<std::string> sent = sent_to_host();
        ASSERT_GT(sent.size(), before);
        EXPECT_EQ(sent[before].substr(0, 2), "E2");
        EXPECT_NE(sent[before].find("61"), std::string::npos);
    }
}

// The cardholder chooses on the device's menu; the host is told, and the
// menu's number counts the candidates left.
TEST_F(Driver, CardholderChoosesOnTheDevice)
{
    struct Case {
        const char *key;
        int result;
        const char *aid;
    } cases[] = {
        {"2", EMV_TXN_APPROVED, "A0000009992010"},
        {"1", EMV_TXN_APPROVED, "A0000009991010"},
        {"C", EMV_TXN_CANCELLED, "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        sim_card_remove();
        PinPerson person;
        ASSERT_EQ(OpenKeypad(), 0);
        insert("two_apps");
        LocalApplicationSelection = 1;
        size_t before = host_.answers().size();
        int frames = person.frames();
        std::thread cardholder([&] {
            for (int i = 0; i < 4000 && person.frames() == frames; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            person.press_now(c.key);
        });
        Outcome o = run();
        cardholder.join();
        CloseKeypad();
        EXPECT_EQ(o.result, c.result) << o.log;
        EXPECT_EQ(o.object(0x9F06), c.aid);
        EXPECT_TRUE(has(o.log, "App labels: (2) SIM CREDIT,SIM DEBIT,"));
        std::vector<uint8_t> sent = host_.answers();
        std::string notice = hex_text(std::vector<uint8_t>(sent.begin() + (long)before, sent.end()));
        EXPECT_EQ(notice.rfind("0140", 0), 0u);
        EXPECT_NE(notice.find("E61AC30103C415" "4170706C69636174696F6E2053656C656374696F6E"),
                  std::string::npos);
    }
}

// The host aborts in each wait of selection and the stages: the transaction
// ends there, declined, with the card powered down.
TEST_F(Driver, AbortInEachWait)
{
    files_.write(std::string(kEmvFolder) + "TRMDOL.CFG", "9F02\n");
    struct Case {
        const char *name, *profile;
        int local, gpo, trm;
        const char *line;
        bool stop_request = false; // the session pass ends on a request, not on D0 FF
    } cases[] = {
        {"host choice", "two_apps", 0, 0, 0, "ABORT requested, cancelling"},
        {"host edit", "two_apps", 2, 0, 0, "Failed to process user modified candidate list"},
        {"after selection", "cda", 0, 1, 0, "Txn Aborted at GPO Stage"},
        {"risk management", "cda", 0, 0, 1, "Txn Aborted at TRM Stage"},
        {"risk management, pass ended by a request", "cda", 0, 0, 1,
         "Txn Aborted at TRM Stage", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        insert(c.profile);
        LocalApplicationSelection = (uint8_t)c.local;
        GPOStageRequested = (uint8_t)c.gpo;
        TRMStageRequested = (uint8_t)c.trm;
        if (c.stop_request)
            ResetRequested = 1;
        else
            host_.send_command({0xD0, 0xFF, 0x00, 0x00, 0x00});
        Outcome o = run();
        ResetRequested = 0;
        EXPECT_TRUE(has(o.log, c.line)) << o.log;
        EXPECT_TRUE(has(o.log, "Txn Aborted\n"));
        EXPECT_EQ(o.result, EMV_TXN_DECLINED);
        EXPECT_EQ(o.count(0xAE), 0);
        EXPECT_FALSE(o.powered);
    }
}

// A candidate whose selection fails leaves the list; the host's list numbers
// the remaining ones from 1.
TEST_F(Driver, FailedSelectionLeavesTheList)
{
    std::string text = read_file(root_.path() + "/sim/cards/two_apps.ini");
    size_t at = text.find("priority = 02");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 13, "priority = 82"); // the debit application wants confirmation
    write_file(root_.path() + "/sim/cards/confirm.ini", text);
    insert("confirm");
    sim_emv_fault_set("EMV_SelectApplication", 1, 0x21);
    host_answers("E00A9F0607A0000009991010");
    host_answers("E00A9F0607A0000009992010");
    Outcome o = run();
    EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
    EXPECT_EQ(o.object(0x9F06), "A0000009992010");
    size_t failed = o.log.find("FAILED to select application, rv=21");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_NE(o.log.find("DISPLAY: (1) SIM DEBIT", failed), std::string::npos) << o.log;
    EXPECT_EQ(o.log.find("DISPLAY: (2)", failed), std::string::npos);
}

// How a failure of the chosen candidate ends the selection: a blocked card or
// one that cannot be read ends it at once; an application whose initiation is
// refused (code 2) leaves the list and the other candidate is taken.
TEST_F(Driver, FailureOfTheChosenCandidate)
{
    struct Case {
        const char *name, *function;
        unsigned code;
        int result;
        const char *aid;
    } cases[] = {
        {"card blocked", "EMV_SelectApplication", EMV_RESULT_CARD_BLOCKED, EMV_TXN_TERMINATED,
         "-"},
        {"card unreadable", "EMV_SelectApplication", EMV_RESULT_READ_ERROR, EMV_TXN_READ_ERROR,
         "-"},
        {"initiation refused", "EMV_InitiateApplicationProcessing", 2, EMV_TXN_APPROVED,
         "A0000009992010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        sim_emv_fault_clear();
        insert("two_apps");
        sim_emv_fault_set(c.function, 1, (int)c.code);
        host_answers("E00A9F0607A0000009991010");
        host_answers("E00A9F0607A0000009992010"); // for a second choice, which must not come
        Outcome o = run();
        EXPECT_EQ(o.result, c.result) << o.log;
        EXPECT_EQ(o.object(0x9F06), c.aid);
        host_.clear_commands();
    }
}

// The stages after selection and at risk management run only when asked
// with the value 1; any other value sends the host nothing.
TEST_F(Driver, StagesOnlyForTheValueOne)
{
    files_.write(std::string(kEmvFolder) + "TRMDOL.CFG", "9F02\n");
    for (uint8_t value : {1, 2}) {
        SCOPED_TRACE(value);
        GPOStageRequested = value;
        TRMStageRequested = value;
        size_t sent = 0;
        Outcome o = run_answered(value == 1 ? 2 : 0, &sent);
        EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
        EXPECT_EQ(sent > 0, value == 1) << o.log;
    }
}

// The risk management message goes out up to 1024 bytes; a longer one is
// never sent and stops the transaction.
TEST_F(Driver, TrmMessageBound)
{
    files_.write(std::string(kEmvFolder) + "TRMDOL.CFG", kFourPoolTags);
    TRMStageRequested = 1;
    for (int last : {239, 240}) {
        SCOPED_TRACE(last);
        bool fits = last == 239;
        size_t sent = 0;
        Outcome o = run_answered(fits ? 1 : 0, &sent, [last] { fill_pool_for_four_tags(last); });
        EXPECT_EQ(sent > 0, fits) << o.log; // the message went out
        EXPECT_EQ(has(o.log, "SendTRMData trmdatalen ERROR too long, ABORT requested"), !fits);
        EXPECT_EQ(o.result, fits ? EMV_TXN_APPROVED : EMV_TXN_DECLINED) << o.log;
    }
}

// Signature asked while the TVR says an online PIN was entered: the
// transaction goes on as online PIN. Without that bit it goes on to sign.
TEST_F(Driver, SignatureWithOnlinePinEntered)
{
    for (bool entered : {true, false}) {
        SCOPED_TRACE(entered);
        sim_card_remove();
        insert("cda");
        onlinepin_required = 0;
        sim_emv_fault_set("EMV_CardHolderVerification", 1, EMV_RESULT_SIGNATURE);
        on_command = [entered](const bytes &c) {
            if (c.size() > 1 && c[1] == 0xB2) { // the records are read before the CVM
                const uint8_t tvr[] = {0, 0, (uint8_t)(entered ? 0x04 : 0x00), 0, 0};
                const uint8_t cvm[] = {0x42, 0x03, 0x00};
                EMV_ContextSetTagValue(hEMV, 0x95, tvr, 5);
                EMV_ContextSetTagValue(hEMV, 0x9F34, cvm, 3);
            }
        };
        Outcome o = run();
        EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
        EXPECT_EQ(onlinepin_required, entered ? 1 : 0);
        EXPECT_EQ(has(o.log, "CVM REQUIRES SIGNATURE"), !entered);
    }
}

// The CVM performed goes to the pool (DF28) for the result: the low five
// bits of the CVM results' first byte, or 1B when the TVR says the PIN was
// bypassed; nothing when the transaction goes on to a signature.
TEST_F(Driver, CvmPerformedGoesToThePool)
{
    struct Case {
        const char *name;
        uint8_t tvr3, cvm0;
        const char *df28; // "" when none
        uint32_t cvm_length = 3;
    } cases[] = {
        {"online PIN entered", 0x04, 0x42, "02"},
        {"code with its top bits set", 0x04, 0x7E, "1E"},
        {"PIN bypassed", 0x0C, 0x42, "1B"},
        {"signature", 0x00, 0x5E, ""},
        {"CVM results of 2 bytes", 0x04, 0x42, "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        insert("cda");
        tlvPurge();
        sim_emv_fault_set("EMV_CardHolderVerification", 1, EMV_RESULT_SIGNATURE);
        on_command = [c](const bytes &cmd) {
            if (cmd.size() > 1 && cmd[1] == 0xB2) { // the records are read before the CVM
                const uint8_t tvr[] = {0, 0, c.tvr3, 0, 0};
                const uint8_t cvm[] = {c.cvm0, 0x03, 0x00};
                EMV_ContextSetTagValue(hEMV, 0x95, tvr, 5);
                EMV_ContextSetTagValue(hEMV, 0x9F34, cvm, c.cvm_length);
            }
        };
        Outcome o = run();
        uint8_t df28[4] = {};
        uint32_t n = 0;
        std::string stored;
        if (tlvGetData("\xDF\x28", df28, sizeof df28, &n) == 0)
            stored = hex_text(std::vector<uint8_t>(df28, df28 + n));
        EXPECT_EQ(stored, c.df28) << o.log;
    }
}

// The host aborts when it is shown the risk management data.
TEST_F(Driver, AbortAtTheTrmStage)
{
    files_.write(std::string(kEmvFolder) + "TRMDOL.CFG", "9F02\n9F1A\n");
    insert("cda");
    TRMStageRequested = 1;
    host_.send_command({0xD0, 0xFF, 0x00, 0x00, 0x00});
    Outcome o = run();
    EXPECT_TRUE(has(o.log, "Txn Aborted at TRM Stage")) << o.log;
    EXPECT_TRUE(has(o.log, "Txn Aborted\n"));
    EXPECT_EQ(o.result, EMV_TXN_DECLINED);
    EXPECT_FALSE(o.powered);
    std::vector<std::string> sent = sent_to_host();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].substr(0, 2), "E2");
}

// The risk management data shown to the host (on a test terminal the card's
// account number and track 2 may be among it) is not kept once it went out.
TEST_F(Driver, TrmDataNotKeptAfterItWentOut)
{
    TerminalKeys keys(root_, TerminalKeys::Setup::Store); // no SRED key: a test terminal
    ASSERT_TRUE(keys.ok());
    Environment.sred_enforced = 0;
    files_.write(std::string(kEmvFolder) + "TRMDOL.CFG", "5A\n57\n");
    const std::vector<uint8_t> pan = hex_bytes("9999990060000011");
    const std::vector<uint8_t> track2 = hex_bytes("9999990060000011D30122010000000000");
    insert("cda");
    TRMStageRequested = 1;
    host_.send_command({0xD0, 0xFF, 0x00, 0x00, 0x00});
    Outcome o = run();
    EXPECT_TRUE(has(o.log, "Txn Aborted at TRM Stage")) << o.log;
    std::vector<std::string> sent = sent_to_host();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].find(hex_text(track2)), std::string::npos) << sent[0];
    EXPECT_EQ(static_storage_finds({{"account number", pan}, {"track 2", track2}}), "");
}

// Whole transactions with the terminal's own callbacks: the host answers the
// online request (E4) from the block hook, as a person at the host would.
class Whole : public Driver {
protected:
    void SetUp() override
    {
        Driver::SetUp();
        emv_callbacks = kTerminalCallbacks;
    }
    // When the terminal sends its online request, the host sends apdu.
    void host_on_request(const std::vector<uint8_t> &apdu)
    {
        host_.on_block([this, apdu](const std::vector<uint8_t> &block) {
            if (block.size() > 3 && block[3] == 0xE4)
                host_.send_command(apdu);
        });
    }
    static std::vector<uint8_t> continue_with(const std::string &hex)
    {
        std::vector<uint8_t> data = hex_bytes(hex);
        std::vector<uint8_t> apdu = continue_transaction(data);
        return apdu;
    }
    // An online transaction approved by the host, with the online PIN 4321
    // typed at the PIN device.
    Outcome online_with_pin()
    {
        PinPerson person;
        insert(lenient_online_card());
        host_on_request(continue_with("E0048A023030"));
        std::thread typing([&] { person.entries({"4321E"}); });
        Outcome o = run();
        typing.join();
        return o;
    }
    static const PARAMS kTerminalCallbacks;
};
const PARAMS Whole::kTerminalCallbacks = emv_callbacks;

// The host approves; or it aborts in the wait, when the card, unanswered,
// would approve on its default action: then nothing completes.
TEST_F(Whole, OnlineAnswerOrAbort)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> apdu;
        int result;
        int cryptograms;
        const char *line;
    } cases[] = {
        {"approved", continue_with("E0048A023030"), EMV_TXN_APPROVED, 2, "Injected"},
        {"abort in the wait", {0xD0, 0xFF, 0x00, 0x00, 0x00}, EMV_TXN_DECLINED, 1,
         "Txn Aborted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        sim_card_clear_log();
        insert(lenient_online_card());
        host_on_request(c.apdu);
        Outcome o = run("000000050000");
        EXPECT_EQ(o.result, c.result) << o.log;
        EXPECT_EQ(o.count(0xAE), c.cryptograms);
        if (std::string(c.line) == "Injected")
            EXPECT_FALSE(has(o.log, "Injected hostARC")); // "00" needs no translation
        else
            EXPECT_TRUE(has(o.log, c.line));
    }
}

// A host code the card does not know is translated for the kernel ("05"
// becomes "51"), and the host's own code is put back before completion.
TEST_F(Whole, TranslatedCodeIsPutBackBeforeCompletion)
{
    insert(lenient_online_card());
    host_on_request(continue_with("E0048A023035"));
    Outcome o = run();
    EXPECT_TRUE(has(o.log, "Created Temporary ARC: 51")) << o.log;
    EXPECT_TRUE(has(o.log, "Injected hostARC: 05"));
    EXPECT_EQ(o.object(0x8A), "3035");
    EXPECT_EQ(o.result, EMV_TXN_DECLINED);
}

// Malformed answers at the stages: nothing is applied and the transaction
// goes on; an answer too long for the stage's buffer is not delivered.
TEST_F(Driver, MalformedStageAnswers)
{
    files_.write(std::string(kEmvFolder) + "TRMDOL.CFG", "9F02\n");
    struct Case {
        const char *name;
        int stage; // 1 after selection, 2 risk management
        std::string answer;
        const char *line;
    } cases[] = {
        {"after selection, not E0", 1, "E1039F350122", "?? Received"},
        {"after selection, too long", 1, "E03A" + std::string(116, 'A'), "No Client Data Received"},
        {"after selection, cut", 1, "E0059F3501", "*** Transaction: Initiate Application"},
        {"risk management, not E0", 2, "E1039F350122", "E1 Received"},
        {"risk management, cut", 2, "E0059F3501", "*** Transaction: Offline Data Authentication"},
        {"risk management, bypass override off", 2, "E005DFA20B0100", "PIN Bypass override"},
        {"risk management, bypass override", 2, "E005DFA20B0101", "PIN Bypass override"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        insert("cda");
        GPOStageRequested = c.stage == 1;
        TRMStageRequested = c.stage == 2;
        tlvPurge();
        set_PIN_bypass_override(2); // neither of the values an answer sets
        host_answers(c.answer);
        Outcome o = run();
        EXPECT_TRUE(has(o.log, c.line)) << o.log;
        EXPECT_FALSE(has(o.log, "ABORT requested"));
        EXPECT_EQ(o.result, EMV_TXN_APPROVED);
        if (c.answer.find("DFA20B01") != std::string::npos) {
            EXPECT_EQ(get_PIN_Bypass_override(), c.answer.back() == '1' ? 1 : 0);
        }
        host_.clear_commands();
    }
    EXPECT_EQ(get_PIN_Bypass_override(), 1); // the last answer's override stays
}

// Host data MAC checking on: a MAC of the wrong size aborts the exchange and
// the transaction ends declined without completion.
TEST_F(Whole, BadHostMacAborts)
{
    files_.write("/home/zazu-zavu/MAC.cfg", "[MAC_Config]\nMAC_Host_Data=1\n");
    insert(lenient_online_card());
    host_on_request(continue_with("E00F8A023030DFAE0607010203040506" "07"));
    Outcome o = run("000000050000");
    EXPECT_TRUE(has(o.log, "Invalid MAC Size 7")) << o.log;
    EXPECT_EQ(o.result, EMV_TXN_DECLINED);
    EXPECT_EQ(o.count(0xAE), 1);
}

// The only application is blocked and its RID refuses fallback: the
// transaction ends as invalid card data, not as "no candidates".
TEST_F(Whole, BlockedApplicationWithoutFallback)
{
    files_.write("/home/zazu-zavu/emvconfig/emv-fallback.cfg",
                 "[A000000999]\nApplicationBlocked=0\n");
    // Without a directory the kernel selects each AID while it builds the
    // candidates, and finds the application blocked there.
    std::string text = read_file(root_.path() + "/sim/cards/blocked.ini");
    size_t at = text.find("pse = 1");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 7, "pse = 0");
    write_file(root_.path() + "/sim/cards/blocked_by_aid.ini", text);
    insert("blocked_by_aid");
    Outcome o = run();
    EXPECT_TRUE(has(o.log, "adjusted rv to 0x801A")) << o.log;
    EXPECT_TRUE(has(o.log, "Error: Invalid ICC data"));
    EXPECT_EQ(o.result, EMV_TXN_TERMINATED);

    files_.write("/home/zazu-zavu/emvconfig/emv-fallback.cfg",
                 "[A000000999]\nApplicationBlocked=1\n");
    Outcome allowed = run();
    EXPECT_FALSE(has(allowed.log, "adjusted rv")) << allowed.log;
    EXPECT_EQ(allowed.result, EMV_TXN_NOT_ACCEPTED);
}

// A PIN device that cannot be opened: the card is never asked to verify,
// the TVR says the PIN pad did not work, and the next rule applies.
TEST_F(Whole, FailedPinDeviceSendsNoVerify)
{
    insert("offline_pin");
    Outcome o = run();
    EXPECT_EQ(o.count(0x20), 0) << o.log;
    ASSERT_EQ(o.object(0x95).size(), 10u);
    EXPECT_TRUE(hex_bytes(o.object(0x95))[2] & 0x10);
    EXPECT_TRUE(has(o.log, "Pin entry failed 10"));
}

// Terminate erases the sensitive objects before the kernel closes, and the
// private-class objects of the card's records reach the store callback. The
// ICC PIN encipherment key certificate (9F2D), card data on a production
// terminal, is erased there too; a test terminal leaves it.
TEST_F(Whole, TerminateErasesTheSensitiveObjects)
{
    const uint32_t sensitive[] = {0x56,     0x57,     0x5A,     0x9F46,   0x9F6B,
                                  0xDF8107, 0xDF8111, 0xDF8113, 0xDFDF41, 0xDFDF42,
                                  0xFF8101, 0xFF8105, 0xFF8106, 0xFF812A, 0xFF812B};
    const uint8_t value[3] = {1, 2, 3};
    for (uint8_t production : {0, 1}) {
        SCOPED_TRACE(production ? "production terminal" : "test terminal");
        sim_card_remove();
        insert(lenient_online_card());
        host_on_request(continue_with("E0048A023030"));
        LogCapture capture;
        ASSERT_EQ(emvL2w_Init("/dev/emvl1_uart"), 0);
        purchase("000000050000");
        for (uint32_t tag : sensitive)
            if (tag != 0x57 && tag != 0x5A && tag != 0x9F46) // the card's own are there
                EMV_ContextSetTagValue(hEMV, tag, value, sizeof value);
        EMV_ContextSetTagValue(hEMV, 0x9F2D, value, sizeof value);
        EMV_DATA_OBJECT keep{};
        ASSERT_EQ(EMV_ContextGetDataObject(hEMV, 0x9F02, &keep), 0);
        Environment.sred_enforced = production;
        emvL2w_Terminate();
        Environment.sred_enforced = 0;
        std::map<uint32_t, SimClosedObject> closed = sim_emv_closed_objects();
        for (uint32_t tag : sensitive) {
            SCOPED_TRACE(tag);
            ASSERT_EQ(closed.count(tag), 1u);
            EXPECT_GT(closed[tag].length, 0u);
            EXPECT_TRUE(closed[tag].zero);
        }
        ASSERT_EQ(closed.count(0x9F2D), 1u);
        EXPECT_EQ(closed[0x9F2D].zero, production == 1);
        EXPECT_FALSE(closed[0x9F02].zero); // others stay
        EXPECT_TRUE(has(capture.text(), "callback_store_proprietary_tlv : Tag df01 Len  3"))
            << capture.text();
    }
}

// The unsolicited PIN status messages (E6), as the host reads them: data and
// status word of each block of PCB 40, written by hand from the message's
// layout (C3 02, C4 text, DFA101 digits, DFA102 status). A terminal with a
// display reports the start of an entry and its results, no digit counts.
namespace pin_status {
const std::string kStarted =
    "E613" "C30102" "C409" "456E7465722050494E" "DFA1010100" "9000";
const std::string kCompleted =
    "E61D" "C30102" "C413" "50494E20454E54525920434F4D504C45544544" "DFA1020105" "9000";
const std::string kOk = "E610" "C30102" "C406" "50494E204F4B" "DFA1020102" "9000";
const std::string kIncorrect =
    "E617" "C30102" "C40D" "494E434F52524543542050494E" "DFA1020103" "9000";
} // namespace pin_status

// The unsolicited blocks (PCB 40) among what the terminal wrote from byte
// `from` on: data and status word of each.
std::vector<std::string> unsolicited(const std::vector<uint8_t> &sent, size_t from)
{
    std::vector<std::string> out;
    for (size_t at = from; at + 3 <= sent.size();) {
        size_t len = sent[at + 2];
        if (at + 3 + len + 1 > sent.size())
            break;
        if (sent[at + 1] == 0x40)
            out.push_back(hex_text(std::vector<uint8_t>(sent.begin() + (long)at + 3,
                                                         sent.begin() + (long)(at + 3 + len))));
        at += 3 + len + 1;
    }
    return out;
}

// The callbacks each profile's transaction calls, in order, and the PIN
// status messages the host receives meanwhile. Without PINs typed, a PIN
// device that cannot be opened answers every PIN entry.
TEST_F(Whole, CallbackOrderOnEveryProfile)
{
    emv_incorrect_pin_pause_ms = 0;
    using namespace pin_status;
    struct Case {
        const char *name, *profile;
        std::vector<std::string> answers; // queued for the host's waits
        std::vector<std::string> calls;
        const char *online = nullptr; // the host's answer to the online request
        std::vector<std::string> pins = {}; // entries typed at the PIN device
        std::vector<std::string> messages = {}; // unsolicited PIN status messages
    } cases[] = {
        {"cda", "cda", {}, {"callback_completion"}},
        {"decline", "decline", {}, {}},
        {"blocked", "blocked", {}, {}},
        {"two_apps", "two_apps", {"E00A9F0607A0000009992010"}, {"callback_completion"}},
        // Enciphered PIN fails on the device, the plain PIN rule asks again;
        // each failure is reported to the kernel as an invalid PIN entry.
        {"offline_pin, no PIN device", "offline_pin", {},
         {"callback_get_pin", "callback_set_status", "callback_get_pin", "callback_set_status",
          "callback_completion"}},
        {"offline_pin", "offline_pin", {},
         {"callback_get_pin", "callback_set_status", "callback_set_status",
          "callback_completion"},
         nullptr, {"1234E"}, {kStarted, kCompleted, kOk}},
        {"offline_pin, wrong first", "offline_pin", {},
         {"callback_get_pin", "callback_set_status", "callback_set_status", "callback_get_pin",
          "callback_set_status", "callback_set_status", "callback_completion"},
         nullptr, {"9999E", "1234E"},
         {kStarted, kCompleted, kIncorrect, kStarted, kCompleted, kOk}},
        // Approved by the host without issuer authentication data: the card
        // declines, and the approval is reversed.
        {"online_pin", "online_pin", {},
         {"callback_store_proprietary_tlv", "callback_get_pin", "callback_auth",
          "callback_reversal", "callback_completion"},
         "E0048A023030"},
        {"lenient_online", "lenient_online", {},
         {"callback_store_proprietary_tlv", "callback_get_pin", "callback_auth",
          "callback_referral", "callback_completion"},
         "E0048A023031"},
        {"lenient_online, PIN typed", "lenient_online", {},
         {"callback_store_proprietary_tlv", "callback_get_pin", "callback_auth",
          "callback_completion"},
         "E0048A023030", {"4321E"}, {kStarted}},
    };
    lenient_online_card();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        host_.clear_commands();
        host_.on_block(nullptr);
        insert(c.profile);
        for (const std::string &a : c.answers)
            host_answers(a);
        if (c.online)
            host_on_request(continue_with(c.online));
        size_t before = host_.answers().size();
        std::unique_ptr<PinPerson> person;
        std::thread typing;
        if (!c.pins.empty()) {
            person = std::make_unique<PinPerson>();
            typing = std::thread([&] { person->entries(c.pins); });
        }
        Outcome o = run();
        if (typing.joinable())
            typing.join();
        // Each callback's first line: its name alone, or the store's record.
        std::vector<std::string> calls;
        for (size_t at = o.log.find("callback_"); at != std::string::npos;
             at = o.log.find("callback_", at + 1)) {
            size_t end = o.log.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
            if (o.log.compare(at - 2, 2, ": ") == 0 &&
                (o.log.compare(end, 1, "\n") == 0 || o.log.compare(end, 3, " : ") == 0))
                calls.push_back(o.log.substr(at, end - at));
        }
        EXPECT_EQ(calls, c.calls) << o.log;
        EXPECT_EQ(unsolicited(host_.answers(), before), c.messages) << o.log;
    }
}

// Offline PIN typed at the PIN device: the kernel's feedback becomes the PIN
// status lines and the host's unsolicited status messages.
TEST_F(Whole, OfflinePinFeedback)
{
    emv_incorrect_pin_pause_ms = 0;
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> lines; // in this order
        int verifies;
    } cases[] = {
        {{"1234E"}, {"DISPLAY: PROCESSING...", "DISPLAY: PIN OK"}, 1},
        {{"9999E", "1234E"},
         {"DISPLAY: PROCESSING...", "DISPLAY: INCORRECT PIN", "DISPLAY: PROCESSING...",
          "DISPLAY: PIN OK"},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries.size());
        sim_card_remove();
        sim_card_clear_log();
        PinPerson person;
        insert("offline_pin");
        size_t before = host_.answers().size();
        std::thread typing([&] { person.entries(c.entries); });
        Outcome o = run();
        typing.join();
        EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
        EXPECT_EQ(o.count(0x20), c.verifies);
        size_t at = 0;
        for (const std::string &line : c.lines) {
            at = o.log.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << o.log;
            at += line.size();
        }
        std::vector<uint8_t> sent = host_.answers();
        bool unsolicited = false;
        for (size_t i = before; i + 3 < sent.size(); i += 4 + sent[i + 2])
            unsolicited |= sent[i + 1] == 0x40;
        EXPECT_TRUE(unsolicited);
        EXPECT_EQ(PinEntryStatus, PIN_STATUS_OK);
    }
}

// Online PIN typed at the PIN device: the request carries the PIN block and
// its KSN, which the test BDK opens to the typed PIN for the card's PAN.
TEST_F(Whole, OnlinePinBlockOpensToTheTypedPin)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(keys.install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    Outcome o = online_with_pin();
    EXPECT_EQ(o.result, EMV_TXN_APPROVED) << o.log;
    uint8_t block[32], ksn[10];
    uint32_t n = 0, m = 0;
    ASSERT_EQ(tlvGetData("\xDF\xAE\x04", block, sizeof block, &n), 0);
    ASSERT_EQ(tlvGetData("\xDF\xAE\x05", ksn, sizeof ksn, &m), 0);
    ASSERT_EQ(n, 8u);
    ASSERT_EQ(m, 10u);
    EXPECT_EQ(hex_text(std::vector<uint8_t>(ksn, ksn + 4)), "FFFF9876");
    // ISO format 0: PIN field XOR the PAN field (the 12 PAN digits before the
    // check digit of 9999990020000010).
    dukpt_oracle::Key key = dukpt_oracle::pin_key(TerminalKeys::key_at(ksn));
    dukpt_oracle::Bytes clear =
        dukpt_oracle::tdes_ecb(key, dukpt_oracle::Bytes(block, block + 8), false);
    dukpt_oracle::Bytes pan = dukpt_oracle::from_hex("0000999002000001");
    for (int i = 0; i < 8; i++)
        clear[i] ^= pan[i];
    EXPECT_EQ(dukpt_oracle::to_hex(clear), "044321FFFFFFFFFF");
}

// A PIN block that cannot be made does not stop the online request: DFAE04
// then carries one byte naming the failure.
TEST_F(Whole, PinBlockFailuresAreNamedInTheRequest)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    const std::string marker = root_.path() + TerminalKeys::kInstalled + "PIN-0001";
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *dfae04; // one byte, or "block" for a PIN block
    } cases[] = {
        {"no PIN key", [] {}, "E6"},
        {"not flagged PCI PIN", [&] { ASSERT_TRUE(keys.install("dukpt-pin", 1)); }, "E5"},
        {"initial key refused",
         [&] {
             ASSERT_TRUE(write_file(marker, ""));
             keys.processor().refuse_next(0x01, SAPI_OP_DUKPT_INITIAL_LOAD);
         },
         "E3"},
        {"key load refused", [&] { keys.processor().refuse_next(0x01, SAPI_OP_KEY_LOAD); }, "E4"},
        {"encryption refused",
         [&] { keys.processor().refuse_next(0x01, SAPI_OP_ONLINE_PIN_BLOCK); }, "E5"},
        {"made", [] {}, "block"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        host_.on_block(nullptr);
        tlvPurge();
        c.arrange();
        Outcome o = online_with_pin();
        uint8_t value[32];
        uint32_t n = 0;
        ASSERT_EQ(tlvGetData("\xDF\xAE\x04", value, sizeof value, &n), 0) << o.log;
        std::string got = n == 8 ? "block" : hex_text(std::vector<uint8_t>(value, value + n));
        EXPECT_EQ(got, c.dfae04) << o.log;
        EXPECT_EQ(o.result, EMV_TXN_APPROVED);
    }
}

// Odd card answers, traced by the terminal's log callback, end as the
// outcome table says.
TEST_F(Whole, OddCardAnswers)
{
    struct Case {
        const char *name;
        uint8_t ins;
        const char *answer;
        int result;
        const char *line;
    } cases[] = {
        {"processing options without data", 0xA8, "9000", EMV_TXN_READ_ERROR,
         "error 0x0C filtered to: 0x0A"},
        {"record not found", 0xB2, "6A83", EMV_TXN_CANCELLED, "Read Application Data FAILED"},
        {"record cut", 0xB2, "70055A9000", EMV_TXN_CANCELLED, "Read Application Data FAILED"},
        {"cryptogram without data", 0xAE, "9000", EMV_TXN_TERMINATED, "Error: Invalid ICC data"},
        {"cryptogram refused", 0xAE, "6985", EMV_TXN_NOT_ACCEPTED, "TRANSACTION ERROR: NOT ACCEPTED"},
        {"directory missing", 0xA4, "6A82", EMV_TXN_APPROVED, "[File not found]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_card_remove();
        insert("cda");
        bool done = false, processing = false;
        std::vector<uint8_t> odd = hex_bytes(c.answer);
        sim_card_alter_answers([&](const bytes &command, bytes *answer) {
            processing |= command.size() > 1 && command[1] == 0xA8;
            // Records: the application's, not the directory's.
            bool due = c.ins != 0xB2 || processing;
            if (!done && due && command.size() > 1 && command[1] == c.ins) {
                *answer = odd;
                done = true;
            }
        });
        Outcome o = run();
        sim_card_alter_answers(nullptr);
        EXPECT_EQ(o.result, c.result) << o.log;
        EXPECT_TRUE(has(o.log, c.line)) << o.log;
        EXPECT_FALSE(o.powered);
    }
}

// With SRED in force no digit run of the PAN reaches the log in a whole
// online transaction (records, buffers, online data and answers).
TEST_F(Whole, NoPanInTheLogUnderSred)
{
    Environment.sred_enforced = 1;
    insert(lenient_online_card());
    host_on_request(continue_with("E0048A023035"));
    Outcome o = run("000000050000");
    EXPECT_NE(o.result, -1);
    std::string digits;
    for (char ch : o.log)
        if (isxdigit((unsigned char)ch))
            digits += ch;
    EXPECT_EQ(digits.find("9999990020000010"), std::string::npos) << o.log;
}

} // namespace
