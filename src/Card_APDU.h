/*
 * Pass-through of card APDUs (NAD 11) for terminals of the J-Mups network.
 *
 * The host's APDU goes to the contact card unchanged; the card's answer comes
 * back with NAD 11, in plain for SELECT and other commands, encrypted under
 * the SRED key (EE {DFAE02, DFAE03}) for READ RECORD, GET CHALLENGE and VERIFY,
 * whose answers never leave in plain. On a production terminal (SRED
 * enforced) the answers of SELECT and other commands are judged as the NFC
 * pass-through judges a card's answer (SRED_CardAnswerMayHoldCardData): any
 * data answering a command that reads what the card holds (GET RESPONSE,
 * READ BINARY, READ RECORD, GET DATA, SEARCH BINARY, SEARCH RECORD,
 * ENVELOPE, GET NEXT DATA) of any class, a window the host picks, whatever
 * its bytes (SRED_WindowCommand); data holding a PAN, track, discretionary
 * data or a certificate holding the PAN (9F46, 9F2D), data that do not read whole as BER-TLV, and data holding a run of
 * 12 or more digits (AIDs excepted) go out encrypted; so does an answer that
 * does not end in a status word (SRED_CardAnswerEndsInStatusWord). There
 * an encrypted answer that does not end in a status word, whatever its
 * command, has 6F 00 as the block's status word, never its last two bytes.
 * On a test terminal, under SRED, such answers go out encrypted only when
 * their data hold card data by SRED_RestrictedData: a PAN or track anywhere
 * in the TLV tree, or data that is not TLV. Bare status words and other
 * answers stay in plain. The public-key data in the card's answers (84, 8F,
 * 90, 92, 9F32, 9F2D..9F2F, 9F46..9F48) and the challenge (9F37) are kept in
 * the TLV pool, where a production terminal's GET DATA refuses the
 * certificates that hold the PAN as it refuses every SRED_ListedTag; an
 * enciphered PIN VERIFY (00 20 00 88)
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
