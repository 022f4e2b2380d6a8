/*
 * The host block protocol: the framing of every command and response on the
 * host link. A block is NAD, PCB, LEN, LEN bytes of information field and an
 * LRC (the XOR of every byte before it). A command's information field is an
 * APDU (CLA INS P1 P2 [Lc data] [Le]); a response's is its data, with SW1 SW2
 * in the last block only. Responses longer than one block are chained (PCB
 * bit 0); unsolicited messages carry PCB 40. NAD FF with PCB E0 opens the raw
 * TLV mode: FF E0, a BER length and the value; the answer is FF E1 likewise.
 *
 * The reader resynchronises one byte at a time on a bad prologue. Every link
 * failure sets the session flag `timedout`, which ends the session.
 *
 * Main thread only, on the handle of the connected link (comms_manager.h).
 */
#pragma once

#include "core/mbuf.h"
#include "src/Retail_API.h"

#include <cstddef>
#include <cstdint>

/* Capacities of the raw TLV mode's request and response values. */
constexpr uint32_t RX_TLV_CAPACITY = 2064;
constexpr uint32_t TX_TLV_CAPACITY = 2057;

extern mbuf rxTLVProtBuf;
extern mbuf txTLVProtBuf;
/* Nesting depth of TX_Response (chained blocks are written by nested calls). */
extern int loopNumber;
/* Mask the sensitive tags in the log of the next response. */
extern bool maskSADtag;

/* The LRC of a block: the XOR of its n bytes before the LRC. */
uint8_t host_block_lrc(const uint8_t *bytes, int n);

/* Reads one command block into cmd (zeroed first): the bytes of the block, or
 * 3 for a raw TLV header (NAD FF, PCB E0, LEN the first length byte); 0 on any
 * failure, with `timedout` set. */
int RX_Command(int handle, CommandBlock *cmd);

/* Reads the rest of a raw TLV request whose first length byte is first_len
 * into rxTLVProtBuf: 0 read (the buffer holds the value; it may be empty),
 * 1 the length form is invalid or the value too long (what the host sent is
 * read and dropped), 2 the link failed (`timedout` set). */
int RX_RawTLVCommand(int handle, uint8_t first_len);

/* Frames and sends a response, chaining data above 252 bytes: 0 sent; 1 write
 * failed or short (`timedout` set); 2 chaining failed; 3 a length below zero or
 * above the data array. NAD becomes 01 unless it is 11; len and LRC become
 * those of the last block. */
int TX_Response(int handle, ResponseBlock *resp);

/* Sends a raw TLV response FF E1 length value: 0 sent, 1 refused or failed.
 * The value must be the whole of txTLVProtBuf or of the deferred NFC
 * response buffer. */
int TX_RawTLVResponse(int handle, RawTlvItem *item);

/* comms_read_check with 50 ms, or with the caller's time. */
int RX_Poll(int handle);
int RX_Poll_timeout(int handle, int ms);
/* comms_write_check. */
int TX_Check(int handle);

/* The next TX_Response logs its block with the PIN-related values masked. */
void enableTxTagMasking(void);

/* The wait for each part of a block: 2000 ms on the terminal; tests shorten it. */
void host_block_set_read_timeout_ms(int ms);

/* The link the protocol reads and writes: the transport manager's functions,
 * or a memory link in their place for the fuzzer of the reader. */
struct HostBlockLink {
    int (*read_check)(int handle, int timeout_ms);
    int (*read)(int handle, uint8_t *buffer, size_t size);
    int (*write_check)(int handle);
    int (*write)(int handle, const uint8_t *data, size_t length);
};

/* Puts link in place of the transport manager's functions; null puts them
 * back. */
void host_block_set_link(const HostBlockLink *link);
