/*
 * The issuer of the simulated cards, as a host that answers a transaction's
 * online request: from the request's ARQC (9F26) and ATC (9F36) and the card's
 * master key it makes the ARPC, ARQC XOR (ARC | 00 x 6) enciphered under the
 * card's session key of that ATC, and answers E0 { 8A ARC, 91 ARPC | ARC },
 * which a Continue Transaction command carries back. Header only, for the
 * host tools and the benchmarks that play the host.
 */
#pragma once

#include "sim/emv_crypto.h"
#include "tools/tlv_tree.h"

#include <cstring>
#include <string>
#include <vector>

/* The answer to an online request (E4 data) with the two-character code arc;
 * empty, with why, when the request has no ARQC and ATC. */
inline std::vector<uint8_t> issuer_answer(const std::vector<uint8_t> &master_key,
                                          const std::vector<uint8_t> &request,
                                          const std::vector<uint8_t> &arc, std::string *why)
{
    std::vector<uint8_t> arqc, atc;
    if (!host_find_tlv(request, "\x9F\x26", 2, &arqc) || arqc.size() != 8 ||
        !host_find_tlv(request, "\x9F\x36", 2, &atc) || atc.size() != 2) {
        *why = "the online request has no ARQC 9F26 and ATC 9F36";
        return {};
    }
    if (master_key.size() != 16 || arc.size() != 2) {
        *why = "no 16-byte card key or two-character code";
        return {};
    }
    uint8_t key[16], block[8], arpc[8];
    memcpy(block, arqc.data(), 8);
    block[0] ^= arc[0];
    block[1] ^= arc[1];
    if (emv_session_key(master_key.data(), atc.data(), key) != 0 ||
        emv_des3_encrypt(key, block, arpc) != 0) {
        *why = "the ARPC could not be made";
        return {};
    }
    std::vector<uint8_t> auth(arpc, arpc + 8), inner, answer;
    auth.insert(auth.end(), arc.begin(), arc.end());
    host_append_tlv(&inner, {0x8A}, arc);
    host_append_tlv(&inner, {0x91}, auth);
    host_append_tlv(&answer, {0xE0}, inner);
    return answer;
}
