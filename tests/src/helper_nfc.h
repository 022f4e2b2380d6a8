// NFC pass-through on a simulated terminal with a contactless reader, for the
// tests of class DC and the raw TLV protocol: timers that the test runs by
// hand, a tag in the reader's field, commands and raw requests as hex.
#pragma once

#include "sim/simroot.h"
#include "src/Class_NFC.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The NFC timers, run by the test: nothing fires by itself, and a wait
// returns at once.
class ManualNfcTimers {
public:
    ManualNfcTimers();  // puts itself in place of the shared timer thread
    ~ManualNfcTimers(); // and the shared timer thread back

    struct Expiry {
        mtimer_callback callback = nullptr;
        void *arg = nullptr;
    };

    bool armed(NfcTimer t) const;
    // The delay of the current arming (0 when not armed).
    uint32_t delay(NfcTimer t) const;
    // The delay of every arming of a timer, in order.
    const std::vector<uint32_t> &armings(NfcTimer t) const;
    // Runs the armed callback, as the timer thread does when it is due; false
    // when the timer is not armed.
    bool fire(NfcTimer t);
    // Takes the armed expiry off as the timer thread does when it is due, to
    // run it later with run(): a cancel in between no longer reaches it.
    Expiry take(NfcTimer t);
    static void run(const Expiry &e);
    // The delay of every wait, in order.
    const std::vector<uint32_t> &waits() const { return waits_; }
    // Called at each wait with its delay, before it returns: what had
    // happened by then.
    std::function<void(uint32_t)> on_wait;

private:
    std::map<int, Expiry> armed_;
    std::map<int, uint32_t> delay_;
    std::map<int, std::vector<uint32_t>> armings_;
    std::vector<uint32_t> waits_;
    static ManualNfcTimers *current_;
    static int arm(NfcTimer t, uint32_t delay_ms, mtimer_callback cb, void *arg);
    static int cancel(NfcTimer t);
    static void drain(void);
    static void wait(uint32_t delay_ms);
};

struct DcAnswer {
    std::string data; // hex
    uint16_t sw;
};

// A terminal with a contactless reader, OS 7-12, and the contactless time-out
// of VQX-Dynamic.cfg given as text (none: the key is missing). It ends NFC
// mode as shutdown does when it goes.
class NfcTerminal {
public:
    explicit NfcTerminal(const char *comm_timeout = nullptr);
    ~NfcTerminal();
    bool ok() const { return root_.ok(); }
    const std::string &root() const { return root_.path(); }
    const SimRoot &sim_root() const { return root_; }

    DcAnswer dc(uint8_t ins, uint8_t p1, uint8_t p2, const std::string &hex = "");
    DcAnswer start(const std::string &hex = "") { return dc(0xC1, 0x00, 0x01, hex); }
    DcAnswer stop() { return dc(0xC0, 0x00, 0x00); }
    // One raw request (the value of FF E0, hex): the value of the FF E1
    // answer in hex, or "none" when no block is to be sent. The answer's
    // buffer is wiped once it is read.
    std::string raw(const std::string &hex);
    // The deferred answer waiting (hex), taken as the session loop does:
    // sealed under SRED, sent, then handed back (NFC_DeferredResponseSent);
    // "" when none waits.
    std::string take_deferred();
    // Puts a tag profile (the text of its ini) in the field.
    bool tap(const std::string &profile_text);

    ManualNfcTimers timers;

private:
    SimRoot root_;
    int taps_ = 0;
};

// The DFA404 answer of a status letter, as hex.
std::string nfc_status(char letter);
// The DFA403 answer with the card's bytes (hex).
std::string nfc_card_answer(const std::string &hex);
