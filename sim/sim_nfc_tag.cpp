/*
 * Raw pass-through on the simulated contactless reader (see sim_nfc_tag.h).
 */
#include "sim/sim_nfc_tag.h"

#include "platform/emv_hal.h"
#include "sim/sim_ctls_field.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <iniparser/iniparser.h>
#include <map>
#include <mutex>

namespace {

constexpr int DEFAULT_RESPONSE_TIMEOUT_MS = 200;
/* The most settings and unanswered exchanges kept; older ones are dropped. */
constexpr size_t RECORD_LIMIT = 256;

// Guards the four variables below. The tag objects keep their own state outside it.
std::mutex lock;
std::deque<SimNfcSetting> settings;
std::deque<int> unanswered;
// The errno value each switched request fails with; a request not in the map works normally.
std::map<unsigned long, int> failing;
int response_timeout = DEFAULT_RESPONSE_TIMEOUT_MS;

// Call with the lock held. Dropping the oldest entry before adding keeps the queue from ever
// growing past the limit.
template <class T> void keep(std::deque<T> *records, const T &entry)
{
    if (records->size() == RECORD_LIMIT)
        records->pop_front();
    records->push_back(entry);
}

// Answers one settings request with 0 or an errno value. The failure switch comes first, so a
// switched request fails whatever its argument and leaves neither a record nor a new time-out.
int take_setting(unsigned long request, unsigned long arg)
{
    std::lock_guard<std::mutex> g(lock);
    auto f = failing.find(request);
    if (f != failing.end())
        return f->second;
    if (arg == 0)
        return EFAULT;
    int value;
    memcpy(&value, (const void *)arg, sizeof value);
    // Only the time-out has a range to keep; the other requests' values are recorded as they come.
    if (request == CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT) {
        if (value <= 0)
            return EINVAL;
        response_timeout = value;
    }
    keep(&settings, SimNfcSetting{request, value});
    return 0;
}

/* Hex digits with blanks between pairs; false for anything else. */
bool parse_hex(const char *text, bytes *out)
{
    out->clear();
    // The first digit of a pair not yet complete, or -1 between pairs.
    int high = -1;
    for (const char *p = text; *p; p++) {
        // A blank inside a pair is not skipped and fails as a digit below: "0F 01" is read, "0
        // F01" is refused.
        if (*p == ' ' && high < 0)
            continue;
        int d = (*p >= '0' && *p <= '9')   ? *p - '0'
                : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10
                : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                                           : -1;
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            // For "0F", high is 0 and d is 15, which gives the byte 0x0F.
            out->push_back((uint8_t)(high << 4 | d));
            high = -1;
        }
    }
    // A digit left without its partner makes the text invalid. Empty text passes with no bytes, so
    // callers that need some must check for that themselves.
    return high < 0;
}

/* A tag answering raw commands by their first bytes. */
class NfcTag : public SimCtlsCard {
public:
    std::string type() const override { return "nfc_tag"; }
    // The count of passed exchanges is not restarted here: answer_after runs over the life of the
    // tag object.
    void activate() override {}
    SimCtlsReply exchange(const bytes &command) override
    {
        // Comes before the count, so exchanges failed by the reader do not use up answer_after.
        if (reader_error_)
            return {SimCtlsReply::ReaderError, {}};
        // With answer_after 2 the first two exchanges find passed_ at 0 and 1 and stay unanswered;
        // the third finds 2 and goes on to the prefixes.
        if (mute_ || passed_ < answer_after_) {
            passed_++;
            return {SimCtlsReply::Mute, {}};
        }
        const bytes *best = nullptr;
        size_t best_len = 0;
        for (const auto &a : answers_) {
            const bytes &prefix = a.first;
            // For command 06 00, the prefix 06 00 beats 06 in whichever order they are listed. Two
            // matches of equal length are the same bytes, and ">=" lets the later one win.
            if (prefix.size() <= command.size() && prefix.size() >= best_len &&
                std::equal(prefix.begin(), prefix.end(), command.begin())) {
                best = &a.second;
                best_len = prefix.size();
            }
        }
        if (best == nullptr)
            return {SimCtlsReply::Mute, {}};
        return {SimCtlsReply::Answer, *best};
    }

    // The loader registered for the profile type. It returns the tag, or null with *error set.
    static std::unique_ptr<SimCtlsCard> load(const std::string &path, std::string *error)
    {
        dictionary *d = iniparser_load(path.c_str());
        if (d == nullptr) {
            *error = "cannot read " + path;
            return nullptr;
        }
        auto tag = std::make_unique<NfcTag>();
        tag->answer_after_ = iniparser_getint(d, "card:answer_after", 0);
        tag->mute_ = iniparser_getboolean(d, "card:mute", 0) == 1;
        tag->reader_error_ = iniparser_getboolean(d, "card:reader_error", 0) == 1;
        bool ok = tag->answer_after_ >= 0;
        if (!ok)
            *error = path + ": answer_after must be 0 or more";
        // Without an [answers] section the count is not positive, and the tag loads but answers
        // nothing.
        int n = iniparser_getsecnkeys(d, "answers");
        std::vector<const char *> keys(n > 0 ? (size_t)n : 0);
        if (n > 0)
            iniparser_getseckeys(d, "answers", keys.data());
        for (int i = 0; ok && i < n; i++) {
            bytes prefix, answer;
            // iniparser names a key with its section, as "answers:06"; the prefix starts after the
            // colon.
            const char *key = strchr(keys[i], ':') + 1;
            if (!parse_hex(key, &prefix) || prefix.empty() ||
                !parse_hex(iniparser_getstring(d, keys[i], ""), &answer) || answer.empty()) {
                *error = path + ": [answers] " + key + " is not hex = hex";
                ok = false;
            }
            // After a bad line this still adds the pair, but the loop then ends and the tag is
            // discarded.
            tag->answers_.emplace_back(prefix, answer);
        }
        // The key pointers lead into the dictionary, so it is freed only after the loop; the tag
        // holds decoded copies.
        iniparser_freedict(d);
        return ok ? std::move(tag) : nullptr;
    }

private:
    std::vector<std::pair<bytes, bytes>> answers_;
    int answer_after_ = 0;
    int passed_ = 0;
    bool mute_ = false;
    bool reader_error_ = false;
};

} // namespace

void sim_nfc_install(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Each handler holds its own copy of the request number, since it is called long after the
        // loop variable is gone.
        for (unsigned long r : {CTLS_IOCTL_GP_SET_READER_MODE, CTLS_IOCTL_GP_SET_APP_CARD_DET,
                                CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT})
            sim_ctls_reader_add_request(r, [r](unsigned long arg) { return take_setting(r, arg); });
        sim_ctls_add_type("nfc_tag", NfcTag::load);
    });
}

std::vector<SimNfcSetting> sim_nfc_settings(void)
{
    std::lock_guard<std::mutex> g(lock);
    return std::vector<SimNfcSetting>(settings.begin(), settings.end());
}

int sim_nfc_response_timeout(void)
{
    std::lock_guard<std::mutex> g(lock);
    return response_timeout;
}

void sim_nfc_fail_request(unsigned long request, int err)
{
    std::lock_guard<std::mutex> g(lock);
    if (err == 0)
        failing.erase(request);
    else
        failing[request] = err;
}

std::vector<int> sim_nfc_unanswered(void)
{
    std::lock_guard<std::mutex> g(lock);
    return std::vector<int>(unanswered.begin(), unanswered.end());
}

// The requests and the profile type stay registered; only what tests set or recorded is cleared.
void sim_nfc_reset(void)
{
    std::lock_guard<std::mutex> g(lock);
    settings.clear();
    unanswered.clear();
    failing.clear();
    response_timeout = DEFAULT_RESPONSE_TIMEOUT_MS;
}

void sim_nfc_note_unanswered(void)
{
    std::lock_guard<std::mutex> g(lock);
    // Records the time-out in force at this moment. An exchange missed at 200 and another after a
    // change to 500 leave 200, 500.
    keep(&unanswered, response_timeout);
}
