/*
 * iAP1 identification and session (see iap.h).
 *
 * Failures are logged with the title "iAP Error:" and the function name,
 * standard output is flushed, and 1 (-1 for the client reads) is returned; the
 * session state is kept.
 */
#include "examples/made-for-apple/iap.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/mbuf.h"
#include "examples/made-for-apple/apple-co-pro.h"
#include "examples/made-for-apple/device-info.h"
#include "examples/made-for-apple/iap-comms.h"
#include "examples/made-for-apple/iap-debug.h"
#include "examples/made-for-apple/rfcomm.h"
#include "platform/root.h"

namespace {

// Runs the accessory's side of the link, from identification through authentication to the data
// session. iAP_idenfify drives its exchanges in order and blocks for each answer; after that
// iap_receive_data takes one packet per call and dispatches it by command. The handlers share
// session_info, which has no lock, so calls that touch it must not overlap. Device data enters
// receive_buffer in receive_device_data and leaves through iap_data_write. Client data goes the
// other way through iap_data_read, one packet at a time, until iap_ipod_ack_check sees it
// acknowledged.
const char *const TITLE = "iAP Error:";
const unsigned int ANSWER_TIMEOUT_MS = 5000;
// Counts refused and wrongly addressed acknowledgements as well as exchanges that got no answer.
const int START_IDPS_ATTEMPTS = 10;
const char *const MANUFACTURER = "Tavix Systems";
const uint32_t DEFAULT_VERSION = 0x010000; /* 1.0.0 */

// Empty means not set: iap_get_proto_string then answers with the default, and
// iap_construct_fid_token_message copies the default in here.
char iap_protocol_string[IAP_PROTOCOL_STRING_SIZE];
char iap_bundle_seed_id[IAP_BUNDLE_SEED_ID_SIZE] = "E4E0E8C5A6";

// Static storage, so it starts zeroed: nothing identified, no session, no data. The waiting bytes
// are the received_length bytes from received_offset on, and offset plus length must stay within
// IAP_SESSION_BUFFER_SIZE.
struct {
    int identified;
    int authenticated;
    int data_session_open;
    int session_id;
    int received_length; /* bytes waiting for the client */
    int received_offset; /* where they start in the receive buffer */
    uint8_t receive_buffer[IAP_SESSION_BUFFER_SIZE];
    // Lets receive_device_data recognise a packet that the device sends again.
    uint16_t last_received_transaction_id;
    // The first two bytes carry the session ID, and client data starts at index 2.
    uint8_t send_buffer[IAP_SESSION_BUFFER_SIZE];
    int send_length;
    // Set once a data packet is sent and cleared by its good acknowledgement or a reset; while
    // set, iap_data_read takes nothing from the client.
    int awaiting_ack;
} session_info;

/* The module's error lines: its title and the function, then the message. */
#define log_error(function, ...) iap_log_error("%s: %s :", TITLE, function, __VA_ARGS__)

/* Plain lines of the session that carry no title. */
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

/* A device payload shorter than its command needs is refused before use. */
bool payload_at_least(const iap_packet &packet, int needed, const char *function)
{
    if (packet.response_payload_length >= needed)
        return true;
    log_error(function, "Payload of %i bytes too short for command 0x%02x\n",
              packet.response_payload_length, packet.command);
    return false;
}

/* Sends a command and reads its answer with the accessory's transaction ID. */
bool exchange(int command, int expected, const uint8_t *payload, int length, iap_packet *out)
{
    *out = iap_packet{};
    // The same packet serves as request and answer, so callers read the device's payload from out
    // after a true result. It is cleared first, which lets iAP_idenfify reuse one variable for its
    // exchanges.
    out->command = command;
    out->expected_response = expected;
    out->payload = payload;
    out->payload_length = length;
    out->timeout = ANSWER_TIMEOUT_MS;
    return iAP_transmit(out) == 0;
}

// A null check means the caller never asks to stop.
bool stopped(iap_stop_check stop)
{
    return stop && stop() != 0;
}

/* ---- The FID token list ---- */

struct TokenList {
    // Byte 0 holds the number of tokens, so used starts at 1 and the tokens follow.
    uint8_t *buf;
    int capacity;
    int used;
};

/* Appends one token: length, FID type 0x00, subtype, head bytes, data. */
bool add_token(TokenList *list, uint8_t subtype, const uint8_t *head, int head_length,
               const uint8_t *data, int data_length)
{
    // Counts type, subtype, head and data but not the length byte itself. The capabilities token
    // with 8 head bytes has length 10 and takes 11 bytes of the list.
    int length = 2 + head_length + data_length;
    // The length goes out in one byte, so 255 is the largest that can be written.
    if (length > 255) {
        log_error("iap_construct_fid_token_message", "FID token 0x%02x of %i bytes too long\n",
                  subtype, length);
        return false;
    }
    if (list->used + 1 + length > list->capacity) {
        log_error("iap_construct_fid_token_message",
                  "FID token list does not fit its %i bytes\n", list->capacity);
        return false;
    }
    // Nothing is written before both checks pass, so a refused token leaves the list as it was.
    uint8_t *p = list->buf + list->used;
    *p++ = static_cast<uint8_t>(length);
    *p++ = 0x00;
    *p++ = subtype;
    // Head and data may be null when their length is 0, and memcpy must not be given a null
    // pointer even for 0 bytes.
    if (head_length > 0)
        memcpy(p, head, head_length);
    if (data_length > 0)
        memcpy(p + head_length, data, data_length);
    list->used += 1 + length;
    list->buf[0]++;
    return true;
}

// An information token is one with a one-byte head naming the item. Three version bytes give
// length 2 + 1 + 3 = 6.
bool add_info(TokenList *list, uint8_t info, const uint8_t *data, int length)
{
    return add_token(list, FID_ACCESSORY_INFO_TOKEN, &info, 1, data, length);
}

// The terminating zero is sent as part of the text, hence the added 1.
bool add_info_text(TokenList *list, uint8_t info, const char *text)
{
    return add_info(list, info, reinterpret_cast<const uint8_t *>(text),
                    static_cast<int>(strlen(text)) + 1);
}

// An unreadable version does not stop identification; the default goes out instead, as the bytes
// 1, 0, 0. The value is packed with the major number in bits 16 to 23, so 0x020301 is sent as 2,
// 3, 1.
bool add_version(TokenList *list, uint8_t info, int (*read)(uint32_t *))
{
    uint32_t value = 0;
    if (read(&value) != 0)
        value = DEFAULT_VERSION;
    const uint8_t bytes[3] = {static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return add_info(list, info, bytes, 3);
}

/* A text read from the device information; left out (true) when unreadable. */
bool add_device_text(TokenList *list, uint8_t info, int (*read)(char *, int),
                     const char *failure)
{
    char text[IAP_FID_BUFFER_SIZE] = {0};
    if (read(text, sizeof text) < 0) {
        log_error("iap_construct_fid_token_message", "%s", failure);
        return true;
    }
    return add_info_text(list, info, text);
}

/* ---- Authentication ---- */

int send_accessory_ack(uint8_t status, uint8_t command)
{
    const uint8_t payload[2] = {status, command};
    iap_packet packet{};
    packet.command = IAP_CMD_ACCESSORY_ACK;
    packet.payload = payload;
    packet.payload_length = 2;
    packet.reply = 1;
    return iap_send_packet(&packet);
}

/* Sends the certificate in sections of 498 bytes as replies to the device's
 * request; each is acknowledged before the next goes. */
int send_certificate()
{
    mbuf cert = {MBUF_HEAP, 1, 0, 0, nullptr};
    if (get_accessory_cert(&cert) != 0) {
        mbuf_destroy(&cert);
        return 1;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(mbuf_begin(&cert));
    int size = static_cast<int>(mbuf_size(&cert));
    // Rounds up. For 1000 bytes this is (1000 + 497) / 498 = 3 sections, at offsets 0, 498 and
    // 996, the last holding 4 bytes.
    int sections = (size + IAP_CERT_SECTION_SIZE - 1) / IAP_CERT_SECTION_SIZE;
    int result = 0;
    for (int i = 0; i < sections && result == 0; i++) {
        int offset = i * IAP_CERT_SECTION_SIZE;
        int length = size - offset < IAP_CERT_SECTION_SIZE ? size - offset
                                                           : IAP_CERT_SECTION_SIZE;
        // The header carries the section's index and the index of the last section, both counted
        // from 0, so 3 sections are sent as 0, 1, 2 with 2 as the last.
        uint8_t payload[4 + IAP_CERT_SECTION_SIZE] = {
            AUTH_PROTO_MAJOR_NO, AUTH_PROTO_MINOR_NO, static_cast<uint8_t>(i),
            static_cast<uint8_t>(sections - 1)};
        memcpy(payload + 4, bytes + offset, length);
        bool last = i == sections - 1;
        iap_packet packet{};
        packet.command = IAP_CMD_RET_AUTH_INFO;
        // Sections before the last are answered by a plain acknowledgement, the last by the
        // device's verdict on the whole certificate information.
        packet.expected_response = last ? IAP_CMD_ACK_AUTH_INFO : IAP_CMD_IPOD_ACK;
        packet.payload = payload;
        packet.payload_length = 4 + length;
        packet.reply = 1;
        packet.timeout = ANSWER_TIMEOUT_MS;
        // At least one byte must have arrived before the status in response_payload[0] is read
        // below.
        if (iAP_transmit(&packet) != 0 || !payload_at_least(packet, 1, "iap_receive_data")) {
            result = 1;
        } else if (packet.command != packet.expected_response) {
            log_error("iap_receive_data", "Unexpected answer 0x%02x to section %i\n",
                      packet.command, i);
            result = 1;
        } else if (packet.response_payload[0] != 0) {
            log_error("iap_receive_data", "Error received from Apple device %i\n",
                      packet.response_payload[0]);
            result = 1;
        }
    }
    // bytes points into cert, so it is released after the last section and not earlier.
    mbuf_destroy(&cert);
    return result;
}

int send_signature(const iap_packet &request)
{
    // The request must be exactly 21 bytes long; the first 20 are the challenge that is signed.
    if (request.response_payload_length != 21) {
        log_error("iap_receive_data", "Invalid Data length for signature challenge %i\n",
                  request.response_payload_length);
        return 1;
    }
    uint8_t challenge[20];
    memcpy(challenge, request.response_payload, sizeof challenge);
    uint8_t signature[CO_PRO_SIGNATURE_SIZE];
    // Goes in as the buffer's capacity and is used afterwards as the signature's length.
    int length = sizeof signature;
    // Order matters: the co-processor signs the challenge it was given last, so the signature is
    // fetched after the challenge is set.
    if (set_challenge_data(challenge, sizeof challenge) != 0 ||
        get_challenge_signature(signature, &length) != 0)
        return 1;
    iap_packet packet{};
    packet.command = IAP_CMD_RET_AUTH_SIGNATURE;
    packet.payload = signature;
    packet.payload_length = length;
    packet.reply = 1;
    return iap_send_packet(&packet);
}

} // namespace

/* Written beside, renamed, so a reader never sees half an address. */
void iap_record_connection(void)
{
    char address[20];
    // Without a remote address there is nothing to record, and the previous file stays as it is.
    if (rfcomm_get_remote_bt_address(iap_get_bt_comm_port(), address,
                                     sizeof address) != 0)
        return;
    struct stat st;
    if (vqx_stat(IAP_SETTINGS_DIR, &st) != 0)
        vqx_mkdir(IAP_SETTINGS_DIR, 0700);
    // The temporary file lies in the same directory as the final one, so the rename can replace
    // the old file in one step.
    const std::string temporary = std::string(IAP_CONNECTION_FILE_NAME) + ".new";
    int fd = vqx_open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        log_line("Error: failed to open file %s. Error %i\n", IAP_CONNECTION_FILE_NAME, errno);
        return;
    }
    size_t length = strlen(address);
    // A short write counts as a failure, since renaming it would put a partial address in place.
    bool written = write(fd, address, length) == static_cast<ssize_t>(length);
    // close stands first so that it runs even after a failed write; its own failure also marks the
    // file as not written.
    written = close(fd) == 0 && written;
    if (!written || vqx_rename(temporary.c_str(), IAP_CONNECTION_FILE_NAME) != 0) {
        log_line("Error: failed to write file %s. Error %i\n", IAP_CONNECTION_FILE_NAME, errno);
        // Removes the temporary file, leaving the earlier record untouched unless the rename went
        // through.
        vqx_unlink(temporary.c_str());
    }
}

namespace {

// Reads the first payload byte unchecked, relying on minimum_payload to demand it. Zero means
// accepted; the connection is then recorded, and a failure to record it does not undo the
// authentication.
int authentication_status(const iap_packet &packet)
{
    if (packet.response_payload[0] != 0) {
        session_info.authenticated = 0;
        return 1;
    }
    session_info.authenticated = 1;
    session_info.last_received_transaction_id = packet.received_transaction_id;
    iap_record_connection();
    return 0;
}

/* ---- The data session ---- */

int open_data_session(const iap_packet &packet)
{
    // High byte first: the bytes 0x01 0x02 give session 258. iap_data_read writes the ID back in
    // the same order.
    session_info.session_id = packet.response_payload[0] << 8 | packet.response_payload[1];
    session_info.data_session_open = 1;
    return send_accessory_ack(0, IAP_CMD_OPEN_DATA_SESSION);
}

int close_data_session(const iap_packet &packet)
{
    int id = packet.response_payload[0] << 8 | packet.response_payload[1];
    if (id != session_info.session_id)
        log_line("Error incorrect session ID\n");
    session_info.data_session_open = 0;
    // Bytes the client has not taken are dropped and wiped with the session, so they cannot turn
    // up in the next one.
    session_info.received_length = 0;
    session_info.received_offset = 0;
    memset(session_info.receive_buffer, 0, sizeof session_info.receive_buffer);
    return send_accessory_ack(0, IAP_CMD_CLOSE_DATA_SESSION);
}

// Each path that settles a packet stores its transaction ID, so a repeat is ignored. The one path
// that leaves the ID alone is a full buffer, so that the same packet is accepted when it comes
// again.
int receive_device_data(const iap_packet &packet)
{
    if (packet.received_transaction_id == session_info.last_received_transaction_id)
        return 0; /* a repeat of data already taken */
    if (!session_info.data_session_open) {
        session_info.last_received_transaction_id = packet.received_transaction_id;
        return send_accessory_ack(IAP_ACK_NO_SESSION, IAP_CMD_IPOD_DATA);
    }
    int id = packet.response_payload[0] << 8 | packet.response_payload[1];
    if (id != session_info.session_id) {
        session_info.last_received_transaction_id = packet.received_transaction_id;
        log_line("Incorrect session ID received %i\n", id);
        return 1;
    }
    // The session ID takes the first two bytes. minimum_payload guarantees them, so the length
    // cannot be negative; 0 is possible and stores nothing.
    int length = packet.response_payload_length - 2;
    if (length > IAP_SESSION_BUFFER_SIZE) {
        session_info.last_received_transaction_id = packet.received_transaction_id;
        log_error("iap_receive_data", "Error incorrect data lenght received\n");
        return 1;
    }
    if (session_info.received_length + length > IAP_SESSION_BUFFER_SIZE)
        return 0; /* taken when the device sends it again */
    // There is room in total but perhaps not behind the waiting bytes. In a buffer of 1000 with
    // offset 600 and 300 waiting, 200 new bytes fit the total of 500 but would end at 1100, so the
    // 300 move to the front and the new ones go to index 300.
    if (session_info.received_offset + session_info.received_length + length >
        IAP_SESSION_BUFFER_SIZE) {
        // Source and target can overlap, which memmove allows and memcpy does not.
        memmove(session_info.receive_buffer,
                session_info.receive_buffer + session_info.received_offset,
                session_info.received_length);
        session_info.received_offset = 0;
    }
    memcpy(session_info.receive_buffer + session_info.received_offset +
               session_info.received_length,
           packet.response_payload + 2, length);
    session_info.received_length += length;
    session_info.last_received_transaction_id = packet.received_transaction_id;
    // Acknowledged after the bytes are stored, so the device does not drop data that was not kept.
    return send_accessory_ack(0, IAP_CMD_IPOD_DATA);
}

/* The payload each device command needs before it is handled. */
int minimum_payload(int command)
{
    // iap_receive_data checks this before it dispatches, which is why the handlers index the
    // payload directly. A new handler that reads payload bytes needs an entry here or a check of
    // its own, as send_signature has.
    switch (command) {
    case IAP_CMD_IPOD_ACK:
    case IAP_CMD_OPEN_DATA_SESSION:
    case IAP_CMD_CLOSE_DATA_SESSION:
    case IAP_CMD_IPOD_DATA:
        return 2;
    case IAP_CMD_ACK_AUTH_STATUS:
        return 1;
    default:
        return 0;
    }
}

} // namespace

// Returns the length without the terminator, or -1 when buf is null or too small; a text of 10
// characters needs a size of 11.
int iap_get_proto_string(char *buf, int size)
{
    const char *text = iap_protocol_string[0] ? iap_protocol_string : IAP_DEFAULT_PROTOCOL;
    int length = static_cast<int>(strlen(text));
    if (!buf || length + 1 > size)
        return -1;
    memcpy(buf, text, length + 1);
    return length;
}

// Stores the text for the next token list; one already sent is not affected. An empty text is
// accepted and brings the default back.
int iap_set_proto_string(const char *text)
{
    if (!text) {
        log_error(__func__, "Invalid input parameter\n");
        return 1;
    }
    if (strlen(text) > IAP_PROTOCOL_STRING_MAX) {
        log_error(__func__, "Protocol string too long\n");
        return 1;
    }
    strcpy(iap_protocol_string, text);
    return 0;
}

int iap_get_bundle_seed_id(char *buf, int size)
{
    int length = static_cast<int>(strlen(iap_bundle_seed_id));
    // The terminator must fit as well, and an empty ID counts as an error.
    if (!buf || length == 0 || length + 1 > size)
        return -1;
    memcpy(buf, iap_bundle_seed_id, length + 1);
    return length;
}

int iap_set_bundle_seed_id(const char *text)
{
    if (!text) {
        log_error(__func__, "Invalid input parameter\n");
        return 1;
    }
    // The ID has a fixed length, so shorter and longer texts are both refused and the old ID
    // stays. The copy below takes the terminator along, since the size constant includes it.
    if (strlen(text) != IAP_BUNDLE_SEED_ID_SIZE - 1)
        return 1;
    memcpy(iap_bundle_seed_id, text, IAP_BUNDLE_SEED_ID_SIZE);
    return 0;
}

// size is the capacity on entry and the bytes used on success. On failure it keeps its value while
// buf may already hold some tokens, so the content must not be sent.
int iap_construct_fid_token_message(uint8_t *buf, int *size)
{
    if (!buf || !size || *size < 1)
        return 1;
    TokenList list = {buf, *size, 1};
    buf[0] = 0;
    bool ok = true;

    uint8_t info[CO_PRO_INFO_SIZE];
    if (get_co_pro_info(info) == 0) {
        uint8_t identify[10] = {1, BASE_LINGO, 0x00, 0x00, 0x00, 0x02};
        // Four bytes of the co-processor's information, at index 4 to 7, fill the last four bytes
        // of the identify token.
        memcpy(identify + 6, info + 4, 4);
        ok = add_token(&list, FID_IDENTIFY_TOKEN, identify, sizeof identify, nullptr, 0);
    } else {
        log_error(__func__, "Failed to get co pro info\n");
    }
    const uint8_t caps[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x00};
    // From here on ok short-circuits: after the first token that fails, no further one is built
    // and no further device value is read.
    ok = ok && add_token(&list, FID_ACCESSORY_CAPS_TOKEN, caps, sizeof caps, nullptr, 0);
    ok = ok && add_device_text(&list, ACC_NAME, get_bt_device_name,
                               "Failed to get Bluetooth name\n");
    ok = ok && add_version(&list, ACC_FW_ID, get_os_version_no);
    ok = ok && add_version(&list, ACC_HW_ID, get_hw_version_number);
    ok = ok && add_info_text(&list, ACC_MANUFACTURER_ID, MANUFACTURER);
    ok = ok && add_device_text(&list, ACC_MODEL_ID, get_hw_model_info,
                               "Failed to get hardware model string\n");
    ok = ok && add_device_text(&list, ACC_SERIAL_NO_ID, GetFullSerialNumber,
                               "Failed to get serial number.\n");
    // The low byte is a constant 0, so the announced size is exact as long as the buffer size is a
    // multiple of 256.
    const uint8_t max_payload[2] = {IAP_SESSION_BUFFER_SIZE >> 8, 0};
    ok = ok && add_info(&list, ACC_MAX_PAYLOAD, max_payload, 2);
    const uint8_t rf_cert[4] = {0, 0, 0, 0};
    ok = ok && add_info(&list, ACC_RF_CERT_ID, rf_cert, 4);
    // The default is stored, not just sent, because the token below reads the variable itself.
    if (ok && iap_protocol_string[0] == 0) {
        log_error(__func__, "No iAP protocol string set, reverting to default\n");
        strcpy(iap_protocol_string, IAP_DEFAULT_PROTOCOL);
    }
    const uint8_t protocol_index = 1;
    // The head is the protocol's index, and the text goes out with its terminating zero.
    ok = ok && add_token(&list, FID_EA_PROTOCOL_TOKEN, &protocol_index, 1,
                         reinterpret_cast<const uint8_t *>(iap_protocol_string),
                         static_cast<int>(strlen(iap_protocol_string)) + 1);
    ok = ok && add_token(&list, FID_BUNDLE_SEED_ID_TOKEN,
                         reinterpret_cast<const uint8_t *>(iap_bundle_seed_id),
                         IAP_BUNDLE_SEED_ID_SIZE, nullptr, 0);
    if (!ok)
        return 1;
    *size = list.used;
    return 0;
}

// Walks one acknowledgement per token: a length byte, a two-byte token ID, a status and, for two
// kinds of token, one more byte. The first problem ends the walk with 1; a count of 0 returns 0.
int iAP_parse_fid_token_values(const uint8_t *payload, int length)
{
    const char *const function = "iAP_parse_fid_token_values";
    if (!payload || length < 1) {
        log_error(function, "Empty token acknowledgement list\n");
        return 1;
    }
    // Byte 0 is the number of acknowledgements, so the first starts at 1.
    int position = 1;
    for (int i = 0; i < payload[0]; i++) {
        // The first test keeps the length byte itself inside the payload, the second the bytes it
        // announces. In a payload of 5 bytes, an entry at 1 with length 3 ends exactly at 5, while
        // length 4 is refused.
        if (position >= length || position + 1 + payload[position] > length) {
            log_error(function, "Token acknowledgement %i lies beyond the payload\n", i);
            return 1;
        }
        const uint8_t *ack = payload + position;
        int size = ack[0];
        position += 1 + size;
        // ID and status take three bytes, so anything shorter cannot be read. The ID is logged
        // just when its two bytes are there.
        if (size < 3) {
            log_error(function, "Invalid token size for token 0x%x\n",
                      size == 2 ? ack[1] * 256 + ack[2] : 0);
            return 1;
        }
        // These are the type and subtype bytes that add_token wrote, read as one number; with type
        // 0x00 the ID equals the subtype.
        int id = ack[1] * 256 + ack[2];
        int status = ack[3];
        // Information and protocol tokens can occur for several items, so their acknowledgement
        // has a fourth byte saying which one is meant.
        int subtype_size = (id == FID_ACCESSORY_INFO_TOKEN || id == FID_EA_PROTOCOL_TOKEN) ? 4 : 3;
        if (id == 3 || id >= 6) {
            log_error(function, "Unsupported token received: %i\n", id);
            return 1;
        }
        if (status != 0 && subtype_size == 3) {
            log_error(function, "Problem with command 0x%x, Code 0x%02x\n", id, status);
            return 1;
        }
        // Must come before ack[4] is read below, since that byte exists just in the four-byte
        // form.
        if (size != subtype_size) {
            log_error(function, "Invalid token size for token 0x%x\n", id);
            return 1;
        }
        if (status != 0) {
            log_error(function,
                      id == FID_ACCESSORY_INFO_TOKEN ? "Problem with info token 0x%x, Code 0x%02x\n"
                                                     : "Problem with protocol 0x%x, Code 0x%02x\n",
                      ack[4], status);
            return 1;
        }
    }
    return 0;
}

// Runs four steps in a fixed order: start, maximum payload, token list, end. Only the first is
// retried. The stop check is asked between exchanges, so a stop request can wait for the timeout
// of the one under way.
int iAP_idenfify(iap_stop_check stop)
{
    iap_packet answer;
    bool started = false;
    for (int attempt = 0; attempt < START_IDPS_ATTEMPTS && !started; attempt++) {
        if (stopped(stop))
            return 1;
        if (!exchange(IAP_CMD_START_IDPS, IAP_CMD_IPOD_ACK, nullptr, 0, &answer) ||
            !payload_at_least(answer, 2, __func__))
            continue;
        if (answer.response_payload[0] != 0)
            log_error(__func__, "Failure reported from Apple device %i\n",
                      answer.response_payload[0]);
        else if (answer.response_payload[1] != IAP_CMD_START_IDPS)
            log_error(__func__, "Ack received to incorrect command 0x%02x",
                      answer.response_payload[1]);
        else
            started = true;
    }
    if (!started) {
        log_error(__func__, "Could not connect to Apple device\n");
        return 1;
    }

    if (stopped(stop) ||
        !exchange(IAP_CMD_REQUEST_MAX_PAYLOAD, IAP_CMD_RETURN_MAX_PAYLOAD, nullptr, 0, &answer))
        return 1;
    if (answer.response_payload_length < 2) {
        log_error(__func__, "no Payload info recieved\n");
        return 1;
    }
    // High byte first, so 0x04 0x00 is 1024. iap_data_read later sizes its packets by this value.
    iAP_set_max_payload(
        static_cast<uint16_t>(answer.response_payload[0] << 8 | answer.response_payload[1]));

    uint8_t tokens[IAP_FID_BUFFER_SIZE];
    int size = sizeof tokens;
    if (stopped(stop))
        return 1;
    if (iap_construct_fid_token_message(tokens, &size) != 0) {
        log_error(__func__, "FID token list cannot be built\n");
        return 1;
    }
    if (!exchange(IAP_CMD_SET_FID_TOKEN_VALUES, IAP_CMD_RET_FID_TOKEN_ACKS, tokens, size,
                  &answer) ||
        iAP_parse_fid_token_values(answer.response_payload, answer.response_payload_length) != 0)
        return 1;

    const uint8_t end = 0x00;
    // A stop request is noticed before the end command is sent, so the device is not told that
    // identification is complete.
    if (stopped(stop) || !exchange(IAP_CMD_END_IDPS, IAP_CMD_IDPS_STATUS, &end, 1, &answer) ||
        !payload_at_least(answer, 1, __func__))
        return 1;
    if (answer.response_payload[0] != 0) {
        log_error(__func__, "Error received from end IDPS command %i\n",
                  answer.response_payload[0]);
        return 1;
    }
    // Set after the device has accepted the whole sequence; an earlier return leaves the flag
    // unchanged.
    session_info.identified = 1;
    return 0;
}

int iap_receive_data(void)
{
    iap_packet packet{};
    if (iap_receive_packet(&packet) != 0)
        return 1;
    // One length check in front of the dispatch covers the handlers that read fixed payload bytes.
    if (!payload_at_least(packet, minimum_payload(packet.command), __func__))
        return 1;
    switch (packet.command) {
    case IAP_CMD_REQUEST_IDENTIFY:
        // The device wants to start over, so iap_get_idps reads 0 again until iAP_idenfify
        // succeeds once more.
        iap_reset_session();
        return 0;
    case IAP_CMD_IPOD_ACK:
        return iap_ipod_ack_check(&packet);
    case IAP_CMD_GET_AUTH_INFO:
        return send_certificate();
    case IAP_CMD_GET_AUTH_SIGNATURE:
        return send_signature(packet);
    case IAP_CMD_ACK_AUTH_STATUS:
        return authentication_status(packet);
    case IAP_CMD_OPEN_DATA_SESSION:
        return open_data_session(packet);
    case IAP_CMD_CLOSE_DATA_SESSION:
        return close_data_session(packet);
    case IAP_CMD_IPOD_DATA:
        return receive_device_data(packet);
    default:
        log_line("Unrecognized packet received from Apple device\n");
        return 1;
    }
}

int iap_data_ready(void)
{
    return session_info.received_length > 0 ? 1 : 0;
}

// Returns the bytes the client took, 0 when none wait, or a negative value on failure, in which
// case the data stays for another try.
int iap_data_write(int client)
{
    if (session_info.received_length == 0)
        return 0;
    const uint8_t *from = session_info.receive_buffer + session_info.received_offset;
    /* A client that hung up gives EPIPE, never a signal that ends the process. */
    ssize_t n = send(client, from, session_info.received_length, MSG_NOSIGNAL);
    // send works on sockets alone; for a pipe or another descriptor the same bytes go through
    // write.
    if (n < 0 && errno == ENOTSOCK)
        n = write(client, from, session_info.received_length);
    if (n > 0) {
        // A client may take just a part: with 300 waiting and 100 taken, offset grows by 100 and
        // the next call continues with the other 200.
        session_info.received_offset += static_cast<int>(n);
        session_info.received_length -= static_cast<int>(n);
        // An empty buffer starts again at the front, which spares receive_device_data a move.
        if (session_info.received_length == 0)
            session_info.received_offset = 0;
    }
    return static_cast<int>(n);
}

int iap_data_read(int client)
{
    // One data packet may be unacknowledged at a time. The client's bytes stay in its descriptor
    // until then, which holds the client back without a queue here.
    if (session_info.awaiting_ack)
        return 0;
    /* Only what one packet carries: the maximum payload and the transmit
     * buffer (large-form header and checksum) both bound it. */
    int room = IAP_SESSION_BUFFER_SIZE - 2;
    // The smallest of three bounds wins. A maximum payload of 506 allows 500 client bytes, since 6
    // are set aside.
    int by_payload = iAP_get_max_payload() - 4 - 2;
    int by_buffer = IAP_BUFFER_SIZE - 9 - 2;
    room = room < by_payload ? room : by_payload;
    room = room < by_buffer ? room : by_buffer;
    // A small maximum payload can make the bound zero or negative, and a negative one would turn
    // into a huge count in read.
    if (room < 1) {
        log_error(__func__, "Maximum payload %u leaves no room for data\n", iAP_get_max_payload());
        return -1;
    }
    ssize_t n = read(client, session_info.send_buffer + 2, room);
    // End of input is reported like an error, so the caller sees -1 when the client has closed its
    // side.
    if (n <= 0) {
        log_line("Error: Failed to read data from file descriptor. Error %i\n", errno);
        return -1;
    }
    session_info.send_buffer[0] = static_cast<uint8_t>(session_info.session_id >> 8);
    session_info.send_buffer[1] = static_cast<uint8_t>(session_info.session_id);
    session_info.send_length = static_cast<int>(n) + 2;
    iap_debug_buffer("open data session: ", session_info.send_buffer, session_info.send_length);
    iap_packet packet{};
    packet.command = IAP_CMD_ACCESSORY_DATA;
    packet.payload = session_info.send_buffer;
    packet.payload_length = session_info.send_length;
    if (iap_send_packet(&packet) != 0)
        return -1;
    // Set after a successful send, because no acknowledgement would come for a packet that did not
    // go out.
    session_info.awaiting_ack = 1;
    // Counts the client's bytes alone, without the two of the session ID.
    return static_cast<int>(n);
}

int iap_get_idps(void)
{
    return session_info.identified;
}

int iap_get_auth(void)
{
    return session_info.authenticated;
}

// The caller's test before iap_data_read, which checks the pending acknowledgement but not whether
// a session is open.
int iap_data_sendable(void)
{
    return session_info.data_session_open && !session_info.awaiting_ack ? 1 : 0;
}

int iap_get_data_session_status(void)
{
    return session_info.data_session_open;
}

void iap_reset_session(void)
{
    session_info.identified = 0;
    session_info.authenticated = 0;
    session_info.data_session_open = 0;
    session_info.session_id = 0;
    // An acknowledgement still outstanding will not arrive for the old session, so leaving this
    // set would block sending in the next one.
    session_info.awaiting_ack = 0;
    /* Data the client did not take belongs to the session that ends: the next
     * phone's client must never see it. */
    session_info.received_length = 0;
    session_info.received_offset = 0;
    // Unlike a plain memset, explicit_bzero is not optimised away.
    explicit_bzero(session_info.receive_buffer, sizeof session_info.receive_buffer);
}

void iap_close_session(void)
{
    iap_reset_session();
    iap_close();
}

int iap_ipod_ack_check(const iap_packet *packet)
{
    // Acknowledgements of other commands are no concern of the data session and return 0 without
    // touching it.
    if (!packet || packet->response_payload_length < 2 ||
        packet->response_payload[1] != IAP_CMD_ACCESSORY_DATA)
        return 0;
    // A refusal returns 1 with awaiting_ack still set, so iap_data_sendable stays 0 until a good
    // acknowledgement or a reset.
    if (packet->response_payload[0] != 0)
        return 1;
    session_info.awaiting_ack = 0;
    return 0;
}
