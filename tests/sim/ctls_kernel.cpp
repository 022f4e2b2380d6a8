// The contactless entry point and kernel stand-in, driven as the application
// drives it: a property record and reader combinations made here, callbacks
// that record what the kernel asks and act on the field when polled, and the
// cards of the shipped contactless profiles. Cryptograms are recomputed with
// the tests' own key derivation and MAC (emv_test.h), the same oracle as the
// contact cards'.
#include "emv_test.h"

#include "helper_clock.h"
#include "platform/emv_ctls.h"
#include "sim/sim_control.h"
#include "sim/sim_ctls_context.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_emv_card.h"
#include "sim/sim_emv_kernel.h"

#include <deque>
#include <fstream>
#include <functional>

namespace {

// ---- what the callbacks saw and how they answer ----
struct Seen {
    std::vector<std::pair<int, int>> ui; // message, status
    std::vector<bytes> ui_requests;
    std::vector<bytes> outcomes;
    std::vector<bytes> raw;
    // The count grows before the script runs, so it includes the poll that aborts or ends the
    // wait.
    int polls = 0;
    int online_calls = 0;
    std::vector<bytes> t2e_checked;
};
// The defaults describe an uneventful run: a poll returning 0 lets the wait go on, the host gives
// no answer, the card is not on the exception list, and the reader is closed before going online.
// A test changes just the parts it needs.
struct Script {
    // Called at each poll with its number (1-based): returns the abort value.
    std::function<int(int)> poll = [](int) { return 0; };
    bytes online_answer;    // the 70 template handed to the kernel; empty: none
    int exception_result = 0;
    bool close_reader_online = true; // the application closes the reader first
};
// The callbacks are plain functions without a context argument, so they and the tests meet in
// these two globals. SetUp resets both. A test that runs several transactions has to reset what it
// looks at between them, or the records of the earlier run are still there.
Seen seen;
Script script;

int on_events(int)
{
    return script.poll(++seen.polls);
}
int on_signals(void)
{
    return 0;
}
int on_raw(const unsigned char *record, int length)
{
    // The bytes are copied, here and in the callbacks below, so a test can examine them after the
    // transaction has returned without depending on the kernel's buffer.
    seen.raw.emplace_back(record, record + length);
    return 0;
}
int on_ui(const unsigned char *request)
{
    seen.ui.push_back({request[CTLS_UI_AT_MESSAGE], request[CTLS_UI_AT_STATUS]});
    seen.ui_requests.emplace_back(request, request + CTLS_UI_REQUEST_SIZE);
    return 0;
}
int on_outcome(const unsigned char *record)
{
    seen.outcomes.emplace_back(record, record + CTLS_OUTCOME_RECORD_SIZE);
    return 0;
}
// The request itself is ignored; just the call is counted. With an empty scripted answer the
// length becomes 0 and the result is still 0, which stands for a host that did not answer. Closing
// the reader first makes the kernel finish the transaction without it.
int on_online(const void *, int, unsigned char *response, int *length)
{
    seen.online_calls++;
    if (script.close_reader_online)
        CTLS_close();
    *length = (int)script.online_answer.size();
    std::copy(script.online_answer.begin(), script.online_answer.end(), response);
    return 0;
}
// A result of 0 lets the card pass. With 1, the card that would be approved offline for 10.00 ends
// as declined, as the outcome table below shows.
int on_exception(const unsigned char *t2e, int length)
{
    seen.t2e_checked.emplace_back(t2e, t2e + length);
    return script.exception_result;
}

// ---- records the application would make from its configuration ----
struct Object {
    uint32_t tag;
    bytes value;
};

// Builds the property record and the combination table, whose entries are raw pointers into byte
// strings owned by this object. It must therefore outlive whatever still reads the two tables, and
// a copy of it would point into the original's values.
class Records {
public:
    // The terminal objects and the combinations of the shipped configuration:
    // kernels 2 and 3 for purchases (limits 100.00, floor 50.00, CVM 20.00)
    // and kernel 2 for refunds.
    Records()
    {
        // The objects take the first free places of the property record. count_ stays at the next
        // free one, so an object added later through terminal() follows these three instead of
        // replacing one.
        const Object terminal[] = {{0x9F1A, hx("0826")}, {0x9F33, hx("E0F8C8")},
                                   {0x9F35, hx("22")}};
        for (const Object &o : terminal)
            put(&property_.object[count_++], o.tag, o.value);
        combination(0, 0x02, "00", true);
        combination(1, 0x03, "00", true);
        combination(2, 0x02, "20", false);
    }
    // The position in the slot array gives an object its meaning, which is why the tags are 0.
    // Limits are twelve BCD digits with two decimals, so 000000002000 is 20.00. Slots left out
    // here keep set at 0 from the zeroed table. The value of slot 9 turns up again as the first
    // four bytes of the PDOL data.
    void combination(int i, uint8_t kernel, const char *type, bool limits)
    {
        CTLS_OBJECT *slot = table_[i].object;
        put(&slot[0], 0, {kernel});
        put(&slot[1], 0, hx("A0000009991010"));
        put(&slot[2], 0, hx(type));
        if (limits) {
            put(&slot[3], 0, hx("000000010000"));
            put(&slot[4], 0, hx("000000005000"));
            put(&slot[5], 0, hx("000000002000"));
        }
        put(&slot[9], 0, hx("3600C000"));
    }
    // Adds a terminal object (the torn record limits, ...).
    void terminal(uint32_t tag, const bytes &value) { put(&property_.object[count_++], tag, value); }
    CTLS_PROPERTY *property() { return &property_; }
    CTLS_COMBINATION *combinations() { return table_; }

private:
    void put(CTLS_OBJECT *o, uint32_t tag, const bytes &value)
    {
        // The value is stored first and the object then points at the stored bytes, not at the
        // argument, which may be a temporary. A deque does not move its elements when it grows at
        // the end, so pointers handed out earlier stay valid.
        values_.push_back(value);
        o->set = 1;
        o->tag = tag;
        o->length = (uint32_t)value.size();
        o->value = values_.back().data();
    }
    CTLS_PROPERTY property_{};
    CTLS_COMBINATION table_[CTLS_COMBINATIONS]{};
    std::deque<bytes> values_;
    int count_ = 0;
};

// The field, the kernel's context and registration, the fault switches and the test clock belong
// to the process and not to this object. They are therefore cleared both before and after a test,
// so one that stops halfway does not disturb the next.
class CtlsKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        sim_ctls_remove();
        sim_ctls_kernel_reset();
        sim_emv_fault_clear();
        seen = Seen();
        script = Script();
        test_clock_install();
        record_ = std::make_unique<CTLS_TRANSACT>();
        // fill() blanks the whole record, the context handle included, so it has to run before
        // EMV_CTLS_Init stores the new handle there.
        fill(amount_);
        ASSERT_EQ(EMV_CTLS_Init(records_.property(), &record_->context), 0);
        ASSERT_EQ(EMV_CTLS_ContextInit(record_->context), 0);
        ASSERT_EQ(entrypoint_init_callbacks(record_.get()), 0);
        sim_ctls_keep_log(true);
    }
    void TearDown() override
    {
        test_clock_remove();
        sim_ctls_keep_log(false);
        sim_ctls_remove();
        sim_ctls_kernel_reset();
        sim_emv_fault_clear();
        CTLS_close();
    }
    // The record as the application fills it for a transaction.
    void fill(const char *amount, uint8_t type = 0x00)
    {
        CTLS_TRANSACT &r = *record_;
        // Blanking also drops the context handle. Tests that call fill() again after EMV_CTLS_Init
        // still work, because the entry point puts the live context's handle back into the record.
        r = CTLS_TRANSACT{};
        r.transaction_type = type;
        bytes a = hx(amount);
        memcpy(r.amount, a.data(), 6);
        memset(r.amount_other, 0xFF, 6);
        memset(r.balance_before, 0xFF, 6);
        memset(r.balance_after, 0xFF, 6);
        r.category_code = 0xFF;
        // The exponent takes the place of the leading zero of the four-digit code: 0826 and 2 give
        // 2826, the same two bytes that end the present card request.
        r.currency[0] = 0x28; // 0826 with exponent 2
        r.currency[1] = 0x26;
        // Counted in seconds of the test clock: five polls that each advance it by 1000 ms use it
        // up.
        r.timeout = 5;
        r.params.ctls_property = records_.property();
        const std::pair<uint8_t, ctls_kernel_activation> kernels[] = {
            {0x01, kernel1_activation}, {0x02, kernel2_activation}, {0x03, kernel3_activation},
            {0x04, kernel4_activation}, {0xA0, kernelA_activation}, {0x06, kernel6_activation}};
        for (size_t i = 0; i < 6; i++)
            r.kernels[i] = {kernels[i].first, kernels[i].second};
        r.process_events = on_events;
        r.send_signals = on_signals;
        r.send_raw_data = on_raw;
        r.send_user_interface = on_ui;
        r.send_outcome_param = on_outcome;
        r.online_auth_exchange = on_online;
        r.check_exception_file = on_exception;
    }
    // Taps the profiles at the first poll.
    void tap_at_first_poll(std::vector<std::string> profiles)
    {
        // The list is captured by value, since the script keeps this function and calls it long
        // after the caller's argument is gone. Tapping from the poll puts the card into the field
        // after the wait has begun.
        script.poll = [profiles](int n) {
            if (n == 1) {
                // An ASSERT would not compile here, because it returns without a value from a
                // function that must return an int.
                EXPECT_EQ(sim_ctls_tap(profiles), 0);
            }
            return 0;
        };
    }
    int run()
    {
        // The result says whether the transaction ran to an end, not how it ended: an approval and
        // a decline both give CTLS_EP_OK and differ in record_->outcome.
        return entrypoint_transaction(record_.get(), records_.combinations());
    }
    std::vector<int> messages() const
    {
        std::vector<int> m;
        for (auto &u : seen.ui)
            m.push_back(u.first);
        return m;
    }
    bytes object(uint32_t tag)
    {
        // The lookup goes through the handle now in the record. An absent object comes back as an
        // empty string, so it looks the same as one of length zero; EMV_CTLS_ContextIsTagExist
        // tells them apart.
        EMV_CTLS_DATA_OBJECT o{};
        if (EMV_CTLS_ContextGetDataObject(record_->context, tag, &o) != 0)
            return {};
        return bytes(o.value, o.value + o.length);
    }

    SimRoot root_;
    Records records_;
    std::unique_ptr<CTLS_TRANSACT> record_;
    const char *amount_ = "000000001000";
};

TEST_F(CtlsKernel, OfflineCardApprovesWithACryptogramTheOracleRecomputes)
{
    tap_at_first_poll({"ctls_offline"});
    ASSERT_EQ(run(), CTLS_EP_OK);
    EXPECT_EQ(record_->outcome, CTLS_OUTCOME_APPROVED);
    EXPECT_EQ(record_->ctls_type, 2);
    EXPECT_EQ(record_->context, sim_ctls_live_context());
    EXPECT_EQ(messages(), (std::vector<int>{0x15, 0x17, 0x03}));
    // Present card shows the amount and its currency.
    EXPECT_EQ(hexs(seen.ui_requests[0]).substr(26), "01" "000000001000" "2826");
    EXPECT_EQ(seen.ui[1].second, CTLS_UI_CARD_READ);
    unsigned char mode = 0;
    EXPECT_EQ(EMV_CTLS_GetTransactionMode(record_->context, &mode), 0);
    EXPECT_EQ(mode, CTLS_MODE_EMV);
    EXPECT_EQ(sim_ctls_field_count(), 0); // read: the card left the field
    EXPECT_EQ(CTLS_check(), 0);
    EXPECT_EQ(get_cless_device(), -1);    // the reader is closed again

    // The oracle: the GPO's PDOL data, the AIP, the ATC and the IAD under the
    // session key of the ATC.
    bytes gpo, answer;
    // The exchange log is searched for GET PROCESSING OPTIONS, instruction A8. This card delivers
    // its cryptogram in that answer, so one exchange holds both the input and the result to check.
    for (const SimApdu &a : sim_ctls_apdu_log())
        if (a.command.size() > 7 && a.command[1] == 0xA8) {
            // Seven bytes come before the PDOL data: the five-byte command header with its length,
            // then tag 83 and a one-byte length. The last byte is Le. The size check above keeps
            // this range from running backwards; a command of exactly eight bytes gives empty
            // data.
            gpo = bytes(a.command.begin() + 7, a.command.end() - 1);
            answer = a.answer;
        }
    auto card = objects_of(answer);
    ASSERT_EQ(card[0x9F27], hx("40"));
    // The order of the parts matters, as the MAC runs over them as one string. 0080 is the card's
    // AIP, and the ATC serves twice: as part of this input and to derive the session key.
    bytes input = cat(cat(cat(gpo, hx("0080")), card[0x9F36]), card[0x9F10]);
    EXPECT_EQ(hexs(mac(session_key(card[0x9F36]), input)), hexs(card[0x9F26]));
    EXPECT_EQ(object(0x9F26), card[0x9F26]);
    EXPECT_EQ(object(0x5A), hx("9999990030000015"));
    // The PDOL data carry the transaction's own values.
    EXPECT_EQ(hexs(gpo).substr(0, 20), "3600C000" "000000001000");
}

TEST_F(CtlsKernel, ProfilesAndAmountsGiveTheirOutcomes)
{
    // The amounts sit on the edges of the limits. For the CVM limit 19.99 asks for nothing and
    // 20.00 asks for the PIN; for the floor limit 50.00 stays offline and 50.01 goes online; for
    // the transaction limit 99.99 passes and 100.00 is refused. In the host's answer 70048A023030,
    // 70 wraps four bytes: tag 8A, length 2 and the characters "00", which approve; 3035 is "05",
    // which declines.
    struct Case {
        const char *profile;
        const char *amount;
        uint8_t type;
        const char *online; // the host's 70 answer; "" none
        int exception;
        int outcome;
        int cvm;
        int ctls_type;
        std::vector<int> ui;
        int online_calls;
    } cases[] = {
        {"ctls_offline", "000000001000", 0x00, "", 0, 1, 0, 2, {0x15, 0x17, 0x03}, 0},
        {"ctls_decline", "000000001000", 0x00, "", 0, 2, 0, 2, {0x15, 0x17, 0x07}, 0},
        // Under the CVM limit the online card asks for no PIN.
        {"ctls_online_pin", "000000001999", 0x00, "70048A023030", 0, 1, 0, 2,
         {0x15, 0x17, 0x1B, 0x03}, 1},
        {"ctls_online_pin", "000000002000", 0x00, "70048A023030", 0, 1, 2, 2,
         {0x15, 0x17, 0x1B, 0x03}, 1},
        {"ctls_online_pin", "000000002000", 0x00, "70048A023035", 0, 2, 2, 2,
         {0x15, 0x17, 0x1B, 0x07}, 1},
        {"ctls_online_pin", "000000002000", 0x00, "", 0, 2, 2, 2, {0x15, 0x17, 0x1B, 0x07}, 1},
        // Over the floor limit the offline card is asked for an ARQC.
        {"ctls_offline", "000000005000", 0x00, "70048A023030", 0, 1, 0, 2,
         {0x15, 0x17, 0x03}, 0},
        {"ctls_offline", "000000005001", 0x00, "70048A023030", 0, 1, 0, 2,
         {0x15, 0x17, 0x1B, 0x03}, 1},
        {"ctls_offline", "000000001000", 0x00, "", 1, 2, 0, 2, {0x15, 0x17, 0x07}, 0},
        {"ctls_offline", "000000001000", 0x20, "", 0, 7, 0, 2, {0x15, 0x17, 0x07}, 0},
        {"ctls_phone", "000000001000", 0x00, "", 0, 7, 0, 3, {0x15, 0x17, 0x20}, 0},
        // On kernel 3 an AAC goes online too: the application may decline it.
        {"ctls_decline_k3", "000000001000", 0x00, "70048A023531", 0, 2, 0, 3,
         {0x15, 0x17, 0x1B, 0x07}, 1},
        {"ctls_insert", "000000001000", 0x00, "", 0, 4, CTLS_CVM_NA, 3, {0x15, 0x1D}, 0},
        {"ctls_mismatch", "000000001000", 0x00, "", 0, 1, 0, 3, {0x15, 0x17, 0x03}, 0},
        // At the contactless transaction limit no combination is allowed: no
        // card is waited for.
        {"ctls_offline", "000000009999", 0x00, "70048A023030", 0, 1, 0, 2,
         {0x15, 0x17, 0x1B, 0x03}, 1},
        {"ctls_offline", "000000010000", 0x00, "", 0, 4, CTLS_CVM_NA, 0, {0x18}, 0},
    };
    // The kernel 3 variant of the declining card is derived from the shipped profile and written
    // into the test's own root. If the shipped file no longer holds the searched text, find()
    // gives npos and replace() throws, so the case cannot silently run on kernel 2.
    std::ifstream in(root_.path() + SIM_CARDS_DIR "/ctls_decline.ini");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find("kernel = 02"), 11, "kernel = 03");
    std::ofstream(root_.path() + SIM_CARDS_DIR "/ctls_decline_k3.ini") << text;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.amount);
        seen = Seen();
        script = Script();
        sim_ctls_remove();
        // Amount and type change from case to case while the context and the registration made in
        // SetUp stay. The previous outcome is blanked with the record and cannot pass for the new
        // one.
        fill(c.amount, c.type);
        tap_at_first_poll({c.profile});
        script.online_answer = hx(c.online);
        script.exception_result = c.exception;
        ASSERT_EQ(run(), CTLS_EP_OK);
        EXPECT_EQ(record_->outcome, c.outcome);
        // The type is the number of the kernel that ran, and stays 0 when no combination was
        // allowed and so no kernel was chosen.
        EXPECT_EQ(record_->ctls_type, c.ctls_type);
        EXPECT_EQ(messages(), c.ui);
        EXPECT_EQ(seen.online_calls, c.online_calls);
        ASSERT_FALSE(seen.outcomes.empty());
        EXPECT_EQ(seen.outcomes.back()[CTLS_OUTCOME_AT_STATUS], c.outcome);
        EXPECT_EQ(seen.outcomes.back()[CTLS_OUTCOME_AT_CVM], c.cvm);
        if (c.online_calls) { // the CVM is known before the exchange
            EXPECT_EQ(seen.outcomes.front()[CTLS_OUTCOME_AT_STATUS], CTLS_OUTCOME_ONLINE_REQUEST);
            EXPECT_EQ(seen.outcomes.front()[CTLS_OUTCOME_AT_CVM], c.cvm);
        }
        // Only the card that asked for it prefers the contact interface.
        EXPECT_EQ(seen.outcomes.back()[CTLS_OUTCOME_AT_INTERFACE],
                  std::string(c.profile) == "ctls_insert" ? 1 : 0);
    }
}

TEST_F(CtlsKernel, TheExceptionListSeesTheTrackTwoData)
{
    tap_at_first_poll({"ctls_mismatch"});
    ASSERT_EQ(run(), CTLS_EP_OK);
    // The card's two account numbers differ on purpose. The digits before the D separator end in
    // 0072 while tag 5A ends in 0064, so the comparison shows which of them the callback was
    // given.
    ASSERT_EQ(seen.t2e_checked.size(), 1u);
    EXPECT_EQ(seen.t2e_checked[0], hx("9999990030000072D30122010000000000"));
    EXPECT_EQ(object(0x5A), hx("9999990030000064")); // unlike its track 2
}

TEST_F(CtlsKernel, NoCardInTimeEndsOnTheCoresClock)
{
    // Each poll moves the clock one second: the 5 s time-out is reached at
    // the fifth.
    script.poll = [](int) {
        test_clock_advance_ms(1000);
        return 0;
    };
    EXPECT_EQ(run(), CTLS_EP_TIMEOUT);
    EXPECT_EQ(seen.polls, 5);
    EXPECT_EQ(messages(), std::vector<int>{0x15});
    EXPECT_EQ(get_cless_device(), -1);
}

TEST_F(CtlsKernel, AnAbortFromThePollStopsTheWait)
{
    // A nonzero value ends the wait, 2 here as well as the 1 used by other tests. The two polls
    // before it return 0 and let it continue.
    script.poll = [](int n) { return n == 3 ? 2 : 0; };
    EXPECT_EQ(run(), CTLS_EP_ABORTED);
    EXPECT_EQ(seen.polls, 3);
}

TEST_F(CtlsKernel, TwoCardsAskForOneOnlyOnceUntilOneIsLeft)
{
    script.poll = [](int n) {
        if (n == 1) {
            EXPECT_EQ(sim_ctls_tap({"ctls_decline", "ctls_offline"}), 0);
        } else if (n == 4) {
            EXPECT_EQ(sim_ctls_remove("ctls_decline"), 1);
        }
        return 0;
    };
    ASSERT_EQ(run(), CTLS_EP_OK);
    // Both cards are in the field from poll 1 to poll 3, yet 0x19 is sent once. The removal in
    // poll 4 leaves one card, which is read without a further poll.
    EXPECT_EQ(messages(), (std::vector<int>{0x15, 0x19, 0x17, 0x03}));
    EXPECT_EQ(seen.polls, 4);
    EXPECT_EQ(record_->outcome, CTLS_OUTCOME_APPROVED);
}

// A contactless card that falls silent at GET PROCESSING OPTIONS.
class SilentAtGpo : public SimCtlsCard {
public:
    // The wrapped card does the real work. Selection is passed on and succeeds, so the failure
    // falls exactly on GET PROCESSING OPTIONS and not earlier.
    explicit SilentAtGpo(std::unique_ptr<SimEmvCard> card) : card_(std::move(card)) {}
    std::string type() const override { return "silent_at_gpo"; }
    void activate() override { card_->reset(); }
    SimCtlsReply exchange(const bytes &command) override
    {
        if (command.size() > 1 && command[1] == 0xA8)
            return {SimCtlsReply::Mute, {}};
        return {SimCtlsReply::Answer, card_->transmit(command)};
    }

private:
    std::unique_ptr<SimEmvCard> card_;
};

TEST_F(CtlsKernel, CardFailuresSendTheErrorIndication)
{
    sim_ctls_add_type("silent_at_gpo", [](const std::string &path, std::string *error) {
        // Declared as the base type so that the lambda returns what a card factory must return.
        // When the profile cannot be loaded the pointer stays null and the reason is left in error
        // by the loader.
        std::unique_ptr<SimCtlsCard> card;
        if (auto emv = SimEmvCard::load(path, error))
            card = std::make_unique<SilentAtGpo>(std::move(emv));
        return card;
    });
    std::string text = "[card]\ntype = silent_at_gpo\n";
    std::ifstream in(root_.path() + SIM_CARDS_DIR "/ctls_offline.ini");
    std::string line;
    // The new text already starts with its own [card] section and type, so these two lines of the
    // shipped profile are left out and the rest is copied. rfind with position 0 tests whether the
    // line begins with the word.
    while (std::getline(in, line))
        if (line.rfind("type", 0) != 0 && line != "[card]")
            text += line + "\n";
    std::ofstream(root_.path() + SIM_CARDS_DIR "/silent.ini") << text;
    std::ofstream(root_.path() + SIM_CARDS_DIR "/refused.ini")
        << "[card]\natr = 3B00\napplications = a\nppse = 1\n"
           "master_key = 00112233445566778899AABBCCDDEEFF\n"
           "[a]\naid = A0000009991010\nkernel = 02\nblocked = 1\naip = 0080\nafl = 08010100\n";
    struct Case {
        const char *profile;
        const char *indication; // DF8115
        size_t torn;
    } cases[] = {
        {"silent", "01000000000F", 1},
        {"refused", "00030062830F", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        seen = Seen();
        // The reset drops the context, the registered callbacks and the torn record left by the
        // silent card. Both Init and the registration must follow it, or the next run would answer
        // CTLS_EP_NOT_READY.
        sim_ctls_kernel_reset();
        ASSERT_EQ(EMV_CTLS_Init(records_.property(), &record_->context), 0);
        ASSERT_EQ(entrypoint_init_callbacks(record_.get()), 0);
        fill(amount_);
        tap_at_first_poll({c.profile});
        EXPECT_EQ(run(), CTLS_EP_CARD_ERROR);
        ASSERT_EQ(seen.raw.size(), 1u);
        // FF8106 has length 0A: three bytes of tag DF8115, one of length and six of value. For the
        // refused card the value carries the status word 6283. In both cases it ends in 0F, the
        // message then shown.
        EXPECT_EQ(hexs(seen.raw[0]), std::string("FF81060ADF811506") + c.indication);
        EXPECT_EQ(messages(), (std::vector<int>{0x15, 0x0F}));
        EXPECT_EQ(sim_ctls_torn_ages().size(), c.torn);
        EXPECT_EQ(sim_ctls_field_count(), 1); // not read: still in the field
        sim_ctls_remove();
    }
}

TEST_F(CtlsKernel, ACallbackThatLeavesAnotherDescriptorCurrentIsRefused)
{
    int contact = -1;
    ASSERT_EQ(hal_scr_open(&contact, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    script.poll = [contact](int) {
        emvl1_dev_fd = contact; // swapped for the slot poll, never put back
        return 0;
    };
    // The poll itself returned 0, so it is the changed descriptor that ends the run, and right
    // after the first poll.
    EXPECT_EQ(run(), CTLS_EP_READER_ERROR);
    EXPECT_EQ(seen.polls, 1);
    hal_scr_close(contact);
}

TEST_F(CtlsKernel, CallbackSlotsAreReadAtEachTransaction)
{
    // The application clears the record after registering it and fills the
    // slots again: the entry point calls what the slots hold now.
    static int replaced = 0;
    // Only a lambda without captures converts to the plain function pointer of the slot, so the
    // counter is static and needs no capture.
    record_->send_user_interface = [](const unsigned char *) {
        replaced++;
        return 0;
    };
    script.poll = [](int) { return 1; };
    EXPECT_EQ(run(), CTLS_EP_ABORTED);
    EXPECT_EQ(replaced, 1);
    EXPECT_TRUE(seen.ui.empty());

    sim_ctls_kernel_reset(); // nothing registered, no context
    EXPECT_EQ(run(), CTLS_EP_NOT_READY);
    // A context alone is not enough: the reset also removed the registration, so the run is still
    // refused.
    ASSERT_EQ(EMV_CTLS_Init(nullptr, &record_->context), 0);
    EXPECT_EQ(run(), CTLS_EP_NOT_READY);
}

TEST_F(CtlsKernel, InitCopiesThePropertyAndKeepsOneLiveContext)
{
    // The caller frees its values at once: the context keeps its own copy.
    CTLS_PROPERTY property{};
    property.object[0].set = 1;
    property.object[0].tag = 0x9F1A;
    property.object[0].length = 2;
    property.object[0].value = (unsigned char *)malloc(2);
    memcpy(property.object[0].value, "\x02\x50", 2);
    EMV_CTLS_HANDLE first = nullptr;
    ASSERT_EQ(EMV_CTLS_Init(&property, &first), 0);
    free(property.object[0].value);
    // With neither a property nor a handle in the record, the run can take the country code only
    // from the copy made by Init. The value 0250 differs from the fixture's 0826, so the two
    // cannot be confused.
    record_->params.ctls_property = nullptr; // the transaction uses Init's copy
    record_->context = nullptr;
    script.poll = [](int) { return 1; };
    EXPECT_EQ(run(), CTLS_EP_ABORTED);
    EXPECT_EQ(record_->context, first);
    EXPECT_EQ(object(0x9F1A), hx("0250"));

    // Not while a transaction works in the live context.
    script.poll = [](int) {
        EMV_CTLS_HANDLE during = nullptr;
        EXPECT_NE(EMV_CTLS_Init(nullptr, &during), 0);
        // A refused Init leaves the caller's handle as it was.
        EXPECT_EQ(during, nullptr);
        return 1;
    };
    EXPECT_EQ(run(), CTLS_EP_ABORTED);
    EXPECT_EQ(sim_ctls_live_context(), first);

    EMV_CTLS_HANDLE handle = nullptr;
    // Repeated Init replaces the live context instead of adding one, so the handle from the first
    // call is stale after this loop.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(EMV_CTLS_Init(records_.property(), &handle), 0);
    EXPECT_EQ(sim_ctls_live_contexts(), 1);
    EXPECT_EQ(sim_ctls_live_context(), handle);
    // A released context's handle is refused, not used.
    EMV_CTLS_DATA_OBJECT o{};
    EXPECT_NE(EMV_CTLS_ContextGetDataObject(first, 0x9F1A, &o), 0);
    EXPECT_NE(EMV_CTLS_ContextInit(first), 0);
    EXPECT_NE(EMV_CTLS_ContextSetTagValue(first, 0x9F02, (const unsigned char *)"", 0), 0);
}

TEST_F(CtlsKernel, ContextObjectsAreSetReplacedAndRemoved)
{
    EMV_CTLS_HANDLE h = record_->context;
    const bytes a = hx("000000001000"), b = hx("0102");
    EXPECT_EQ(EMV_CTLS_ContextIsTagExist(h, 0x9F02), 0);
    ASSERT_EQ(EMV_CTLS_ContextSetTagValue(h, 0x9F02, a.data(), 6), 0);
    EXPECT_EQ(object(0x9F02), a);
    // The second value is shorter than the first. Reading back exactly two bytes shows that the
    // length is replaced too and nothing of the old value remains.
    ASSERT_EQ(EMV_CTLS_ContextSetTagValue(h, 0x9F02, b.data(), 2), 0);
    EXPECT_EQ(object(0x9F02), b);
    EXPECT_EQ(EMV_CTLS_ContextIsTagExist(h, 0x9F02), 1);
    EXPECT_EQ(EMV_CTLS_ContextRemoveTag(h, 0x9F02), 0);
    EXPECT_EQ(EMV_CTLS_ContextIsTagExist(h, 0x9F02), 0);
    EXPECT_NE(EMV_CTLS_ContextRemoveTag(h, 0x9F02), 0);
    ASSERT_EQ(EMV_CTLS_ContextSetTagValue(h, 0x9F02, a.data(), 6), 0);
    ASSERT_EQ(EMV_CTLS_ContextInit(h), 0); // a fresh transaction forgets it
    EXPECT_EQ(EMV_CTLS_ContextIsTagExist(h, 0x9F02), 0);
    unsigned char mode = 0;
    EXPECT_NE(EMV_CTLS_GetTransactionMode(h, &mode), 0); // no kernel ran
}

TEST_F(CtlsKernel, ExpiredTornRecordsAreCleaned)
{
    // Both limits are hexadecimal: 0078 is 120 s and 0077 is 119 s, which drops the record aged
    // 120. With 0258, 600 s, all four are young enough, but a maximum of one keeps just the
    // newest. Unconfigured, 300 s drops the record aged 400 and the other three fit. A lifetime of
    // zero drops them all.
    struct Case {
        const char *lifetime; // DF811C; "" not configured (300 s)
        const char *most;     // DF811D; "" not configured (3)
        std::vector<int64_t> kept;
    } cases[] = {
        {"0078", "03", {120, 100, 10}}, // an age of exactly the lifetime stays
        {"0077", "03", {100, 10}},
        {"0258", "01", {10}},
        {"", "", {120, 100, 10}},
        {"0000", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lifetime) + "/" + c.most);
        sim_ctls_kernel_reset();
        Records records;
        if (*c.lifetime)
            records.terminal(0xDF811C, hx(c.lifetime));
        if (*c.most)
            records.terminal(0xDF811D, hx(c.most));
        EMV_CTLS_HANDLE h = nullptr;
        ASSERT_EQ(EMV_CTLS_Init(records.property(), &h), 0);
        // Records are added oldest first, and the expected lists keep that order.
        for (int64_t age : {400, 120, 100, 10})
            sim_ctls_add_torn(age, hx("9999990030000015"));
        ASSERT_EQ(kernel2_clean_expired_torn(h), 0);
        EXPECT_EQ(sim_ctls_torn_ages(), c.kept);
    }
}

TEST_F(CtlsKernel, TheReaderKeepsTheLastWakeUpSettings)
{
    // No settings have been given yet, and a null pointer may be passed when just the yes or no is
    // wanted.
    EXPECT_FALSE(sim_ctls_last_wakeup(nullptr));
    ctls_l1_config_wake_up(CTLS_WAKEUP{1, 0, 200, 3, 1, 4, 2});
    ctls_l1_config_wake_up(CTLS_WAKEUP{1, 0, 800, 15, 3, 15, 3});
    CTLS_WAKEUP w{};
    ASSERT_TRUE(sim_ctls_last_wakeup(&w));
    EXPECT_EQ(w.timeout_ms, 800);
    EXPECT_EQ(w.amplitude_diff, 15);
    EXPECT_EQ(w.phase_weighting, 3);
}

TEST_F(CtlsKernel, FaultSwitchesAnswerForTheFunctions)
{
    SimTerminalDevices devices;
    // The command names the function, which call to answer and the value. For this function the
    // value holds two results: 0x0300 gives outcome 3 from the high byte and return value 0 from
    // the low one.
    EXPECT_EQ(sim_control_execute(devices, "emv-fault entrypoint_transaction 2 0x0300"),
              "ok emv fault entrypoint_transaction call 2 answers 0x0300");
    script.poll = [](int) { return 1; };
    EXPECT_EQ(run(), CTLS_EP_ABORTED); // the first call runs
    // Cleared so that the 3 found after the next call must come from the fault switch. The poll
    // count staying at 1 shows that the faulted call did not start a wait.
    record_->outcome = 0;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(record_->outcome, 3);
    EXPECT_EQ(seen.polls, 1);

    EMV_CTLS_HANDLE before = record_->context, handle = before;
    sim_emv_fault_set("EMV_CTLS_Init", 1, 5);
    EXPECT_EQ(EMV_CTLS_Init(records_.property(), &handle), 5);
    EXPECT_EQ(handle, before);
    EXPECT_EQ(sim_ctls_live_context(), before);
    for (const char *f : {"EMV_CTLS_ContextInit", "kernel2_clean_expired_torn",
                          "kernel2_initialize_signals_data", "entrypoint_init_callbacks",
                          "EMV_CTLS_GetTransactionMode"})
        EXPECT_TRUE(sim_emv_fault_function(f)) << f;
    sim_emv_fault_set("kernel2_clean_expired_torn", 1, 7);
    EXPECT_EQ(kernel2_clean_expired_torn(before), 7);
    // Calls are counted, faulted or not.
    EXPECT_EQ(sim_ctls_calls("kernel2_clean_expired_torn"), 1);
    // One call ran and one was faulted. For EMV_CTLS_Init the two are the call in SetUp, made
    // after the reset, and the faulted one above.
    EXPECT_EQ(sim_ctls_calls("entrypoint_transaction"), 2);
    EXPECT_EQ(sim_ctls_calls("EMV_CTLS_Init"), 2);
    EXPECT_EQ(sim_ctls_calls("ctls_l1_config_wake_up"), 0);
}

} // namespace
