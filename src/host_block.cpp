/*
 * The host block protocol (see host_block.h).
 *
 * Reading waits for each part of a block separately (the read time-out applies
 * to every wait, not to the whole block). Bytes the protocol cannot use are
 * never left on the link to be read as the next block: a raw TLV value that is
 * too long, or whose length form is invalid, is read and dropped.
 *
 * The block log never shows card data: the value of a class 00 PUT DATA of a
 * tag on the SRED list, and the answer to such a GET DATA, are logged as '*'
 * (also on test terminals, where the commands themselves are allowed).
 */
#include "src/host_block.h"

#include "src/Class_NFC.h"
#include "src/comms_manager.h"
#include "src/dol_builder.h"
#include "src/logging.h"
#include "src/tlv.h"

#include <cerrno>
#include <cstring>

namespace {

uint8_t rx_tlv_storage[RX_TLV_CAPACITY];
uint8_t tx_tlv_storage[TX_TLV_CAPACITY];

int read_timeout_ms = 2000;

const HostBlockLink transport_link = {comms_read_check, comms_read, comms_write_check,
                                      comms_write};
const HostBlockLink *active_link = &transport_link;

/* Largest information field of a block, and the most data of a chained one. */
constexpr int MAX_INF = 254;
/* Data that still fit the last block with the status word. */
constexpr int LAST_BLOCK_DATA = 252;
/* A response is abandoned after this many chained blocks. */
constexpr int MAX_CHAINED = 10;
/* The information field of an upload block of UPDATE BINARY, which is not
 * logged. */
constexpr uint8_t UPLOAD_LC = 249;

/* How a wait for more bytes ended. */
enum ReadResult { READ_OK, READ_TIMEOUT };

/* Reads until want bytes stand in buf (got already there). */
ReadResult read_exactly(int handle, uint8_t *buf, int *got, int want)
{
    while (*got < want) {
        int rc = active_link->read_check(handle, read_timeout_ms);
        if (rc <= 0) {
            VQX_LOG("%scomms_read_check() error %d\n", rc);
            return READ_TIMEOUT;
        }
        int asked = want - *got;
        int n = active_link->read(handle, buf + *got, (size_t)asked);
        if (n < 0 || n > asked) {
            VQX_LOG("%scomms_read() error got %d, expected %d\n", n, asked);
            return READ_TIMEOUT;
        }
        *got += n;
    }
    return READ_OK;
}

/* Reads and drops count bytes of the link; false when the link failed. */
bool drop_bytes(int handle, uint32_t count)
{
    uint8_t scrap[256];
    while (count > 0) {
        int got = 0;
        int want = count < sizeof scrap ? (int)count : (int)sizeof scrap;
        if (read_exactly(handle, scrap, &got, want) != READ_OK)
            return false;
        count -= (uint32_t)want;
    }
    return true;
}

/* Reads and drops whatever arrives until the link has been quiet for a poll. */
void drop_until_quiet(int handle)
{
    uint8_t scrap[256];
    while (active_link->read_check(handle, 50) > 0)
        if (active_link->read(handle, scrap, sizeof scrap) <= 0)
            return;
}

/* The offsets in a command block of its APDU's header and of its data. */
constexpr int CMD_CLA = 3, CMD_INS = 4, CMD_P1 = 5, CMD_P2 = 6, CMD_DATA = 8;

/* Set by a class 00 GET DATA of a tag on the SRED list: the data of the next
 * response are masked in its log line. */
bool mask_tx_value = false;

/* Whether a class 00 GET DATA or PUT DATA (ins) names a card data tag
 * in P1 P2, read as the TLV-pool commands read it: the bytes P1 P2 up to the
 * first zero, P2 alone when P1 is 0. Their values are never logged in clear,
 * whether or not SRED is enforced. */
bool sred_pool_command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t want_ins)
{
    if (cla != 0x00 || ins != want_ins)
        return false;
    uint32_t tag = p1 == 0 ? p2 : p2 == 0 ? p1 : (uint32_t)p1 << 8 | p2;
    return tag != 0 && log_masked_tag(tag);
}

/* Logs the got bytes of a command block read so far; the data of a PUT DATA
 * of an SRED tag, and of any card PUT DATA (class 80, a bare value), are shown
 * as '*'. */
void log_rx(const char *label, const uint8_t *buf, int got)
{
    bool card_put = buf[CMD_CLA] == 0x80 && buf[CMD_INS] == 0xDA;
    if (got <= CMD_DATA ||
        !(card_put ||
          sred_pool_command(buf[CMD_CLA], buf[CMD_INS], buf[CMD_P1], buf[CMD_P2], 0xDA))) {
        debug_buffer(label, buf, got);
        return;
    }
    uint8_t copy[512];
    memcpy(copy, buf, (size_t)got);
    /* Everything up to the check byte (or what came of the block). */
    int data_end = got < buf[2] + 3 ? got : buf[2] + 3;
    memset(copy + CMD_DATA, '*', (size_t)(data_end - CMD_DATA));
    debug_buffer(label, copy, got);
    explicit_bzero(copy, sizeof copy);
}

bool header_ok(const uint8_t *p)
{
    bool nad = p[0] == 0x00 || p[0] == 0x01 || (p[0] == 0x11 && (Environment.options & 1));
    return nad && p[1] == 0x00 && p[2] >= 1 && p[2] <= MAX_INF;
}

int rx_fail(const char *label, const uint8_t *buf, int got, bool link_gone)
{
    log_rx(label, buf, got);
    if (link_gone)
        VQX_LOG("%sTIMEOUT (usually comms link gone)\n");
    timedout = 1;
    return 0;
}

/* Splits the APDU of a whole block into the command record; false for a length
 * that matches no APDU form. */
bool parse_apdu(const uint8_t *buf, CommandBlock *cmd)
{
    int len = buf[2];
    const uint8_t *inf = buf + 3;
    cmd->NAD = buf[0];
    cmd->PCB = buf[1];
    cmd->LEN = buf[2];
    cmd->CLA = inf[0];
    cmd->INS = inf[1];
    cmd->P1 = inf[2];
    cmd->P2 = inf[3];
    if (len == 4)
        return true;
    if (len == 5) {
        cmd->Le = inf[4];
        return true;
    }
    int lc = inf[4];
    if (len != lc + 5 && len != lc + 6)
        return false;
    cmd->Lc = (uint8_t)lc;
    memcpy(cmd->data, inf + 5, (size_t)lc);
    if (len == lc + 6)
        cmd->Le = inf[len - 1];
    return true;
}

/* Writes one block of at most MAX_INF information bytes; the TX_Response
 * results 0 or 1. */
int write_block(int handle, const uint8_t *block, int n)
{
    errno = 0;
    int w = active_link->write(handle, block, (size_t)n);
    /* Taken at once: the log line's own calls may change errno. */
    const int write_error = errno;
    if (w <= 0) {
        VQX_LOG("%sWrite failed: %s\n", strerror(write_error));
        timedout = 1;
        return 1;
    }
    if (w != n) {
        VQX_LOG("%sWrite issues!!!\n");
        timedout = 1;
        return 1;
    }
    return 0;
}

/* Logs a block sent with the masked_len bytes from masked_at shown as '*'. */
void log_sent(const uint8_t *sent, int n, int masked_at, int masked_len)
{
    uint8_t copy[HOST_DATA_SIZE + 6];
    const uint8_t *block = sent;
    if (masked_len > 0) {
        memcpy(copy, sent, (size_t)n);
        memset(copy + masked_at, '*', (size_t)masked_len);
        block = copy;
    }
    if (maskSADtag) {
        /* Prologue, one template, status word and LRC. */
        debug_sensitive_data("TX: ", block, n, 3, n >= 6 ? 3 : 0);
        maskSADtag = false;
    } else {
        debug_buffer("TX: ", block, n);
    }
    log_printf("\n");
    if (block == copy)
        explicit_bzero(copy, sizeof copy);
}

} // namespace

mbuf rxTLVProtBuf = {MBUF_ARRAY, 1, 0, RX_TLV_CAPACITY, rx_tlv_storage};
mbuf txTLVProtBuf = {MBUF_ARRAY, 1, 0, TX_TLV_CAPACITY, tx_tlv_storage};
int loopNumber = 0;
bool maskSADtag = false;

uint8_t host_block_lrc(const uint8_t *bytes, int n)
{
    uint8_t x = 0;
    for (int i = 0; i < n; i++)
        x ^= bytes[i];
    return x;
}

void host_block_set_read_timeout_ms(int ms) { read_timeout_ms = ms; }

void host_block_set_link(const HostBlockLink *l) { active_link = l ? l : &transport_link; }

void enableTxTagMasking(void) { maskSADtag = true; }

int RX_Poll(int handle) { return active_link->read_check(handle, 50); }

int RX_Poll_timeout(int handle, int ms) { return active_link->read_check(handle, ms); }

int TX_Check(int handle) { return active_link->write_check(handle); }

int RX_Command(int handle, CommandBlock *cmd)
{
    uint8_t buf[512] = {};
    memset(cmd, 0, sizeof *cmd);
    mask_tx_value = false;
    int got = 0;
    int want = 3;
    for (;;) {
        if (read_exactly(handle, buf, &got, want) != READ_OK)
            return rx_fail("timedout RX: ", buf, got, true);
        if (want > 3)
            break;
        if (header_ok(buf)) {
            want = buf[2] + 4;
            continue;
        }
        if (buf[0] == 0xFF && buf[1] == 0xE0) {
            cmd->NAD = 0xFF;
            cmd->PCB = 0xE0;
            cmd->LEN = buf[2];
            return 3;
        }
        debug_buffer("BAD HEADER:", buf, 3);
        buf[0] = buf[1];
        buf[1] = buf[2];
        got = 2;
    }

    int len = buf[2];
    uint8_t lrc = host_block_lrc(buf, len + 3);
    cmd->LRC = lrc;
    if (lrc != buf[len + 3]) {
        log_rx("RX: ", buf, got);
        VQX_LOG("%sBAD LRC:%02X (%02X)\n", buf[len + 3], lrc);
        return rx_fail("malformed packet RX:", buf, got, false);
    }
    if (len < 4)
        return rx_fail("RX failed: ", buf, got, false);
    if (!parse_apdu(buf, cmd)) {
        log_rx("RX: ", buf, got);
        VQX_LOG("%sBAD LEN - (Lc/Data/Le) %02X", len);
        uint8_t keep = lrc;
        memset(cmd, 0, sizeof *cmd);
        cmd->LRC = keep;
        return rx_fail("malformed packet RX:", buf, got, false);
    }
    if (timedout)
        return rx_fail("RX failed: ", buf, got, false);
    if (!(cmd->CLA == 0x00 && cmd->INS == 0xD6 && cmd->Lc == UPLOAD_LC))
        log_rx("RX: ", buf, got);
    mask_tx_value = sred_pool_command(cmd->CLA, cmd->INS, cmd->P1, cmd->P2, 0xCA);
    return got;
}

int RX_RawTLVCommand(int handle, uint8_t first_len)
{
    if (mbuf_clear(&rxTLVProtBuf) != 0)
        VQX_LOG("%smbuf_clear(&rxTLVProtBuf) failed\n");
    if (mbuf_clear(&txTLVProtBuf) != 0)
        VQX_LOG("%smbuf_clear(&txTLVProtBuf) failed\n");

    uint32_t length = first_len;
    if (first_len == 0x80 || first_len > 0x84) {
        VQX_LOG("%sInvalid TLV format.\n");
        /* The value's length is unknown: drop what the host sends with it. */
        drop_until_quiet(handle);
        return 1;
    }
    if (first_len > 0x80) {
        uint8_t lenbytes[4];
        int got = 0;
        int n = first_len - 0x80;
        if (read_exactly(handle, lenbytes, &got, n) != READ_OK) {
            VQX_LOG("%sTIMEOUT (usually comms link gone)\n");
            timedout = 1;
            return 2;
        }
        length = 0;
        for (int i = 0; i < n; i++)
            length = (length << 8) | lenbytes[i];
    }
    if (length > RX_TLV_CAPACITY) {
        VQX_LOG("%sInvalid TLV format.\n");
        if (!drop_bytes(handle, length)) {
            VQX_LOG("%sTIMEOUT (usually comms link gone)\n");
            timedout = 1;
            return 2;
        }
        return 1;
    }
    int got = 0;
    if (read_exactly(handle, rx_tlv_storage, &got, (int)length) != READ_OK) {
        VQX_LOG("%sTIMEOUT (usually comms link gone)\n");
        timedout = 1;
        return 2;
    }
    mbuf_updatesize(&rxTLVProtBuf, length);
    debug_card_data("RX (TLV Protocol): ", rx_tlv_storage, (int)length);
    return 0;
}

int TX_Response(int handle, ResponseBlock *resp)
{
    loopNumber++;
    bool outermost = loopNumber == 1;
    int result = 0;
    if (resp->len < 0) {
        VQX_LOG("%sTX_Response() - Error, length is negative!\n");
        result = 3;
    } else if (resp->len > HOST_DATA_SIZE || ((resp->PCB & 0x01) && resp->len > MAX_INF)) {
        /* A block the caller marks as chained is sent as it is: it must fit
         * one block. */
        int limit = (resp->PCB & 0x01) ? MAX_INF : HOST_DATA_SIZE;
        VQX_LOG("%sTX_Response() - Error, length %d is above %d!\n", (int)resp->len, limit);
        result = 3;
    }
    if (result != 0) {
        if (outermost)
            loopNumber = 0;
        else
            loopNumber--;
        return result;
    }

    uint8_t nad = resp->NAD == 0x11 ? 0x11 : 0x01;
    int total = resp->len;
    int offset = 0;
    bool chained = false;
    if (!(resp->PCB & 0x01) && total > LAST_BLOCK_DATA) {
        VQX_LOG("%sMulti Packet Response required (%d)\n", total);
        chained = true;
        int blocks = 0;
        while (total - offset > LAST_BLOCK_DATA) {
            if (blocks == MAX_CHAINED) {
                VQX_LOG("%sMulti Packet processing ERROR\n");
                loopNumber = outermost ? 0 : loopNumber - 1;
                return 2;
            }
            int n = total - offset < MAX_INF ? total - offset : MAX_INF;
            ResponseBlock part;
            part.NAD = resp->NAD;
            part.PCB = (uint8_t)(resp->PCB | 0x01);
            part.len = n;
            memcpy(part.data, resp->data + offset, (size_t)n);
            part.SW1 = part.SW2 = 0;
            if (TX_Response(handle, &part) != 0)
                result = 1;
            offset += n;
            blocks++;
        }
    }

    uint8_t block[MAX_INF + 4 + 2];
    int n = total - offset;
    bool last = !(resp->PCB & 0x01);
    block[0] = nad;
    block[1] = resp->PCB;
    memcpy(block + 3, resp->data + offset, (size_t)n);
    int inf = n;
    if (last) {
        block[3 + n] = resp->SW1;
        block[4 + n] = resp->SW2;
        inf = n + 2;
    }
    block[2] = (uint8_t)inf;
    block[3 + inf] = host_block_lrc(block, inf + 3);
    if (write_block(handle, block, inf + 4) != 0)
        result = 1;

    resp->NAD = nad;
    resp->len = inf;
    resp->LRC = block[3 + inf];

    if (outermost) {
        /* The answer to a GET DATA of an SRED tag (never an unsolicited
         * message sent meanwhile) is logged without its data. */
        bool mask = mask_tx_value && !(resp->PCB & 0x40);
        if (mask)
            mask_tx_value = false;
        if (chained) {
            /* One pseudo-block of the whole response. */
            uint8_t whole[HOST_DATA_SIZE + 6];
            whole[0] = nad;
            whole[1] = block[1];
            whole[2] = 0xFF;
            memcpy(whole + 3, resp->data, (size_t)total);
            whole[3 + total] = resp->SW1;
            whole[4 + total] = resp->SW2;
            whole[5 + total] = 0xFF;
            log_sent(whole, total + 6, 3, mask ? total : 0);
        } else {
            log_sent(block, inf + 4, 3, mask ? n : 0);
        }
        loopNumber = 0;
    } else {
        loopNumber--;
    }
    return result;
}

int TX_RawTLVResponse(int handle, RawTlvItem *item)
{
    if (handle == -1 || !item) {
        VQX_LOG("%s%s: Invalid parameters.\n", __func__);
        return 1;
    }
    size_t taglen = strnlen(item->tag, sizeof item->tag);
    if (taglen < 1 || taglen > 4) {
        VQX_LOG("%s%s: Invalid Tag\n", __func__);
        return 1;
    }
    mbuf *source = nullptr;
    if (item->value && item->value == mbuf_begin(&txTLVProtBuf))
        source = &txTLVProtBuf;
    else if (item->value && item->value == mbuf_begin(&NFC_Deferred_Response_Buf))
        source = &NFC_Deferred_Response_Buf;
    if (!source || item->len == 0) {
        VQX_LOG("%s%s: Invalid Value\n", __func__);
        return 1;
    }
    int64_t capacity = mbuf_capacity(source);
    int64_t size = mbuf_size(source);
    if (item->len < 0 || item->len > capacity || item->len != size) {
        VQX_LOG("%s%s: Insane Length (%d/%d/%d).\n", __func__, (int)item->len, (int)capacity,
                (int)size);
        return 1;
    }
    mbuf out = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint8_t ff = 0xFF;
    int rc = 1;
    if (mbuf_concat(&out, &ff, 1) == 0 &&
        TLV_Append(&out, "\xE1", item->value, (uint32_t)item->len) > 0) {
        int n = (int)mbuf_rawsize(&out);
        debug_card_data("TX (TLV Protocol): ", mbuf_begin(&out), n);
        rc = write_block(handle, (const uint8_t *)mbuf_begin(&out), n);
    }
    mbuf_destroy(&out);
    return rc;
}
