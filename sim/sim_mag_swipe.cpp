/*
 * The simulated stripe reader and its track encoder (see sim_mag_swipe.h).
 */
#include "sim/sim_mag_swipe.h"

#include "platform/root.h"
#include "sim/sim_card_slot.h"

#include <algorithm>
#include <cerrno>
#include <iniparser/iniparser.h>
#include <unistd.h>

namespace {

/* The layout of one coding: data bits per character, parity, sentinels and
 * the range of characters it writes. */
struct Layout {
    int bits;        /* data bits per character */
    bool odd;        /* odd parity (else even) */
    int start, end;  /* sentinel values */
    int base;        /* text character of value 0 */
};

// The coding is looked at before the track number, so with JIS II all three tracks share one
// layout.
Layout layout_of(int track, StripeCoding coding)
{
    if (coding == StripeCoding::JisII)
        return {7, false, 0x7F, 0x7F, 0};
    if (track == 1)
        return {6, true, 0x05, 0x1F, 0x20}; /* "%" and "?" */
    return {4, true, 0x0B, 0x0F, 0x30};     /* ";" and "?" */
}

// Appends the data bits from the least significant up, then the parity bit. On track 1 the start
// sentinel 0x05 becomes 101000, and its two ones call for parity 1: "1010001".
void put_character(std::string *bits, const Layout &l, int value)
{
    int ones = 0;
    for (int i = 0; i < l.bits; i++) {
        int b = (value >> i) & 1;
        ones += b;
        bits->push_back(b ? '1' : '0');
    }
    bool parity = l.odd ? ones % 2 == 0 : ones % 2 == 1;
    bits->push_back(parity ? '1' : '0');
}

} // namespace

std::string stripe_track_bits(int track, const StripeTrack &t)
{
    const Layout l = layout_of(track, t.coding);
    const int limit = 1 << l.bits;
    std::string bits;
    /* The standard LRC covers the start sentinel; JIS II's does not. */
    int lrc = t.coding == StripeCoding::JisII ? 0 : l.start;
    put_character(&bits, l, l.start);
    for (unsigned char c : t.data) {
        // The unsigned byte keeps text above 7F from turning negative here. On track 2, "9" gives
        // 9, while "A" gives 0x41 - 0x30 = 17, beyond the limit of 16, and the whole track is
        // refused.
        int v = (int)c - l.base;
        if (v < 0 || v >= limit || (t.coding == StripeCoding::JisII && v == 0))
            return "";
        put_character(&bits, l, v);
        lrc ^= v;
    }
    put_character(&bits, l, l.end);
    // The end sentinel counts in both codings. Track 2 with "12" gives 0B ^ 1 ^ 2 ^ 0F = 7.
    lrc ^= l.end;
    // The LRC character gets a parity bit from its own bits, like any other character; the parity
    // bits of the data play no part in it.
    put_character(&bits, l, lrc);
    return bits;
}

std::vector<uint8_t> stripe_record(const StripeTrack tracks[3], bool backwards)
{
    constexpr size_t kFieldBits = MAG_SWIPE_FIELD_SIZE * 8;
    constexpr size_t kLeadingZeros = 8;
    std::vector<uint8_t> record(MAG_SWIPE_RECORD_SIZE, 0);
    for (int i = 0; i < 3; i++) {
        if (tracks[i].data.empty())
            continue;
        std::string bits = stripe_track_bits(i + 1, tracks[i]);
        // An encoded track has at least its sentinels and LRC, so empty bits can only mean a
        // refused character. One bad track gives up the whole record.
        if (bits.empty() || bits.size() + kLeadingZeros > kFieldBits)
            return {};
        std::string field = std::string(kLeadingZeros, '0') + bits;
        field.resize(kFieldBits, '0');
        // Reversing after the padding moves the unused zeros in front of the data and leaves the
        // eight leading zeros at the field's end.
        if (backwards)
            std::reverse(field.begin(), field.end());
        // Bits fill each byte from the top: bit 0 is 0x80 of the field's first byte, bit 9 is 0x40
        // of its second.
        for (size_t b = 0; b < kFieldBits; b++)
            if (field[b] == '1')
                record[i * MAG_SWIPE_FIELD_SIZE + b / 8] |= (uint8_t)(0x80 >> (b % 8));
    }
    return record;
}

std::vector<uint8_t> stripe_profile_record(const std::string &profile, bool backwards,
                                           std::string *error)
{
    // A path with a slash is used as given, without going through the root.
    std::string path = profile.find('/') != std::string::npos
                           ? profile
                           : vqx_path((std::string(SIM_CARDS_DIR) + "/" + profile + ".ini").c_str());
    if (profile.empty() || access(path.c_str(), R_OK) != 0) {
        *error = "no card profile " + path;
        return {};
    }
    dictionary *d = iniparser_load(path.c_str());
    if (d == nullptr) {
        *error = "cannot read " + path;
        return {};
    }
    std::vector<uint8_t> record;
    if (iniparser_find_entry(d, "stripe") == 0) {
        *error = "the card has no stripe";
    } else {
        std::string coding = iniparser_getstring(d, "stripe:coding", "standard");
        StripeCoding c = coding == "jis2" ? StripeCoding::JisII : StripeCoding::Standard;
        StripeTrack tracks[3];
        const char *keys[3] = {"stripe:track1", "stripe:track2", "stripe:track3"};
        for (int i = 0; i < 3; i++)
            tracks[i] = {iniparser_getstring(d, keys[i], ""), c};
        // An unknown coding was provisionally taken as Standard above; testing it first keeps its
        // tracks from being encoded. A section without any track is no error: it yields a record
        // of zeros.
        if (coding != "standard" && coding != "jis2")
            *error = "coding must be standard or jis2";
        else if ((record = stripe_record(tracks, backwards)).empty())
            *error = "a track does not fit or holds a character its coding cannot write";
        // Success is judged by *error alone, so the caller must pass it in empty.
        if (!error->empty())
            record.clear();
    }
    iniparser_freedict(d);
    return record;
}

SimMagSwipe::SimMagSwipe() : SimDevice(MAG_SWIPE_DEVICE, SOCK_SEQPACKET) {}

void SimMagSwipe::swipe(const std::vector<uint8_t> &record)
{
    push(record.data(), record.size());
}

bool SimMagSwipe::powered() const
{
    std::lock_guard<std::mutex> g(lock_);
    return powered_;
}

int SimMagSwipe::leading_zeros() const
{
    std::lock_guard<std::mutex> g(lock_);
    return leading_zeros_;
}

// Returns 0 or a positive errno value. The argument is the address of an int, tested for null
// before it is read; a clear request needs none.
int SimMagSwipe::answer(unsigned long request, unsigned long arg)
{
    const int *value = reinterpret_cast<const int *>(arg);
    switch (request) {
    case MAG_SWIPE_CLEAR:
        return 0;
    case MAG_SWIPE_POWER:
        if (value == nullptr)
            return EFAULT;
        powered_ = *value != 0;
        return 0;
    case MAG_SWIPE_LEADING_ZEROS:
        if (value == nullptr)
            return EFAULT;
        // Only remembered for leading_zeros(); the encoder keeps to its own eight zeros whatever
        // is set here.
        leading_zeros_ = *value;
        return 0;
    default:
        return ENOTTY;
    }
}

std::shared_ptr<SimMagSwipe> sim_mag_swipe_install()
{
    return sim_install<SimMagSwipe>();
}
