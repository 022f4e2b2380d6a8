/*
 * The security processor's character devices "/dev/sapi" and "/dev/sapi0":
 * the request format both sides of the device share.
 *
 * A request is a SapiRequestHeader followed directly by its data, written in
 * one call; the answer, where the operation has one, is taken by one read. A
 * refused request makes the write (or the read) fail with a device error code
 * (E1..FF) in the low byte of errno. The header crosses the device boundary,
 * so its layout is kept exactly.
 */
#pragma once

#include <bit>
#include <cstdint>

/* The request header; header and data go to the device in one write. */
struct SapiRequestHeader {
    uint8_t op;
    uint8_t op_mode;
    uint8_t acquirer;  /* 1..99; 0 for the system's own keys */
    uint8_t key_index; /* working-key register */
    uint32_t data_len; /* bytes after the header, little-endian */
};
static_assert(sizeof(SapiRequestHeader) == 8, "the header is 8 bytes on the wire");
static_assert(std::endian::native == std::endian::little,
              "data_len is written in the processor's byte order");

/* Operation codes. */
enum : uint8_t {
    SAPI_OP_DECRYPT = 0xB0,
    SAPI_OP_ENCRYPT = 0xB1,
    SAPI_OP_DUKPT_INITIAL_LOAD = 0xB2,
    SAPI_OP_KBPK_DELETE = 0xB3,
    SAPI_OP_KBPK_LOAD = 0xB4,
    SAPI_OP_KEY_DERIVE = 0xB5,
    SAPI_OP_KEY_GENERATE = 0xB6,
    SAPI_OP_KEY_LOAD = 0xB8,
    SAPI_OP_PIN_BLOCK_FORMAT = 0xB9,
    SAPI_OP_OFFLINE_PIN_BLOCK = 0xBA,
    SAPI_OP_ONLINE_PIN_BLOCK = 0xBB,
    SAPI_OP_X509_CSR = 0xBC,
    SAPI_OP_X509_CERTIFICATE = 0xBD,
    SAPI_OP_MAC_GENERATE = 0xC0,
    SAPI_OP_MAC_INIT = 0xC1,
    SAPI_OP_MAC_VERIFY = 0xC4,
    SAPI_OP_OFFLINE_PIN_ENCIPHER = 0xC9,
};

/* Mode codes. */
enum : uint8_t {
    SAPI_MODE_NONE = 0xD1,
    SAPI_MODE_ECB = 0xD2,
    SAPI_MODE_CBC = 0xD3,
    SAPI_MODE_CFB = 0xD4,
    SAPI_MODE_OFB = 0xD5,
    SAPI_MODE_MAC_PAD1 = 0xD9,
    SAPI_MODE_MAC_PAD2 = 0xDA,
    SAPI_MODE_MAC_PAD3 = 0xDB,
    SAPI_MODE_MAC_PAD4 = 0xDC,
};

/* Device error codes (low byte of errno after a refused request). */
enum : uint8_t {
    SAPI_ERR_HARDWARE = 0xE1,
    SAPI_ERR_INVALID_OPERATION = 0xE2,
    SAPI_ERR_INVALID_ACQUIRER = 0xE3,
    SAPI_ERR_INVALID_DATA_LENGTH = 0xE4,
    SAPI_ERR_INVALID_KEY_USAGE = 0xE5,
    SAPI_ERR_INVALID_KEY_ALGORITHM = 0xE6,
    SAPI_ERR_INVALID_KEY_MODE = 0xE7,
    SAPI_ERR_INVALID_MODULUS = 0xE8,
    SAPI_ERR_INVALID_EXPONENT = 0xE9,
    SAPI_ERR_INVALID_OPERATION_MODE = 0xEA,
    SAPI_ERR_INVALID_IV_LENGTH = 0xEB,
    SAPI_ERR_INVALID_IKSN = 0xEC,
    SAPI_ERR_INVALID_TR31 = 0xED,
    SAPI_ERR_INVALID_IPEK = 0xEE,
    SAPI_ERR_INVALID_KBPK = 0xEF,
    SAPI_ERR_INVALID_KEY_LENGTH = 0xF0,
    SAPI_ERR_INVALID_STRING = 0xF1,
    SAPI_ERR_INVALID_DIGIT = 0xF2,
    SAPI_ERR_INVALID_KEY_DATA = 0xF3,
    SAPI_ERR_INVALID_ISSUER = 0xF4,
    SAPI_ERR_DUKPT_CORRUPT = 0xF5,
    SAPI_ERR_DUKPT_EXHAUSTED = 0xF6,
    SAPI_ERR_INVALID_PIN_FORMAT = 0xF7,
    SAPI_ERR_INVALID_PROTECTED_KEY = 0xF8,
    SAPI_ERR_ACCESS_DENIED = 0xF9,
    SAPI_ERR_INVALID_COMMON_NAME = 0xFA,
    SAPI_ERR_INVALID_MAC_ALGORITHM = 0xFB,
    SAPI_ERR_PCI_PIN_VIOLATION = 0xFC,
    SAPI_ERR_INVALID_MAC = 0xFD,
    SAPI_ERR_INVALID_KEY_INDEX = 0xFE,
    SAPI_ERR_INTERNAL = 0xFF,
};

/* Device paths. */
constexpr const char SAPI_DEVICE[] = "/dev/sapi";
constexpr const char SAPI0_DEVICE[] = "/dev/sapi0";

/* Largest request, header included, and largest answer of /dev/sapi0. */
constexpr int SAPI_MAX_REQUEST = 4096;
