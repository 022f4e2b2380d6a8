// iAP1 packets read from the link and checked: any bytes the device sends are
// read packet by packet until the link ends, and each packet is checked as a
// device command and as an answer. A check that passes must give a payload
// that lies inside the packet; nothing may crash or read past what was read.
#include "examples/made-for-apple/iap-comms.h"

#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void require_inside(const uint8_t *packet, int length, const uint8_t *payload, int n)
{
    require(n >= 0 && payload >= packet && payload + n <= packet + length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 32768)
        return 0; /* one socket buffer's worth, written before reading */
    int fds[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    size_t at = 0;
    while (at < size) {
        ssize_t n = write(fds[1], data + at, size - at);
        require(n > 0);
        at += static_cast<size_t>(n);
    }
    close(fds[1]);
    iap_set_bt_comm_port(fds[0]);
    for (int i = 0; i < 1000; i++) {
        uint8_t *packet = nullptr;
        int length = IAP_BUFFER_SIZE;
        if (iap_read_packet(100, &packet, &length) != 0)
            break;
        require(packet != nullptr && length >= 2 && length <= IAP_BUFFER_SIZE);
        iap_packet command = {};
        if (iap_check_command(packet, length, &command) == 0)
            require_inside(packet, length, command.response_payload,
                           command.response_payload_length);
        const uint8_t *payload = nullptr;
        int payload_length = -1;
        int expected = length > 3 ? packet[3] : 0;
        if (iap_check_response(packet, length, expected, &payload, &payload_length) == 0)
            require_inside(packet, length, payload, payload_length);
        if (iap_check_response_old(packet, length, expected, &payload, &payload_length) == 0)
            require_inside(packet, length, payload, payload_length);
        (void)iap_check_checksum(packet, length);
    }
    iap_set_bt_comm_port(-1);
    close(fds[0]);
    return 0;
}
