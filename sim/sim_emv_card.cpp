/*
 * A simulated EMV contact card driven by a card profile (see sim_emv_card.h).
 */
#include "sim/sim_emv_card.h"

#include "platform/root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iniparser/iniparser.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// select() compares the name in a SELECT with these two byte for byte before it looks at any AID.
// The directory answers then return the same text in tag 84.
const char kPseName[] = "1PAY.SYS.DDF01";
const char kPpseName[] = "2PAY.SYS.DDF01";

bytes sw(uint8_t sw1, uint8_t sw2)
{
    return {sw1, sw2};
}

// Taking data by value lets callers pass a member such as rest_ or challenge_ without the status
// word being appended to the stored bytes.
bytes with_sw(bytes data, uint8_t sw1, uint8_t sw2)
{
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

/* Hex text with optional blanks; false for anything else. */
bool parse_hex(const char *text, bytes *out)
{
    // high holds the first digit of a pair, or -1 between pairs. Blanks are skipped wherever they
    // stand, even inside a pair, so "9F 38" and "9 F38" both give 9F 38. Empty text succeeds with
    // no bytes, so callers that need a value check the size themselves.
    out->clear();
    int high = -1;
    for (const char *p = text; *p; p++) {
        if (isspace((unsigned char)*p))
            continue;
        if (!isxdigit((unsigned char)*p))
            return false;
        int v = isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out->push_back((uint8_t)(high << 4 | v));
            high = -1;
        }
    }
    // A digit left waiting means an odd count: "3B6" fails here although 3B is already in *out.
    // Callers must not use *out after false.
    return high < 0;
}

bool parse_tag(const std::string &text, uint32_t *tag)
{
    // The tag is packed big-endian into 32 bits, so "9F38" becomes 0x9F38 and more than four bytes
    // would not fit. *tag is written only on success.
    bytes b;
    if (!parse_hex(text.c_str(), &b) || b.empty() || b.size() > 4)
        return false;
    uint32_t t = 0;
    for (uint8_t x : b)
        t = t << 8 | x;
    *tag = t;
    return true;
}

void put_tag(bytes *out, uint32_t tag)
{
    // Leading zero bytes are dropped, the reverse of parse_tag: 0x9F38 is written as 9F 38 and
    // 0x50 as 50. The shift == 0 case makes tag 0 still take one byte.
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t b = (uint8_t)(tag >> shift);
        if (b != 0 || started || shift == 0) {
            out->push_back(b);
            started = true;
        }
    }
}

void put_tlv(bytes *out, uint32_t tag, const bytes &value)
{
    put_tag(out, tag);
    // BER length in its shortest form: 127 bytes are written as 7F, 200 as 81 C8 and 300 as 82 01
    // 2C.
    size_t n = value.size();
    if (n < 0x80) {
        out->push_back((uint8_t)n);
    } else if (n < 0x100) {
        out->push_back(0x81);
        out->push_back((uint8_t)n);
    } else {
        out->push_back(0x82);
        out->push_back((uint8_t)(n >> 8));
        out->push_back((uint8_t)n);
    }
    out->insert(out->end(), value.begin(), value.end());
}

bytes tlv(uint32_t tag, const bytes &value)
{
    bytes out;
    put_tlv(&out, tag, value);
    return out;
}

bytes text_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

/* The total length a DOL asks for; -1 when malformed. */
long dol_length(const bytes &dol)
{
    // A DOL is a list of tag and one-byte length pairs with no values. A first tag byte whose low
    // five bits are all set is followed by more tag bytes, each with its top bit set except the
    // last. For 9F 66 04 9C 01 the total is 4 + 1 = 5. An empty DOL gives 0, and a tag without a
    // length gives -1.
    const unsigned char *p = dol.data(), *end = p + dol.size();
    long total = 0;
    while (p < end) {
        if ((*p & 0x1F) == 0x1F) {
            do
                p++;
            while (p < end && (*p & 0x80));
        }
        p++;
        if (p >= end)
            return -1;
        total += *p++;
    }
    return total;
}

/* The bytes that a tag of a DOL takes in the DOL's data; empty when the DOL
 * does not ask for it or the data are short. */
bytes dol_value(const bytes &dol, const bytes &data, uint32_t wanted)
{
    const unsigned char *p = dol.data(), *end = p + dol.size();
    // at is the offset in data of the current entry's value, the sum of the lengths passed so far.
    // With the DOL 9F 66 04 9C 01, asking for 9C skips four bytes and returns the one at offset 4.
    size_t at = 0;
    while (p < end) {
        uint32_t tag = *p;
        if ((*p & 0x1F) == 0x1F) {
            do {
                p++;
                if (p < end)
                    tag = tag << 8 | *p;
            } while (p < end && (*p & 0x80));
        }
        p++;
        if (p >= end)
            return {};
        size_t n = *p++;
        if (tag == wanted)
            return at + n <= data.size() ? bytes(data.begin() + (long)at,
                                                 data.begin() + (long)(at + n))
                                         : bytes();
        at += n;
    }
    return {};
}

std::vector<std::string> words(const char *text)
{
    std::vector<std::string> out;
    // A null text counts as empty. Commas become blanks first, so "a, b" and "a b" give the same
    // list and doubled separators add no empty words.
    std::string s(text ? text : "");
    for (char &c : s)
        if (c == ',')
            c = ' ';
    std::istringstream in(s);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

/* Reads the keys of one section into an application. */
bool read_section(dictionary *d, const std::string &section, SimEmvCard::Application *app,
                  std::string *error)
{
    // A section with no keys counts as success, which makes the ".cert" section optional. The main
    // section's existence is checked by load() before it calls here.
    int n = iniparser_getsecnkeys(d, section.c_str());
    if (n <= 0)
        return true;
    // The names point into the dictionary and have the form "section:key", hence the section's
    // length plus one is cut off below. They stay valid only while d is not freed.
    std::vector<const char *> keys((size_t)n);
    iniparser_getseckeys(d, section.c_str(), keys.data());
    for (const char *full : keys) {
        std::string key = std::string(full).substr(section.size() + 1);
        const char *value = iniparser_getstring(d, full, "");
        // Every refused value ends the whole load with the full key name in the message; what was
        // already stored in *app is discarded with the card.
        auto bad = [&]() {
            *error = "bad value of " + std::string(full);
            return false;
        };
        bytes b;
        uint32_t tag = 0;
        if (key == "aid") {
            if (!parse_hex(value, &app->aid) || app->aid.size() < 5 || app->aid.size() > 16)
                return bad();
        } else if (key == "label") {
            app->label = value;
        } else if (key == "preferred_name") {
            app->preferred_name = value;
        } else if (key == "priority") {
            if (!parse_hex(value, &b) || b.size() != 1)
                return bad();
            app->priority = b[0];
        } else if (key == "blocked") {
            app->blocked = atoi(value) != 0;
        } else if (key == "in_ddf") {
            app->in_ddf = atoi(value) != 0;
        } else if (key == "pdol") {
            // An empty PDOL is accepted and has length 0. One that dol_length cannot walk is
            // refused here, so get_processing_options can compare lengths without handling -1.
            if (!parse_hex(value, &app->pdol) || dol_length(app->pdol) < 0)
                return bad();
        } else if (key == "aip") {
            if (!parse_hex(value, &app->aip) || app->aip.size() != 2)
                return bad();
        } else if (key == "afl") {
            // AFL entries are four bytes each, so any other multiple is malformed.
            if (!parse_hex(value, &app->afl) || app->afl.size() % 4 != 0)
                return bad();
        } else if (key == "decision") {
            std::string v = value;
            if (v == "offline")
                app->decision = SimEmvCard::Application::Offline;
            else if (v == "online")
                app->decision = SimEmvCard::Application::Online;
            else if (v == "decline")
                app->decision = SimEmvCard::Application::Decline;
            else
                return bad();
        } else if (key == "kernel") {
            // Zero is refused because a kernel of 0 marks an application as contact-only: ppse_fci
            // leaves it out and get_processing_options takes the contact path for it.
            if (!parse_hex(value, &b) || b.size() != 1 || b[0] == 0)
                return bad();
            app->kernel = b[0];
        } else if (key == "cvm") {
            static const std::map<std::string, SimEmvCard::Application::Cvm> cvms = {
                {"none", SimEmvCard::Application::NoCvm},
                {"signature", SimEmvCard::Application::Signature},
                {"online_pin", SimEmvCard::Application::OnlinePin},
                {"device", SimEmvCard::Application::Device}};
            auto it = cvms.find(value);
            if (it == cvms.end())
                return bad();
            app->cvm = it->second;
        } else if (key == "see_phone") {
            app->see_phone = atoi(value) != 0;
        } else if (key == "insert_card") {
            app->insert_card = atoi(value) != 0;
        } else if (key == "second_ac") {
            // Any text other than "decline" lets the card approve at the second GENERATE AC;
            // generate_ac still checks the other conditions there.
            app->second_approve = std::string(value) != "decline";
        } else if (key == "issuer_auth_required") {
            app->issuer_auth_required = atoi(value) != 0;
        } else if (key == "writable") {
            // Tags are appended, so they add to those already listed. put_data accepts an
            // unsecured PUT DATA only for tags in this list.
            for (const std::string &w : words(value)) {
                if (!parse_tag(w, &tag))
                    return bad();
                app->writable.push_back(tag);
            }
        } else if (key == "icc_modulus") {
            if (!parse_hex(value, &app->icc_modulus))
                return bad();
        } else if (key == "icc_private_exponent") {
            if (!parse_hex(value, &app->icc_private_exponent))
                return bad();
        } else if (key == "pin_modulus") {
            if (!parse_hex(value, &app->pin_modulus))
                return bad();
        } else if (key == "pin_private_exponent") {
            if (!parse_hex(value, &app->pin_private_exponent))
                return bad();
        } else if (key.rfind("tag.", 0) == 0) {
            // iniparser gives key names in lower case, which parse_hex reads as well as upper
            // case. A tag given as both "tag." and "text." keeps the one read last.
            if (!parse_tag(key.substr(4), &tag) || !parse_hex(value, &b))
                return bad();
            app->objects[tag] = b;
        } else if (key.rfind("text.", 0) == 0) {
            if (!parse_tag(key.substr(5), &tag))
                return bad();
            app->objects[tag] = text_bytes(value);
        } else if (key.rfind("record.", 0) == 0) {
            int sfi = 0, rec = 0;
            char tail = 0;
            // The %c catches trailing text: "1.2" converts two items and passes, "1.2x" converts
            // three and is refused. SFI 1 to 30 and record 1 to 255 are the ranges a READ RECORD
            // can address.
            if (sscanf(key.c_str() + 7, "%d.%d%c", &sfi, &rec, &tail) != 2 || sfi < 1 ||
                sfi > 30 || rec < 1 || rec > 255)
                return bad();
            std::vector<uint32_t> tags;
            for (const std::string &w : words(value)) {
                if (!parse_tag(w, &tag))
                    return bad();
                tags.push_back(tag);
            }
            app->records[{sfi, rec}] = tags;
        } else if (key == "fci_data") {
            for (const std::string &w : words(value)) {
                if (!parse_tag(w, &tag))
                    return bad();
                app->fci_data.push_back(tag);
            }
        } else {
            *error = "unknown key " + std::string(full);
            return false;
        }
    }
    return true;
}

} // namespace

std::unique_ptr<SimEmvCard> SimEmvCard::load(const std::string &path, std::string *error)
{
    // Callers may pass no error string; the dummy then takes the messages so that the code below
    // can write *error freely.
    std::string dummy;
    if (error == nullptr)
        error = &dummy;
    dictionary *d = iniparser_load(path.c_str());
    if (d == nullptr) {
        *error = "cannot read " + path;
        return nullptr;
    }
    std::unique_ptr<SimEmvCard> card(new SimEmvCard);
    // From here on a failure clears ok instead of returning, so that the dictionary is freed at
    // one place at the end. Later checks run only while ok holds, which keeps the first error
    // message.
    bool ok = parse_hex(iniparser_getstring(d, "card:atr", ""), &card->atr_) &&
              card->atr_.size() >= 2 && card->atr_.size() <= 33;
    if (!ok)
        *error = "card:atr missing or malformed";
    card->pse_ = iniparser_getint(d, "card:pse", 0) != 0;
    card->pse_sfi_ = iniparser_getint(d, "card:pse_sfi", 1);
    card->ppse_ = iniparser_getint(d, "card:ppse", 0) != 0;
    card->honour_le_ = iniparser_getint(d, "card:honour_le", 0) != 0;
    card->ddf_sfi_ = iniparser_getint(d, "card:ddf_sfi", 2);
    // The nested directory is optional. Its SFI must differ from the PSE's because read_record
    // tells the two directories apart by SFI alone. Its name has the 5 to 16 bytes of an AID.
    if (ok && (!parse_hex(iniparser_getstring(d, "card:ddf", ""), &card->ddf_) ||
               (!card->ddf_.empty() &&
                (card->ddf_.size() < 5 || card->ddf_.size() > 16 || card->ddf_sfi_ < 1 ||
                 card->ddf_sfi_ > 30 || card->ddf_sfi_ == card->pse_sfi_)))) {
        *error = "card: bad nested directory (ddf, ddf_sfi)";
        ok = false;
    }
    card->pin_ = iniparser_getstring(d, "card:pin", "");
    card->pin_try_limit_ = iniparser_getint(d, "card:pin_try_limit", 3);
    // Without its own key the counter starts full. Starting it lower, down to 0, gives a card with
    // some or all PIN tries already used.
    card->pin_tries_ = iniparser_getint(d, "card:pin_tries", card->pin_try_limit_);
    if (ok && (!parse_hex(iniparser_getstring(d, "card:master_key", ""), &card->master_key_) ||
               card->master_key_.size() != 16)) {
        *error = "card:master_key must be 16 bytes";
        ok = false;
    }
    bytes atc;
    if (ok && parse_hex(iniparser_getstring(d, "card:atc", "0000"), &atc) && atc.size() == 2)
        card->atc_ = (unsigned)(atc[0] << 8 | atc[1]);
    else if (ok) {
        *error = "card:atc must be 2 bytes";
        ok = false;
    }
    // The profile's own counters are kept apart from the running ones: keep_counters_in compares
    // them with the stored file to see whether the profile has changed since.
    card->profile_atc_ = card->atc_;
    bytes last_online;
    const char *last_online_text = iniparser_getstring(d, "card:last_online_atc", nullptr);
    if (ok && last_online_text &&
        (!parse_hex(last_online_text, &last_online) || last_online.size() != 2)) {
        *error = "card:last_online_atc must be 2 bytes";
        ok = false;
    } else if (ok && last_online_text) {
        // Without the key, last_online_atc_ keeps its initial value. A negative value means the
        // card keeps no such counter, and get_data and external_authenticate then leave it alone.
        card->last_online_atc_ = (int)(last_online[0] << 8 | last_online[1]);
    }
    card->profile_last_online_atc_ = card->last_online_atc_;
    if (ok && (card->pse_sfi_ < 1 || card->pse_sfi_ > 30 || card->pin_try_limit_ < 1 ||
               card->pin_try_limit_ > 15 || card->pin_tries_ < 0 ||
               card->pin_tries_ > card->pin_try_limit_ ||
               (!card->pin_.empty() && (card->pin_.size() < 4 || card->pin_.size() > 12 ||
                                        card->pin_.find_first_not_of("0123456789") !=
                                            std::string::npos)))) {
        *error = "card: bad PIN, try counter or PSE SFI";
        ok = false;
    }
    // The order of names in card:applications is the order of apps_, and so the order of directory
    // entries and of partial SELECT matches.
    for (const std::string &name : words(iniparser_getstring(d, "card:applications", ""))) {
        if (!ok)
            break;
        Application app;
        app.name = name;
        std::string section = name;
        // iniparser stores section names in lower case, so the lookup needs a lowered copy;
        // app.name keeps the spelling of the profile.
        for (char &c : section)
            c = (char)tolower((unsigned char)c);
        if (iniparser_find_entry(d, section.c_str()) == 0) {
            *error = "no section [" + name + "]";
            ok = false;
        } else {
            // The ".cert" section is read second into the same application, so a key present in
            // both takes its value from there, while list keys such as writable grow.
            ok = read_section(d, section, &app, error) &&
                 read_section(d, section + ".cert", &app, error);
        }
        if (ok && (app.aid.empty() || app.aip.empty() || app.afl.empty())) {
            *error = "[" + name + "] needs aid, aip and afl";
            ok = false;
        }
        if (ok)
            card->apps_.push_back(app);
    }
    // At least one application is guaranteed from here on; get_data and put_data rely on it when
    // they fall back to apps_.front().
    if (ok && card->apps_.empty()) {
        *error = "card:applications names none";
        ok = false;
    }
    iniparser_freedict(d);
    return ok ? std::move(card) : nullptr;
}

void SimEmvCard::reset()
{
    // Clears what belongs to a selection and its transaction. The counters, the PIN tries, the
    // blocked flags and objects changed by PUT DATA stay, as they outlive a selection. Because
    // current_ points into apps_, that list must not change while an application is selected.
    current_ = nullptr;
    directory_selected_ = false;
    processing_ = false;
    ac_count_ = 0;
    arqc_.clear();
    signed_transaction_data_.clear();
    issuer_authenticated_ = issuer_auth_failed_ = false;
    pin_verified_ = false;
    challenge_.clear();
    last_select_name_.clear();
    next_occurrence_ = 0;
    rest_.clear();
}

bool SimEmvCard::blocked(const bytes &aid) const
{
    // An AID that the card does not have is reported as not blocked. The comparison is on the
    // whole AID, unlike the prefix match of select().
    for (const Application &a : apps_)
        if (a.aid == aid)
            return a.blocked;
    return false;
}

bytes SimEmvCard::transmit(const bytes &c)
{
    if (c.size() < 4)
        return sw(0x67, 0x00);
    bytes data;
    // Only short commands are taken. Four bytes are a bare header, five end in Le, and longer ones
    // carry Lc, the data and perhaps Le. With Lc 05 the command must have 10 bytes, or 11 with Le.
    // Lc 00 followed by more bytes, the extended form, is refused.
    int le = -1; /* none */
    if (c.size() == 5) {
        le = c[4];
    } else if (c.size() > 5) {
        size_t lc = c[4];
        if (lc == 0 || (c.size() != 5 + lc && c.size() != 6 + lc))
            return sw(0x67, 0x00);
        data.assign(c.begin() + 5, c.begin() + 5 + (long)lc);
        if (c.size() == 6 + lc)
            le = c.back();
    }
    // Without honour_le the answer goes out whole whatever Le asked, and GET RESPONSE is an
    // unknown instruction.
    if (!honour_le_)
        return answer(c, data);
    // rest_ must be read before it is cleared, and cleared before cut_to_le stores a new
    // remainder. Any command other than GET RESPONSE therefore drops what was left of the previous
    // answer.
    bytes r = c[0] == 0x00 && c[1] == 0xC0 ? get_response() : answer(c, data);
    rest_.clear();
    return cut_to_le(r, le);
}

bytes SimEmvCard::get_response()
{
    return rest_.empty() ? sw(0x69, 0x85) : with_sw(rest_, 0x90, 0x00);
}

bytes SimEmvCard::cut_to_le(const bytes &r, int le)
{
    /* Le 00 asks for up to 256 bytes, as many as any answer here has. */
    if (r.size() < 2)
        return r;
    // n counts the data without the status word. Answers with a status other than 90 00 pass
    // uncut. With 20 data bytes and Le 8, the caller gets 8 bytes and 90 00, and the other 12 wait
    // in rest_. A GET RESPONSE with Le 8 then yields 8 more and leaves 4.
    size_t n = r.size() - 2;
    if (le <= 0 || n <= (size_t)le || r[n] != 0x90 || r[n + 1] != 0x00)
        return r;
    rest_.assign(r.begin() + le, r.begin() + (long)n);
    bytes cut(r.begin(), r.begin() + le);
    return with_sw(cut, 0x90, 0x00);
}

bytes SimEmvCard::answer(const bytes &c, const bytes &data)
{
    // The class byte decides first: 84 is a secured issuer script command, and 04 with DA is PUT
    // DATA with a MAC. An unknown instruction in a known class gives 6D 00, an unknown class 6E
    // 00.
    uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
    if (cla == 0x84 || (cla == 0x04 && ins == 0xDA))
        return cla == 0x04 ? put_data(c, data, true) : script_command(c, data);
    if (cla == 0x00) {
        switch (ins) {
        case 0xA4:
            return p1 == 0x04 ? select(data, p2) : sw(0x6A, 0x86);
        case 0xB2:
            return read_record(p1, p2);
        case 0x84:
            return get_challenge();
        case 0x20:
            return p1 == 0x00 ? verify(p2, data) : sw(0x6A, 0x86);
        case 0x88:
            return internal_authenticate(data);
        case 0x82:
            return external_authenticate(data);
        default:
            return sw(0x6D, 0x00);
        }
    }
    if (cla == 0x80) {
        switch (ins) {
        case 0xA8:
            return get_processing_options(data);
        case 0xCA:
            return get_data(p1, p2);
        case 0xDA:
            return put_data(c, data, false);
        case 0xAE:
            return generate_ac(p1, data);
        default:
            return sw(0x6D, 0x00);
        }
    }
    return sw(0x6E, 0x00);
}

bytes SimEmvCard::fci(const Application &app) const
{
    bytes a5;
    if (!app.label.empty())
        put_tlv(&a5, 0x50, text_bytes(app.label));
    if (app.priority != 0)
        put_tlv(&a5, 0x87, {app.priority});
    if (!app.pdol.empty())
        put_tlv(&a5, 0x9F38, app.pdol);
    auto lang = app.objects.find(0x5F2D);
    if (lang != app.objects.end())
        put_tlv(&a5, 0x5F2D, lang->second);
    // 9F11 names the character table in which 9F12 is to be read, so the two are sent together or
    // not at all.
    if (!app.preferred_name.empty()) {
        put_tlv(&a5, 0x9F11, {0x01});
        put_tlv(&a5, 0x9F12, text_bytes(app.preferred_name));
    }
    if (!app.fci_data.empty())
        put_tlv(&a5, 0xBF0C, objects_of(app, app.fci_data));
    bytes inner = tlv(0x84, app.aid);
    put_tlv(&inner, 0xA5, a5);
    return tlv(0x6F, inner);
}

bytes SimEmvCard::directory_fci(const bytes &name, int sfi) const
{
    bytes inner = tlv(0x84, name);
    put_tlv(&inner, 0xA5, tlv(0x88, {(uint8_t)sfi}));
    return tlv(0x6F, inner);
}

bytes SimEmvCard::ppse_fci() const
{
    bytes entries;
    for (const Application &app : apps_) {
        // Only applications with a contactless kernel are offered here; a contact-only one can
        // still be selected by its AID.
        if (app.kernel == 0)
            continue;
        bytes e = tlv(0x4F, app.aid);
        if (!app.label.empty())
            put_tlv(&e, 0x50, text_bytes(app.label));
        if (app.priority != 0)
            put_tlv(&e, 0x87, {app.priority});
        put_tlv(&e, 0x9F2A, {app.kernel});
        put_tlv(&entries, 0x61, e);
    }
    bytes inner = tlv(0x84, text_bytes(kPpseName));
    put_tlv(&inner, 0xA5, tlv(0xBF0C, entries));
    return tlv(0x6F, inner);
}

/* The PSE's directory (nested false) or the nested one: an entry per
 * application listed there, in order; the PSE's lists the nested directory
 * where its first application would be, or last. */
bytes SimEmvCard::directory_record(bool nested) const
{
    bytes entries;
    // ddf_listed starts true when there is no link to write: in the nested directory itself, or on
    // a card without one. For applications A, B and C with only B in the nested directory, the PSE
    // record lists A, the link, then C, and the nested record lists B.
    bool ddf_listed = nested || ddf_.empty();
    for (const Application &app : apps_) {
        // On a card without a nested directory in_ddf has no effect, and the one record lists
        // every application.
        if (app.in_ddf != nested && !ddf_.empty()) {
            if (!ddf_listed)
                put_tlv(&entries, 0x61, tlv(0x9D, ddf_));
            ddf_listed = true;
            continue;
        }
        bytes e = tlv(0x4F, app.aid);
        if (!app.label.empty())
            put_tlv(&e, 0x50, text_bytes(app.label));
        if (!app.preferred_name.empty())
            put_tlv(&e, 0x9F12, text_bytes(app.preferred_name));
        if (app.priority != 0)
            put_tlv(&e, 0x87, {app.priority});
        put_tlv(&entries, 0x61, e);
    }
    if (!ddf_listed)
        put_tlv(&entries, 0x61, tlv(0x9D, ddf_));
    return tlv(0x70, entries);
}

bytes SimEmvCard::select(const bytes &name, uint8_t p2)
{
    if (p2 != 0x00 && p2 != 0x02)
        return sw(0x6A, 0x86);
    // The directory names and the nested directory are tried before the applications. Each reset()
    // comes only once a file has been found, so a failed SELECT leaves the current application and
    // its transaction as they were.
    std::string key(name.begin(), name.end());
    if (key == kPpseName) {
        if (!ppse_)
            return sw(0x6A, 0x82);
        reset();
        return with_sw(ppse_fci(), 0x90, 0x00);
    }
    if (key == kPseName) {
        if (!pse_)
            return sw(0x6A, 0x82);
        reset();
        directory_selected_ = true;
        return with_sw(directory_fci(text_bytes(kPseName), pse_sfi_), 0x90, 0x00);
    }
    if (!ddf_.empty() && name == ddf_) {
        reset();
        directory_selected_ = true;
        return with_sw(directory_fci(ddf_, ddf_sfi_), 0x90, 0x00);
    }
    // P2 02 asks for the next match of the same name. The search goes on behind the last match
    // only if that name was also the last one selected; otherwise it starts from the first
    // application.
    size_t from = 0;
    if (p2 == 0x02 && key == last_select_name_)
        from = next_occurrence_;
    last_select_name_ = key;
    for (size_t i = from; i < apps_.size(); i++) {
        const bytes &aid = apps_[i].aid;
        // A partial name matches the start of an AID: the first five bytes alone find every
        // application under them, one for each SELECT with P2 02. Fewer than five bytes match
        // nothing.
        if (name.size() < 5 || name.size() > aid.size() ||
            !std::equal(name.begin(), name.end(), aid.begin()))
            continue;
        // reset() forgets the name and the position, so the name is saved across it and the
        // position set after it. Without this, a following SELECT next would find the same
        // application again.
        std::string keep_name = last_select_name_;
        reset();
        last_select_name_ = keep_name;
        next_occurrence_ = i + 1;
        current_ = &apps_[i];
        // A blocked application is still selected and returns its FCI, with 62 83 as a warning;
        // get_processing_options is where it is refused.
        return apps_[i].blocked ? with_sw(fci(apps_[i]), 0x62, 0x83)
                                : with_sw(fci(apps_[i]), 0x90, 0x00);
    }
    // Leaves the position past the end, so that repeating SELECT next with this name fails again
    // instead of starting over.
    next_occurrence_ = apps_.size();
    return sw(0x6A, 0x82);
}

bytes SimEmvCard::objects_of(const Application &app, const std::vector<uint32_t> &tags)
{
    bytes body;
    for (uint32_t tag : tags) {
        auto obj = app.objects.find(tag);
        // A tag the application has no object for is left out silently, so a profile can name tags
        // in a record that it does not define.
        if (obj != app.objects.end())
            put_tlv(&body, tag, obj->second);
    }
    return body;
}

bytes SimEmvCard::record_of(const Application &app, int sfi, int record) const
{
    auto it = app.records.find({sfi, record});
    // Empty means that there is no such record. A record that exists but has no objects is 70 00,
    // which is not empty, so read_record can tell the two apart.
    if (it == app.records.end())
        return {};
    return tlv(0x70, objects_of(app, it->second));
}

bytes SimEmvCard::read_record(uint8_t record, uint8_t p2)
{
    // The low three bits of P2 must be 100, meaning that P1 is a record number, and the upper five
    // are the SFI: P2 0C asks for SFI 1.
    if ((p2 & 0x07) != 0x04 || record == 0)
        return sw(0x6A, 0x86);
    int sfi = p2 >> 3;
    /* The directories' files, once one of them is selected. */
    if (directory_selected_ && (sfi == pse_sfi_ || (!ddf_.empty() && sfi == ddf_sfi_)))
        return record == 1 ? with_sw(directory_record(sfi != pse_sfi_), 0x90, 0x00)
                           : sw(0x6A, 0x83);
    if (current_ == nullptr)
        return sw(0x69, 0x85);
    bytes r = record_of(*current_, sfi, record);
    return r.empty() ? sw(0x6A, 0x83) : with_sw(r, 0x90, 0x00);
}

bytes SimEmvCard::get_processing_options(const bytes &data)
{
    // processing_ stays set until the next successful SELECT, so each selection allows one
    // transaction.
    if (current_ == nullptr || current_->blocked || processing_)
        return sw(0x69, 0x85);
    // The data must be tag 83, a length and exactly the bytes the PDOL asks for. A PDOL of 9F 66
    // 04 9C 01 needs 83 05 and five bytes; without a PDOL the data are 83 00.
    if (data.size() < 2 || data[0] != 0x83 || data[1] != data.size() - 2 ||
        (long)data[1] != dol_length(current_->pdol))
        return sw(0x67, 0x00);
    if (atc_ >= 0xFFFF)
        return sw(0x69, 0x85); /* the counter is exhausted: the card is dead */
    if (current_->insert_card)
        return sw(0x69, 0x86); /* try another interface */
    if (current_->kernel != 0)
        return contactless_gpo(bytes(data.begin() + 2, data.end()));
    // The counter moves only after all refusals above, so a refused command uses up no number. It
    // moves before any cryptogram because the session key is derived from it.
    count_transaction();
    processing_ = true;
    // Starts the data that combined_signature hashes: the PDOL values without their 83 and length.
    // generate_ac appends its CDOL data.
    signed_transaction_data_.assign(data.begin() + 2, data.end());
    bytes inner = tlv(0x82, current_->aip);
    put_tlv(&inner, 0x94, current_->afl);
    return with_sw(tlv(0x77, inner), 0x90, 0x00);
}

bytes SimEmvCard::get_data(uint8_t p1, uint8_t p2)
{
    // A one-byte tag comes with P1 zero: 00 9C is 9C, while 9F 36 is 9F36.
    uint32_t tag = p1 == 0 ? p2 : (uint32_t)(p1 << 8 | p2);
    bytes value;
    if (tag == 0x9F36) {
        value = {(uint8_t)(atc_ >> 8), (uint8_t)atc_};
    } else if (tag == 0x9F17 && !pin_.empty()) {
        value = {(uint8_t)pin_tries_};
    } else if (tag == 0x9F13 && last_online_atc_ >= 0) {
        value = {(uint8_t)(last_online_atc_ >> 8), (uint8_t)last_online_atc_};
    } else {
        // The counters above come from the card's own state; any other tag comes from the selected
        // application, or from the first one before a selection. An object changed by PUT DATA is
        // found here with its new value.
        const Application &app = current_ ? *current_ : apps_.front();
        auto it = app.objects.find(tag);
        if (it == app.objects.end())
            return sw(0x6A, 0x88);
        value = it->second;
    }
    return with_sw(tlv(tag, value), 0x90, 0x00);
}

bytes SimEmvCard::put_data(const bytes &command, const bytes &data, bool secured)
{
    uint32_t tag = command[2] == 0 ? command[3] : (uint32_t)(command[2] << 8 | command[3]);
    Application &app = current_ ? *current_ : apps_.front();
    bytes value = data;
    if (secured) {
        // The MAC check also guarantees at least four data bytes, so cutting the MAC off cannot go
        // below zero. A secured command may set any tag; the writable list applies to the plain
        // form alone.
        if (!script_mac_ok(command, data))
            return sw(0x69, 0x88);
        value.resize(data.size() - 4);
    } else if (std::find(app.writable.begin(), app.writable.end(), tag) == app.writable.end()) {
        return sw(0x69, 0x85);
    }
    if (value.empty())
        return sw(0x67, 0x00);
    app.objects[tag] = value;
    return sw(0x90, 0x00);
}

bytes SimEmvCard::get_challenge()
{
    // A new challenge replaces an unused earlier one. It is kept for the enciphered VERIFY, which
    // must return the same eight bytes.
    challenge_.assign(8, 0);
    if (emv_random(challenge_.data(), challenge_.size()) != 0)
        return sw(0x6F, 0x00);
    return with_sw(challenge_, 0x90, 0x00);
}

bytes SimEmvCard::verify(uint8_t p2, const bytes &data)
{
    if (pin_.empty())
        return sw(0x6A, 0x81);
    if (p2 != 0x80 && p2 != 0x88)
        return sw(0x6A, 0x86);
    // Checked before the PIN is looked at, so once the tries are used up even the right PIN is
    // refused until a script command restores them.
    if (pin_tries_ == 0)
        return sw(0x69, 0x83);
    bytes block;
    // P2 80 brings the PIN block in the clear. P2 88 brings it under RSA as 7F, the eight-byte
    // block, the eight-byte challenge and then fill, which is not checked here.
    if (p2 == 0x80) {
        block = data;
    } else {
        const Application *app = current_;
        bytes challenge;
        challenge.swap(challenge_); /* one challenge serves one VERIFY */
        if (app == nullptr)
            return sw(0x69, 0x85);
        /* The PIN encipherment key when the card has one, else the ICC key. */
        bool pin_key = !app->pin_modulus.empty();
        const bytes &n = pin_key ? app->pin_modulus : app->icc_modulus;
        const bytes &d = pin_key ? app->pin_private_exponent : app->icc_private_exponent;
        bytes plain;
        if (n.empty() || challenge.size() != 8 || data.size() != n.size())
            return sw(0x69, 0x85);
        if (emv_rsa(n, d, data.data(), data.size(), &plain) != 0 || plain[0] != 0x7F)
            return sw(0x6A, 0x80);
        if (!std::equal(challenge.begin(), challenge.end(), plain.begin() + 9))
            return sw(0x69, 0x85);
        block.assign(plain.begin() + 1, plain.begin() + 9);
    }
    /* 2L, then L digits and F fill, eight bytes in all */
    size_t n = block.size() == 8 ? (size_t)(block[0] & 0x0F) : 0;
    // The PIN 1234 arrives as 24 12 34 FF FF FF FF FF: format 2, length 4, four digits, then ten F
    // nibbles. A malformed block gives 6A 80 and costs no try, as the counter falls only after a
    // full comparison.
    if ((block.size() == 8 ? block[0] >> 4 : 0) != 0x2 || n < 4 || n > 12)
        return sw(0x6A, 0x80);
    std::string given;
    for (size_t i = 0; i < 14; i++) {
        uint8_t nib = (i % 2 == 0) ? block[1 + i / 2] >> 4 : block[1 + i / 2] & 0x0F;
        if (i < n) {
            if (nib > 9)
                return sw(0x6A, 0x80);
            given.push_back((char)('0' + nib));
        } else if (nib != 0xF) {
            return sw(0x6A, 0x80);
        }
    }
    if (given == pin_) {
        // The right PIN refills the counter. pin_verified_ holds until the next reset() and is
        // reported in the issuer data of GENERATE AC.
        pin_tries_ = pin_try_limit_;
        pin_verified_ = true;
        return sw(0x90, 0x00);
    }
    pin_tries_--;
    // The low nibble carries the tries left, which is why load() limits them to 15: with three
    // tries, the first wrong PIN gives 63 C2.
    return sw(0x63, (uint8_t)(0xC0 | pin_tries_));
}

bytes SimEmvCard::internal_authenticate(const bytes &data)
{
    if (current_ == nullptr || current_->icc_modulus.empty())
        return sw(0x69, 0x85);
    const bytes &n = current_->icc_modulus;
    const size_t ldd = 9; /* ICC dynamic number: its length byte and 8 bytes */
    // The limit matches the one in sign_dynamic_data: 3 header bytes, 9 of dynamic data and 22 for
    // the hash and frame make 34. A shorter key is refused here with 69 85 rather than there with
    // 6F 00.
    if (n.size() < 25 + ldd)
        return sw(0x69, 0x85);
    bytes dynamic(ldd);
    dynamic[0] = 8;
    if (emv_random(&dynamic[1], 8) != 0)
        return sw(0x6F, 0x00);
    bytes signature;
    if (!sign_dynamic_data(dynamic, data, &signature))
        return sw(0x6F, 0x00);
    // The number is stored without its length byte, so that later reads of 9F4C return the value
    // that was signed last.
    current_->objects[0x9F4C] = bytes(dynamic.begin() + 1, dynamic.end());
    return with_sw(tlv(0x80, signature), 0x90, 0x00);
}

bytes SimEmvCard::session_key() const
{
    // The key depends on the transaction counter, so it changes with each transaction. Empty means
    // that the derivation failed, and callers check for that.
    uint8_t atc[2] = {(uint8_t)(atc_ >> 8), (uint8_t)atc_};
    bytes key(16);
    if (emv_session_key(master_key_.data(), atc, key.data()) != 0)
        key.clear();
    return key;
}

bytes SimEmvCard::cryptogram(const bytes &data, const bytes &iad) const
{
    // The MAC covers the terminal's data, the AIP, the counter and the issuer data, in this order;
    // a host that checks the cryptogram must build the same sequence. Empty means failure.
    bytes input = data;
    input.insert(input.end(), current_->aip.begin(), current_->aip.end());
    input.push_back((uint8_t)(atc_ >> 8));
    input.push_back((uint8_t)atc_);
    input.insert(input.end(), iad.begin(), iad.end());
    bytes key = session_key();
    bytes ac(8);
    if (key.empty() || emv_mac(key.data(), input.data(), input.size(), ac.data()) != 0)
        ac.clear();
    return ac;
}

bytes SimEmvCard::contactless_gpo(const bytes &pdol_data)
{
    const Application &app = *current_;
    // Both values are empty when the PDOL does not ask for them. The size checks below then read
    // that as no demand for online or cardholder verification and as no refund.
    bytes ttq = dol_value(app.pdol, pdol_data, 0x9F66);
    bytes type9c = dol_value(app.pdol, pdol_data, 0x9C);
    bool online_asked = ttq.size() >= 2 && (ttq[1] & 0x80);
    bool cvm_asked = ttq.size() >= 2 && (ttq[1] & 0x40);
    bool refund = type9c.size() == 1 && type9c[0] == 0x20;
    // A decline, a refund or a request to look at the phone comes before any wish to go online.
    // Otherwise 80 is sent when the profile or the terminal asks for online, and 40, an offline
    // approval, is what remains.
    uint8_t type = 0x40;
    if (app.decision == Application::Decline || refund || app.see_phone)
        type = 0x00;
    else if (app.decision == Application::Online || online_asked)
        type = 0x80;
    count_transaction();
    processing_ = true;
    ac_count_ = 2; /* no GENERATE AC follows a contactless GPO */
    bytes iad = {0x06, 0x01, 0x0A, 0x03, type, 0x00, 0x00};
    bytes ac = cryptogram(pdol_data, iad);
    if (ac.empty())
        return sw(0x6F, 0x00);
    // The rows are indexed by app.cvm, so they must stay in the order of the Cvm enumerators. When
    // the terminal does not ask for cardholder verification, the profile's method is not reported.
    static const uint8_t kCtq[][2] = {{0x00, 0x00}, {0x40, 0x00}, {0x80, 0x00}, {0x00, 0x80}};
    bytes ctq = {0x00, 0x00};
    if (cvm_asked)
        ctq = {kCtq[app.cvm][0], kCtq[app.cvm][1]};
    bytes inner = tlv(0x82, app.aip);
    put_tlv(&inner, 0x94, app.afl);
    put_tlv(&inner, 0x9F36, {(uint8_t)(atc_ >> 8), (uint8_t)atc_});
    put_tlv(&inner, 0x9F27, {type});
    put_tlv(&inner, 0x9F26, ac);
    put_tlv(&inner, 0x9F10, iad);
    put_tlv(&inner, 0x9F6C, ctq);
    if (app.see_phone)
        put_tlv(&inner, 0xDF4B, {0x00, 0x01, 0x00});
    return with_sw(tlv(0x77, inner), 0x90, 0x00);
}

bytes SimEmvCard::generate_ac(uint8_t p1, const bytes &data)
{
    // ac_count_ is 0 before the first cryptogram, 1 while an online request awaits its second, and
    // 2 when the transaction is over.
    if (current_ == nullptr || !processing_ || ac_count_ >= 2)
        return sw(0x69, 0x85);
    const bool second = ac_count_ == 1;
    // The first command's data follow CDOL1 (8C), the second's CDOL2 (8D), both taken from the
    // application's objects. A missing list and a wrong length both give 67 00.
    auto cdol = current_->objects.find(second ? 0x8D : 0x8C);
    if (cdol == current_->objects.end() || (long)data.size() != dol_length(cdol->second))
        return sw(0x67, 0x00);
    uint8_t asked = p1 & 0xC0;
    if (asked == 0xC0)
        return sw(0x6A, 0x86);
    uint8_t type = 0x00;
    // The card may lower what the terminal asks but not raise a decline: asked 00 stays 00. An
    // Online profile turns a request for 40 into 80, and an Offline one grants what is asked. The
    // second time only 40 can be granted, and anything else ends as 00.
    if (!second) {
        if (asked != 0x00 && current_->decision != Application::Decline)
            type = current_->decision == Application::Online ? 0x80 : asked;
    } else if (asked == 0x40 && current_->second_approve &&
               (!current_->issuer_auth_required || issuer_authenticated_)) {
        type = 0x40;
    }
    uint8_t cvr2 = (uint8_t)((pin_verified_ ? 0x04 : 0) | (pin_tries_ == 0 && !pin_.empty() ? 0x01 : 0));
    // The first byte, 06, is the number of bytes that follow. The last three report the
    // cryptogram's type, the PIN result and a failed issuer authentication.
    bytes iad = {0x06, 0x01, 0x0A, 0x03, type, cvr2, (uint8_t)(issuer_auth_failed_ ? 0x80 : 0)};
    bytes atc = {(uint8_t)(atc_ >> 8), (uint8_t)atc_};
    bytes ac = cryptogram(data, iad);
    if (ac.empty())
        return sw(0x6F, 0x00);
    // Only an online request leaves the transaction open. Its cryptogram is kept because
    // external_authenticate checks the issuer's answer against it and script_mac_ok includes it in
    // the MAC.
    if (type == 0x80) {
        arqc_ = ac;
        ac_count_ = 1;
    } else {
        ac_count_ = 2;
    }
    // This must precede combined_signature, whose hash covers the data of the present command too.
    // After a second GENERATE AC the order is PDOL, CDOL1 and CDOL2 data.
    signed_transaction_data_.insert(signed_transaction_data_.end(), data.begin(), data.end());
    bytes inner = tlv(0x9F27, {type});
    put_tlv(&inner, 0x9F36, atc);
    if ((p1 & 0x10) && type != 0x00 && !current_->icc_modulus.empty()) {
        /* Combined DDA/AC generation: the cryptogram travels inside the
         * signed dynamic data, over a hash of the transaction's data. */
        bytes sdad;
        if (!combined_signature(type, ac, iad, dol_value(cdol->second, data, 0x9F37), &sdad))
            return sw(0x6F, 0x00);
        put_tlv(&inner, 0x9F4B, sdad);
    } else {
        put_tlv(&inner, 0x9F26, ac);
    }
    put_tlv(&inner, 0x9F10, iad);
    return with_sw(tlv(0x77, inner), 0x90, 0x00);
}

bytes SimEmvCard::external_authenticate(const bytes &data)
{
    // Possible once, between the two GENERATE AC commands. After either outcome another attempt in
    // the same transaction gets 69 85.
    if (arqc_.empty() || ac_count_ != 1 || issuer_authenticated_ || issuer_auth_failed_)
        return sw(0x69, 0x85);
    if (data.size() < 10 || data.size() > 16)
        return sw(0x67, 0x00);
    // The expected answer is the request cryptogram XORed with the two-byte response code, padded
    // with six zero bytes, and encrypted under the session key. Data bytes after the tenth are
    // accepted but not used.
    uint8_t x[8] = {0};
    x[0] = data[8];
    x[1] = data[9];
    for (int i = 0; i < 8; i++)
        x[i] ^= arqc_[(size_t)i];
    bytes key = session_key();
    uint8_t arpc[8];
    if (key.empty() || emv_des3_encrypt(key.data(), x, arpc) != 0)
        return sw(0x6F, 0x00);
    if (memcmp(arpc, data.data(), 8) != 0) {
        // The failure is remembered for the issuer data of the second cryptogram, and an
        // application with issuer_auth_required then declines.
        issuer_auth_failed_ = true;
        return sw(0x63, 0x00);
    }
    issuer_authenticated_ = true;
    if (last_online_atc_ >= 0) {
        last_online_atc_ = (int)atc_; /* the issuer has seen this transaction */
        store_counters();
    }
    return sw(0x90, 0x00);
}

namespace {

/* A counter as the counters file writes it: four hex digits, or "none". */
std::string counter_text(int value)
{
    // Values are padded to four digits: 26 is written as 001A, which counter_value reads back as
    // 26.
    if (value < 0)
        return "none";
    char text[8];
    snprintf(text, sizeof text, "%04X", (unsigned)value & 0xFFFF);
    return text;
}

/* A counter of the counters file: its value, -1 for "none", -2 when it is
 * missing or malformed. */
int counter_value(dictionary *d, const char *key)
{
    const std::string text = iniparser_getstring(d, key, "");
    if (text == "none")
        return -1;
    bytes b;
    if (!parse_hex(text.c_str(), &b) || b.size() != 2)
        return -2;
    return b[0] << 8 | b[1];
}

} // namespace

void SimEmvCard::keep_counters_in(const std::string &path)
{
    // The path is kept even when no file exists yet, so the first counted transaction creates it.
    // Call this after load() and before the first transaction, as stored counters replace the
    // running ones.
    counters_file_ = path;
    if (access(path.c_str(), R_OK) != 0)
        return; /* a card not seen before on this root */
    dictionary *d = iniparser_load(path.c_str());
    if (d == nullptr)
        return;
    const int atc = counter_value(d, "counters:atc");
    const int last_online = counter_value(d, "counters:last_online_atc");
    // The file records the profile's counters it was based on. If the profile was given other ones
    // since, the stored values are ignored and the card starts from the profile.
    const bool same_profile =
        counter_value(d, "counters:profile_atc") == (int)profile_atc_ &&
        counter_value(d, "counters:profile_last_online_atc") == profile_last_online_atc_;
    iniparser_freedict(d);
    // An atc of "none" is as useless as a missing one, so both are refused. For the last online
    // counter, -1 is a valid "none" and only -2 is refused.
    if (!same_profile || atc < 0 || last_online < -1)
        return;
    atc_ = (unsigned)atc;
    last_online_atc_ = last_online;
}

void SimEmvCard::count_transaction()
{
    atc_++;
    store_counters();
}

void SimEmvCard::store_counters() const
{
    if (counters_file_.empty())
        return;
    // Only the last directory of the path is created. A failure is not reported here; it shows
    // when the file cannot be opened, and the card then goes on with its counters in memory.
    const size_t slash = counters_file_.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(counters_file_.substr(0, slash).c_str(), 0755);
    /* Written beside the file, then renamed over it: a reader finds the old
     * counters or the new ones, never half of them. */
    const std::string partial = counters_file_ + ".partial";
    FILE *f = fopen(partial.c_str(), "we");
    if (f == nullptr)
        return;
    fprintf(f,
            "# The counters of the card, kept as the card keeps them.\n"
            "[counters]\nprofile_atc = %s\nprofile_last_online_atc = %s\n"
            "atc = %s\nlast_online_atc = %s\n",
            counter_text((int)profile_atc_).c_str(), counter_text(profile_last_online_atc_).c_str(),
            counter_text((int)atc_).c_str(), counter_text(last_online_atc_).c_str());
    // fclose is checked because buffered text may fail to reach the disk only then. In that case
    // the partial file is removed and the previous counters stay.
    if (fclose(f) != 0 || rename(partial.c_str(), counters_file_.c_str()) != 0)
        unlink(partial.c_str());
}

std::string sim_card_counters_path(const std::string &profile_path)
{
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is the name.
    // "cards/one.ini" leads to /sim/card-counters/one.ini under the root; the profile's directory
    // plays no part.
    std::string name = profile_path.substr(profile_path.rfind('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0)
        name.resize(name.size() - 4);
    return vqx_path(("/sim/card-counters/" + name + ".ini").c_str());
}

bool SimEmvCard::script_mac_ok(const bytes &command, const bytes &data) const
{
    // A script needs an online request in this transaction, as its cryptogram is part of the MAC.
    // That ties the command to this transaction.
    if (arqc_.empty() || data.size() < 4)
        return false;
    // The five header bytes are covered as sent, so Lc counts the MAC as well. Then come the
    // counter, the request cryptogram and the data without their last four bytes, which must equal
    // the first four of the computed MAC.
    bytes input(command.begin(), command.begin() + 5);
    input.push_back((uint8_t)(atc_ >> 8));
    input.push_back((uint8_t)atc_);
    input.insert(input.end(), arqc_.begin(), arqc_.end());
    input.insert(input.end(), data.begin(), data.end() - 4);
    bytes key = session_key();
    uint8_t mac[8];
    return !key.empty() && emv_mac(key.data(), input.data(), input.size(), mac) == 0 &&
           memcmp(mac, data.data() + data.size() - 4, 4) == 0;
}

bytes SimEmvCard::script_command(const bytes &command, const bytes &data)
{
    if (current_ == nullptr)
        return sw(0x69, 0x85);
    // The length is checked first because script_mac_ok copies five header bytes.
    if (command.size() < 5 || !script_mac_ok(command, data))
        return sw(0x69, 0x88);
    uint8_t ins = command[1], p2 = command[3];
    switch (ins) {
    case 0x1E:
        // The flag lives in the application and is not touched by reset(), so it outlasts further
        // selections of this card object. 18 below takes it back.
        current_->blocked = true;
        return sw(0x90, 0x00);
    case 0x18:
        current_->blocked = false;
        return sw(0x90, 0x00);
    case 0x24:
        if (p2 != 0x00 || pin_.empty())
            return sw(0x6A, 0x86);
        // P2 00 restores the tries without changing the PIN, so a VERIFY refused with 69 83 works
        // again.
        pin_tries_ = pin_try_limit_;
        return sw(0x90, 0x00);
    default:
        return sw(0x6D, 0x00);
    }
}

bool SimEmvCard::combined_signature(uint8_t type, const bytes &ac, const bytes &iad,
                                    const bytes &unpredictable, bytes *out)
{
    /* The transaction data hash: the PDOL data, the CDOL data so far and the
     * answer's objects other than the signature itself. */
    bytes answer = tlv(0x9F27, {type});
    put_tlv(&answer, 0x9F36, {(uint8_t)(atc_ >> 8), (uint8_t)atc_});
    put_tlv(&answer, 0x9F10, iad);
    bytes hashed = signed_transaction_data_;
    hashed.insert(hashed.end(), answer.begin(), answer.end());
    bytes transaction_hash = emv_sha1(hashed);
    // Built up to 38 bytes: the length 08, eight random bytes, the type, the 8-byte cryptogram and
    // the 20-byte hash. With 3 header and 22 frame bytes, the ICC key must have at least 63 bytes.
    bytes dynamic = {8};
    dynamic.resize(9);
    if (emv_random(&dynamic[1], 8) != 0)
        return false;
    dynamic.push_back(type);
    dynamic.insert(dynamic.end(), ac.begin(), ac.end());
    dynamic.insert(dynamic.end(), transaction_hash.begin(), transaction_hash.end());
    return sign_dynamic_data(dynamic, unpredictable, out);
}

bool SimEmvCard::sign_dynamic_data(const bytes &dynamic, const bytes &terminal_data, bytes *out)
{
    /* 6A | 05 01 LDD dynamic data BB.. | SHA-1 (with the terminal's data) | BC,
     * raised to the ICC private key. */
    const bytes &n = current_->icc_modulus;
    bytes body(3 + dynamic.size(), 0x00);
    body[0] = 0x05;
    body[1] = 0x01;
    body[2] = (uint8_t)dynamic.size();
    std::copy(dynamic.begin(), dynamic.end(), body.begin() + 3);
    // The 22 bytes are 6A, the 20-byte SHA-1 and BC. The check must come before the resize, which
    // would otherwise cut dynamic data off.
    if (n.size() < body.size() + 22)
        return false;
    // BB fill makes the message exactly as long as the modulus: for 128 bytes the body is 106, and
    // 1 + 106 + 20 + 1 is 128.
    body.resize(n.size() - 22, 0xBB);
    bytes hashed = body;
    // The terminal's data enter the hash but not the message, so the terminal must add its own
    // copy to verify the signature.
    hashed.insert(hashed.end(), terminal_data.begin(), terminal_data.end());
    bytes digest = emv_sha1(hashed);
    bytes plain = {0x6A};
    plain.insert(plain.end(), body.begin(), body.end());
    plain.insert(plain.end(), digest.begin(), digest.end());
    plain.push_back(0xBC);
    return emv_rsa(n, current_->icc_private_exponent, plain.data(), plain.size(), out) == 0;
}
