/*
 * The simulated contactless reader and its field (see sim_ctls_field.h).
 */
#include "sim/sim_ctls_field.h"

#include "platform/emv_hal.h"
#include "platform/root.h"
#include "sim/sim_device.h"
#include "sim/sim_emv_card.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <iniparser/iniparser.h>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

/* The profile type "emv": an EMV card answering APDUs. */
class EmvCtlsCard : public SimCtlsCard {
public:
    // The wrapper owns the card alone, so erasing the field entry that holds it also destroys the
    // card.
    explicit EmvCtlsCard(std::unique_ptr<SimEmvCard> card) : card_(std::move(card)) {}
    std::string type() const override { return "emv"; }
    // sim_ctls_start_reading calls this before the exchanges, so state left from an earlier
    // reading does not leak into the next one.
    void activate() override { card_->reset(); }
    SimCtlsReply exchange(const bytes &command) override
    {
        // The reply kind is fixed to Answer, even when the card returns no bytes. Mute comes from
        // sim_ctls_exchange when the field is empty, not from this type.
        return {SimCtlsReply::Answer, card_->transmit(command)};
    }

private:
    std::unique_ptr<SimEmvCard> card_;
};

std::unique_ptr<SimCtlsCard> load_emv(const std::string &path, std::string *error)
{
    std::unique_ptr<SimEmvCard> card = SimEmvCard::load(path, error);
    if (!card)
        return nullptr;
    // The place is derived from the profile's path, so two taps of one profile name the same place
    // although each tap builds a new card object.
    card->keep_counters_in(sim_card_counters_path(path));
    return std::make_unique<EmvCtlsCard>(std::move(card));
}

// The name is the profile as the caller wrote it, not the resolved path, because sim_ctls_remove
// compares against it.
struct FieldCard {
    std::string name;
    std::unique_ptr<SimCtlsCard> card;
};

// Guards all the variables below and the loader table. It is not recursive: a card's activate and
// exchange run with it held and must not call the sim_ctls_ functions that take it.
std::mutex lock;
std::map<std::string, SimCtlsLoader> &loaders()
{
    // Built on first use, so a type can be registered during static initialisation with the "emv"
    // entry already there.
    static std::map<std::string, SimCtlsLoader> table = {{"emv", load_emv}};
    return table;
}
std::map<unsigned long, SimCtlsRequest> requests;
std::deque<FieldCard> field;
bool reading = false;
// Stays -1 until a change is signalled or a poller asks for the descriptor. Once made it is kept,
// so the number handed out remains valid.
int event_fd = -1;
bool keep_log = false;
std::deque<SimApdu> apdu_log;

/* The reader device: its descriptors carry the reader's identity; requests
 * go to the registered handlers. */
class SimCtlsReader : public SimDevice {
public:
    using SimDevice::SimDevice;

protected:
    int answer(unsigned long request, unsigned long arg) override
    {
        // The handler is copied under the lock and called after it is released, so it may itself
        // tap, remove or query the field without deadlock. The device's own lock is still held
        // during the call.
        SimCtlsRequest handler;
        {
            std::lock_guard<std::mutex> g(lock);
            auto it = requests.find(request);
            if (it == requests.end())
                return ENOTTY;
            handler = it->second;
        }
        return handler(arg);
    }
};

/* Marks a change of the field (lock held). */
void signal_change()
{
    // Made here too, so a tap that comes before anyone asked for the descriptor is still waiting
    // in its count when the poller starts.
    if (event_fd < 0)
        event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t one = 1;
    if (event_fd >= 0)
        (void)!write(event_fd, &one, sizeof one);
}

std::string profile_path(const std::string &profile)
{
    // A name without a slash, such as "gold", becomes gold.ini in the cards directory under the
    // root. "./gold.ini" contains a slash and is used as it stands.
    return profile.find('/') != std::string::npos
               ? profile
               : vqx_path((std::string(SIM_CARDS_DIR) + "/" + profile + ".ini").c_str());
}

// Must be called without the lock, which it takes only for the table lookup. The profile is thus
// read and the card built while other threads can still use the field.
std::unique_ptr<SimCtlsCard> load_card(const std::string &profile, std::string *error)
{
    std::string path = profile_path(profile);
    std::string type = "emv";
    if (dictionary *d = iniparser_load(path.c_str())) {
        // iniparser returns a pointer into the dictionary, so the text must be copied into the
        // string before the dictionary is freed.
        type = iniparser_getstring(d, "card:type", "emv");
        iniparser_freedict(d);
    } else {
        *error = "cannot read " + path;
        return nullptr;
    }
    SimCtlsLoader loader;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = loaders().find(type);
        if (it != loaders().end())
            loader = it->second;
    }
    if (!loader) {
        *error = "unknown card type '" + type + "'";
        return nullptr;
    }
    return loader(path, error);
}

// Called with the lock held. Mute and ReaderError are both logged with an empty answer, so the log
// alone does not tell them apart.
void log_exchange(const bytes &command, const SimCtlsReply &reply)
{
    if (!keep_log)
        return;
    // The oldest entry goes before the new one is added, which keeps the log at SIM_CARD_LOG_MAX
    // entries at most.
    if (apdu_log.size() == SIM_CARD_LOG_MAX)
        apdu_log.pop_front();
    apdu_log.push_back({command, reply.kind == SimCtlsReply::Answer ? reply.answer : bytes()});
}

} // namespace

void sim_ctls_add_type(const std::string &type, SimCtlsLoader loader)
{
    std::lock_guard<std::mutex> g(lock);
    loaders()[type] = std::move(loader);
}

void sim_ctls_reader_add_request(unsigned long request, SimCtlsRequest handler)
{
    std::lock_guard<std::mutex> g(lock);
    requests[request] = std::move(handler);
}

void sim_ctls_reader_install(void)
{
    static std::once_flag once;
    std::call_once(once, [] { sim_install<SimCtlsReader>(CTLS_DEVICE); });
}

int sim_ctls_tap(const std::vector<std::string> &profiles, std::string *error)
{
    // Lets the helpers write their message without a check when the caller passed nullptr.
    std::string dummy;
    if (error == nullptr)
        error = &dummy;
    if (profiles.empty()) {
        *error = "no profile named";
        return -1;
    }
    // Cards are collected here first. If the second of three profiles fails, the function returns
    // with the field untouched and the first card is freed.
    std::vector<FieldCard> cards;
    for (const std::string &name : profiles) {
        std::unique_ptr<SimCtlsCard> card = load_card(name, error);
        if (!card)
            return -1;
        cards.push_back({name, std::move(card)});
    }
    // All cards go in under one lock with one signal, so a watcher sees a two-card tap as two
    // cards at once and not as a single card first.
    std::lock_guard<std::mutex> g(lock);
    for (FieldCard &c : cards)
        field.push_back(std::move(c));
    signal_change();
    return 0;
}

int sim_ctls_remove(const std::string &name)
{
    std::lock_guard<std::mutex> g(lock);
    int taken = 0;
    for (auto it = field.begin(); it != field.end();) {
        // With a name, taken stops further matches: removing "a" from a, b, a leaves b, a and
        // returns 1. With an empty name each entry is erased.
        if (name.empty() || (taken == 0 && it->name == name)) {
            it = field.erase(it);
            taken++;
        } else {
            ++it;
        }
    }
    // A reading cannot go on without a card. Clearing the flag also keeps a later
    // sim_ctls_read_done from taking a card tapped after this.
    if (field.empty())
        reading = false;
    if (taken > 0)
        signal_change();
    return taken;
}

std::vector<std::string> sim_ctls_field(void)
{
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> names;
    for (const FieldCard &c : field)
        names.push_back(c.name);
    return names;
}

int sim_ctls_field_count(void)
{
    std::lock_guard<std::mutex> g(lock);
    return (int)field.size();
}

int sim_ctls_field_event_fd(void)
{
    std::lock_guard<std::mutex> g(lock);
    if (event_fd < 0)
        event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event_fd;
}

void sim_ctls_field_seen(void)
{
    std::lock_guard<std::mutex> g(lock);
    // One read returns the whole count and sets it to zero, so several changes merge into one
    // wake-up. The descriptor is non-blocking, so nothing pending means no wait.
    uint64_t count;
    if (event_fd >= 0)
        (void)!read(event_fd, &count, sizeof count);
}

bool sim_ctls_start_reading(void)
{
    std::lock_guard<std::mutex> g(lock);
    if (field.empty())
        return false;
    // The card stays at the front while it is read; sim_ctls_read_done is what takes it out.
    field.front().card->activate();
    reading = true;
    return true;
}

void sim_ctls_read_done(bool card_taken)
{
    std::lock_guard<std::mutex> g(lock);
    // The flag is checked as well as card_taken, so a call without a reading in progress removes
    // nothing.
    if (card_taken && reading && !field.empty()) {
        field.pop_front();
        signal_change();
    }
    reading = false;
}

bool sim_ctls_reading(void)
{
    std::lock_guard<std::mutex> g(lock);
    return reading;
}

SimCtlsReply sim_ctls_exchange(const bytes &command)
{
    std::lock_guard<std::mutex> g(lock);
    // This stands as the reply when the field is empty. The reading flag is not consulted, so an
    // exchange reaches the first card even outside a reading.
    SimCtlsReply reply{SimCtlsReply::Mute, {}};
    if (!field.empty())
        reply = field.front().card->exchange(command);
    log_exchange(command, reply);
    return reply;
}

void sim_ctls_keep_log(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    keep_log = on;
    if (!on)
        apdu_log.clear();
}

std::vector<SimApdu> sim_ctls_apdu_log(void)
{
    std::lock_guard<std::mutex> g(lock);
    return std::vector<SimApdu>(apdu_log.begin(), apdu_log.end());
}
