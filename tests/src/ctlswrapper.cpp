// The contactless transaction command (DE C1) and the kernel set-up (00 FE)
// against the simulated reader and the contactless kernel stand-in: whole
// transactions of the shipped contactless cards with a host in memory (the
// result template's cryptogram recomputed by the tests' own issuer, the
// online PIN block opened with the test BDK), the ways a transaction ends
// without a card, the entry point's results and outcomes by fault switch,
// the command's data and options, the reader time-out, the records the
// command fills, and what it leaves behind (reader descriptor, sensitive
// tags, log under SRED, kernel contexts).
#include "src/helper_tlv.h"
#include "src/ctlswrapper.h"

#include "core/timestamp.h"
#include "helper_dukpt_oracle.h"
#include "helper_emv_oracle.h"
#include "helpers.h"
#include "platform/emv_ctls.h"
#include "platform/emv_hal.h"
#include "platform/root.h"
#include "sim/sim_beeper.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_context.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_emv_kernel.h"
#include "sim/sim_leds.h"
#include "sim/sim_pin_device.h"
#include "sim/simroot.h"
#include "src/Class_Base.h"
#include "src/Class_EMV.h"
#include "src/Retail_API.h"
#include "src/VQXConfig.h"
#include "src/CAPK-Import.h"
#include "src/CONF-Import.h"
#include "src/ctlscallbacks.h"
#include "src/emvL2callbacks.h"
#include "src/emvL2config.h"
#include "src/emvL2utils.h"
#include "src/helper_display.h"
#include "src/helper_memory_host.h"
#include "src/helper_pin_person.h"
#include "src/helper_terminal_keys.h"
#include "src/leds.h"
#include "src/tlv.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kDynamic[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
constexpr char kContactless[] = "/home/zazu-zavu/emvconfig/contactless.cfg";

bool put(const std::string &path, const std::string &content)
{
    return write_file(vqx_path(path.c_str()), content);
}

// The core's clock for the whole transactions: each reading moves it on by
// a quarter of a second, so that the reader's time-out comes after a few
// polls of the field instead of in real seconds.
std::atomic<int64_t> clock_ns{1000000000000};
int quick_clock(clockid_t, struct timespec *ts)
{
    int64_t now = clock_ns.fetch_add(250000000);
    ts->tv_sec = now / 1000000000;
    ts->tv_nsec = now % 1000000000;
    return 0;
}

// One block the terminal wrote to the host: PCB, data and status word.
struct Block {
    uint8_t pcb;
    Bytes data;
    std::string sw;
};

std::vector<Block> blocks_of(const Bytes &sent)
{
    std::vector<Block> out;
    for (size_t i = 0; i + 3 < sent.size(); i += 4 + sent[i + 2]) {
        size_t n = sent[i + 2];
        if (i + 3 + n > sent.size() || n < 2)
            break;
        Block b;
        b.pcb = sent[i + 1];
        b.data.assign(sent.begin() + (long)i + 3, sent.begin() + (long)(i + 1 + n));
        b.sw = hex_text(Bytes(sent.begin() + (long)(i + 1 + n), sent.begin() + (long)(i + 3 + n)));
        out.push_back(b);
    }
    return out;
}

// What one C1 gave.
struct Result {
    std::string sw;
    Bytes data;
    std::string log;
    std::vector<Block> sent; // what the host got while it ran
    emv_oracle::Objects objects() const { return emv_oracle::objects(data); }
};

class Ctls : public ::testing::Test {
public:
    MemoryHost &host() { return host_; }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        display_state_reset();
        person_ = std::make_unique<PinPerson>();
        beeper_ = sim_beeper_install();
        ASSERT_EQ(sim_leds_install(), 0);
        led_init(0);
        Environment.display_present = 1;
        Environment.beeper_present = 1;
        Environment.ctls_present = 1;
        Environment.sred_enforced = 0;
        // No settings or options of an earlier test of the process.
        VQXConfig_forgetMACConfig();
        CTLS_beep_success_status_message = 0;
        CTLS_beep_error_status_message = 0;
        CTLS_see_phone_status_message = 0;
        sim_card_readers_install();
        ASSERT_EQ(hal_scr_open(&scr_, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
        transact = CTLS_TRANSACT{};
        sim_ctls_kernel_reset();
        sim_emv_fault_clear();
        ResetTLVPool();
        TxnInProgress = 0;
        TxnAbort = 0;
        cleantorn = 0;
        // The LED steps and hold times pass at once.
        ctls_set_wait([](int) {});
        timestamp_set_clock(quick_clock);
        ASSERT_TRUE(put(kDynamic, "[contactless]\ntimeout=2\n"));
    }
    void TearDown() override
    {
        host_.on_block(nullptr);
        person_.reset();
        timestamp_set_clock(nullptr);
        ctls_set_wait(nullptr);
        sim_ctls_remove();
        sim_card_remove();
        CTLS_close();
        hal_scr_close(scr_);
        sim_ctls_kernel_reset();
        sim_emv_fault_clear();
        // What the last start left in the record (the next start would free
        // it) goes with the test.
        if (transact.params.capkeys)
            releaseCAPKeys(transact.params.capkeys, transact.params.num_keys);
        resetContactlessConfigUpdate();
        freeContactlessProperty((CTLS_PROPERTY *)transact.params.ctls_property);
        transact = CTLS_TRANSACT{};
    }

    // Runs DE C1 with P1 and the data (hex), after tapping the profiles.
    Result run(const std::string &data, uint8_t p1 = 0, std::vector<std::string> tap = {})
    {
        if (!tap.empty()) {
            std::string error;
            EXPECT_EQ(sim_ctls_tap(tap, &error), 0) << error;
        }
        Bytes d = hex_bytes(data);
        CommandBlock cmd = {};
        cmd.NAD = 0x01;
        cmd.CLA = 0xDE;
        cmd.INS = 0xC1;
        cmd.P1 = p1;
        cmd.Lc = (uint8_t)d.size();
        if (!d.empty())
            memcpy(cmd.data, d.data(), d.size());
        static ResponseBlock resp;
        resp = ResponseBlock{};
        size_t before = host_.answers().size();
        LogCapture log;
        Class_EMV(&resp, &cmd);
        Result r;
        r.sw = hex_text({resp.SW1, resp.SW2});
        r.data.assign(resp.data, resp.data + resp.len);
        r.log = log.text();
        Bytes sent = host_.answers();
        r.sent = blocks_of(Bytes(sent.begin() + (long)before, sent.end()));
        return r;
    }

    // A purchase of amount (12 BCD digits) in pounds.
    static std::string purchase(const char *amount = "000000001000")
    {
        return std::string("E011 9F0206") + amount + "9C0100 5F2A020826";
    }

    // The status messages the host got: "CODE TEXT" each.
    static std::vector<std::string> status_messages(const Result &r)
    {
        std::vector<std::string> out;
        for (const Block &b : r.sent) {
            if (b.pcb != 0x40 || b.data.size() < 7 || b.data[0] != 0xE6 || b.data[2] != 0xC3)
                continue;
            out.push_back(hex_text({b.data[4]}) + " " +
                          std::string(b.data.begin() + 7, b.data.begin() + 7 + b.data[6]));
        }
        return out;
    }

    // The host answers an online request E4 with E0 { 8A code }.
    void host_answers_online(const char *code)
    {
        std::string answer =
            std::string("E0048A02") + hex_text({(uint8_t)code[0], (uint8_t)code[1]});
        host_.on_block([this, answer](const std::vector<uint8_t> &block) {
            if (block.size() > 3 && block[1] == 0x00 && block[3] == 0xE4) {
                Bytes data = hex_bytes(answer);
                Bytes apdu = continue_transaction(data);
                host_.send_command(apdu);
            }
        });
    }

    // The cryptogram of the result's objects, as the card's issuer computes it.
    std::string recomputed(const emv_oracle::Objects &values, const std::string &profile)
    {
        std::string why;
        Bytes ac = emv_oracle::contactless_cryptogram(
            root_.path() + "/sim/cards/" + profile + ".ini", values, &why);
        return ac.empty() ? why : hex_text(ac);
    }

    SimRoot root_;
    std::unique_ptr<PinPerson> person_;
    std::shared_ptr<SimBeeper> beeper_;
    MemoryHost host_;
    int scr_ = -1;
};

// ---- whole transactions ----

TEST_F(Ctls, OfflineApprovalCarriesTheCardsTc)
{
    Result r = run(purchase(), 0x01, {"ctls_offline"});
    ASSERT_EQ(r.sw, "9000") << r.log;
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], 0xE3);
    emv_oracle::Objects values = r.objects();
    EXPECT_EQ(hex_text(values[0x9F27]), "40");
    EXPECT_EQ(hex_text(values[0x9F02]), "000000001000");
    EXPECT_EQ(recomputed(values, "ctls_offline"), hex_text(values[0x9F26]));
    EXPECT_EQ(status_messages(r), std::vector<std::string>{"CB Success BEEP"});
    // The LEDs are off once the command ended, and the reader is the contact
    // one again.
    for (int n = 9; n <= 12; n++)
        EXPECT_EQ(sim_led_state(std::string(LED_PATHS[n]).substr(16)).brightness, "0") << n;
    EXPECT_EQ(emvl1_dev_fd, scr_);
    EXPECT_EQ(TxnInProgress, 0);
    EXPECT_EQ(CTLSTxnInProgress, 0);
}

// Online PIN typed at the PIN device: the request E4 carries the ARQC and a
// PIN block that the test BDK opens to the typed PIN for the card's PAN; the
// issuer's approval ends in E3.
TEST_F(Ctls, OnlinePinApprovedByTheIssuer)
{
    TerminalKeys keys(root_);
    ASSERT_TRUE(keys.ok());
    ASSERT_TRUE(keys.install("dukpt-pin", 1));
    ASSERT_TRUE(write_file(root_.path() + TerminalKeys::kInstalled + "PIN-0001", ""));
    host_answers_online("00");
    std::thread person([&] { person_->press("4321E"); });
    Result r = run(purchase("000000002500"), 0, {"ctls_online_pin"});
    person.join();
    ASSERT_EQ(r.sw, "9000") << r.log;
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], 0xE3);

    const Block *request = nullptr;
    for (const Block &b : r.sent)
        if (b.pcb == 0x00 && !b.data.empty() && b.data[0] == 0xE4)
            request = &b;
    ASSERT_NE(request, nullptr);
    emv_oracle::Objects online = emv_oracle::objects(request->data);
    EXPECT_EQ(hex_text(online[0x9F27]), "80");
    EXPECT_EQ(recomputed(online, "ctls_online_pin"), hex_text(online[0x9F26]));
    Bytes block = online[0xDFAE04], ksn = online[0xDFAE05];
    ASSERT_EQ(block.size(), 8u);
    ASSERT_EQ(ksn.size(), 10u);
    dukpt_oracle::Key key = dukpt_oracle::pin_key(TerminalKeys::key_at(ksn.data()));
    dukpt_oracle::Bytes clear = dukpt_oracle::tdes_ecb(key, block, false);
    // ISO format 0 over the 12 PAN digits before the check digit of
    // 9999990030000023.
    dukpt_oracle::Bytes pan = dukpt_oracle::from_hex("0000999003000002");
    for (int i = 0; i < 8; i++)
        clear[i] ^= pan[i];
    EXPECT_EQ(dukpt_oracle::to_hex(clear), "044321FFFFFFFFFF");
}

// A set-up (00 FE) that reaches the session while the transaction waits for
// the issuer is answered and only marked: the record, the CA keys and the
// kernel context the entry point works with stay whole (ASan watches them).
TEST_F(Ctls, SetUpDuringTheOnlineWaitIsOnlyMarked)
{
    // The answer E0 { 8A "00" } follows the set-up.
    host_.on_block([this](const std::vector<uint8_t> &block) {
        if (block.size() > 3 && block[1] == 0x00 && block[3] == 0xE4) {
            host_.send_command({0x00, 0xFE, 0x00, 0x00});
            host_.send_command(
                {0xDE, 0xD2, 0x00, 0x00, 0x06, 0xE0, 0x04, 0x8A, 0x02, 0x30, 0x30});
        }
    });
    std::thread person([&] { person_->press("4321E"); });
    Result r = run(purchase("000000002500"), 0, {"ctls_online_pin"});
    person.join();
    EXPECT_EQ(r.sw, "9000") << r.log;
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], 0xE3);
    bool answered = false;
    for (const Block &b : r.sent)
        answered = answered || (b.pcb == 0x00 && b.data.empty() && b.sw == "9000");
    EXPECT_TRUE(answered);
    EXPECT_EQ(sim_ctls_live_contexts(), 1);
}

struct EndCase {
    const char *name;
    std::vector<std::string> tap;
    uint8_t p1;
    std::function<void(Ctls *)> arrange;
    const char *sw;
    uint8_t templ; // the data's template (E6: an error status with the shipped
                   // DBGDOL.CFG's data), 0: no data
    const char *line;
    std::vector<std::string> messages;
};

class Ends : public Ctls, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, AsTheCardAndTheHostDecide)
{
    const EndCase &c = GetParam();
    if (c.arrange)
        c.arrange(this);
    Result r = run(purchase(), c.p1, c.tap);
    EXPECT_EQ(r.sw, c.sw) << r.log;
    EXPECT_EQ(r.data.empty() ? 0 : r.data[0], c.templ);
    EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
    EXPECT_EQ(status_messages(r), c.messages);
    EXPECT_EQ(emvl1_dev_fd, scr_);
    EXPECT_EQ(TxnInProgress, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ctls, Ends,
    ::testing::Values(
        EndCase{"Decline", {"ctls_decline"}, 0, nullptr, "9000", 0xE5, "Use AACDOL.CFG", {}},
        EndCase{"SeePhone", {"ctls_phone"}, 0x04, nullptr, "9FC2", 0xE6,
                "Report Try Another Card or Interface 9FC2 [1]", {"C0 SEE PHONE"}},
        EndCase{"SeePhoneNotAsked", {"ctls_phone"}, 0, nullptr, "9FC2", 0xE6,
                "Report Try Another Card or Interface 9FC2 [1]", {}},
        EndCase{"InsertCard", {"ctls_insert"}, 0, nullptr, "9FC3", 0xE6,
                "Report Try Contact Interface 9FC3", {}},
        EndCase{"PanMismatch", {"ctls_mismatch"}, 0, nullptr, "9FC2", 0xE6,
                "PAN Mismatch\n", {}},
        EndCase{"ExceptedPan",
                {"ctls_offline"},
                0,
                [](Ctls *) { put("/home/zazu-zavu/exception-list.cfg", "9999990030000015\n"); },
                "9000",
                0xE5,
                "ctls_check_exception_file - PAN MATCHED",
                {}},
        EndCase{"NoCard", {}, 0, nullptr, "9F42", 0xE6, "Report no Card presented 9F42", {}},
        EndCase{"CardIntoTheSlot",
                {},
                0,
                [](Ctls *) { sim_card_insert("cda"); },
                "9F43",
                0xE6,
                "Report Aborted with a Card inserted 9F43",
                {}},
        EndCase{"HostAbort",
                {},
                0,
                [](Ctls *t) { t->host().send_command({0xD0, 0xFF, 0x00, 0x00, 0x00}); },
                "9F41",
                0xE6,
                "Report Canceled 9F41",
                {}},
        EndCase{"TornLogCleanDuringTheWait",
                {},
                0,
                [](Ctls *t) { t->host().send_command({0x00, 0xFE, 0x00, 0x00, 0x00}); },
                "9F41",
                0xE6,
                "Report Canceled 9F41",
                {}},
        EndCase{"BadCaKeys",
                {"ctls_offline"},
                0,
                [](Ctls *) {
                    std::string path = vqx_path("/usr/local/zazu-zavu/capkeys.cfg");
                    std::string text = read_file(path);
                    size_t at = text.find("HASH");
                    ASSERT_NE(at, std::string::npos);
                    size_t digit = text.find('=', at) + 1;
                    text[digit] = text[digit] == '0' ? '1' : '0';
                    ASSERT_TRUE(write_file(path, text));
                },
                "9F40",
                0,
                "CAPKey Import failed loading ANY keys",
                {}}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

// A PIN device that fails gives no PIN block: the exchange is given up
// before anything is sent and the host hears the cancel.
TEST_F(Ctls, PinDeviceFailureCancelsTheOnlineExchange)
{
    person_->device().fail_open(ENODEV);
    host_answers_online("00");
    Result r = run(purchase("000000002500"), 0, {"ctls_online_pin"});
    EXPECT_EQ(r.sw, "9F41") << r.log;
    for (const Block &b : r.sent)
        EXPECT_FALSE(b.pcb == 0x00 && !b.data.empty() && b.data[0] == 0xE4);
    EXPECT_NE(r.log.find("Report Online PIN or Online Exchange Canceled 9F41"), std::string::npos);
    EXPECT_EQ(transact.outcome, 7);
}

// Failures of the online exchange with a scripted host.
TEST_F(Ctls, OnlineExchangeFailures)
{
    struct Case {
        const char *name, *answer, *sw;
    } cases[] = {
        {"declined by the issuer", "E0048A023035", "9000"},
        {"no E0", "E1048A023030", "9000"},
        {"abort instead of an answer", nullptr, "9F41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = c.answer ? c.answer : "";
        host_.on_block([this, answer](const std::vector<uint8_t> &block) {
            if (block.size() > 3 && block[1] == 0x00 && block[3] == 0xE4) {
                if (answer.empty()) {
                    host_.send_command({0xD0, 0xFF, 0x00, 0x00, 0x00});
                    return;
                }
                Bytes data = hex_bytes(answer);
                Bytes apdu = continue_transaction(data);
                host_.send_command(apdu);
            }
        });
        std::thread person([&] { person_->press("4321E"); });
        Result r = run(purchase("000000002500"), 0, {"ctls_online_pin"});
        person.join();
        EXPECT_EQ(r.sw, c.sw) << r.log;
        if (std::string(c.sw) == "9000") {
            ASSERT_FALSE(r.data.empty());
            EXPECT_EQ(r.data[0], 0xE5);
        }
        EXPECT_EQ(emvl1_dev_fd, scr_);
        sim_ctls_remove();
    }
}

// ---- entry point results and outcomes ----

TEST_F(Ctls, ResultsAndOutcomes)
{
    struct Case {
        int code; // fault switch: result | outcome << 8
        uint8_t type;
        std::function<void()> arrange;
        const char *sw;
        const char *line;
    } cases[] = {
        {0x0100, 0x00, nullptr, "9000", "Use TCDOL.CFG"},
        {0x0200, 0x00, nullptr, "9000", "Use AACDOL.CFG"},
        {0x0400, 0x00, nullptr, "9FC1", "Report Try Another Interface 9FC1"},
        {0x0700, 0x00, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [1]"},
        {0x0700, 0x20, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [1]"},
        {0x0300, 0x00, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [2]"},
        {0x0500, 0x00, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [2]"},
        {0x0600, 0x00, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [2]"},
        {0x0800, 0x00, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [2]"},
        {0x08, 0x00, nullptr, "9F42", "Report no Card presented 9F42"},
        {0x09, 0x00, nullptr, "9F41", "Report Canceled 9F41"},
        {0x0B, 0x00, nullptr, "9FC2", "Report Try Another Card or Interface 9FC2 [3]"},
        {0x01, 0x00, nullptr, "9FCF", "Report unknown error 1"},
        {0x07, 0x00, nullptr, "9FCF", "Report unknown error 7"},
        {0x0A, 0x00, nullptr, "9FCF", "Report unknown error 10"},
        {0x0C, 0x00, nullptr, "9FCF", "Report unknown error 12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " type " + std::to_string(c.type));
        sim_emv_fault_clear();
        sim_emv_fault_set("entrypoint_transaction", 1, c.code);
        std::string data = std::string("E003 9C01") + hex_text({c.type});
        Result r = run(data);
        EXPECT_EQ(r.sw, c.sw) << r.log;
        EXPECT_NE(r.log.find(c.line), std::string::npos) << r.log;
        ASSERT_FALSE(r.data.empty());
        EXPECT_EQ(r.data[0], r.sw != "9000" ? 0xE6 : transact.outcome == 1 ? 0xE3 : 0xE5);
    }
}

// A refund the card declines ends the application (outcome 7): with the
// card's AAC that is a decline with its template, not "try another card".
TEST_F(Ctls, RefundDeclinedByTheCard)
{
    Result r = run("E011 9F0206000000001000 9C0120 5F2A020826", 0, {"ctls_decline"});
    EXPECT_EQ(transact.outcome, 7);
    EXPECT_EQ(r.sw, "9000") << r.log;
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], 0xE5);
    EXPECT_EQ(hex_text(r.objects()[0x9F27]), "00");
}

// With an error status a readable DBGDOL.CFG sends its data in E6.
TEST_F(Ctls, DebugDataBesideAnError)
{
    ASSERT_EQ(vqx_unlink("/home/zazu-zavu/emvconfig/DBGDOL.CFG"), 0);
    sim_emv_fault_set("entrypoint_transaction", 1, 0x0B);
    EXPECT_TRUE(run("").data.empty());
    ASSERT_TRUE(put("/home/zazu-zavu/emvconfig/DBGDOL.CFG", "9C\n"));
    sim_emv_fault_set("entrypoint_transaction", 1, 0x0B);
    Result r = run("");
    EXPECT_EQ(r.sw, "9FC2");
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0], 0xE6);
}

// ---- the command's data ----

// The transaction data reach the record as the command gave them; wrong
// lengths keep the defaults.
TEST_F(Ctls, CommandDataIntoTheRecord)
{
    struct Case {
        const char *name, *data;
        const char *type, *amount, *other, *currency, *category, *before, *date;
        const char *line;
    } cases[] = {
        {"no data", "", "00", "000000000000", "FFFFFFFFFFFF", "2000", "FF", "FFFFFFFFFFFF",
         "000000", ""},
        {"purchase", "E01F 9F0206000000001234 9C0100 5F2A020826 9A03260102 9F0306000000000100",
         "00", "000000001234", "FFFFFFFFFFFF", "2826", "FF", "FFFFFFFFFFFF", "260102", ""},
        {"cashback keeps amount other", "E00C 9C0109 9F0306000000000100", "09", "000000000000",
         "000000000100", "2000", "FF", "FFFFFFFFFFFF", "000000", ""},
        {"short amount", "E008 9F0205000000123 4", "00", "000000000000", "FFFFFFFFFFFF", "2000",
         "FF", "FFFFFFFFFFFF", "000000", "Amount, Auth: Empty"},
        {"exponent", "E009 5F2A020978 5F360103", "00", "000000000000", "FFFFFFFFFFFF", "3978",
         "FF", "FFFFFFFFFFFF", "000000", ""},
        {"category and balance of wrong lengths", "E00B 9F530201 02 DF810402 0000", "00",
         "000000000000", "FFFFFFFFFFFF", "2000", "00", "000000000000", "000000",
         "Balance Before GenAC: Empty"},
        {"not E0", "E1099F0206000000001234", "00", "000000000000", "FFFFFFFFFFFF", "2000", "FF",
         "FFFFFFFFFFFF", "000000", ""},
        {"unknown object", "E004 DF010100", "00", "000000000000", "FFFFFFFFFFFF", "2000", "FF",
         "FFFFFFFFFFFF", "000000", "Unhandled data element"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run(c.data);
        EXPECT_EQ(hex_text({transact.transaction_type}), c.type);
        EXPECT_EQ(hex_text(Bytes(transact.amount, transact.amount + 6)), c.amount);
        EXPECT_EQ(hex_text(Bytes(transact.amount_other, transact.amount_other + 6)), c.other);
        EXPECT_EQ(hex_text(Bytes(transact.currency, transact.currency + 2)), c.currency);
        EXPECT_EQ(hex_text({transact.category_code}), c.category);
        EXPECT_EQ(hex_text(Bytes(transact.balance_before, transact.balance_before + 6)),
                  c.before);
        EXPECT_EQ(hex_text(Bytes(transact.date, transact.date + 3)), c.date);
        EXPECT_NE(r.log.find(c.line), std::string::npos);
    }
}

// The status message options of P1 stay on once a command set them.
TEST_F(Ctls, StatusOptionsStayOn)
{
    CTLS_beep_success_status_message = 0;
    CTLS_beep_error_status_message = 0;
    CTLS_see_phone_status_message = 0;
    run("", 0x01);
    run("", 0x04);
    run("", 0x00);
    EXPECT_EQ(CTLS_beep_success_status_message, 1);
    EXPECT_EQ(CTLS_beep_error_status_message, 0);
    EXPECT_EQ(CTLS_see_phone_status_message, 1);
}

TEST_F(Ctls, RefusedStarts)
{
    Environment.ctls_present = 0;
    EXPECT_EQ(run("").sw, "9F0D");
    Environment.ctls_present = 1;
    TxnInProgress = 1;
    EXPECT_EQ(run("").sw, "9F26");
    TxnInProgress = 0;
    // An E0 whose lengths do not add up is refused before anything starts:
    // no CA keys loaded, no option taken, no entry point.
    const char *malformed[] = {
        "E020 9F0206000000001234", // template longer than the data
        "E008 9F0206000000001234", // an element past the template
        "E003 9F0207",             // value cut
        "E002 9F",                 // tag cut
    };
    for (const char *data : malformed) {
        SCOPED_TRACE(data);
        CTLS_beep_success_status_message = 0;
        Result r = run(data, 0x01, {"ctls_offline"});
        EXPECT_EQ(r.sw, "6A88") << r.log;
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(r.log.find("Calling Entry Point"), std::string::npos) << r.log;
        EXPECT_EQ(transact.params.capkeys, nullptr);
        EXPECT_EQ(CTLS_beep_success_status_message, 0);
        EXPECT_EQ(TxnInProgress, 0);
        sim_ctls_remove();
    }
}

// ---- configuration ----

TEST_F(Ctls, ReaderTimeout)
{
    struct Case {
        const char *file; // nullptr: no file
        int seconds;
    } cases[] = {
        {nullptr, 30},
        {"[contactless]\n", 30},
        {"[contactless]\ntimeout=0\n", 30},
        {"[contactless]\ntimeout=1\n", 1},
        {"[contactless]\ntimeout=45\n", 45},
        {"[contactless]\ntimeout=3600\n", 3600},
        {"[contactless]\ntimeout=3601\n", 3600},
        {"[contactless]\ntimeout=4000\n", 3600},
        {"[contactless]\ntimeout=010\n", 8},
        {"[contactless]\ntimeout=09\n", 30},
        {"[contactless]\ntimeout=20s\n", 30},
        {"[contactless]\ntimeout=-5\n", 30},
        {"[contactless]\ntimeout=99999999999999999999\n", 3600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        vqx_unlink(kDynamic);
        if (c.file) {
            ASSERT_TRUE(put(kDynamic, c.file));
        }
        EXPECT_EQ(getCTLS_timeout(kDynamic), c.seconds);
    }
}

TEST_F(Ctls, HardwareWakeup)
{
    struct Case {
        const char *settings;
        bool sent;
        CTLS_WAKEUP expected;
    } cases[] = {
        {"hardware_wakeup_mode=0\n", false, {}},
        {"hardware_wakeup_mode=-1\nhardware_wakeup_timeout=100\n", false, {}},
        {"hardware_wakeup_mode=1\n", true, {1, 0, 0, 0, 0, 0, 0}},
        {"hardware_wakeup_mode=5\nhardware_wakeup_timeout=900\nhardware_wakeup_amp_diff=16\n"
         "hardware_wakeup_amp_weighting=4\nhardware_wakeup_phase_diff=16\n"
         "hardware_wakeup_phase_weighting=4\n",
         true,
         {1, 0, 800, 15, 3, 15, 3}},
        {"hardware_wakeup_mode=1\nhardware_wakeup_timeout=800\nhardware_wakeup_amp_diff=15\n"
         "hardware_wakeup_amp_weighting=3\nhardware_wakeup_phase_diff=-1\n"
         "hardware_wakeup_phase_weighting=2\n",
         true,
         {1, 0, 800, 15, 3, 0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        sim_ctls_kernel_reset();
        ASSERT_TRUE(put(kDynamic, std::string("[contactless]\ntimeout=2\n") + c.settings));
        run("");
        CTLS_WAKEUP w = {};
        ASSERT_EQ(sim_ctls_last_wakeup(&w), c.sent);
        if (c.sent) {
            EXPECT_EQ(w.enable, c.expected.enable);
            EXPECT_EQ(w.timeout_ms, c.expected.timeout_ms);
            EXPECT_EQ(w.amplitude_diff, c.expected.amplitude_diff);
            EXPECT_EQ(w.amplitude_weighting, c.expected.amplitude_weighting);
            EXPECT_EQ(w.phase_diff, c.expected.phase_diff);
            EXPECT_EQ(w.phase_weighting, c.expected.phase_weighting);
        }
        EXPECT_EQ(transact.wakeup_mode, c.sent ? 1 : 0);
    }
}

// Torn log limits of the configuration: at most 3 records of at most
// 02 58 seconds.
TEST_F(Ctls, TornLogLimits)
{
    std::string base = read_file(vqx_path(kContactless));
    struct Case {
        const char *lines;
        bool count_forced, lifetime_forced;
    } cases[] = {
        {"DF811D=09\nDF811C=0259\n", true, true},
        {"DF811D=04\nDF811C=0300\n", true, true},
        {"DF811D=03\nDF811C=0258\n", false, false},
        {"DF811D=01\nDF811C=0001\n", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_TRUE(put(kContactless, c.lines + base));
        Result r = run("");
        EXPECT_NE(r.log.find("Maximum Torn Log from Config "), std::string::npos);
        EXPECT_NE(r.log.find("Maximum Torn Log Lifetime from config to "), std::string::npos);
        EXPECT_EQ(r.log.find("Maximum Torn Log forced to 3") != std::string::npos,
                  c.count_forced);
        EXPECT_EQ(r.log.find("Maximum Torn Log Lifetime forced to 0258") != std::string::npos,
                  c.lifetime_forced);
    }
}

// The kernel's trace goes to the log only when DFDF13 begins with 01.
TEST_F(Ctls, KernelTraceSwitch)
{
    std::string base = read_file(vqx_path(kContactless));
    for (const char *value :
         {"", "DFDF13=00\n", "DFDF13=02\n", "DFDF13=01\n", "DFDF13=0100\n"}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(put(kContactless, std::string(value) + base));
        run("");
        bool on = strncmp(value, "DFDF13=01", 9) == 0;
        EXPECT_EQ(transact.params.log_function == callback_log_info, on);
    }
}

// ---- what the command leaves behind ----

// The 15 sensitive tags of the card read back as zeros once the command
// ended; on a production terminal the ICC PIN encipherment key certificate
// (9F2D) of the card's record does too, a test terminal leaves it.
TEST_F(Ctls, SensitiveTagsZeroAfterTheCommand)
{
    // The shipped card with a 9F2D in its record.
    std::string profile = read_file(root_.path() + "/sim/cards/ctls_offline.ini");
    const std::string record = "record.1.1 = 57 5A 5F20 5F24 5F28 5F34";
    ASSERT_NE(profile.find(record), std::string::npos);
    profile.replace(profile.find(record), record.size(), record + " 9F2D");
    profile += "tag.9F2D = 6A1F2E3D4C5BBC\n";
    ASSERT_TRUE(write_file(root_.path() + "/sim/cards/ctls_pin_key.ini", profile));
    const uint32_t sensitive[] = {0x56,     0x57,     0x5A,     0x9F46,   0x9F6B,
                                  0xDF8107, 0xDF8111, 0xDF8113, 0xDFDF41, 0xDFDF42,
                                  0xFF8101, 0xFF8105, 0xFF8106, 0xFF812A, 0xFF812B};
    for (uint8_t production : {0, 1}) {
        SCOPED_TRACE(production ? "production terminal" : "test terminal");
        Environment.sred_enforced = production;
        Result r = run(purchase(), 0, {"ctls_pin_key"});
        ASSERT_EQ(r.sw, "9000") << r.log;
        int present = 0;
        for (uint32_t tag : sensitive) {
            EMV_CTLS_DATA_OBJECT o = {};
            if (EMV_CTLS_ContextGetDataObject(transact.context, tag, &o) != 0)
                continue;
            present++;
            EXPECT_EQ(Bytes(o.value, o.value + o.length), Bytes(o.length, 0)) << std::hex << tag;
        }
        EXPECT_GE(present, 2); // 57 and 5A at least
        EMV_CTLS_DATA_OBJECT o = {};
        ASSERT_EQ(EMV_CTLS_ContextGetDataObject(transact.context, 0x9F2D, &o), 0);
        EXPECT_EQ(hex_text(Bytes(o.value, o.value + o.length)),
                  production ? "00000000000000" : "6A1F2E3D4C5BBC");
        sim_ctls_remove();
    }
    Environment.sred_enforced = 0;
}

// Under SRED the card's PAN never reaches the log.
TEST_F(Ctls, NoPanInTheLogUnderSred)
{
    Environment.sred_enforced = 1;
    std::string base = read_file(vqx_path(kContactless));
    ASSERT_TRUE(put(kContactless, "DFDF13=01\n" + base));
    Result r = run(purchase(), 0, {"ctls_offline"});
    ASSERT_EQ(r.sw, "9000") << r.log;
    for (const std::string &line : log_entries(r.log))
        EXPECT_EQ(line.find("9999990030000015"), std::string::npos) << line;
}

// Set-up again and again: each round makes the kernel context anew, one stays
// live, nothing leaked (ASan watches the property records and CA keys of every
// round). The rounds' log (about 1.6 MB) goes to a file: written to the pipe
// of a test runner that a busy machine serves slowly, it held the case for a
// minute.
TEST_F(Ctls, RepeatedSetUpKeepsOneContext)
{
    const int rounds = 1000;
    LogCapture log;
    for (int i = 0; i < rounds; i++) {
        CommandBlock cmd = {};
        cmd.NAD = 0x01;
        cmd.CLA = 0x00;
        cmd.INS = 0xFE;
        ResponseBlock resp = {};
        Class_Base(&resp, &cmd);
        ASSERT_EQ(resp.SW1, 0x90);
    }
    const std::string text = log.text();
    int made = 0;
    for (size_t at = 0; (at = text.find("Initialize EMV Context", at)) != std::string::npos; at++)
        made++;
    EXPECT_EQ(made, rounds);
    EXPECT_EQ(sim_ctls_live_contexts(), 1);
    EXPECT_EQ(transact.context, sim_ctls_live_context());
    EXPECT_EQ(transact.ctls_type, 2);
    EXPECT_EQ(transact.process_events, ctls_process_events);
    EXPECT_EQ(transact.check_exception_file, nullptr);
}

// A set-up whose kernel initialisation fails registers nothing and still
// answers 90 00.
TEST_F(Ctls, FailedKernelSetUp)
{
    sim_emv_fault_set("EMV_CTLS_Init", 1, 1);
    CommandBlock cmd = {};
    cmd.NAD = 0x01;
    cmd.INS = 0xFE;
    ResponseBlock resp = {};
    LogCapture log;
    Class_Base(&resp, &cmd);
    EXPECT_EQ(resp.SW1, 0x90);
    EXPECT_EQ(transact.process_events, nullptr);
    EXPECT_EQ(log.text().find("Register Callbacks"), std::string::npos);
}

} // namespace
