// The tests' own issuer of the simulated cards: from a card profile's master
// key it recomputes what the card computes, so that cryptograms seen anywhere
// (the card's answers, the terminal's result templates, an online request)
// are checked against keys derived here and never by the code under test.
//   session key  the master key enciphers ATC | F0 | 00 x 5 (left half) and
//                ATC | 0F | 00 x 5 (right half), two-key triple DES;
//   cryptogram   the CBC-MAC (triple DES, zero IV, data padded with 80 and
//                zeros to whole blocks) under the session key over the CDOL
//                data, the AIP, the ATC and the issuer application data;
//   ARPC         ARQC XOR (ARC | 00 x 6) enciphered under the session key;
//   CDA          the signed dynamic data 9F4B opened with the ICC public key,
//                which gives back the cryptogram the card signed;
//   certificates a card's key certificates opened with their signer's key, as
//                EMV lays them out (open_certificate).
// Profiles are read as plain text here, and every cipher step is OpenSSL's.
// Header only, for every test folder.
#pragma once

#include "helper_dukpt_oracle.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>

#include <openssl/bn.h>
#include <openssl/sha.h>

namespace emv_oracle {

using Bytes = std::vector<uint8_t>;
using Key = dukpt_oracle::Key;
using Objects = std::map<uint32_t, Bytes>;

// Bytes of hex text with optional blanks.
inline Bytes hex(const std::string &text)
{
    std::string digits;
    for (char c : text)
        if (isxdigit((unsigned char)c))
            digits += c;
    return dukpt_oracle::from_hex(digits);
}

// A card profile as "section:key" -> value (values trimmed).
inline std::map<std::string, std::string> read_profile(const std::string &path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string section;
    auto trim = [](std::string s) {
        size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
        return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[section + ":" + trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return values;
}

// What the oracle needs of one application of a profile.
struct Card {
    Key master{};
    Bytes aip, cdol1, cdol2;
    Bytes icc_modulus, icc_exponent; // empty when the application has no key pair
    bool ok = false;
};

inline Card card_of(const std::string &path, const std::string &application = "credit")
{
    auto p = read_profile(path);
    Card c;
    Bytes master = hex(p["card:master_key"]);
    if (master.size() != 16)
        return c;
    std::copy(master.begin(), master.end(), c.master.begin());
    c.aip = hex(p[application + ":aip"]);
    c.cdol1 = hex(p[application + ":tag.8C"]);
    c.cdol2 = hex(p[application + ":tag.8D"]);
    c.icc_modulus = hex(p[application + ".cert:icc_modulus"]);
    c.icc_exponent = hex(p[application + ".cert:tag.9F47"]);
    c.ok = c.aip.size() == 2 && !c.cdol1.empty() && !c.cdol2.empty();
    return c;
}

// Every primitive object of BER-TLV data by tag, constructed ones entered.
// False when the data do not parse.
inline bool objects(const uint8_t *p, const uint8_t *end, Objects *out)
{
    while (p < end) {
        if (*p == 0x00 || *p == 0xFF) { // padding between objects
            p++;
            continue;
        }
        uint32_t tag = *p++;
        const bool constructed = tag & 0x20;
        if ((tag & 0x1F) == 0x1F)
            do {
                if (p >= end || tag > 0xFFFFFF)
                    return false;
                tag = tag << 8 | *p;
            } while (*p++ & 0x80);
        if (p >= end)
            return false;
        size_t len = *p++;
        if (len > 0x80) {
            size_t n = len & 0x7F;
            if (n > 3 || (size_t)(end - p) < n)
                return false;
            len = 0;
            while (n--)
                len = len << 8 | *p++;
        }
        if (len > (size_t)(end - p))
            return false;
        if (constructed) {
            if (!objects(p, p + len, out))
                return false;
        } else {
            (*out)[tag] = Bytes(p, p + len);
        }
        p += len;
    }
    return true;
}

inline Objects objects(const Bytes &data)
{
    Objects out;
    if (!objects(data.data(), data.data() + data.size(), &out))
        out.clear();
    return out;
}

inline Key session_key(const Key &master, const Bytes &atc)
{
    if (atc.size() != 2)
        return Key{};
    return dukpt_oracle::halves(
        dukpt_oracle::tdes_ecb(master, {atc[0], atc[1], 0xF0, 0, 0, 0, 0, 0}),
        dukpt_oracle::tdes_ecb(master, {atc[0], atc[1], 0x0F, 0, 0, 0, 0, 0}));
}

// The 8-byte CBC-MAC of data under key.
inline Bytes mac(const Key &key, Bytes data)
{
    data.push_back(0x80);
    while (data.size() % 8 != 0)
        data.push_back(0x00);
    Bytes chain = dukpt_oracle::tdes_cbc(key, data);
    return chain.size() < 8 ? Bytes() : Bytes(chain.end() - 8, chain.end());
}

// The data a DOL asks for, from objects by tag; false when an object is
// missing or has another length than the DOL gives it.
inline bool dol_data(const Bytes &dol, const Objects &values, Bytes *out, std::string *why)
{
    out->clear();
    for (size_t at = 0; at < dol.size();) {
        uint32_t tag = dol[at++];
        bool more = (tag & 0x1F) == 0x1F;
        while (more && at < dol.size()) {
            more = dol[at] & 0x80;
            tag = tag << 8 | dol[at++];
        }
        if (more || at >= dol.size()) {
            *why = "the DOL is cut";
            return false;
        }
        size_t len = dol[at++];
        auto v = values.find(tag);
        if (v == values.end() || v->second.size() != len) {
            char name[32];
            snprintf(name, sizeof name, "%X", tag);
            *why = std::string("tag ") + name +
                   (v == values.end() ? " is missing" : " has another length");
            return false;
        }
        out->insert(out->end(), v->second.begin(), v->second.end());
    }
    return true;
}

// The cryptogram of the card for these inputs.
inline Bytes cryptogram(const Key &master, const Bytes &cdol_data, const Bytes &aip,
                        const Bytes &atc, const Bytes &iad)
{
    Bytes input = cdol_data;
    for (const Bytes *b : {&aip, &atc, &iad})
        input.insert(input.end(), b->begin(), b->end());
    return mac(session_key(master, atc), input);
}

// The issuer's answer to an ARQC: ARQC XOR (ARC | 00 x 6) enciphered.
inline Bytes arpc(const Key &master, const Bytes &atc, const Bytes &arqc, const Bytes &arc)
{
    if (arqc.size() != 8 || arc.size() != 2)
        return {};
    Bytes x = arqc;
    x[0] ^= arc[0];
    x[1] ^= arc[1];
    return dukpt_oracle::tdes_ecb(session_key(master, atc), x);
}

// Checks the cryptogram 9F26 of a template's objects: the first (CDOL1) or
// the second (CDOL2) GENERATE AC's, over the objects' own CDOL values, AIP
// (82), ATC (9F36) and issuer application data (9F10). True when it is the
// card's; else false with why.
inline bool check(const Card &card, int which, const Objects &values, std::string *why)
{
    Bytes data;
    if (!dol_data(which == 1 ? card.cdol1 : card.cdol2, values, &data, why))
        return false;
    auto get = [&](uint32_t tag) {
        auto v = values.find(tag);
        return v == values.end() ? Bytes() : v->second;
    };
    Bytes ac = get(0x9F26);
    if (ac.size() != 8 || get(0x9F36).size() != 2 || get(0x82).size() != 2) {
        *why = "9F26, 9F36 or 82 is missing";
        return false;
    }
    Bytes want = cryptogram(card.master, data, get(0x82), get(0x9F36), get(0x9F10));
    if (want != ac) {
        *why = "9F26 is " + dukpt_oracle::to_hex(ac) + ", the card's would be " +
               dukpt_oracle::to_hex(want);
        return false;
    }
    return true;
}

// data ^ e mod n, as many bytes as n; empty when data does not fit n.
inline Bytes rsa(const Bytes &n, const Bytes &e, const Bytes &data)
{
    if (n.empty() || e.empty() || data.size() != n.size())
        return {};
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *m = BN_bin2bn(n.data(), (int)n.size(), nullptr);
    BIGNUM *x = BN_bin2bn(e.data(), (int)e.size(), nullptr);
    BIGNUM *s = BN_bin2bn(data.data(), (int)data.size(), nullptr);
    BIGNUM *r = BN_new();
    Bytes out(n.size());
    bool ok = ctx && m && x && s && r && BN_cmp(s, m) < 0 && BN_mod_exp(r, s, x, m, ctx) == 1 &&
              BN_bn2binpad(r, out.data(), (int)out.size()) == (int)out.size();
    BN_free(r);
    BN_free(s);
    BN_free(x);
    BN_free(m);
    BN_CTX_free(ctx);
    return ok ? out : Bytes();
}

// A public key certificate opened with its signer's key (n, e): 6A | format |
// id (4 bytes for an issuer, format 02; the PAN in 10 for a card key, format
// 04) | expiry MMYY | serial (3) | hash and key algorithms 01 01 | key length |
// exponent length | key field (BB padded) | SHA-1 | BC, the hash over format
// to key field, then the remainder, the exponent and signed (the static data
// of an ICC key). The certified key and id, or ok false with why.
struct Certified {
    Bytes id, key;
    bool ok = false;
    std::string why;
};

inline Certified open_certificate(const Bytes &n, const Bytes &e, const Bytes &certificate,
                                  uint8_t format, const Bytes &remainder, const Bytes &exponent,
                                  const Bytes &signed_data = {})
{
    Certified c;
    const Bytes x = rsa(n, e, certificate);
    const size_t id = format == 0x02 ? 4 : 10, lengths = 2 + id + 2 + 3 + 2;
    if (x.size() < lengths + 2 + 21 || x[0] != 0x6A || x[1] != format || x.back() != 0xBC) {
        c.why = "does not open to a certificate of format " + std::to_string(format);
        return c;
    }
    Bytes hashed(x.begin() + 1, x.end() - 21);
    for (const Bytes *b : {&remainder, &exponent, &signed_data})
        hashed.insert(hashed.end(), b->begin(), b->end());
    Bytes digest(20);
    SHA1(hashed.data(), hashed.size(), digest.data());
    if (digest != Bytes(x.end() - 21, x.end() - 1)) {
        c.why = "its hash does not hold";
        return c;
    }
    if (x[2 + id + 5] != 0x01 || x[2 + id + 6] != 0x01 || x[lengths + 1] != exponent.size()) {
        c.why = "other algorithms or exponent length";
        return c;
    }
    const size_t length = x[lengths], field = x.size() - lengths - 2 - 21;
    const auto at = x.begin() + (long)lengths + 2;
    c.key.assign(at, at + (long)std::min(length, field));
    c.key.insert(c.key.end(), remainder.begin(), remainder.end());
    if (c.key.size() != length ||
        std::any_of(at + (long)std::min(length, field), at + (long)field,
                    [](uint8_t b) { return b != 0xBB; })) {
        c.why = "the key field and remainder do not make up its length";
        return c;
    }
    c.id.assign(x.begin() + 2, x.begin() + 2 + (long)id);
    c.ok = true;
    return c;
}

// The cryptogram inside a CDA signature 9F4B, opened with the ICC public key:
// 6A 05 01 LDD | ICC dynamic number (length-prefixed) CID AC(8) hash(20) | BB..
// | hash(20) BC. Empty when it does not open so.
inline Bytes cda_cryptogram(const Card &card, const Bytes &sdad)
{
    const Bytes plain = rsa(card.icc_modulus, card.icc_exponent, sdad);
    if (plain.size() < 4 + 1 + 8 + 1 + 8 + 20 + 21 || plain[0] != 0x6A || plain[1] != 0x05 ||
        plain.back() != 0xBC)
        return {};
    const size_t dynamic = 4, number = plain[dynamic];
    const size_t ac = dynamic + 1 + number + 1;
    if (ac + 8 > plain.size() - 21)
        return {};
    return Bytes(plain.begin() + (long)ac, plain.begin() + (long)ac + 8);
}

// The cryptogram of a contactless card of the profile at path (its first
// contactless application, section "ctls"): GET PROCESSING OPTIONS computes it
// over the PDOL data, the AIP, the ATC and the issuer application data. The
// PDOL data come from values by tag; a tag the terminal did not hold went to
// the card as zeros. Empty with *why set when the profile is not readable or
// values lack 82 or 9F36.
inline Bytes contactless_cryptogram(const std::string &path, const Objects &values,
                                    std::string *why)
{
    auto p = read_profile(path);
    Bytes master = hex(p["card:master_key"]);
    Bytes pdol = hex(p["ctls:pdol"]);
    if (master.size() != 16 || pdol.empty()) {
        *why = "no master key or PDOL in " + path;
        return {};
    }
    Objects filled = values;
    for (size_t i = 0; i < pdol.size();) {
        uint32_t tag = pdol[i++];
        if ((tag & 0x1F) == 0x1F && i < pdol.size())
            tag = tag << 8 | pdol[i++];
        size_t length = i < pdol.size() ? pdol[i++] : 0;
        if (!filled.count(tag))
            filled[tag] = Bytes(length, 0);
    }
    Bytes data;
    if (!dol_data(pdol, filled, &data, why))
        return {};
    auto get = [&](uint32_t tag) {
        auto v = values.find(tag);
        return v == values.end() ? Bytes() : v->second;
    };
    if (get(0x82).size() != 2 || get(0x9F36).size() != 2) {
        *why = "82 or 9F36 is missing";
        return {};
    }
    Key key{};
    std::copy(master.begin(), master.end(), key.begin());
    return cryptogram(key, data, get(0x82), get(0x9F36), get(0x9F10));
}

} // namespace emv_oracle
