// Fuzzes the readers of host TLV data: the tag, length and padding readers,
// extraction by index and by tag, and the masked dump, over data of any shape
// in a block of exactly its size. The first byte picks the index, the next
// bytes up to four make the searched tag, the rest is the message.
#include "src/logging.h"
#include "src/tlv.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Each reader, called at every offset of the data.
void read_everywhere(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at < size; at++) {
        char tag[5];
        uint32_t len;
        tlv_gettag(data + at, size - at, tag);
        tlv_getlen(data + at, size - at, &len);
        tlv_getpadding(data + at, size - at);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 2)
        return 0;
    unsigned index = input[0] % 8;
    size_t taglen = 1 + input[1] % 4;
    if (size < 2 + taglen)
        return 0;
    char wanted[5] = {};
    memcpy(wanted, input + 2, taglen);
    std::vector<uint8_t> message(input + 2 + taglen, input + size);
    uint8_t *data = message.empty() ? nullptr : message.data();

    read_everywhere(data, message.size());

    uint8_t out[256];
    uint32_t len = 0;
    char tag[5];
    memcpy(tag, wanted, sizeof tag);
    if (TLV_Extract(data, message.size(), index, tag, out, sizeof out, &len) == 0 &&
        len > sizeof out)
        __builtin_trap();
    if (data != nullptr) {
        for (unsigned i = 1; i <= 4; i++)
            TLV_Extract(data, message.size(), i, tag, out, sizeof out, &len);
        int n = (int)message.size();
        debug_sensitive_data("fuzz: ", data, n, index % 4, (index / 4) % 2);
    }
    return 0;
}
