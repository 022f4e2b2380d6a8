/*
 * The EMV kernel libraries' utilities, as the application calls them: BER-TLV
 * decoding, the list object that carries candidate applications, and the RSA
 * public-key helpers of offline PIN.
 *
 * A terminal build links the platform's libraries; this machine links the
 * stand-in of sim/. The interface is C: every record here is plain data.
 *
 * Lengths handed across are bounded: where a function writes into a caller's
 * buffer it takes the buffer's capacity, and refuses (EMV_UTIL_NO_ROOM) rather
 * than write past it.
 *
 * No locks: the kernels and their callers run on the main thread.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the utilities (0 is success). */
enum {
    EMV_UTIL_OK = 0,
    EMV_UTIL_BAD_ARGUMENT = 1,
    EMV_UTIL_NO_MEMORY = 2,
    EMV_UTIL_NO_ROOM = 3,     /* the caller's buffer is too small: nothing written */
    EMV_UTIL_CRYPTO = 4,      /* the RSA operation failed */
    EMV_UTIL_NO_PIN = 5,      /* the secure PIN store holds no PIN */
    TLV_EOF = 200,            /* no element left: end of data or zero padding */
    TLV_BAD_TAG = 201,        /* a tag longer than allowed or cut by the end */
    TLV_BAD_LENGTH = 202,     /* a length form longer than allowed or cut */
    TLV_BAD_VALUE = 203,      /* a value that runs past the end of the data */
};

/* ---- BER-TLV ----
 * A tag number is the tag's bytes read as one big-endian number (9F 26 is
 * 0x9F26). */

/* True for a constructed tag (bit 6 of its first byte). */
int TLV_is_constructed(uint32_t tag);

/* Decodes the element at *pos (data up to end): its tag, its length and a
 * pointer to its value inside the data; *pos moves past the element. Tags of 1
 * to 4 bytes, lengths of up to 4 length bytes.
 * 0; TLV_EOF when nothing but 00 padding is left; TLV_BAD_TAG, TLV_BAD_LENGTH
 * or TLV_BAD_VALUE for a malformed element (*pos is left where it was). */
int TLV_decode_tlv(const unsigned char **pos, const unsigned char *end, uint32_t *tag,
                   uint32_t *length, const unsigned char **value);

/* A decoded element tree. The root of a tree owns a copy of the decoded bytes;
 * every value points into that copy. Constructed elements have children. */
typedef struct TLV {
    uint32_t tag;
    uint32_t length;
    const unsigned char *value;
    struct TLV *child; /* first element inside a constructed value, or NULL */
    struct TLV *next;  /* next element at the same level, or NULL */
    unsigned char *owned; /* the first element of a tree: the decoded bytes */
} TLV;

/* Decodes a sequence of BER-TLV elements (EMV tags of 1 or 2 bytes, lengths up
 * to 65535) into a tree at *out (the first element). Trailing 00 padding is
 * accepted. 0, or a TLV_ code / EMV_UTIL_NO_MEMORY with *out NULL. */
int TLV_create(TLV **out, const unsigned char *data, uint32_t length);
/* The same for the kernels' own records, whose tags may be 3 or 4 bytes long
 * (FF8106, DF8115) and whose lengths may use up to 4 length bytes. */
int TLV_long_create(TLV **out, const unsigned char *data, uint32_t length);
/* Frees a tree made by TLV_create or TLV_long_create (NULL is accepted). */
void TLV_free(TLV *tree);
/* The first element with tag in the tree, depth first; NULL when absent. */
const TLV *TLV_find(const TLV *tree, uint32_t tag);

/* ---- Lists ----
 * A doubly linked list of data pointers. The list owns its nodes, never the
 * data. A list of all zero bytes is a valid empty list. */
typedef struct list_node {
    struct list_node *prev;
    struct list_node *next;
    void *data;
} list_node;

typedef struct list_t {
    list_node head; /* sentinel: head.next is the first node */
    size_t size;
} list_t;

/* Empties the list (freeing its nodes, not their data). */
void list_init(list_t *list);
/* The first node, or list_end(list) when empty. */
list_node *list_begin(list_t *list);
/* The node after node (list_end at the last one). */
list_node *list_next(list_node *node);
/* The position after the last node; compare with it, never dereference. */
list_node *list_end(list_t *list);
size_t list_size(const list_t *list);
int list_empty(const list_t *list);
/* Unlinks node and frees it; returns the node that followed it. */
list_node *list_remove(list_t *list, list_node *node);
/* Appends data. 0, or EMV_UTIL_NO_MEMORY. */
int list_push_back(list_t *list, void *data);

/* ---- RSA public-key helpers ----
 * The public-key record of offline PIN and certificate recovery. Moduli of up to
 * 256 bytes (2048 bits); exponents of 1 or 3 bytes. */
#define EMV_CRYPTO_MAX_MODULUS 256

typedef struct EmvCryptoPublicKey {
    uint32_t modulus_length;                  /* bytes */
    unsigned char modulus[EMV_CRYPTO_MAX_MODULUS];
    unsigned char exponent[4];                /* the first exponent_length bytes */
    uint32_t exponent_length;
    unsigned char key_algorithm;              /* 01 RSA */
    unsigned char hash_algorithm;             /* 01 SHA-1 */
} EmvCryptoPublicKey;

/* Recovers a certificate with a public key: out = certificate ^ e mod n. The
 * certificate must be exactly modulus_length bytes. *out_length gives out's
 * capacity on entry and the bytes written on return. 0; EMV_UTIL_BAD_ARGUMENT
 * for a malformed key or a certificate of the wrong length; EMV_UTIL_NO_ROOM
 * when the capacity is below the modulus length; EMV_UTIL_CRYPTO. */
int emv_crypto_decrypt(const EmvCryptoPublicKey *key, const unsigned char *certificate,
                       uint32_t certificate_length, unsigned char *out,
                       uint32_t *out_length);

/* Enciphers the PIN held in the secure PIN store for the card: the EMV
 * enciphered PIN data 7F | PIN block | the card's 8-byte unpredictable number |
 * random padding, raised to the ICC key, modulus_length bytes written to out
 * (which holds at least EMV_CRYPTO_MAX_MODULUS bytes). The block is also left
 * with the card reader layer, which sends it in place of the data of the next
 * enciphered VERIFY. 0; EMV_UTIL_NO_PIN; EMV_UTIL_BAD_ARGUMENT; EMV_UTIL_CRYPTO. */
int eagle_encipherPinBlock(const EmvCryptoPublicKey *icc_key,
                           const unsigned char unpredictable_number[8],
                           unsigned char *out);

#ifdef __cplusplus
}
#endif
