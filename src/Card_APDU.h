/*
 * Pass-through of card APDUs (NAD 11) for terminals of the J-Mups network.
 *
 * The host's APDU goes to the contact card unchanged; the card's answer comes
 * back with NAD 11, in plain for SELECT and other commands, encrypted under
 * the SRED key (EE {DFAE02, DFAE03}) for READ RECORD, GET CHALLENGE and VERIFY,
 * whose answers never leave in plain. Under SRED the answers of SELECT and
 * other commands go out encrypted too when their data holds card data; on a
 * production terminal (SRED enforced) so does any data answering GET
 * RESPONSE, READ BINARY, READ RECORD or GET DATA of any class, a window the
 * host picks, whatever its bytes (SRED_WindowCommand). Card data is judged
 * by SRED_RestrictedData: a PAN, track or certificate holding the PAN (9F46,
 * 9F2D) anywhere in the TLV tree, or data that is not TLV. Bare status words
 * and other answers stay in plain. The public-key data in the card's answers
 * (84, 8F, 90, 92, 9F32, 9F2D..9F2F, 9F46..9F48) and the challenge (9F37) are
 * kept in the TLV pool, where a production terminal's GET DATA refuses the
 * certificates that hold the PAN as it refuses every SRED_ListedTag; an enciphered PIN VERIFY (00 20 00 88)
 * first enciphers the entered PIN under the card's key, recovered through the
 * CA key of capkeys.cfg and the issuer certificate. The certificates are
 * checked (format, hash, expiry) before their key is used: the card never
 * chooses the key the PIN is enciphered under. A failure answers NAD 01,
 * SW FF and a code, and the card is not addressed.
 *
 * Main thread only.
 */
#pragma once

#include "platform/emv_util.h"
#include "src/Retail_API.h"

#include <cstdint>

void Card_APDU(ResponseBlock *resp, const CommandBlock *cmd);

/* Enciphers the entered PIN for the card from the key data in the TLV pool.
 * 0; 1 data missing or a certificate that cannot be recovered; 2 a recovered
 * certificate that is not valid; else the encipherment's error. */
int JMUPS_EncipherPIN(void);

/* The key of a recovered certificate of n bytes (issuer: offset 0; ICC:
 * offset 6) with its exponent and remainder. 0, or 2 when the layout does not
 * hold. */
int extract_key(const uint8_t *certificate, uint32_t n, int offset, const uint8_t *exponent,
                uint32_t exponent_length, const uint8_t *remainder, uint32_t remainder_length,
                EmvCryptoPublicKey *key);

/* Stores the key data tags of a 6F or 70 template (nested templates walked)
 * in the TLV pool. */
void parseResponse(const uint8_t *answer, uint32_t length);
