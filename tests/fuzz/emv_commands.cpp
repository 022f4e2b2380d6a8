// Fuzzes the readers of the class DE command data: the template of the start
// and PIN commands split into its objects, and the account number a PIN
// command takes from the stored track 2 for its masked track. The first byte
// gives the length of the stored track (at most 69 characters), which the
// next bytes fill; the rest is the command data, in a block of exactly its
// size. Every object must lie inside the data, and an account number must be
// 11 to 19 digits of the stored track.
#include "src/Class_EMV.h"
#include "src/card_status.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size == 0)
        return 0;
    size_t track = std::min<size_t>(input[0], sizeof OP_Track2 - 1);
    track = std::min(track, size - 1);
    memset(OP_Track2, 0, sizeof OP_Track2);
    memcpy(OP_Track2, input + 1, track);
    size_t length = size - 1 - track;
    std::unique_ptr<uint8_t[]> data(new uint8_t[length ? length : 1]);
    memcpy(data.get(), input + 1 + track, length);

    std::vector<EmvCommandObject> objects;
    if (ParseCommandTemplate(data.get(), length, &objects) != 0)
        return 0;
    for (const EmvCommandObject &o : objects) {
        if (o.tag_length < 1 || o.tag_length > 4 || o.value < data.get() ||
            o.value + o.length > data.get() + length)
            abort();
    }
    char pan[20];
    memset(pan, 'x', sizeof pan);
    if (PinAccountNumber(objects, pan, sizeof pan) == 0) {
        size_t n = strnlen(pan, sizeof pan);
        if (n < 11 || n > 19 || strstr(OP_Track2, pan) == nullptr)
            abort();
        for (size_t i = 0; i < n; i++)
            if (!isdigit((unsigned char)pan[i]))
                abort();
    }
    return 0;
}
