/*
 * The TLV pool and the BER-TLV codec.
 *
 * The pool is the process-wide store of tag values of the current session and
 * transaction: serial number, data put by the host, data of the EMV kernels. A
 * key is a NUL-terminated string of 1 to 4 bytes, as a rule the raw tag bytes
 * (9F 1E is the string "\x9F\x1E"); a few callers use texts such as "9F11".
 * The pool keeps no order and holds each key once.
 *
 * The codec reads elements out of a constructed TLV received from the host and
 * appends TLVs to a response being built in a byte mbuf. Every reader takes the
 * number of bytes available at its pointer and never reads past them, whatever
 * lengths the data declare.
 *
 * Main thread only: the pool has no lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct mbuf;

/* One pool entry: the key, the value length and a heap copy of the value. */
struct TlvPoolEntry {
    char tag[5];
    uint32_t len;
    uint8_t *value;
};

extern TlvPoolEntry *tlvpool;
extern int tlvobjects;

/* Stores or replaces the value of tag. 0 stored, 1 refused. */
int tlvPutData(const char *tag, const void *value, uint32_t len);
/* Copies the value of tag into buffer of size bytes and sets *len. 0 copied;
 * 1 when the pool is empty, an argument is missing, the tag is absent or empty,
 * or the value is longer than size. */
int tlvGetData(const char *tag, void *buffer, size_t size, uint32_t *len);
/* The value length of tag, 0 when absent. */
uint32_t tlvGetDataLen(const char *tag);
/* Copies at most size bytes of the value of tag into buffer: the number of
 * bytes copied, 0 when the tag is absent or empty. */
size_t tlvGetDataCut(const char *tag, void *buffer, size_t size);
/* Frees every entry (values wiped first); the pool is then empty. */
void tlvPurge(void);
/* Purges the pool and seeds C1 = 00 and 9F1E = the device serial number. */
void ResetTLVPool(void);

/* Number of padding bytes (00 or FF) at p, at most avail. */
size_t tlv_getpadding(const uint8_t *p, size_t avail);
/* Reads a tag of 1 to 4 bytes at p into tag (5 bytes: the tag bytes and a NUL)
 * and returns its string length; 0 for a tag of more than 4 bytes, or one that
 * runs past avail. */
int tlv_gettag(const uint8_t *p, size_t avail, char *tag);
/* Reads a BER length at p into *len and returns the number of length bytes
 * (1 to 5); 0 for a long form of more than 4 bytes, or one that runs past avail. */
int tlv_getlen(const uint8_t *p, size_t avail, uint32_t *len);

/* The same readers without log lines, for data that may be secret (the masked
 * dump): tlv_tagsize gives the raw size of the tag at p, 1 to 4 bytes, counting
 * the 00 bytes that the string form of tlv_gettag drops, or 0; tlv_readlen is
 * tlv_getlen. */
size_t tlv_tagsize(const uint8_t *p, size_t avail);
int tlv_readlen(const uint8_t *p, size_t avail, uint32_t *len);

/* Finds one element inside the constructed TLV at src (srclen bytes): the
 * index-th one (1-based; its tag is copied into tag, 5 bytes) or, with index 0,
 * the first one whose tag equals tag. Its value is copied into out (size bytes)
 * and its length into *len.
 * 0 found; 1 no source or arguments; 2 bad outer tag; 3 bad outer length, or
 * one that runs past srclen; 4 bad inner tag; 5 bad inner length, or a value
 * that runs past the outer TLV; 6 not found, or the value does not fit. */
int TLV_Extract(const uint8_t *src, size_t srclen, unsigned index, char *tag,
                uint8_t *out, size_t size, uint32_t *len);

/* Appends the shortest BER length form of len to a byte mbuf: one byte below
 * 128, 81 and one byte below 256, else 82 and the low two bytes. 0, or the
 * byte that found no room: 1 the form byte 81 or 82, 2 the high byte, 3 the
 * last byte (the bytes already appended stay). */
int tlv_putlen(mbuf *buffer, uint32_t len);

/* Appends tag, the shortest BER length and the value to a byte mbuf. Returns
 * the number of bytes appended, or -1 bad buffer, -2 bad tag, -3 no value,
 * -4 to -9 no room (the bytes already appended stay), -10 length above 65535. */
int TLV_Append(mbuf *buffer, const char *tag, const void *value, uint32_t len);

struct ResponseBlock;

/* Makes one TLV of tag over value the whole data of a host response and sets
 * its length: 0, or the TLV_Append code (the response then has no data). */
int TLV_Respond(ResponseBlock *response, const char *tag, const void *value, uint32_t len);
