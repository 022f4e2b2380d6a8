/*
 * The simulated card readers and the contact slot (see sim_card_slot.h).
 */
#include "sim/sim_card_slot.h"

#include "platform/emv_hal.h"
#include "platform/root.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_nfc_tag.h"
#include "sim/sim_device.h"
#include "sim/sim_emv_card.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace {

/* A reader device: the descriptor is the reader's identity; the card is reached
 * through the layer's calls, not through reads and writes. */
class SimReaderDevice : public SimDevice {
public:
    using SimDevice::SimDevice;

protected:
    int answer(unsigned long, unsigned long) override { return ENOTTY; }
};

// Guards all the slot's state declared below. The public calls take it; log_exchange expects it to
// be held already.
std::mutex lock;
std::unique_ptr<SimEmvCard> card;
bool powered = false;
bool mute = false;
bool dead = false;
SimAnswerAlter alter_answer;
bool keep_log = false;
std::deque<SimApdu> apdu_log;

/* Keeps one exchange in the log: a VERIFY's PIN block (plain or enciphered)
 * never reaches it. */
void log_exchange(const bytes &command, const bytes &answer)
{
    if (!keep_log)
        return;
    SimApdu entry{command, answer};
    // In a command APDU byte 1 is the instruction (0x20 is VERIFY) and the data starts at byte 5.
    // In 00 20 00 80 08 followed by eight bytes, the header stays and the eight bytes become FF.
    // Only the log's copy is changed.
    if (command.size() > 5 && command[1] == 0x20)
        std::fill(entry.command.begin() + 5, entry.command.end(), 0xFF);
    if (apdu_log.size() == SIM_CARD_LOG_MAX)
        apdu_log.pop_front();
    apdu_log.push_back(std::move(entry));
}

} // namespace

void sim_card_readers_install(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        sim_install<SimReaderDevice>(HAL_SCR_DEVICE);
        sim_ctls_reader_install();
        sim_nfc_install();
    });
}

int sim_card_insert(const char *profile, std::string *error)
{
    // Gives the code below a string to write to when the caller wants no reason.
    std::string dummy;
    if (error == nullptr)
        error = &dummy;
    if (profile == nullptr || *profile == '\0') {
        *error = "no profile named";
        return -1;
    }
    // "offline_pin" becomes /sim/cards/offline_pin.ini under the root, while "./my.ini" is opened
    // as given, without the root.
    std::string path = strchr(profile, '/')
                           ? std::string(profile)
                           : vqx_path((std::string(SIM_CARDS_DIR) + "/" + profile + ".ini").c_str());
    std::unique_ptr<SimEmvCard> c = SimEmvCard::load(path, error);
    if (c)
        c->keep_counters_in(sim_card_counters_path(path));
    // The profile was loaded before the lock was taken, so reading it holds up no exchange. A
    // failed load moves a null pointer in, which empties the slot.
    std::lock_guard<std::mutex> g(lock);
    card = std::move(c);
    // A new card starts unpowered, so it answers nothing until sim_card_power_up.
    powered = false;
    return card ? 0 : -1;
}

int sim_card_remove(void)
{
    std::lock_guard<std::mutex> g(lock);
    bool had = card != nullptr;
    card.reset();
    powered = false;
    return had ? 0 : -1;
}

bool sim_card_present(void)
{
    std::lock_guard<std::mutex> g(lock);
    return card != nullptr;
}

bool sim_card_powered(void)
{
    std::lock_guard<std::mutex> g(lock);
    return card != nullptr && powered;
}

void sim_card_keep_log(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    keep_log = on;
    if (!on)
        apdu_log.clear();
}

std::vector<SimApdu> sim_card_apdu_log(void)
{
    std::lock_guard<std::mutex> g(lock);
    return std::vector<SimApdu>(apdu_log.begin(), apdu_log.end());
}

void sim_card_clear_log(void)
{
    std::lock_guard<std::mutex> g(lock);
    apdu_log.clear();
}

void sim_card_mute(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    mute = on;
}

void sim_card_alter_answers(SimAnswerAlter alter)
{
    std::lock_guard<std::mutex> g(lock);
    alter_answer = std::move(alter);
}

void sim_card_fail_power_up(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    dead = on;
}

int sim_card_pin_tries(void)
{
    std::lock_guard<std::mutex> g(lock);
    return card ? card->pin_tries() : -1;
}

int sim_card_atc(void)
{
    std::lock_guard<std::mutex> g(lock);
    return card ? (int)card->atc() : -1;
}

bool sim_card_power_up(bytes *atr)
{
    std::lock_guard<std::mutex> g(lock);
    if (!card || dead)
        return false;
    // This is the card's own reset, called through the pointer. Written with a dot it would
    // destroy the card, as in sim_card_remove.
    card->reset();
    powered = true;
    *atr = card->atr();
    return true;
}

void sim_card_power_down(void)
{
    std::lock_guard<std::mutex> g(lock);
    powered = false;
}

bool sim_card_transmit(const bytes &command, bytes *answer)
{
    std::lock_guard<std::mutex> g(lock);
    // Cleared first because an empty answer is what marks silence, in the log and in the return
    // value.
    answer->clear();
    if (card && powered && !mute) {
        *answer = card->transmit(command);
        // The change is made before logging, so the log shows what the reader received. If it
        // empties the answer, the call returns false like a mute card.
        if (alter_answer)
            alter_answer(command, answer);
    }
    // Commands that got no answer are logged too, with an empty answer.
    log_exchange(command, *answer);
    return !answer->empty();
}
