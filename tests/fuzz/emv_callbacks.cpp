// The contact kernel callbacks fed arbitrary bytes: the host's answer to the
// online request (delivered as the data of a continue command through a
// memory link) and the kernel's trace records (commands and answers of exactly
// their size). The reply handed to the kernel must be empty or one 70 template
// that fits its buffer, and nothing may be read past an input.
#include "src/Class_EMV.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/emvL2callbacks.h"
#include "src/host_block.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

std::vector<uint8_t> inbox;
size_t read_at = 0;

int mem_read_check(int, int) { return read_at < inbox.size() ? 1 : 0; }

int mem_read(int, uint8_t *buffer, size_t size)
{
    size_t n = std::min(size, inbox.size() - read_at);
    memcpy(buffer, inbox.data() + read_at, n);
    read_at += n;
    return n ? (int)n : -1;
}

int mem_write_check(int) { return 1; }
int mem_write(int, const uint8_t *, size_t length) { return (int)length; }

const HostBlockLink kMemoryLink = {mem_read_check, mem_read, mem_write_check, mem_write};

// A continue command carrying data (at most 255 bytes), as one host block.
void queue_continue(const uint8_t *data, size_t size)
{
    size = std::min<size_t>(size, 255);
    std::vector<uint8_t> b = {0x01, 0x00, (uint8_t)(5 + size), 0xDE, 0xD2, 0x00, 0x00,
                              (uint8_t)size};
    b.insert(b.end(), data, data + size);
    b.push_back(host_block_lrc(b.data(), (int)b.size()));
    inbox = b;
    read_at = 0;
}

void online_reply(const uint8_t *data, size_t size)
{
    host_block_set_link(&kMemoryLink);
    TxnInProgress = 1;
    TxnAbort = 0;
    ICC_Status = 3;
    queue_continue(data, size);
    unsigned char response[EMV_AUTH_RESPONSE_SIZE];
    int length = -1;
    callback_auth(nullptr, 0, response, &length);
    if (length < 0 || length > EMV_AUTH_RESPONSE_SIZE || (length > 0 && response[0] != 0x70))
        __builtin_trap();
    host_block_set_link(nullptr);
}

void trace(const uint8_t *data, size_t size, int type)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    memcpy(exact.get(), data, size);
    callback_log_info(type, size ? exact.get() : nullptr, (int)size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1)
        return 0;
    const uint8_t *data = input + 1;
    size_t n = size - 1;
    switch (input[0] % 3) {
    case 0: online_reply(data, n); break;
    case 1: trace(data, n, EMV_LOG_RESP_APDU); break;
    default: trace(data, n, EMV_LOG_CMD_APDU); break;
    }
    return 0;
}
