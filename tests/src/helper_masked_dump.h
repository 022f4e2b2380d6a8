// Messages for the masked dump's property test and fuzz target.
//
// A generated message is what a host or the online paths send: lead bytes, one
// template and trail bytes, the template holding elements at any depth, among
// them PIN-related tags (DF AE 02, DF AE 04) whose value is the sentinel, and
// around them what has put parsers out of step before: tags whose later bytes
// are 00, multi-byte and constructed tags, long-form lengths, padding 00 and FF
// between elements, a PIN-related tag as the template itself. Sometimes the
// caller names a wrong trail, so that the template runs into the trail or the
// trail into the template.
//
// The check: the sentinel never reaches the log, neither raw nor in hex, not
// even in part; a message framed right is dumped whole with exactly its
// sentinel bytes masked.
//
// Choices come from a Draw: a random engine in the property test, the fuzzer's
// bytes in the fuzz target. Header only, so that the fuzz target can use it
// without the test framework.
#pragma once

#include "helper_hex.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace masked_dump {

// The value placed under every PIN-related tag. Every window of it holds a
// hex letter, so the digits of a time prefix never match it.
inline const std::vector<uint8_t> kSentinel = {0xC0, 0xFF, 0xEE, 0x15,
                                               0xDE, 0xAD, 0xBE, 0xEF};
// A run of this many sentinel bytes in the log is a leak.
constexpr size_t kWindow = 4;
// The longest message the dump shows.
constexpr size_t kMaxDumped = 1024;

// Answers a number below n.
using Draw = std::function<unsigned(unsigned n)>;

struct Message {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> masked; // bytes with every sentinel byte replaced by '*'
    int lead = 0;
    int trail = 0;       // the trail the caller names
    bool framed = true;  // trail is the message's own
    int secrets = 0;     // sentinel values placed
};

// The text without the blanks and line breaks of a dump's layout.
inline std::string flatten(const std::string &text)
{
    std::string flat;
    for (char c : text)
        if (c != ' ' && c != '\n')
            flat += c;
    return flat;
}

// True when text shows kWindow sentinel bytes in a row, raw or as hex digits.
inline bool shows_sentinel(const std::string &text)
{
    std::string flat = flatten(text);
    for (size_t i = 0; i + kWindow <= kSentinel.size(); i++) {
        std::vector<uint8_t> window(kSentinel.begin() + i, kSentinel.begin() + i + kWindow);
        if (text.find(std::string(window.begin(), window.end())) != std::string::npos ||
            flat.find(hex_text(window)) != std::string::npos)
            return true;
    }
    return false;
}

namespace detail {

// Bytes and their masked view, built side by side.
struct Part {
    std::vector<uint8_t> bytes, masked;

    void add(uint8_t b)
    {
        bytes.push_back(b);
        masked.push_back(b);
    }
    void add(const std::vector<uint8_t> &v)
    {
        for (uint8_t b : v)
            add(b);
    }
    void add(const Part &p)
    {
        bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
        masked.insert(masked.end(), p.masked.begin(), p.masked.end());
    }
    void add_secret()
    {
        bytes.insert(bytes.end(), kSentinel.begin(), kSentinel.end());
        masked.insert(masked.end(), kSentinel.size(), '*');
    }
};

using Tag = std::vector<uint8_t>;

inline const std::vector<Tag> &pin_tags()
{
    // Also card data: the PAN and the stripe tracks are masked as they are.
    static const std::vector<Tag> tags = {{0xDF, 0xAE, 0x02}, {0xDF, 0xAE, 0x04}, {0x5A},
                                          {0x5F, 0x22}, {0xDF, 0xA1, 0x21}};
    return tags;
}

// Primitive tags, among them near misses of the PIN-related ones and tags with
// a 00 byte after the first.
inline const std::vector<Tag> &primitive_tags()
{
    static const std::vector<Tag> tags = {
        {0x5B}, {0x5F, 0x24}, {0xDF, 0xA1, 0x24}, {0xC1}, {0x02}, {0x9F, 0x02}, {0x9F, 0x00}, {0x5F, 0x00}, {0xDF, 0x00},
        {0xDF, 0xAE, 0x03}, {0xDF, 0xAE, 0x00}, {0xDF, 0xAE, 0x82, 0x02}, {0x9F, 0x81, 0x00}};
    return tags;
}

// Constructed tags (20 in the first byte), among them ones with a 00 byte.
inline const std::vector<Tag> &constructed_tags()
{
    static const std::vector<Tag> tags = {{0xE1}, {0xE2}, {0x70}, {0x77}, {0xBF, 0x0C},
                                          {0xBF, 0x00}, {0x3F, 0x81, 0x00}};
    return tags;
}

constexpr int kMaxDepth = 4;

class Generator {
public:
    explicit Generator(const Draw &draw) : draw_(draw) {}

    Message message()
    {
        Message m;
        Part lead = filler(draw_(5));
        Part trail = filler(draw_(5));
        Part all;
        all.add(lead);
        all.add(outer());
        all.add(trail);
        m.bytes = std::move(all.bytes);
        m.masked = std::move(all.masked);
        m.lead = (int)lead.bytes.size();
        m.trail = (int)trail.bytes.size();
        m.secrets = secrets_;
        if (draw_(4) == 0) { // the caller names a wrong trail
            int wrong = m.trail + (int)draw_(5) - 2;
            int most = (int)m.bytes.size() - m.lead;
            wrong = wrong < 0 ? 0 : wrong > most ? most : wrong;
            m.framed = wrong == m.trail;
            m.trail = wrong;
        }
        return m;
    }

private:
    const Tag &pick(const std::vector<Tag> &tags) { return tags[draw_((unsigned)tags.size())]; }

    Part filler(unsigned n)
    {
        Part p;
        for (unsigned i = 0; i < n; i++)
            p.add((uint8_t)draw_(256));
        return p;
    }

    Part secret()
    {
        Part p;
        p.add_secret();
        secrets_++;
        return p;
    }

    // A BER length: the shortest form or a longer one.
    void length(Part &out, size_t n)
    {
        unsigned need = n < 128 ? 0 : n < 256 ? 1 : 2; // bytes after the form byte
        if (need == 0 && draw_(2) == 0) {
            out.add((uint8_t)n);
            return;
        }
        unsigned bytes = need == 0 ? 1 + draw_(4) : need + draw_(5 - need);
        out.add((uint8_t)(0x80 + bytes));
        for (unsigned i = bytes; i-- > 0;)
            out.add((uint8_t)(n >> (8 * i)));
    }

    Part tlv(const Tag &tag, const Part &value)
    {
        Part p;
        p.add(tag);
        length(p, value.bytes.size());
        p.add(value);
        return p;
    }

    void padding(Part &out)
    {
        if (draw_(4) != 0)
            return;
        for (unsigned n = 1 + draw_(2); n-- > 0;)
            out.add(draw_(2) ? 0x00 : 0xFF);
    }

    Part element(int depth)
    {
        unsigned kind = draw_(8);
        if (kind < 2)
            return tlv(pick(pin_tags()), secret());
        if (kind < 4 && depth < kMaxDepth)
            return tlv(pick(constructed_tags()), elements(depth + 1));
        return tlv(pick(primitive_tags()), filler(draw_(10)));
    }

    Part elements(int depth)
    {
        Part p;
        for (unsigned n = draw_(4); n-- > 0;) {
            padding(p);
            p.add(element(depth));
        }
        padding(p);
        return p;
    }

    // The template: usually constructed, sometimes a PIN-related tag itself or
    // a tag that is neither constructed nor usable inside (FF is padding there).
    Part outer()
    {
        switch (draw_(8)) {
        case 0:
            return tlv(pick(pin_tags()), secret());
        case 1:
            return tlv(Tag{0xFF, 0x01}, elements(1));
        default:
            return tlv(pick(constructed_tags()), elements(1));
        }
    }

    const Draw &draw_;
    int secrets_ = 0;
};

} // namespace detail

// A message made of the draws' choices.
inline Message generate(const Draw &draw)
{
    return detail::Generator(draw).message();
}

// True when the check below can judge the message: the bytes that may be
// shown do not happen to hold a window of the sentinel themselves.
inline bool judgeable(const Message &m)
{
    std::string raw(m.masked.begin(), m.masked.end());
    return !shows_sentinel(raw) && !shows_sentinel(hex_text(m.masked));
}

// Checks the log of one dump of m: "" when it is right, else what is wrong.
inline std::string check_log(const Message &m, const std::string &log)
{
    if (!judgeable(m))
        return "";
    if (shows_sentinel(log))
        return "the sentinel reached the log";
    if (m.bytes.size() > kMaxDumped)
        return log.empty() ? "" : "a message above the limit was dumped";
    if (!m.framed)
        return "";
    if (log.find("Error while parsing") != std::string::npos ||
        flatten(log).find(hex_text(m.masked)) == std::string::npos)
        return "a well-formed message was not dumped with exactly its secrets masked";
    return "";
}

} // namespace masked_dump
