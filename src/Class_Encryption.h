/*
 * Command class EE (the terminal's key and encryption services for the host)
 * and the P2PE encryption of card data.
 *
 * Class EE: 1A the signed date; E0 the P2PE status; E1 and E2 the two phases
 * of remote key injection on the temporary files folder; E3 encryption of
 * transaction data named by a tag list; E4 MAC verification of an uploaded
 * file; E5 the KSN of the next MAC; E6 the MAC of an installed file. Failures
 * answer SW1 9F with the SW2 of the failure and no data.
 *
 * P2PE: card data leaves the terminal under SRED only as the cipher text
 * under the DUKPT SRED key (DFAE02, zero-padded to whole blocks) with the KSN
 * of the key used (DFAE03). The plain data is logged only while SRED is not
 * enforced, behind "SRED NOT FORCED: ".
 *
 * Main thread only: the last P2PE copies are plain globals.
 */
#pragma once

#include "src/Retail_API.h"

#include <cstdint>

struct mbuf;

/* The cipher text and KSN of the last stripe encryption or P2PE list. */
extern uint8_t OP_SRED_Data[256];
extern int OP_SRED_Data_len;
extern uint8_t OP_SRED_KSN[10];

/* The P2PE status byte: bits 01 key injection initialised, 02 a DUKPT PIN key,
 * 04 the DUKPT SRED key installed; or 81..85 when the key status cannot be
 * read (81..84 a certificate of the chain missing, 85 anything else). */
uint8_t GetP2PEStatus(void);

/* Encrypts the data of the NUL-terminated raw tag list, built from the
 * contact kernel (iccmode 1, context an EMV_HANDLE) or the contactless one
 * (context an EMV_CTLS_HANDLE). *cipher_length and *ksn_length are capacities
 * on entry and bytes written on return. 0; 1 no SRED key; 2 empty list;
 * 3 nothing built; 227..230 encryption errors; 231 no cipher text; 232 the
 * cipher text does not fit; 233 the KSN does not fit (the cipher text is
 * copied). */
int P2PE_Encrypt_Data(void *context, const char *taglist, uint8_t *cipher, int *cipher_length,
                      uint8_t *ksn, int *ksn_length);
/* Replaces the track TLVs in buffer (a byte mbuf) with DFAE02 and DFAE03 and
 * keeps copies in OP_SRED_*. 0; 1 no SRED key; 2..5 encryption errors (5 also
 * cipher text longer than OP_SRED_Data); 6 DFAE03 not appended; 7 the buffer
 * cannot be refilled. On failure the buffer holds no cipher text. */
int P2PE_Magdata(mbuf *buffer);
/* Encrypts plain (left unchanged) into cipher, the KSN into ksn (exactly 10
 * bytes). 0; 1 no SRED key; 2 padding failed; 3 cipher too small; 4 KSN not
 * stored; 5..8 encryption errors. */
int P2PE_Encrypt_Buffer(mbuf *plain, mbuf *cipher, mbuf *ksn);
/* Appends the template EE {DFAE02 cipher text, DFAE03 KSN} of the length
 * plain bytes (a card's raw answer, zero-padded before encryption) to out, as
 * the card pass-throughs send it. 0; 1..8 as P2PE_Encrypt_Buffer (2 also for
 * no data or more than 1024 bytes); 9 the template does not fit out, which
 * keeps its size. */
int P2PE_Encrypt_Template(const uint8_t *plain, uint32_t length, mbuf *out);

/* The phases E1 and E2 run on the temporary files folder: initialise_key_injection
 * and install_keys_from_dir. Tests put their own in place to answer each
 * KeyResultCode. */
extern int (*p2pe_initialise_phase)(const char *folder);
extern int (*p2pe_import_phase)(const char *folder);

void Get_Signed_Date(ResponseBlock *resp);
void P2PE_Status(ResponseBlock *resp);
void P2PE_Initialise(ResponseBlock *resp);
void P2PE_Import(ResponseBlock *resp);
void P2PE_Get_Encrypted_Data(ResponseBlock *resp, const CommandBlock *cmd);
void P2PE_VERIFY_MAC(ResponseBlock *resp, const CommandBlock *cmd);
void P2PE_Get_KSN(ResponseBlock *resp);
void P2PE_MAC_FILE(ResponseBlock *resp, const CommandBlock *cmd);

void Class_Encryption(ResponseBlock *resp, const CommandBlock *cmd);
