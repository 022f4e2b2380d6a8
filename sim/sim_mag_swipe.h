/*
 * The simulated magnetic stripe reader "/dev/mag-swipe" and an encoder that
 * makes its records from track text.
 *
 * Each descriptor is a sequenced-packet socket end: one swipe is one
 * 288-byte record, read whole, and poll works unchanged. The reader answers
 * its three requests (clear, power, leading zeros) and, as every simulated
 * device, can be made to fail an open or a request. A test can also push a
 * record of the wrong length.
 *
 * The encoder writes tracks as ISO/IEC 7811 lays them on the stripe: track 1
 * in 7-bit characters (6 data bits, least significant first, and an odd parity
 * bit), tracks 2 and 3 in 5-bit characters (4 + odd parity), each between its
 * start and end sentinels and followed by the LRC; or the JIS II layout
 * (8-bit characters: 7 data bits and an even parity bit, 7F as both
 * sentinels, then the LRC). A track read backwards is its field's bits in
 * reverse order.
 */
#pragma once

#include "platform/mag_swipe_dev.h"
#include "sim/sim_device.h"

#include <cstdint>
#include <string>
#include <vector>

enum class StripeCoding { Standard, JisII };

/* One track to encode: its data characters only (no sentinels, no LRC). */
struct StripeTrack {
    std::string data;
    StripeCoding coding = StripeCoding::Standard;
};

/* The bits of one track (characters "0"/"1"), sentinels and LRC included;
 * empty when a character cannot be written in the coding (track 1: " ".."_",
 * tracks 2 and 3: "0".."?", JIS II: 01..7F). track is 1, 2 or 3. */
std::string stripe_track_bits(int track, const StripeTrack &t);

/* A 288-byte record of up to three tracks (an empty text leaves its field
 * zero); backwards reverses each field, as a card swiped the other way.
 * Empty when a track does not encode or does not fit its field. */
std::vector<uint8_t> stripe_record(const StripeTrack tracks[3], bool backwards = false);

class SimMagSwipe : public SimDevice {
public:
    SimMagSwipe();

    /* One swipe: the record reaches every open descriptor. */
    void swipe(const std::vector<uint8_t> &record);
    /* The reader's power as the last power request left it. */
    bool powered() const;
    int leading_zeros() const;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    bool powered_ = false;
    int leading_zeros_ = 0;
};

/* The record of a card profile's [stripe] section: a name (looked up as
 * <root>/sim/cards/NAME.ini) or a path containing '/'. Keys: track1, track2,
 * track3 (data characters only) and coding ("standard" or "jis2"). Empty, with
 * *error set, when the profile or its section is missing or a track does not
 * encode. */
std::vector<uint8_t> stripe_profile_record(const std::string &profile, bool backwards,
                                           std::string *error);

/* Registers a fresh simulated stripe reader and returns it. */
std::shared_ptr<SimMagSwipe> sim_mag_swipe_install();
