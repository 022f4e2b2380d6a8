// Windows of a card's record, as a hostile host picks them from a card that
// honours a short Le: READ RECORD with Le = offset gives the record's first
// bytes, GET RESPONSE with Le = length the next ones. The tests of the card
// pass-throughs read such windows and check that none holding a PAN or track
// 2 byte leaves in plain.
#pragma once

#include "helpers.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace card_windows {

// PANs in the shipped layout: the profile's own, one of another issuer, and
// one of 19 digits (odd: padded with F in 5A and in track 2).
inline std::vector<std::string> pans(const std::string &shipped)
{
    return {shipped, "4761739001010010", "6799998900000060018"};
}

// The value of 5A and of 57 for a PAN, with the shipped expiry, service code
// and discretionary data, padded with F to whole bytes.
inline std::string pan_value(const std::string &pan)
{
    return pan.size() % 2 ? pan + "F" : pan;
}
inline std::string track2_value(const std::string &pan)
{
    std::string t = pan + "D30122010000000000";
    return t.size() % 2 ? t + "F" : t;
}

// The text of a card profile with its PAN and track 2 replaced and Le
// honoured.
inline std::string profile(const std::string &shipped_text, const std::string &pan)
{
    std::string out;
    size_t pos = 0;
    while (pos < shipped_text.size()) {
        size_t end = shipped_text.find('\n', pos);
        if (end == std::string::npos)
            end = shipped_text.size();
        std::string line = shipped_text.substr(pos, end - pos);
        if (line.rfind("tag.5A =", 0) == 0)
            line = "tag.5A = " + pan_value(pan);
        else if (line.rfind("tag.57 =", 0) == 0)
            line = "tag.57 = " + track2_value(pan);
        out += line + "\n";
        if (line == "[card]")
            out += "honour_le = 1\n";
        pos = end + 1;
    }
    return out;
}

// Where the PAN's and track 2's bytes lie in a record: [first, end) each.
inline std::vector<std::pair<size_t, size_t>> secret_spans(const std::vector<uint8_t> &record,
                                                           const std::string &pan)
{
    std::vector<std::pair<size_t, size_t>> spans;
    for (const std::string &hex : {pan_value(pan), track2_value(pan)}) {
        const std::vector<uint8_t> v = hex_bytes(hex);
        auto at = std::search(record.begin(), record.end(), v.begin(), v.end());
        if (at != record.end())
            spans.push_back({(size_t)(at - record.begin()), (size_t)(at - record.begin()) + v.size()});
    }
    return spans;
}

// Whether the window [offset, offset + length) holds a byte of a span.
inline bool overlaps(const std::vector<std::pair<size_t, size_t>> &spans, size_t offset,
                     size_t length)
{
    for (const auto &s : spans)
        if (offset < s.second && s.first < offset + length)
            return true;
    return false;
}

// The windows read of a record of n bytes: every offset from 1 (Le 00 asks
// for the whole record) to n - 1, each with `lengths` of the lengths 1, 2,
// the longest and three picked with a fixed seed, taken in turn from offset
// to offset, so that each kind of length meets offsets all along the record.
// (Each window costs the terminal an encryption, and each encryption a
// durable write of the key serial number: the windows are few per offset.)
inline std::vector<std::pair<size_t, size_t>> windows(size_t n, size_t lengths)
{
    std::vector<std::pair<size_t, size_t>> out;
    std::mt19937 pick(20261214);
    for (size_t offset = 1; offset < n; offset++) {
        const size_t longest = n - offset;
        std::vector<size_t> kinds = {1, 2, longest};
        for (int i = 0; i < 3; i++)
            kinds.push_back(1 + pick() % longest);
        std::vector<size_t> chosen;
        for (size_t i = 0; i < lengths && i < kinds.size(); i++) {
            const size_t l = kinds[(offset + i) % kinds.size()];
            if (l <= longest && std::find(chosen.begin(), chosen.end(), l) == chosen.end())
                chosen.push_back(l);
        }
        for (size_t l : chosen)
            out.push_back({offset, l});
    }
    return out;
}

} // namespace card_windows
