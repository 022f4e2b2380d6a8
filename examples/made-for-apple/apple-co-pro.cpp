/*
 * The authentication co-processor (see apple-co-pro.h).
 *
 * Failures are logged with the title "Co-Processor interface Error:" and the
 * function name; standard output is flushed after each line.
 */
#include "examples/made-for-apple/apple-co-pro.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "examples/made-for-apple/iap-debug.h"
#include "platform/device.h"

// Turns each chip operation into register requests on one shared descriptor. The self-contained
// operations hand a lambda to with_open_device, while co_pro_read, co_pro_write and the control
// register helpers expect the descriptor to be open already. Larger replies land in one scratch
// buffer and are checked for their exact size before they are passed on. To get a signature, call
// set_challenge_data first and get_challenge_signature after it.
int apple_co_pro_fd = -1;

namespace {

const char *const TITLE = "Co-Processor interface Error:";
uint8_t co_pro_buf[256];

/* The module's error lines: its title and the function, then the message. */
#define log_error(function, ...) iap_log_error("%s %s:", TITLE, function, __VA_ARGS__)

void close_co_pro_device()
{
    // The guard makes a second close do nothing, and the reset keeps a stale number from closing a
    // descriptor opened later.
    if (apple_co_pro_fd != -1) {
        dev_close(apple_co_pro_fd);
        apple_co_pro_fd = -1;
    }
}

/* Runs one operation between an open and a close of the device. */
template <class Operation> int with_open_device(Operation operation)
{
    if (open_co_pro_device() != 0)
        return 1;
    // An operation reports failure by returning, so the close below still runs. It must not call
    // another function that opens the device: the inner close would leave the descriptor at -1 for
    // the rest of the outer one.
    int result = operation();
    close_co_pro_device();
    return result;
}

} // namespace

int open_co_pro_device(void)
{
    // O_CLOEXEC keeps child processes that exec another program from inheriting the chip's
    // descriptor.
    apple_co_pro_fd = dev_open(APPLE_CO_PRO_DEVICE, O_RDWR | O_CLOEXEC);
    if (apple_co_pro_fd < 0) {
        log_error(__func__, "Failed to open apple co processor device, error %i\n", errno);
        // close_co_pro_device compares with exactly -1, so any negative result is stored as that
        // value.
        apple_co_pro_fd = -1;
        return 1;
    }
    return 0;
}

int co_pro_read(co_pro_request req, uint8_t *buf, int *size)
{
    if (!buf || !size || *size < 0)
        return 1;
    // The direction byte is fixed here; req.direction has no effect on what is sent.
    const uint8_t request[3] = {req.address, 1, req.count};
    if (dev_write(apple_co_pro_fd, request, sizeof request) != sizeof request) {
        // get_auth_status meets this error while the chip is busy signing, so logging it would
        // print a line for each failed poll.
        if (errno != EREMOTEIO)
            log_error(__func__, "Failed to write to apple co processor device, error %i\n",
                      errno);
        return 1;
    }
    // The smaller of request and capacity is read, so buf cannot overflow. Fewer bytes than asked
    // still count as success; callers must compare *size with what they need.
    size_t want = req.count < *size ? req.count : static_cast<size_t>(*size);
    ssize_t got = dev_read(apple_co_pro_fd, buf, want);
    if (got < 0) {
        log_error(__func__, "Failed to read from apple co processor device, error %i\n", errno);
        return 1;
    }
    *size = static_cast<int>(got);
    return 0;
}

int co_pro_write(co_pro_request req, const uint8_t *data)
{
    if (!data) {
        log_error(__func__, "Invalid write buffer\n");
        return 1;
    }
    uint8_t request[3 + CO_PRO_MAX_WRITE] = {req.address, 0, req.count};
    // An 8-bit count is at most 255, so the copy fits the 297 data bytes of the request.
    memcpy(request + 3, data, req.count);
    print_info(req, data);
    ssize_t length = 3 + req.count;
    if (dev_write(apple_co_pro_fd, request, length) != length) {
        log_error(__func__, "Failed to write to apple co processor device, error %i\n", errno);
        return 1;
    }
    return 0;
}

int get_co_pro_info(uint8_t info[CO_PRO_INFO_SIZE])
{
    if (!info)
        return 1;
    // Inside the lambda __func__ would name the lambda's call operator, so the outer name is saved
    // for the log.
    const char *const function = __func__;
    return with_open_device([&] {
        int size = CO_PRO_INFO_SIZE;
        if (co_pro_read({CO_PRO_REG_INFO, 1, CO_PRO_INFO_SIZE}, co_pro_buf, &size) != 0)
            return 1;
        if (size != CO_PRO_INFO_SIZE) {
            log_error(function, "Error in read. Read %d, expected %i\n", size, CO_PRO_INFO_SIZE);
            return 1;
        }
        iap_debug_buffer("Co-pro info: ", co_pro_buf, CO_PRO_INFO_SIZE);
        memcpy(info, co_pro_buf, CO_PRO_INFO_SIZE);
        return 0;
    });
}

int get_accessory_cert(mbuf *cert)
{
    if (!cert)
        return 1;
    const char *const function = __func__;
    return with_open_device([&] {
        memset(co_pro_buf, 0, sizeof co_pro_buf);
        int size = 2;
        if (co_pro_read({CO_PRO_REG_CERT_LENGTH, 1, 2}, co_pro_buf, &size) != 0)
            return 1;
        if (size != 2) {
            log_error(function, "Error in read. Read %d, expected %i\n", size, 2);
            return 1;
        }
        // Big-endian length: bytes 0x03 0x84 give 900.
        int remaining = co_pro_buf[0] << 8 | co_pro_buf[1];
        if (remaining == 0 || remaining > CO_PRO_CERT_PAGES * CO_PRO_PAGE_SIZE) {
            log_error(function, "Invalid certificate length %i\n", remaining);
            return 1;
        }
        // Each page has its own register. For 900 bytes, pages 0x31 to 0x37 give 896 and page 0x38
        // the last 4. The length check above keeps the page number within 0x3F.
        for (uint8_t page = CO_PRO_REG_CERT_PAGE; remaining > 0; page++) {
            int want = remaining < CO_PRO_PAGE_SIZE ? remaining : CO_PRO_PAGE_SIZE;
            size = want;
            if (co_pro_read({page, 1, static_cast<uint8_t>(want)}, co_pro_buf, &size) != 0)
                return 1;
            if (size != want) {
                log_error(function, "Error in read. Read %zd, expected %i\n",
                          static_cast<ssize_t>(size), want);
                return 1;
            }
            // Pages are appended as they arrive, so after a later failure cert still holds the
            // earlier ones.
            if (mbuf_concat(cert, co_pro_buf, static_cast<uint32_t>(size)) != 0)
                return 1;
            remaining -= size;
        }
        return 0;
    });
}

int set_challenge_data(const uint8_t *challenge, int length)
{
    if (length < 1 || length > CO_PRO_MAX_CHALLENGE) {
        log_error(__func__, "Invalid challenge length - %i.\n", length);
        return 1;
    }
    if (!challenge) {
        log_error(__func__, "Invalid challenge data\n");
        return 1;
    }
    return with_open_device([&] {
        // The chip expects a two-byte length first. Its high byte is 0 because a challenge has at
        // most 20 bytes; 20 of them make a 22-byte write.
        uint8_t data[2 + CO_PRO_MAX_CHALLENGE] = {0, static_cast<uint8_t>(length)};
        memcpy(data + 2, challenge, length);
        return co_pro_write({CO_PRO_REG_CHALLENGE, 0, static_cast<uint8_t>(length + 2)}, data);
    });
}

int set_auth_control(uint8_t value)
{
    return co_pro_write({CO_PRO_REG_AUTH_CONTROL, 0, 1}, &value);
}

int get_auth_status(int *result)
{
    // The result sits in bits 4 to 6, so a status of 0x10 gives 1. *result is left alone on
    // failure.
    uint8_t status = 0;
    int size = 1;
    if (!result || co_pro_read({CO_PRO_REG_AUTH_CONTROL, 1, 1}, &status, &size) != 0 ||
        size != 1)
        return 1;
    *result = (status >> 4) & 0x07;
    return 0;
}

int read_signature(uint8_t *buf, int *length)
{
    if (!buf || !length) {
        log_error(__func__, "Error: buf, invalid argument\n");
        return 1;
    }
    if (*length < CO_PRO_SIGNATURE_SIZE) {
        log_error(__func__, "Error: Buffer supplied is too small\n");
        return 1;
    }
    int size = CO_PRO_SIGNATURE_SIZE;
    if (co_pro_read({CO_PRO_REG_SIGNATURE, 1, CO_PRO_SIGNATURE_SIZE}, co_pro_buf, &size) != 0)
        return 1;
    if (size != CO_PRO_SIGNATURE_SIZE) {
        log_error(__func__, "Error in read. Read %d, expected %i\n", size,
                  CO_PRO_SIGNATURE_SIZE);
        return 1;
    }
    // Copied only after all 128 bytes have arrived, so a short read leaves the caller's buffer
    // unchanged.
    memcpy(buf, co_pro_buf, CO_PRO_SIGNATURE_SIZE);
    *length = CO_PRO_SIGNATURE_SIZE;
    return 0;
}

int get_challenge_signature(uint8_t *buf, int *length)
{
    const char *const function = __func__;
    return with_open_device([&] {
        if (set_auth_control(CO_PRO_START_SIGNATURE) != 0)
            return 1;
        /* The chip does not acknowledge while it signs: up to ten polls. */
        int result = -1;
        // Polls are 100 ms apart, about a second in total. The first acknowledged read ends the
        // loop whatever its result; if none succeeds, result stays -1 and the check below fails.
        for (int poll = 0; poll < 10; poll++) {
            if (get_auth_status(&result) == 0)
                break;
            result = -1;
            usleep(100 * 1000);
        }
        if (result != CO_PRO_RESULT_SIGNATURE_READY) {
            log_error(function, "Error with signature generation. Received %i expected %i\n",
                      result, CO_PRO_RESULT_SIGNATURE_READY);
            return 1;
        }
        return read_signature(buf, length);
    });
}

int set_low_power_mode(void)
{
    // Does not open the device itself; the caller must have it open.
    return set_auth_control(CO_PRO_LOW_POWER);
}

void print_info(co_pro_request req, const uint8_t *data)
{
    if (data)
        iap_debug_buffer("co-pro buf: ", data, req.count);
}
