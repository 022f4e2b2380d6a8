/*
 * Building data from tag lists for the host, and the tags that card data
 * protection (SRED) keeps from the host.
 *
 * A built DOL is a run of BER-TLV elements (the tag as listed, its length,
 * its value) in list order; the caller wraps it in its template. Lists come
 * from tag list files in "/home/zazu-zavu/emvconfig" (one hexadecimal tag a
 * line; an empty line or one starting with "$" ends the list; a list file that
 * cannot be opened is replaced by "TDOL.CFG") or from memory (a NUL-terminated
 * string of raw tags).
 *
 * The file builders protect card data: under SRED a restricted tag is refused,
 * and pseudo-tags give the PAN (DFAE5A) and track 2 (DFAE57, DFAE6B) with their
 * middle digits replaced by F, a PAN token (DFAE1B), the cipher text and KSN
 * of the tags of "P2PEDOL.CFG" (DFAE02, DFAE03) and the MAC over the data of
 * "MACDOL.CFG" (DFAE06). DFAE02, DFAE03 and DFAE06 are made once and then kept
 * in the TLV pool, where later lists find them.
 *
 * Values come from the kernel of the builder (contact or contactless); what
 * the kernel lacks comes from the TLV pool. Nothing here logs a card value.
 *
 * Main thread only (the TLV pool, OP_Track2 and the last P2PE copies are plain
 * globals).
 */
#pragma once

#include "platform/emv_ctls.h"
#include "platform/emv_kernel.h"

#include <cstddef>
#include <cstdint>

struct mbuf;

constexpr char EMV_CONFIG_DIR[] = "/home/zazu-zavu/emvconfig";

/* The tag numbers that never leave the device in plain while SRED is in force:
 * account number, tracks, cardholder name and the kernels' track and PAN data. */
extern const uint32_t SRED_list_of_tags[];
extern const int SRED_number_of_tags;

/* 1 when the tag number is one of SRED_list_of_tags or, on a production
 * terminal (Environment.sred_enforced), the track 1 or track 2 discretionary
 * data (9F1F, 9F20) or the ICC PIN encipherment public key certificate (9F2D,
 * which gives the PAN with public keys as 9F46 does), whether or not SRED is
 * in force (the block log never shows such values); else 0. The one list of card data tags behind the
 * TLV-pool refusals, the DOL builders, the masked logs and the kernel trace. */
int SRED_ListedTag(uint32_t tag);

/* 1 when SRED is in force: the SRED byte of Environment, or a SRED key
 * installed (bit 04 of GetP2PEStatus); else 0. */
int SRED_InForce(void);
/* 1 when SRED is in force and tag (1 to 4 raw tag bytes,
 * NUL-terminated) is one of SRED_ListedTag; else 0. */
int SRED_RestrictedTag(const char *tag);
/* 1 when SRED is in force (as above) and the length bytes at data either
 * hold one of SRED_ListedTag, the track 1 or track 2 discretionary data
 * (9F1F, 9F20) or the ICC PIN encipherment public key certificate (9F2D) --
 * these three on a test terminal too -- at any depth of their BER-TLV tree, or
 * do not parse as BER-TLV (00 padding between elements allowed); 0 for no
 * data, for data free of those tags, and whenever SRED is not in force. The
 * card answers a pass-through would hand the host are judged by this. */
int SRED_RestrictedData(const uint8_t *data, size_t length);
/* 1 when a command (the bytes sent to a card, CLA INS first) asks for a
 * window of what the card holds, wherever the host chooses it to start and
 * end: GET RESPONSE (C0), READ BINARY (B0, B1), READ RECORD (B2, B3) and GET
 * DATA (CA, CB), and the other commands that hand back what a card holds:
 * SEARCH BINARY and SEARCH RECORD (A0, A1, A2), whose answers are offsets
 * and records a host can probe with search strings of its own, ENVELOPE
 * (C2, C3) and GET NEXT DATA (CC, CD); of any class. Such an answer is never
 * judged by its bytes: any bytes of a PAN can read as harmless elements once
 * cut at the host's chosen offset. Else 0. */
int SRED_WindowCommand(const uint8_t *command, size_t n);
/* 1 when a card's answer of n bytes ends in what can be an ISO 7816 status
 * word: n >= 2 and its next-to-last byte (SW1) 61 to 6F or 90 to 9F. Else 0:
 * its last two bytes are data (or it is shorter than a status word). */
int SRED_CardAnswerEndsInStatusWord(const uint8_t *answer, size_t n);
/* Whether a card's answer (status word included, when it has one) to the
 * command (the bytes sent to the card, CLA INS first) may hold card data:
 * what a production terminal sends only encrypted. 0 only for an answer
 * shown to hold none:
 * - a status word alone (SW1 61 to 6F or 90 to 9F), for any command;
 * - for any other command than those of SRED_WindowCommand, an answer of more
 *   than two bytes whose data (less a status word) read whole as BER-TLV (00
 *   padding allowed, no FF template), in which SRED_RestrictedData finds
 *   nothing, and whose bytes, the last two included, hold no run of 12 or
 *   more digits: BCD nibble by nibble (headers and padding included, the
 *   values of 4F, 84 and 9F06 AIDs of 5 to 16 bytes starting A to F
 *   excepted) or ASCII byte by byte; or an answer of one or two bytes.
 * Everything else counts as card data: an answer cut short, a tag's own
 * format, and whatever holds such a run (a cryptogram may, by chance). */
int SRED_CardAnswerMayHoldCardData(const uint8_t *command, size_t command_len,
                                   const uint8_t *answer, size_t n);
/* 1 exactly for the tags that may be encrypted for the host: 56, 57, 5A, 9F46,
 * 9F6B, DFDF41, DFDF42 (raw tag string) and, on a production terminal, 9F2D. */
int SRED_AllowedTag(const char *tag);
/* Calls erase for every sensitive tag a kernel's context is cleared of before
 * it closes: on a production terminal 9F2D, then SRED_list_of_tags in order.
 * The result of the call for the list's last tag. */
int SRED_EraseSensitiveTags(int (*erase)(uint32_t tag));
/* 1 for the card tags GET DATA and PUT DATA may pass in plain: 9F17, 9F50,
 * 9F58, 9F70 to 9F79. */
int ICC_AllowedTag(uint32_t tag);
/* 1 when the key-signing certificate's organisation allows PAN tokens;
 * decided on the first call and kept for the life of the process. */
int MC_PAN_TOKEN_ALLOWED(void);
/* Forgets the answer above: the next call asks the certificate again. Used by
 * tests that run one after the other in one process. */
void MC_PAN_TOKEN_ALLOWED_forget(void);

/* Builds the tags of the list file (a name in EMV_CONFIG_DIR) and appends them
 * to out (a byte mbuf). unrestricted lets SRED-restricted tags through. */
void BuildDOLFromFile(EMV_HANDLE context, const char *filename, mbuf *out, int unrestricted);
void BuildCTLSDOLFromFile(EMV_CTLS_HANDLE context, const char *filename, mbuf *out,
                          int unrestricted);

/* Builds the raw tag list into out: *length is the capacity on entry and the
 * bytes built on return. Kernel values while its transaction runs, else the
 * TLV pool; no SRED filtering. Always 0. */
int BuildDOL(EMV_HANDLE context, const char *taglist, uint8_t *out, int *length);
int BuildCTLSDOL(EMV_CTLS_HANDLE context, const char *taglist, uint8_t *out, int *length);
/* The same, with *length set to 0 when the build fails. */
int emvL2_GetDOL(EMV_HANDLE context, const char *taglist, uint8_t *out, int *length);
int CTLS_GetDOL(EMV_CTLS_HANDLE context, const char *taglist, uint8_t *out, int *length);

/* The tags of the list file that SRED_AllowedTag accepts, as a NUL-terminated
 * raw tag list in list (capacity bytes). Tags that would fill the list are
 * skipped. The length of the list. */
int SRED_GetDOLFromFile(const char *filename, char *list, int capacity);
