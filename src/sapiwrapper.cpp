/*
 * The security-processor interface (see sapiwrapper.h): the code tables, the
 * request log, device access on /dev/sapi, one function per operation, and
 * the runner of the device tool.
 */
#include "src/sapiwrapper.h"

#include "core/tavix-system.h"
#include "core/wiped_bytes.h"
#include "platform/device.h"
#include "platform/root.h"
#include "src/Retail_API.h"
#include "src/logging.h"
#include "src/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <vector>

// Descriptor of SAPI_DEVICE, or -1 while it is closed. sapi_open sets it and sapi_close resets it,
// and sapi_write and sapi_read use whatever it holds. Nothing here locks it, so operations that
// use it must not overlap.
int sapi_fd = -1;
// Counts attempts, not successes: it goes up before the request reaches the device.
// log_request_data counts loads sent through sapi_write, and sapi_op_key_load_file counts its own
// because it bypasses that path.
int sapi_op_key_load_count = 0;
// Milliseconds that keygen_pause waits. It is atomic, so it may be changed while another thread is
// about to generate a key; the value is read once per pause.
std::atomic<unsigned> sapi_keygen_pause_ms{1000};

namespace {

struct CodeText {
    uint8_t code;
    const char *text;
};

// Searched by code, so the order of the rows is free. An empty text still marks a known code: the
// log then shows empty brackets instead of the unknown-code text.
const CodeText kOpTexts[] = {
    {SAPI_OP_DECRYPT, "Decrypt a block of data"},
    {SAPI_OP_ENCRYPT, "Encrypt a block of data"},
    {SAPI_OP_DUKPT_INITIAL_LOAD, "Load Initial DUKPT Key"},
    {SAPI_OP_KBPK_DELETE, "Delete a Key Block Protection Key"},
    {SAPI_OP_KBPK_LOAD, "Load a Key Block Protection Key"},
    {SAPI_OP_KEY_DERIVE, "Derive a new cryptographic key"},
    {SAPI_OP_KEY_GENERATE, "Generate a cryptographic key"},
    {SAPI_OP_KEY_LOAD, "Load a cryptographic key for working with"},
    {SAPI_OP_PIN_BLOCK_FORMAT, ""},
    {SAPI_OP_OFFLINE_PIN_BLOCK, "Encrypt an offline PIN block"},
    {SAPI_OP_ONLINE_PIN_BLOCK, "Encrypt an online PIN block"},
    {SAPI_OP_X509_CSR, "Create an X509 certificate signing request"},
    {SAPI_OP_X509_CERTIFICATE, "Create and sign a X509 certificate"},
    {SAPI_OP_MAC_GENERATE, "Generate MAC"},
    {SAPI_OP_MAC_INIT, ""},
    {SAPI_OP_MAC_VERIFY, "Verify MAC"},
    {SAPI_OP_OFFLINE_PIN_ENCIPHER, ""},
};

const CodeText kModeTexts[] = {
    {SAPI_MODE_NONE, "No operation mode is applicable"},
    {SAPI_MODE_ECB, "Electronic Codebook Mode (ECB)"},
    {SAPI_MODE_CBC, "Cipher Block Chaining Mode (CBC)"},
    {SAPI_MODE_CFB, "Cipher Feedback Mode (CFB)"},
    {SAPI_MODE_OFB, "Output Feedback Mode (OFB)"},
    {SAPI_MODE_MAC_PAD1, "ISO 9797-1 MAC padding method 1."},
    {SAPI_MODE_MAC_PAD2, "ISO 9797-1 MAC padding method 2."},
    {SAPI_MODE_MAC_PAD3, "ISO 9797-1 MAC padding method 3."},
    {SAPI_MODE_MAC_PAD4, "ISO 9797-1 MAC padding method 4."},
};

// Matched against the low byte of errno, which is where the device driver's refusal code arrives
// (see device_code).
const CodeText kErrorTexts[] = {
    {SAPI_ERR_HARDWARE, "Error: Hardware security failure"},
    {SAPI_ERR_INVALID_OPERATION, "Error: Invalid operation"},
    {SAPI_ERR_INVALID_ACQUIRER, "Error: Invalid Acquirer ID"},
    {SAPI_ERR_INVALID_DATA_LENGTH, "Error: Invalid data length."},
    {SAPI_ERR_INVALID_KEY_USAGE, "Error: Invalid key usage"},
    {SAPI_ERR_INVALID_KEY_ALGORITHM, "Error: Invalid key algorithm"},
    {SAPI_ERR_INVALID_KEY_MODE, "Error: Invalid key mode"},
    {SAPI_ERR_INVALID_MODULUS, "Error: Invalid modulus data"},
    {SAPI_ERR_INVALID_EXPONENT, "Error: Invalid exponent data"},
    {SAPI_ERR_INVALID_OPERATION_MODE, "Error: Invalid operation mode"},
    {SAPI_ERR_INVALID_IV_LENGTH, "Error: Invalid initialization vector length"},
    {SAPI_ERR_INVALID_IKSN, "Error: Invalid initial key serial number"},
    {SAPI_ERR_INVALID_TR31, "Error: Invalid TR-31 key block"},
    {SAPI_ERR_INVALID_IPEK, "Error: Invalid initial PIN encryption key"},
    {SAPI_ERR_INVALID_KBPK, "Error: Invalid key block protection key"},
    {SAPI_ERR_INVALID_KEY_LENGTH, "Error: Invalid key length"},
    {SAPI_ERR_INVALID_STRING, "Error: Invalid string"},
    {SAPI_ERR_INVALID_DIGIT, "Error: Invalid account/transaction digit"},
    {SAPI_ERR_INVALID_KEY_DATA, "Error: Invalid key data"},
    {SAPI_ERR_INVALID_ISSUER, "Error: Invalid issuer"},
    {SAPI_ERR_DUKPT_CORRUPT, "Error: DUKPT data block is corrupt"},
    {SAPI_ERR_DUKPT_EXHAUSTED, "Error: No more DUKPT keys available"},
    {SAPI_ERR_INVALID_PIN_FORMAT, "Error: Invalid online PIN block format"},
    {SAPI_ERR_INVALID_PROTECTED_KEY, "Error: Invalid Tavix Protected Key"},
    {SAPI_ERR_ACCESS_DENIED, "Error: Access Denied"},
    {SAPI_ERR_INVALID_COMMON_NAME, "Error: Invalid Common Name"},
    {SAPI_ERR_INVALID_MAC_ALGORITHM, "Error: Invalid DUKPT MAC algorithm"},
    {SAPI_ERR_PCI_PIN_VIOLATION, "Error: PCI PIN security violation"},
    {SAPI_ERR_INVALID_MAC, "Error: Invalid MAC"},
    {SAPI_ERR_INVALID_KEY_INDEX, "Error: Invalid key index"},
    {SAPI_ERR_INTERNAL, "Error: Internal error"},
};

/* Looks code up in table and copies its text (or the unknown-code text made
 * from unknown) into buffer; the checks and refusals of the three lookups. */
template <size_t N>
int lookup(const char *fn, const CodeText (&table)[N], int code, const char *unknown,
           char *buffer, size_t size)
{
    if (buffer == nullptr) {
        VQX_LOG("%sError: %s: Invalid Argument\n", fn);
        return 1;
    }
    // The snprintf calls below are bounded by SAPI_TEXT_MAX, not by size, so a smaller buffer has
    // to be refused here or they could write past its end.
    if (size < SAPI_TEXT_MAX) {
        VQX_LOG("%sError: %s: Invalid buffer size\n", fn);
        return 1;
    }
    // The whole int is compared, so a code above 0xFF matches no row even if its low byte would.
    for (const CodeText &c : table) {
        if (c.code == code) {
            snprintf(buffer, SAPI_TEXT_MAX, "%s", c.text);
            return 0;
        }
    }
    // An unknown code still counts as success, as the caller gets a printable text. unknown serves
    // as the format and must take exactly one integer; the mask keeps that to two hex digits, so
    // 0x141 prints as 41.
    snprintf(buffer, SAPI_TEXT_MAX, unknown, code & 0xFF);
    return 0;
}

/* The device error code carried by errno. */
int device_code(int err)
{
    return err & 0xFF;
}

// Taking the array by reference fixes its size at 128 for sizeof. Returning the buffer lets the
// call stand inside a log statement, and a refused lookup gives an empty string rather than
// uninitialised bytes.
const char *error_text(int err, char (&buffer)[128])
{
    if (get_sapi_error_text(device_code(err), buffer, sizeof buffer) != 0)
        buffer[0] = '\0';
    return buffer;
}

/* A request of header and data in one buffer, wiped when it is freed: the
 * data may be card data or a key. */
WipedBytes make_request(uint8_t op, uint8_t mode, uint8_t acquirer, uint8_t key_index,
                        const void *data, size_t length)
{
    // data_len counts the data alone, without the header, and is stored in the byte order of the
    // host.
    SapiRequestHeader h = {op, mode, acquirer, key_index, static_cast<uint32_t>(length)};
    WipedBytes r(sizeof h + length);
    memcpy(r.data(), &h, sizeof h);
    // With length 0 the copy is skipped, so data may then be null and the request is a bare
    // header.
    if (length > 0)
        memcpy(r.data() + sizeof h, data, length);
    return r;
}

// The cast relies on make_request having put the header at offset 0. The pointer is good only as
// long as the request lives and is not resized.
const SapiRequestHeader *header_of(const WipedBytes &request)
{
    return reinterpret_cast<const SapiRequestHeader *>(request.data());
}

// A unit size of 1 makes element counts and byte counts the same, which the size checks and copies
// of the callers depend on. Callers test their output buffer with this too, before anything is
// sent, so that an unusable one costs no device operation.
bool byte_buffer(mbuf *b)
{
    return b != nullptr && mbuf_valid(b) == 0 && mbuf_unitsize(b) == 1;
}

/* Replaces out's content with length bytes of data: 0, or -1. */
int set_mbuf(mbuf *out, const uint8_t *data, int length)
{
    // Setting the size to 0 first means that a short answer leaves no tail of older, longer
    // content behind it.
    if (!byte_buffer(out) || mbuf_updatesize(out, 0) != 0)
        return -1;
    return mbuf_memcpy(out, 0, data, static_cast<uint32_t>(length));
}

/* Dumps the data of a request as its operation allows (see sapi_write). */
void log_request_data(const SapiRequestHeader *h, const uint8_t *data, uint32_t length)
{
    // Plain data is dumped only while sred_enforced is 0. The cases below that ignore this flag
    // print an IV, the initial DUKPT information or a PIN block format.
    const bool plain_allowed = Environment.sred_enforced == 0;
    switch (h->op) {
    case SAPI_OP_ENCRYPT:
        if (h->op_mode == SAPI_MODE_CBC || h->op_mode == SAPI_MODE_CFB ||
            h->op_mode == SAPI_MODE_OFB) {
            // The first data byte is the IV's length, capped at the bytes that follow it. For 16
            // bytes of data from sapi_encrypt_buffer, length is 25 and data[0] is 8: the IV is
            // bytes 1 to 8, and the data is the 25 - 1 - 8 = 16 bytes from offset 9. An empty
            // request gives an IV length of 0, so nothing is read.
            uint32_t iv = length > 0 ? std::min<uint32_t>(data[0], length - 1) : 0;
            debug_buffer("IV: ", length > 0 ? data + 1 : data, static_cast<int>(iv));
            if (plain_allowed)
                debug_buffer("SRED NOT FORCED: Data: ", data + 1 + iv,
                             static_cast<int>(length > 0 ? length - 1 - iv : 0));
        } else if (plain_allowed) {
            debug_buffer("SRED NOT FORCED: Data: ", data, static_cast<int>(length));
        }
        break;
    case SAPI_OP_DUKPT_INITIAL_LOAD:
        debug_buffer("Initial DUKPT info: ", data, static_cast<int>(length));
        break;
    // The key block itself is kept out of the log whatever the SRED setting; the request is just
    // counted.
    case SAPI_OP_KEY_LOAD:
        sapi_op_key_load_count++;
        break;
    case SAPI_OP_PIN_BLOCK_FORMAT:
        debug_buffer("Online PIN block format: ", data, static_cast<int>(length));
        break;
    case SAPI_OP_ONLINE_PIN_BLOCK:
    case SAPI_OP_MAC_GENERATE:
    case SAPI_OP_MAC_VERIFY:
        if (plain_allowed)
            debug_buffer("SRED NOT FORCED Data: ", data, static_cast<int>(length));
        break;
    // An operation without a case of its own gets this line and no dump, so a new opcode does not
    // expose its data until someone adds a case for it.
    default:
        VQX_LOG("%sNeed to add debug code for this opcode's buffer\n");
        break;
    }
}

/* One request on the open /dev/sapi with sapi_write. */
int write_request(const WipedBytes &request)
{
    // Needs sapi_open to have succeeded first. The total size passed on includes the header.
    return sapi_write(header_of(request), static_cast<uint32_t>(request.size()));
}

/* The pause the processor needs between a key-generation request and its answer. */
void keygen_pause(void)
{
    unsigned ms = sapi_keygen_pause_ms.load();
    // Split so that the nanosecond part stays below one second, as nanosleep requires: 1500 ms
    // becomes 1 s and 500000000 ns.
    struct timespec t = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so a signal resumes the pause instead of
    // restarting it or cutting it short.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* One request on /dev/sapi0 of its own: opened, written, answered into answer
 * when answer is given (at most limit bytes), closed. The FATAL lines name
 * the failed step; read_error is the text of a failed read. 0 or 1. */
int sapi0_exchange(const WipedBytes &request, std::vector<uint8_t> *answer,
                   size_t limit, const char *write_error, const char *read_error,
                   bool pause = false)
{
    // A local descriptor leaves sapi_fd untouched. This path also skips sapi_write, so neither the
    // header nor the data of these requests is logged.
    int fd = dev_open(SAPI0_DEVICE, O_RDWR);
    if (fd < 0) {
        VQX_LOG("%sFATAL: Failed to open the Security API device.\n");
        return 1;
    }
    ssize_t n = dev_write(fd, request.data(), request.size());
    if (n != static_cast<ssize_t>(request.size())) {
        /* a short write is a failure too */
        VQX_LOG(write_error, n < 0 ? device_code(errno) : 0);
        dev_close(fd);
        return 1;
    }
    // With no answer vector the exchange ends after the write, and a full write alone counts as
    // success.
    if (answer != nullptr) {
        if (pause)
            keygen_pause();
        // The vector is opened to its full limit for the read and cut to the received length
        // afterwards. After a failed read it still has the full limit, so callers must test the
        // return value before using it.
        answer->resize(limit);
        n = dev_read(fd, answer->data(), limit);
        // An empty answer is a failure as well and is logged with code 0, since errno says nothing
        // in that case.
        if (n <= 0) {
            VQX_LOG(read_error, n < 0 ? device_code(errno) : 0);
            dev_close(fd);
            return 1;
        }
        answer->resize(static_cast<size_t>(n));
    }
    dev_close(fd);
    return 0;
}

/* Replaces the file at path with data, private to the application (key
 * blocks and certificates of the key store); the FATAL lines of the callers. */
int store_answer(const char *path, const std::vector<uint8_t> &data, bool certificate)
{
    // The lambda's result tells file_replace whether the content was written. The outcome is then
    // sorted into three: not created, not written, done.
    ReplaceResult r = file_replace(path, [&](int fd) {
        return write_all(fd, data.data(), data.size());
    }, 0600);
    if (r == REPLACE_CREATE_FAILED) {
        VQX_LOG("%sFATAL: Failed to create %s\n", path);
        return 1;
    }
    if (r != REPLACE_DONE) {
        if (certificate)
            VQX_LOG("%sFATAL: Failed to write the X509 CRT %s.\n", path);
        else
            VQX_LOG("%sFATAL: Failed to write the key block.\n");
        return 1;
    }
    return 0;
}

} // namespace

// The three public lookups differ just in table and unknown-code text. Each returns 0 with a text
// in buffer, or 1 if the buffer is null or smaller than SAPI_TEXT_MAX.
int get_op_text(uint8_t op, char *buffer, size_t size)
{
    return lookup(__func__, kOpTexts, op, "UNKNOWN OP CODE (%02X), debug code needs updating",
                  buffer, size);
}

int get_op_mode_text(uint8_t mode, char *buffer, size_t size)
{
    return lookup(__func__, kModeTexts, mode,
                  "UNKNOWN OP MODE (%02X), debug code needs updating", buffer, size);
}

int get_sapi_error_text(int code, char *buffer, size_t size)
{
    return lookup(__func__, kErrorTexts, code,
                  "UNKNOWN ERROR CODE (0x%02X), debug code needs updating", buffer, size);
}

// Overwrites sapi_fd without closing what it held, so each successful open needs its sapi_close
// before the next one. The encrypt, PIN and MAC operations below open the device themselves and
// must not be called while the caller holds it open; sapi_mac_init is the exception.
int sapi_open(void)
{
    sapi_fd = dev_open(SAPI_DEVICE, O_RDWR);
    if (sapi_fd < 0) {
        VQX_LOG("%sSAPI open failed, Error %i\n", errno);
        return 1;
    }
    VQX_LOG("%sSAPI open successful\n");
    return 0;
}

int SapiOpen(void)
{
    return sapi_open();
}

int sapi_close(void)
{
    // Closing a device that is not open does nothing and still returns 0.
    if (sapi_fd >= 0)
        dev_close(sapi_fd);
    /* No later call may reach a descriptor number the process reused. */
    sapi_fd = -1;
    return 0;
}

int SapiClose(void)
{
    return sapi_close();
}

// Logs a request and sends it in one write. request must point to the header with its data
// directly behind it, and length covers both. Returns 0, or 1 with errno set to the reason; a null
// or too short request returns 1 before errno is set.
int sapi_write(const SapiRequestHeader *request, uint32_t length)
{
    VQX_LOG("%s%s()\n", __func__);
    if (request == nullptr || length < sizeof(SapiRequestHeader)) {
        VQX_LOG("%ssapi_write ERROR %i\n", EINVAL);
        return 1;
    }
    // Both sizes must be at least SAPI_TEXT_MAX, or the lookups refuse and leave these arrays
    // unset for the log lines below.
    char op[64], mode[64];
    get_op_text(request->op, op, sizeof op);
    get_op_mode_text(request->op_mode, mode, sizeof mode);
    VQX_LOG("%sSAPI WRITE\n");
    VQX_LOG("%sop      : %02X (%s)\n", request->op, op);
    VQX_LOG("%sop_mode : %02X (%s)\n", request->op_mode, mode);
    VQX_LOG("%sacquirer: %02X\n", request->acquirer);
    VQX_LOG("%sKey idx : %02X\n", request->key_index);
    VQX_LOG("%sdata_len: %08X\n", request->data_len);
    /* The dump never reads past what is written, whatever the header says. */
    uint32_t data_len = std::min<uint32_t>(request->data_len,
                                           length - static_cast<uint32_t>(sizeof *request));
    log_request_data(request, reinterpret_cast<const uint8_t *>(request + 1), data_len);

    ssize_t n = dev_write(sapi_fd, request, length);
    if (n != static_cast<ssize_t>(length)) {
        // errno is saved at once because the log calls that follow may change it.
        int err = n < 0 ? errno : EIO; /* a short write is a failure too */
        char text[128];
        VQX_LOG("%ssapi_write ERROR %i\n", err);
        VQX_LOG("%ssapi_write ERROR: %s\n", error_text(err, text));
        errno = err; /* the caller may tell a refusal from a fault */
        return 1;
    }
    VQX_LOG("%ssapi_write SUCCESS\n");
    return 0;
}

// *length is the room in buffer on entry and the bytes received on return; a failed read leaves it
// as it was. Zero bytes is a success here, so callers that need an answer test for 0 themselves.
int sapi_read(void *buffer, int *length)
{
    if (buffer == nullptr || length == nullptr || *length < 0) {
        VQX_LOG("%ssapi_read ERROR %i\n", EINVAL);
        return 1;
    }
    ssize_t n = dev_read(sapi_fd, buffer, static_cast<size_t>(*length));
    if (n < 0) {
        int err = errno;
        char text[128];
        VQX_LOG("%ssapi_read ERROR %i\n", err);
        VQX_LOG("%ssapi_read ERROR: %s\n", error_text(err, text));
        return 1;
    }
    *length = static_cast<int>(n);
    VQX_LOG("%ssapi_read SUCCESS, len=%d\n", *length);
    return 0;
}

// Encrypts data_len bytes with the key at key_index in one open, write, read and close of the
// device. out needs room for data_len bytes. Except in ECB mode the data goes out behind an
// all-zero IV, so equal data under the same key and mode gives equal output.
int sapi_encrypt_buffer(const uint8_t *data, int data_len, uint8_t *out, int *out_len,
                        uint8_t key_index, uint8_t acquirer, uint8_t mode)
{
    VQX_LOG("%s%s()\n", __func__);
    // Cleared before any check, so that each failure leaves the caller with a length of 0 instead
    // of a stale one.
    if (out_len != nullptr)
        *out_len = 0;
    if (data == nullptr || out == nullptr || out_len == nullptr || data_len < 0) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return 1;
    }
    const bool ecb = mode == SAPI_MODE_ECB;
    const int iv_bytes = ecb ? 0 : 9; /* IV length byte and an all-zero IV */
    const int header = static_cast<int>(sizeof(SapiRequestHeader));
    // The overhead is subtracted from the limit rather than added to data_len, so a huge data_len
    // cannot overflow the comparison.
    if (data_len > SAPI_CRYPT_BUFFER - header - iv_bytes) {
        VQX_LOG("%sError input data size too big: %i\n.", data_len);
        return 1;
    }
    // Zero-filled, so only the IV's length byte has to be set: 16 bytes of data in CBC mode make a
    // body of 25 bytes, namely 8, eight zeros and the data.
    WipedBytes body(static_cast<size_t>(iv_bytes + data_len), 0);
    if (!ecb)
        body[0] = 8;
    memcpy(body.data() + iv_bytes, data, static_cast<size_t>(data_len));
    WipedBytes request =
        make_request(SAPI_OP_ENCRYPT, mode, acquirer, key_index, body.data(), body.size());
    if (sapi_open() != 0)
        return 1;
    uint8_t answer[SAPI_CRYPT_BUFFER];
    int got = sizeof answer;
    // The read is skipped when the write failed, as there is no answer to fetch. The result is
    // kept in rc so that the device is closed on both outcomes.
    int rc = write_request(request) != 0 || sapi_read(answer, &got) != 0 ? 1 : 0;
    sapi_close();
    if (rc != 0)
        return 1;
    /* ECB and CBC give cipher text of the plain text's length: any other
     * answer is a fault, and the caller's area holds only that much. */
    if (got != data_len) {
        VQX_LOG("%s%s(): Error: answer of %d bytes for %d bytes of data\n", __func__, got,
                data_len);
        return 1;
    }
    memcpy(out, answer, static_cast<size_t>(got));
    *out_len = got;
    VQX_LOG("%s%s(): read SUCCESS asked for %d bytes, got %d\n", __func__,
            static_cast<int>(sizeof answer), got);
    return 0;
}

// Uses the same opcode as sapi_encrypt_buffer but with no operation mode and no IV, so the key at
// key_index decides what is done. The answer replaces the content of output and may differ in
// length from the input.
int sapi_rsa_priv_enc(mbuf *input, mbuf *output, uint8_t key_index, uint8_t acquirer)
{
    VQX_LOG("%s%s()\n", __func__);
    if (!byte_buffer(input) || !byte_buffer(output)) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return 1;
    }
    int64_t n = mbuf_rawsize(input);
    if (n > SAPI_MAX_REQUEST - static_cast<int>(sizeof(SapiRequestHeader))) {
        VQX_LOG("%sError input data size too big: %i\n.", static_cast<int>(n));
        return 1;
    }
    WipedBytes request =
        make_request(SAPI_OP_ENCRYPT, SAPI_MODE_NONE, acquirer, key_index, mbuf_begin(input),
                     static_cast<size_t>(n));
    if (sapi_open() != 0)
        return 1;
    std::vector<uint8_t> answer(SAPI_MAX_REQUEST);
    int got = static_cast<int>(answer.size());
    int rc = write_request(request) != 0 || sapi_read(answer.data(), &got) != 0 ? 1 : 0;
    sapi_close();
    if (rc != 0)
        return 1;
    // The length is left to the processor here, so an empty answer is the one size that is
    // refused.
    if (got == 0 || set_mbuf(output, answer.data(), got) != 0) {
        VQX_LOG("%s%s(): Error: no result block of %d bytes\n", __func__, got);
        return 1;
    }
    return 0;
}

// Selects the account digits that go into the PIN block, as an offset and a count into pan.
// Returns 0, 1 for a missing or too short number, or 4 for a format not handled; first and count
// are set only with 0. The characters are not checked to be digits.
int sapi_pin_block_pan_digits(uint8_t format, const char *pan, size_t *first, size_t *count)
{
    if (pan == nullptr)
        return 1;
    const size_t len = strlen(pan);
    // A 16-digit number gives first 3 and count 12, that is digits 4 to 15, leaving out the check
    // digit. A 9-digit number gives first 0 and count 8.
    if (format == 0) {
        /* the 12 rightmost digits without the check digit, or all but it */
        if (len <= 8)
            return 1;
        *first = len >= 13 ? len - 13 : 0;
        *count = len >= 13 ? 12 : len - 1;
        return 0;
    }
    // Takes the last 10 digits including the check digit: a 16-digit number gives first 6 and
    // count 10, and one of 10 digits or fewer is taken whole. Without JMups support this format
    // falls through to the refusal.
    if (format == 1 && GetJMupsSupport()) {
        *first = len > 10 ? len - 10 : 0;
        *count = len - *first;
        return 0;
    }
    return 4;
}

// Returns 0 or a code for the step that failed: 1 for arguments or opening, 4 for the format, 5
// for setting the format, 2 for the PIN block request, 3 for the answer. *length is the room in
// out on entry and the block's length on success.
int sapi_online_pin_encrypt(uint8_t format, const char *pan, uint8_t *out, int *length,
                            uint8_t acquirer, uint8_t key_index)
{
    VQX_LOG("%s%s()\n", __func__);
    // Demanding room for the largest block up front is what lets the final copy go without a check
    // of its own.
    if (pan == nullptr || out == nullptr || length == nullptr ||
        *length < SAPI_MAX_PIN_BLOCK) {
        VQX_LOG("%sError: Invalid argument.\n");
        return 1;
    }
    size_t first = 0, count = 0;
    int selected = sapi_pin_block_pan_digits(format, pan, &first, &count);
    if (selected == 1)
        VQX_LOG("%sError: Invalid argument.\n");
    else if (selected == 4)
        VQX_LOG("%sonline_pin_encrypt PIN block format ERROR: %i\n", format);
    if (selected != 0)
        return selected;
    if (sapi_open() != 0) {
        log_printf("Failed to open sapi device\n");
        return 1;
    }
    // The format is a request of its own and has to precede the PIN block request, within the same
    // opening of the device.
    if (write_request(make_request(SAPI_OP_PIN_BLOCK_FORMAT, SAPI_MODE_NONE, 0, 0, &format,
                                   1)) != 0) {
        VQX_LOG("%sonline_pin_encrypt set format ERROR\n");
        sapi_close();
        return 5;
    }
    // Just the selected digits are sent, not the whole account number; the PIN is not passed
    // through this function.
    if (write_request(make_request(SAPI_OP_ONLINE_PIN_BLOCK, SAPI_MODE_ECB, acquirer,
                                   key_index, pan + first, count)) != 0) {
        sapi_close();
        return 2;
    }
    uint8_t block[SAPI_MAX_PIN_BLOCK];
    int got = sizeof block;
    int rc = sapi_read(block, &got);
    sapi_close();
    if (rc != 0 || got == 0) {
        VQX_LOG("%sonline_pin_encrypt read ERROR, len=%d\n", got);
        return 3;
    }
    memcpy(out, block, static_cast<size_t>(got));
    *length = got;
    return 0;
}

// Works on the device its caller has already opened and leaves it open. It has to come before the
// MAC request in the same opening, as in sapi_mac_generate and sapi_mac_verify.
int sapi_mac_init(uint8_t acquirer)
{
    const uint8_t algorithm = 3;
    if (write_request(make_request(SAPI_OP_MAC_INIT, SAPI_MODE_NONE, acquirer, 0, &algorithm,
                                   1)) != 0) {
        VQX_LOG("%smac_init ERROR %i\n", errno);
        return 1;
    }
    return 0;
}

// Returns 0 or a code for the failed step: 2 for arguments, size or the header, 3 for adding the
// data, 1 for opening, 4 for the write, 5 for the read or an empty answer, 6 for storing the MAC.
// mac is changed only once an answer has arrived.
int sapi_mac_generate(mbuf *data, mbuf *mac, uint8_t acquirer)
{
    VQX_LOG("%s%s()\n", __func__);
    if (!byte_buffer(data) || !byte_buffer(mac)) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return 2;
    }
    const int64_t n = mbuf_rawsize(data);
    if (n > SAPI_MAX_REQUEST - static_cast<int>(sizeof(SapiRequestHeader))) {
        VQX_LOG("%sError: Incoming MAC buffer too large: %i.\n", static_cast<int>(n));
        return 2;
    }
    // This heap buffer is owned here, so every return from now on has to destroy it first.
    mbuf request = {MBUF_HEAP, 1, 0, 0, nullptr};
    SapiRequestHeader h = {SAPI_OP_MAC_GENERATE, SAPI_MODE_MAC_PAD1, acquirer, 1,
                           static_cast<uint32_t>(n)};
    if (mbuf_concat(&request, &h, sizeof h) != 0) {
        mbuf_destroy(&request);
        return 2;
    }
    if (n > 0 && mbuf_concat(&request, mbuf_begin(data), static_cast<uint32_t>(n)) != 0) {
        mbuf_destroy(&request);
        return 3;
    }
    if (sapi_open() != 0) {
        mbuf_destroy(&request);
        return 1;
    }
    sapi_mac_init(acquirer); /* a refused initialisation shows in the request */
    int rc = 0;
    uint8_t answer[SAPI_MAX_MAC];
    int got = sizeof answer;
    // Header and data lie back to back in the buffer, which is the layout sapi_write expects. The
    // read runs only after a successful write.
    if (sapi_write(static_cast<const SapiRequestHeader *>(mbuf_begin(&request)),
                   static_cast<uint32_t>(mbuf_rawsize(&request))) != 0)
        rc = 4;
    else if (sapi_read(answer, &got) != 0 || got == 0)
        rc = 5;
    sapi_close();
    mbuf_destroy(&request);
    if (rc != 0)
        return rc;
    debug_buffer("MAC Recieved: ", answer, got);
    return set_mbuf(mac, answer, got) == 0 ? 0 : 6;
}

// The processor compares the MAC itself and answers through the result of the write, so there is
// no read. The three results keep a wrong MAC (SAPI_MAC_REFUSED) apart from a check that could not
// be made (SAPI_MAC_VERIFY_FAILED).
int sapi_mac_verify(mbuf *mac, mbuf *data, uint8_t acquirer)
{
    VQX_LOG("%s%s()\n", __func__);
    if (!byte_buffer(mac) || !byte_buffer(data)) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return SAPI_MAC_VERIFY_FAILED;
    }
    const int64_t mac_len = mbuf_rawsize(mac);
    const int64_t n = mbuf_rawsize(data);
    // The MAC's length travels in a single byte, so a longer one would be cut to a wrong value.
    if (mac_len > 255) {
        VQX_LOG("%sError: Incorrect size for MAC\n");
        return SAPI_MAC_VERIFY_FAILED;
    }
    if (mac_len + n + 9 > SAPI_MAX_REQUEST) {
        VQX_LOG("%sError MAC data too big\n");
        return SAPI_MAC_VERIFY_FAILED;
    }
    // The body is the length byte, the MAC, then the data. An 8-byte MAC over 20 bytes of data
    // makes 29 bytes, the first of them 8.
    WipedBytes body;
    body.push_back(static_cast<uint8_t>(mac_len));
    const uint8_t *m = static_cast<const uint8_t *>(mbuf_begin(mac));
    const uint8_t *d = static_cast<const uint8_t *>(mbuf_begin(data));
    body.insert(body.end(), m, m + mac_len);
    body.insert(body.end(), d, d + n);
    WipedBytes request =
        make_request(SAPI_OP_MAC_VERIFY, SAPI_MODE_MAC_PAD1, acquirer, 1, body.data(),
                     body.size());
    if (sapi_open() != 0)
        return SAPI_MAC_VERIFY_FAILED;
    sapi_mac_init(acquirer);
    int rc = SAPI_MAC_ACCEPTED;
    // Relies on sapi_write restoring errno after its logging, and must come before sapi_close,
    // which may change errno. Any code other than the invalid-MAC one means that no verdict was
    // reached.
    if (write_request(request) != 0)
        rc = (errno & 0xFF) == SAPI_ERR_INVALID_MAC ? SAPI_MAC_REFUSED : SAPI_MAC_VERIFY_FAILED;
    sapi_close();
    if (rc == SAPI_MAC_ACCEPTED)
        VQX_LOG("%smac_verify SUCCESS\n");
    return rc;
}

// Has the processor generate a key and stores the key block it answers with at path. The file is
// touched only after a complete exchange, so a failed generation leaves an existing key block in
// place.
int sapi_op_key_generate(int kind, const char *path, uint8_t key_index)
{
    VQX_LOG("%s%s()\n", __func__);
    if (path == nullptr || (kind != SAPI_KEY_RSA && kind != SAPI_KEY_TDES)) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return 1;
    }
    const unsigned bits = kind == SAPI_KEY_RSA ? 2048 : 128;
    // The last two bytes carry the key size in bits, low byte first: 2048 goes out as 00 08 and
    // 128 as 80 00.
    const uint8_t spec[6] = {'0', 'K', static_cast<uint8_t>(kind == SAPI_KEY_RSA ? 'R' : 'T'),
                             'D', static_cast<uint8_t>(bits & 0xFF),
                             static_cast<uint8_t>(bits >> 8)};
    std::vector<uint8_t> answer;
    if (sapi0_exchange(make_request(SAPI_OP_KEY_GENERATE, SAPI_MODE_NONE, 0, key_index, spec,
                                    sizeof spec),
                       &answer, SAPI_MAX_REQUEST,
                       "%sFATAL: Write to the Security API device failed with error code "
                       "0x%02X.\n",
                       "%sFATAL: Read from the security API device failed with error code "
                       "0x%02X.\n",
                       true) != 0)
        return 1;
    return store_answer(path, answer, false);
}

// Sends the key block in the file at path to the processor. key_length may be null; the answer is
// then not read at all.
int sapi_op_key_load_file(const char *path, uint8_t key_index, uint8_t acquirer,
                          int *key_length)
{
    VQX_LOG("%s%s()\n", __func__);
    struct stat st;
    if (path == nullptr || vqx_stat(path, &st) != 0) {
        VQX_LOG("%sFATAL: Failed to obtain file information for %s.\n",
                path ? path : "(null)");
        return 1;
    }
    if (st.st_size > SAPI_MAX_REQUEST) {
        VQX_LOG("%sFATAL: Invalid key block size.\n");
        return 1;
    }
    FILE *f = vqx_fopen(path, "rb");
    if (f == nullptr) {
        VQX_LOG("%sFATAL: Failed to open file: %s\n", path);
        return 1;
    }
    // One byte more than the file's size is asked for, so that growth shows: for a file of 100
    // bytes the read must return exactly 100, and 101 means it grew after the stat.
    WipedBytes key(static_cast<size_t>(st.st_size) + 1);
    size_t n = fread(key.data(), 1, key.size(), f);
    fclose(f);
    if (n != static_cast<size_t>(st.st_size)) { /* short, or grown since */
        VQX_LOG("%sFATAL: Failed to read the key block file %s.\n", path);
        return 1;
    }
    WipedBytes request =
        make_request(SAPI_OP_KEY_LOAD, SAPI_MODE_NONE, acquirer, key_index, key.data(), n);
    // Counted by hand because sapi0_exchange does not pass through log_request_data, which counts
    // the other loads.
    sapi_op_key_load_count++;
    std::vector<uint8_t> answer;
    int rc = sapi0_exchange(
        request, key_length ? &answer : nullptr, request.size(),
        "%sFATAL: Failed to write to the Security API device Error 0x%02X.\n",
        "%sFATAL: Failed to read from the Security API device Error 0x%02X.\n");
    if (rc != 0)
        return 1;
    // The two bytes form one number: 01 00 gives 256 and 00 18 gives 24. A shorter answer is
    // refused before either byte is used.
    if (key_length != nullptr) {
        /* the key's length in bytes, most significant byte first */
        if (answer.size() < 2) {
            VQX_LOG("%sFATAL: Failed to read from the Security API device Error 0x%02X.\n",
                    0);
            return 1;
        }
        *key_length = answer[0] * 256 + answer[1];
    }
    return 0;
}

int sapi_op_x509_generate(const char *path)
{
    VQX_LOG("%s%s()\n", __func__);
    if (path == nullptr) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return 1;
    }
    static const char cn[] = "-local-keyload";
    static const char usage[] = "keyEncipherment";
    /* Two length-prefixed texts, the certificate's name suffix and its key usage
     * (nothing secret). */
    uint8_t body[1 + sizeof cn - 1 + 1 + sizeof usage - 1];
    // The sizes leave out the terminating zeros: 14 at offset 0, the name suffix at 1 to 14, 15 at
    // offset 15 and the usage at 16 to 30, which fills the 31 bytes exactly.
    size_t at = 0;
    body[at++] = sizeof cn - 1;
    memcpy(body + at, cn, sizeof cn - 1);
    at += sizeof cn - 1;
    body[at++] = sizeof usage - 1;
    memcpy(body + at, usage, sizeof usage - 1);
    std::vector<uint8_t> answer;
    if (sapi0_exchange(make_request(SAPI_OP_X509_CERTIFICATE, SAPI_MODE_NONE, 0, 0,
                                    body, sizeof body),
                       &answer, SAPI_MAX_REQUEST,
                       "%sFATAL: Write to the Security API device failed with error code "
                       "0x%02X.\n",
                       "%sFATAL: Read from the security API device failed with error code "
                       "0x%02X.\n") != 0)
        return 1;
    return store_answer(path, answer, true);
}

// Runs the tool with an option and up to three arguments and returns its exit code, or
// TAVIX_AUTH_NOT_RUN. Since a null ends the list, a null second also drops third even if that is
// given.
int sys_tavix_auth(const char *option, const char *first, const char *second,
                   const char *third)
{
    /* A null argument ends the vector where it stands. */
    char *argv[] = {const_cast<char *>("tavix-auth"), const_cast<char *>(option),
                    const_cast<char *>(first), const_cast<char *>(second),
                    const_cast<char *>(third), nullptr};
    // The result is a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS below. A
    // tool ended by a signal counts as not run.
    int status = tavix_system_checked("/usr/bin/tavix-auth", argv);
    /* Exit code 1 is an answer of the tool; a tool that did not run must never
     * be read as one. */
    if (status < 0 || !WIFEXITED(status)) {
        VQX_LOG("%s%s(): tavix-auth could not be run (status %d)\n", __func__, status);
        return TAVIX_AUTH_NOT_RUN;
    }
    return WEXITSTATUS(status);
}

// acquirer must not be null, since that would end the argument list before the key block's path. A
// null key_path simply leaves the last argument out.
int install_tr31_key(const char *acquirer, const char *tr31_path, const char *key_path)
{
    if (tr31_path == nullptr || vqx_access(tr31_path, R_OK) != 0) {
        VQX_LOG("%sA TR-31 Key Block has not been supplied.\n");
        return 1;
    }
    VQX_LOG("%sInstalling TR-31 Key Block...\n");
    int rc = sys_tavix_auth("--install-key", acquirer, tr31_path, key_path);
    // Each non-zero result is reduced to 1 for the caller; the tool's own code survives only in
    // the log.
    if (rc != 0) {
        VQX_LOG("%sCall to tavix-auth failed with code %d.\n", rc);
        return 1;
    }
    return 0;
}
