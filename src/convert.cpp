/*
 * Conversions between hexadecimal text, bytes and integers (see convert.h).
 */
#include "src/convert.h"

#include "src/logging.h"

#include <cstdio>
#include <cstring>

// Hex digits, bytes and big-endian numbers are turned into one another here, with hex2bin as the
// digit decoder under FromHEX, and FromHEX as the last step of strFromLong. ToHEXString sizes a
// string and lets ToHEX fill it. The 255 of hex2bin can mark an error because no digit is worth
// more than 15.
uint8_t hex2bin(char ch)
{
    if (ch >= '0' && ch <= '9')
        return (uint8_t)(ch - '0');
    if (ch >= 'A' && ch <= 'F')
        return (uint8_t)(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f')
        return (uint8_t)(ch - 'a' + 10);
    const char text[2] = {ch, '\0'};
    log_printf("\nhex2bin error %02x %s\n", (unsigned char)ch, text);
    return 255;
}

int FromHEX(uint8_t *out, const char *text)
{
    if (out == nullptr || text == nullptr)
        return 0;
    size_t n = strlen(text);
    if (n == 0 || n % 2 != 0)
        return 0;
    for (size_t i = 0; i < n; i += 2) {
        uint8_t high = hex2bin(text[i]);
        // The second digit is not decoded after a bad first one, so a bad pair is logged once.
        uint8_t low = high == 255 ? 255 : hex2bin(text[i + 1]);
        if (high == 255 || low == 255)
            return 0;
        out[i / 2] = (uint8_t)(high << 4 | low);
    }
    return (int)(n / 2);
}

int ToHEX(char *out, size_t outsize, const uint8_t *data, size_t n)
{
    // n is bounded before 2 * n is formed, so the product cannot wrap. Equality is refused because
    // of the NUL: 3 bytes need an outsize of 7.
    if (out == nullptr || (data == nullptr && n > 0) || n > (SIZE_MAX - 1) / 2 ||
        2 * n >= outsize) {
        log_printf("ToHEX ERROR inLen %d outbuff len %d\n", (int)n, (int)outsize);
        return 0;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    out[2 * n] = '\0';
    return (int)(2 * n);
}

std::string ToHEXString(const uint8_t *data, int length)
{
    if (data == nullptr || length <= 0)
        return "";
    // The extra character takes the NUL that ToHEX writes; the resize drops it again.
    std::string out((size_t)length * 2 + 1, '\0');
    ToHEX(out.data(), out.size(), data, (size_t)length);
    out.resize((size_t)length * 2);
    return out;
}

uint32_t LongFromByte(const uint8_t *bytes, size_t n)
{
    if (bytes == nullptr || n > 4)
        return 0;
    uint32_t value = 0;
    // Bytes 9F 02 give 0x9F, then 0x9F02.
    for (size_t i = 0; i < n; i++)
        value = value << 8 | bytes[i];
    return value;
}

void strFromLong(uint32_t value, char *out, size_t outsize)
{
    // At most four bytes are written, so an outsize of 5 leaves a zero byte behind them.
    if (out == nullptr || outsize <= 4)
        return;
    memset(out, 0, outsize);
    /* An even number of digits, so that 0x123 gives 01 23 and not nothing. */
    char text[2 * sizeof value + 1];
    int digits = snprintf(text, sizeof text, "%02X", (unsigned)value);
    if (digits % 2 != 0)
        snprintf(text, sizeof text, "0%X", (unsigned)value);
    FromHEX(reinterpret_cast<uint8_t *>(out), text);
}
