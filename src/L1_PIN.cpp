/*
 * Offline PIN at the card level (see L1_PIN.h).
 */
#include "src/L1_PIN.h"

#include "platform/device.h"
#include "platform/secproc_dev.h"
#include "src/Class_ICC.h"
#include "src/logging.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

// Builds the two card commands that verify a PIN offline, and the request that has the PIN
// enciphered for one of them. Both VERIFY commands start from pin_template, which fills in only
// the PIN's length and its digit positions. The enciphered path needs its order: the card's
// challenge first, then the request that carries it, then VERIFY, whose data length is the modulus
// length the request reported. No state is kept between calls.
constexpr int kChallengeAnswer = 10; /* 8-byte challenge and SW1 SW2 */

/* The PIN block template: 2L, then L zero digits, F fill, in 8 bytes. */
void pin_template(int pin_length, uint8_t block[8])
{
    // With pin_length 4 the block becomes 24 00 00 FF FF FF FF FF; with 5 it is 25 00 00 0F FF FF
    // FF FF.
    memset(block, 0xFF, 8);
    block[0] = (uint8_t)(0x20 | (pin_length & 0x0F));
    for (int i = 0; i < pin_length && i < 14; i++) {
        uint8_t &b = block[1 + i / 2];
        b = (i % 2 == 0) ? (uint8_t)(b & 0x0F) : (uint8_t)(b & 0xF0);
    }
}

} // namespace

int offline_encipher_PIN(const ICC_PIN_Key *key, const uint8_t challenge[8], int *out_length)
{
    if (key == nullptr || key->modulus_length == 0 || key->modulus_length > 255 ||
        key->exponent_length == 0 || key->exponent_length > 4)
        return 3;
    const uint32_t m = key->modulus_length, e = key->exponent_length;
    // The payload length counts two length bytes and the 8-byte challenge beside the key: modulus
    // 128 and exponent 3 give 141.
    SapiRequestHeader h = {SAPI_OP_OFFLINE_PIN_ENCIPHER, SAPI_MODE_NONE, 0, 0, m + e + 10};
    std::vector<uint8_t> request(sizeof h);
    memcpy(request.data(), &h, sizeof h);
    request.push_back((uint8_t)m);
    request.insert(request.end(), key->modulus, key->modulus + m);
    request.push_back((uint8_t)e);
    request.insert(request.end(), key->exponent, key->exponent + e);
    request.insert(request.end(), challenge, challenge + 8);
    int fd = dev_open(SAPI_DEVICE, O_RDWR);
    if (fd < 0) {
        VQX_LOG("%sSAPI open failed: %s\n", strerror(errno));
        return 1;
    }
    ssize_t n = dev_write(fd, request.data(), request.size());
    // Kept before dev_close, which may change errno.
    int saved = errno;
    dev_close(fd);
    if (n != (ssize_t)request.size()) {
        VQX_LOG("%sSAPI write failed: %s\n", strerror(saved));
        return 2;
    }
    *out_length = (int)m;
    return 0;
}

int L1_EncipheredPIN(int pin_length, const ICC_PIN_Key *key, uint8_t *response,
                     int *response_length)
{
    static const uint8_t get_challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x00};
    uint8_t challenge[258];
    int n = sizeof challenge;
    ICC_Transmit(get_challenge, sizeof get_challenge, challenge, &n);
    if (n != kChallengeAnswer)
        return 101;
    int length = 0;
    int rc = offline_encipher_PIN(key, challenge, &length);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> verify = {0x00, 0x20, 0x00, 0x88, (uint8_t)length};
    uint8_t block[8];
    pin_template(pin_length, block);
    verify.insert(verify.end(), block, block + 8);
    // For a 128-byte modulus, 120 zeros follow the template and the command is 133 bytes long.
    verify.resize(5 + (size_t)length, 0x00);
    return ICC_Transmit(verify.data(), (int)verify.size(), response, response_length);
}

int L1_PlaintextPIN(int pin_length, uint8_t *response, int *response_length)
{
    uint8_t verify[13] = {0x00, 0x20, 0x00, 0x80, 0x08};
    pin_template(pin_length, verify + 5);
    return ICC_Transmit(verify, sizeof verify, response, response_length);
}
