// NFC pass-through test terminal (see helper_nfc.h).
#include "helper_nfc.h"

#include "helper_session.h"
#include "helpers.h"
#include "platform/root.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_nfc_tag.h"
#include "src/Retail_API.h"
#include "src/utils.h"

#include <cstring>

// Drives the NFC code without real time or a real card. ManualNfcTimers replaces the timer
// functions with ones that only record, and the test decides when an expiry runs; those functions
// get no object passed in, so they reach it through this pointer, and one instance may live at a
// time. NfcTerminal builds on that: it prepares the simulated reader and the configuration file,
// then turns hex into commands or raw requests and the answers back into hex.
ManualNfcTimers *ManualNfcTimers::current_ = nullptr;

ManualNfcTimers::ManualNfcTimers()
{
    static const NfcTimerOps ops = {arm, cancel, drain, wait};
    // Set before the table is installed, since the timer functions use the pointer without a null
    // check; the destructor undoes the two in reverse order for the same reason.
    current_ = this;
    NFC_SetTimerOps(&ops);
}

ManualNfcTimers::~ManualNfcTimers()
{
    NFC_SetTimerOps(nullptr);
    current_ = nullptr;
}

int ManualNfcTimers::arm(NfcTimer t, uint32_t delay_ms, mtimer_callback cb, void *arg)
{
    // Arming again replaces the pending expiry, so a timer has at most one, while armings_ keeps
    // the delay of each arming.
    current_->armed_[t] = Expiry{cb, arg};
    current_->delay_[t] = delay_ms;
    current_->armings_[t].push_back(delay_ms);
    return 0;
}

int ManualNfcTimers::cancel(NfcTimer t)
{
    return current_->armed_.erase(t) ? 0 : -1;
}

void ManualNfcTimers::drain(void) {}

void ManualNfcTimers::wait(uint32_t delay_ms)
{
    // Recorded before the hook runs, so that on_wait already finds this delay last in waits().
    current_->waits_.push_back(delay_ms);
    if (current_->on_wait)
        current_->on_wait(delay_ms);
}

bool ManualNfcTimers::armed(NfcTimer t) const
{
    return armed_.count(t) != 0;
}

uint32_t ManualNfcTimers::delay(NfcTimer t) const
{
    // cancel and take leave delay_ untouched, hence the check: a timer armed with 500 and then
    // cancelled still has 500 stored but reports 0.
    return armed(t) ? delay_.at(t) : 0;
}

const std::vector<uint32_t> &ManualNfcTimers::armings(NfcTimer t) const
{
    static const std::vector<uint32_t> none;
    auto it = armings_.find(t);
    return it == armings_.end() ? none : it->second;
}

ManualNfcTimers::Expiry ManualNfcTimers::take(NfcTimer t)
{
    auto it = armed_.find(t);
    if (it == armed_.end())
        return Expiry{};
    Expiry e = it->second;
    armed_.erase(it);
    return e;
}

void ManualNfcTimers::run(const Expiry &e)
{
    if (e.callback)
        e.callback(nullptr, nullptr, e.arg);
}

bool ManualNfcTimers::fire(NfcTimer t)
{
    // The expiry comes off before its callback runs, so a callback that arms the same timer again
    // keeps its new arming.
    Expiry e = take(t);
    run(e);
    return e.callback != nullptr;
}

NfcTerminal::NfcTerminal(const char *comm_timeout)
{
    sim_card_readers_install();
    sim_nfc_reset();
    Environment.ctls_present = 1;
    strcpy(OSVer, "7-12");
    std::string cfg = "[contactless]\n";
    if (comm_timeout)
        cfg += std::string("timeout = ") + comm_timeout + "\n";
    write_file(vqx_path("/home/zazu-zavu/VQX-Dynamic.cfg"), cfg);
}

NfcTerminal::~NfcTerminal()
{
    // The timers member is destroyed after this body, so NFC_End still runs against the manual
    // timers.
    NFC_End(); /* as at shutdown: nothing of this terminal's NFC mode is left */
    sim_ctls_remove();
}

DcAnswer NfcTerminal::dc(uint8_t ins, uint8_t p1, uint8_t p2, const std::string &hex)
{
    Answer a = handle(Class_NFC, 0xDC, ins, p1, p2, hex_bytes(hex));
    return {hex_text(a.data), a.sw};
}

std::string NfcTerminal::raw(const std::string &hex)
{
    std::vector<uint8_t> value = hex_bytes(hex);
    static uint8_t storage[4096];
    mbuf tx = {MBUF_ARRAY, 1, 0, sizeof storage, storage};
    RawTlvItem request{}, response{};
    request.tag[0] = (char)0xE0;
    request.len = (int32_t)value.size();
    request.value = value.data();
    if (NFC_ProcessRawTLVCommands(&request, &response, &tx) != 0)
        return "none";
    std::string answer =
        hex_text(std::vector<uint8_t>(response.value, response.value + response.len));
    mbuf_clear(&tx); // sent: no card answer left behind here
    return answer;
}

std::string NfcTerminal::take_deferred()
{
    if (NFC_Deferred_Response.load(std::memory_order_acquire) != 1)
        return "";
    NFC_SealDeferredResponse();
    auto *p = (uint8_t *)mbuf_begin(&NFC_Deferred_Response_Buf);
    std::string hex =
        hex_text(std::vector<uint8_t>(p, p + mbuf_size(&NFC_Deferred_Response_Buf)));
    NFC_DeferredResponseSent();
    return hex;
}

bool NfcTerminal::tap(const std::string &profile_text)
{
    // The counter gives each tap a profile file of its own, starting with test_tag1.ini.
    std::string path = root() + "/sim/cards/test_tag" + std::to_string(++taps_) + ".ini";
    if (!write_file(path, "[card]\ntype = nfc_tag\n" + profile_text))
        return false;
    return sim_ctls_tap({path}) == 0;
}

std::string nfc_status(char letter)
{
    char b[16];
    // The status letter goes out as its character code: 'A' gives DFA4040141.
    snprintf(b, sizeof b, "DFA40401%02X", (uint8_t)letter);
    return b;
}

std::string nfc_card_answer(const std::string &hex)
{
    std::vector<uint8_t> v = hex_bytes(hex);
    char b[16];
    // The length counts bytes, not hex digits: "9000" gives DFA403029000.
    snprintf(b, sizeof b, "DFA403%02X", (unsigned)v.size());
    return b + hex_text(v);
}
