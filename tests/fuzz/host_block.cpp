// The session's reader of host blocks fed arbitrary bytes through a memory
// link: every block read is answered (its data echoed with 90 00, chained
// when long), raw TLV requests are read to their end, and bytes that make no
// block are dropped. The reader must always move on through the input, never
// read past it, and every block written must be well formed: a length byte
// that matches, at most 254 information bytes and a correct LRC.
#include "src/Retail_API.h"
#include "src/host_block.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct MemoryLink {
    std::vector<uint8_t> in;
    size_t at = 0;
    size_t chunk = 1; /* most bytes one read hands over */
};

MemoryLink memory;

int mem_read_check(int, int) { return memory.at < memory.in.size() ? 1 : 0; }

int mem_read(int, uint8_t *buffer, size_t size)
{
    size_t left = memory.in.size() - memory.at;
    size_t n = size < left ? size : left;
    if (n > memory.chunk)
        n = memory.chunk;
    memcpy(buffer, memory.in.data() + memory.at, n);
    memory.at += n;
    return (int)n;
}

int mem_write_check(int) { return 1; }

int mem_write(int, const uint8_t *data, size_t length)
{
    if (length < 4 || length > 258 || data[2] != length - 4)
        __builtin_trap();
    uint8_t x = 0;
    for (size_t i = 0; i + 1 < length; i++)
        x ^= data[i];
    if (x != data[length - 1])
        __builtin_trap();
    return (int)length;
}

const HostBlockLink kMemoryLink = {mem_read_check, mem_read, mem_write_check, mem_write};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1)
        return 0;
    host_block_set_link(&kMemoryLink);
    memory.chunk = 1 + input[0] % 64;
    memory.in.assign(input + 1, input + size);
    memory.at = 0;

    while (memory.at < memory.in.size()) {
        size_t before = memory.at;
        CommandBlock cmd;
        int r = RX_Command(0, &cmd);
        if (memory.at == before)
            __builtin_trap(); /* the reader must move on */
        if (r == 0)
            continue; /* dropped */
        ResponseBlock resp;
        memset(&resp, 0, sizeof resp);
        if (r == 3) {
            if (RX_RawTLVCommand(0, cmd.LEN) == 2)
                continue;
        } else {
            if (cmd.Lc > sizeof cmd.data)
                __builtin_trap();
            /* Long answers exercise the chaining. */
            int n = cmd.Lc * (1 + cmd.P1 % 4);
            for (int i = 0; i < n; i++)
                resp.data[i] = cmd.data[i % (cmd.Lc ? cmd.Lc : 1)];
            resp.len = n;
        }
        resp.NAD = cmd.NAD;
        set_sw(&resp, 0x90, 0x00);
        if (TX_Response(0, &resp) != 0)
            __builtin_trap();
    }
    host_block_set_link(nullptr);
    return 0;
}
