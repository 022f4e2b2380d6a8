/*
 * NFC pass-through and the raw TLV protocol (see Class_NFC.h).
 *
 * State: NFC mode (NFCTxnInProgress), the reader's RF field, the exchange
 * settings the host gave, the running repeat and the three timers. Every
 * function below whose name ends in _locked runs with the NFC lock held, and
 * so do NFC_CTLS_open, NFC_Transceive, NFC_Stop, NFC_AutoStop and
 * NFC_PassThroughCancelRepeat.
 */
#include "src/Class_NFC.h"

#include "platform/device.h"
#include "platform/emv_hal.h"
#include "src/Class_Display.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/convert.h"
#include "src/ctlswrapper.h"
#include "src/dol_builder.h"
#include "src/logging.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <semaphore.h>

namespace {
uint8_t deferred_storage[NFC_DEFERRED_CAPACITY];
} // namespace

std::atomic<uint8_t> NFC_Deferred_Response{0};
mbuf NFC_Deferred_Response_Buf = {MBUF_ARRAY, 1, 0, NFC_DEFERRED_CAPACITY, deferred_storage};
std::atomic<int> NFCTxnInProgress{0};

namespace {

/* ---- State ---- */

constexpr int NFC_BUFFER_SIZE = 2048;
/* The largest response time-out and repeat interval, in milliseconds. */
constexpr int MAX_EXCHANGE_MS = 19795;
/* Card-detection time-out bounds, in milliseconds (0: none). */
constexpr int MIN_DETECT_MS = 1000;
constexpr int MAX_DETECT_MS = 3600000;
/* The RF field's settle time after a command switched it on, and before a
 * repeated exchange, in milliseconds. */
constexpr uint32_t RF_SETTLE_COMMAND_MS = 4;
constexpr int RF_SETTLE_REPEAT_MS = 24;
/* How soon a repeat whose result waits for the deferred response to be sent
 * looks again, in milliseconds. */
constexpr uint32_t OUTBOX_RETRY_MS = 10;
constexpr const char DYNAMIC_CONFIG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";

/* Status letters of DFA404. */
enum : uint8_t {
    NFC_ACCEPTED = 0x40,
    NFC_INTERNAL = 'A',
    NFC_NOT_STARTED = 'B',
    NFC_BAD_FORMAT = 'C',
    NFC_BAD_DATA_LENGTH = 'D',
    NFC_BAD_TIMEOUT = 'E',
    NFC_NO_ANSWER = 'F',
    NFC_DETECT_EXPIRED = 'G',
    NFC_BAD_INTERVAL = 'H',
    NFC_BAD_COUNT = 'I',
    NFC_BAD_RF_CONTROL = 'P',
    NFC_REPEATING = 'Q',
};

/* States of a repeat. Holding: the repeat's result (a status letter) is
 * decided but an earlier deferred response still waits to be sent. */
enum RepeatState { REPEAT_IDLE = 0, REPEAT_EXCHANGING = 1, REPEAT_RF_OFF = 2, REPEAT_HOLDING = 3 };

struct NfcRepeat {
    int resp_timeout;
    uint16_t interval;
    uint8_t count;
    uint8_t rf_control;
    int state;
    uint8_t held; /* REPEAT_HOLDING: the status letter to send */
};

int NFC_PlatformCheckDone = 0;
sem_t NFC_sem;
int NFC_SemInit = 0;
std::mutex sem_init_lock; /* guards NFC_SemInit across the main and timer threads */

/* The host-communication time-out in seconds, whole: "contactless:timeout"
 * allows up to 3600 s. */
int NFC_comm_timeout = 30;
int NFC_detect_timeout = 0;
/* The exchange settings, from their defaults at each start of NFC mode. */
constexpr int DEFAULT_RESP_TIMEOUT_MS = 200;
int NFC_cmd_resp_timeout = DEFAULT_RESP_TIMEOUT_MS;
uint16_t NFC_cmd_repeat_interval = 0;
uint8_t NFC_cmd_repeat_count = 0;
uint8_t NFC_cmd_rf_control = 0;
uint8_t NFC_rf_field_state = 0;
uint8_t NFC_tx_data[NFC_BUFFER_SIZE];
int NFC_tx_datalen = 0;
uint8_t NFC_rx_data[NFC_BUFFER_SIZE];
NfcRepeat NFC_Repeat = {};
/* The head (CLA INS) of the command whose card answer waits in the deferred
 * buffer: the answer is sealed by it on the main thread, after a new request
 * may have replaced NFC_tx_data. Written before the answer is published. */
uint8_t deferred_command[2];
size_t deferred_command_len = 0;

void remember_deferred_command(void)
{
    deferred_command_len = std::min((size_t)NFC_tx_datalen, sizeof deferred_command);
    memcpy(deferred_command, NFC_tx_data, deferred_command_len);
}

const char TAG_STATUS[] = "\xDF\xA4\x04";
const char TAG_ANSWER[] = "\xDF\xA4\x03";

/* ---- Timers ---- */

mtimer *pNFC_Timer = nullptr;
mtimer_handle timer_handles[NFC_TIMER_COUNT] = {MTIMER_HANDLE_IDLE, MTIMER_HANDLE_IDLE,
                                                MTIMER_HANDLE_IDLE};

int shared_arm(NfcTimer timer, uint32_t delay_ms, mtimer_callback callback, void *arg)
{
    if (pNFC_Timer == nullptr)
        pNFC_Timer = mtimer_singleton();
    return mtimer_schedule(pNFC_Timer, &timer_handles[timer], delay_ms, 0, callback, arg);
}

int shared_cancel(NfcTimer timer)
{
    return pNFC_Timer ? mtimer_cancel(pNFC_Timer, &timer_handles[timer]) : -1;
}

/* The manager runs its callbacks one after the other: once a callback armed
 * now has run, none armed before it still runs. */
void shared_drain(void)
{
    if (pNFC_Timer == nullptr)
        return;
    std::promise<void> done;
    mtimer_handle barrier = MTIMER_HANDLE_IDLE;
    auto signal = [](mtimer *, mtimer_handle *, void *arg) {
        static_cast<std::promise<void> *>(arg)->set_value();
    };
    if (mtimer_schedule(pNFC_Timer, &barrier, 0, 0, signal, &done) == 0)
        done.get_future().wait();
}

void sleep_wait(uint32_t delay_ms)
{
    struct timespec left = {(time_t)(delay_ms / 1000), (long)(delay_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

const NfcTimerOps shared_timers = {shared_arm, shared_cancel, shared_drain, sleep_wait};
const NfcTimerOps *timer_ops = &shared_timers;

/* The token of each timer's current arming, 0 when disarmed. */
uintptr_t armed_token[NFC_TIMER_COUNT] = {};
uintptr_t last_token = 0;

void NFC_CommTimeoutHandler(mtimer *, mtimer_handle *, void *arg);
void NFC_DetectTimeoutHandler(mtimer *, mtimer_handle *, void *arg);
void NFC_RepeatTimeoutHandler(mtimer *, mtimer_handle *, void *arg);

const mtimer_callback timer_callbacks[NFC_TIMER_COUNT] = {
    NFC_CommTimeoutHandler, NFC_DetectTimeoutHandler, NFC_RepeatTimeoutHandler};
const char *const timer_names[NFC_TIMER_COUNT] = {"host-communication", "card-detection",
                                                  "repeat"};

void arm_timer_locked(NfcTimer timer, uint32_t delay_ms)
{
    uintptr_t token = ++last_token;
    armed_token[timer] = token;
    if (timer_ops->arm(timer, delay_ms, timer_callbacks[timer], (void *)token) != 0) {
        armed_token[timer] = 0;
        VQX_LOG("%sInternal Error, cannot arm the NFC %s timer.\n", timer_names[timer]);
    }
}

void cancel_timer_locked(NfcTimer timer)
{
    if (armed_token[timer] == 0)
        return;
    armed_token[timer] = 0;
    timer_ops->cancel(timer);
}

/* Whether a callback's token is its timer's current arming; if so, the arming
 * is used up. */
bool take_expiry_locked(NfcTimer timer, void *arg)
{
    if (armed_token[timer] == 0 || armed_token[timer] != (uintptr_t)arg)
        return false;
    armed_token[timer] = 0;
    return true;
}

/* ---- The reader ---- */

/* The reader layer works its slot calls on one current descriptor
 * (emvl1_dev_fd), and opening the contactless reader makes it current. The
 * contact reader stays current through NFC mode: the session loop polls the
 * slot and the card there keeps its power. Opening and closing the
 * contactless reader, also on the timer thread, put the current descriptor
 * back as it was (none when the reader closed was the current one). */
int ctls_open_keeping_current(void)
{
    int current = emvl1_dev_fd;
    int rc = CTLS_init(1);
    emvl1_dev_fd = current;
    return rc;
}

void ctls_close_keeping_current(void)
{
    int current = emvl1_dev_fd;
    int closing = get_cless_device();
    CTLS_close();
    emvl1_dev_fd = current == closing ? -1 : current;
}

int reader_request(unsigned long request, int value, const char *name)
{
    if (dev_ioctl(get_cless_device(), request, &value) < 0) {
        VQX_LOG("%s%s: Internal Error, %s ioctl() failed.\n", "NFC_CTLS_open", name);
        return 1;
    }
    return 0;
}

/* Opens the reader for pass-through: reader mode, application card detection
 * and the response time-out. 0, or 1 with the reader closed. */
int NFC_CTLS_open(void)
{
    if (ctls_open_keeping_current() != 0) {
        VQX_LOG("%s%s: Internal Error, CTLS_init() failed.\n", "NFC_CTLS_open");
        return 1;
    }
    if (reader_request(CTLS_IOCTL_GP_SET_READER_MODE, 1, "CTLS_IOCTL_GP_SET_READER_MODE") ||
        reader_request(CTLS_IOCTL_GP_SET_APP_CARD_DET, 1, "CTLS_IOCTL_GP_SET_APP_CARD_DET") ||
        reader_request(CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT, NFC_cmd_resp_timeout,
                       "CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT")) {
        ctls_close_keeping_current();
        return 1;
    }
    NFC_rf_field_state = 1;
    return 0;
}

void rf_field_off_locked(void)
{
    ctls_close_keeping_current();
    NFC_rf_field_state = 0;
}

/* ---- Answers ---- */

int put_status(mbuf *out, uint8_t letter)
{
    if (mbuf_clear(out) != 0 || TLV_Append(out, TAG_STATUS, &letter, 1) < 0)
        return -1;
    return 0;
}

bool deferred_pending(void)
{
    return NFC_Deferred_Response.load(std::memory_order_acquire) != 0;
}

/* The buffer was written while the flag was 0: hand it to the session loop. */
void publish_deferred(void)
{
    NFC_Deferred_Response.store(1, std::memory_order_release);
}

void arm_comm_timer_locked(void)
{
    arm_timer_locked(NFC_TIMER_COMM, (uint32_t)NFC_comm_timeout * 1000u);
}

/* A repeat is over: the host, told to wait for its result, is not quiet while
 * it runs, so the host-communication time-out runs again only from now. */
void repeat_over_locked(void)
{
    NFC_Repeat.state = REPEAT_IDLE;
    if (NFCTxnInProgress.load())
        arm_comm_timer_locked();
}

/* Ends the repeat with a status letter as its deferred response, or holds the
 * letter until the earlier deferred response has been sent. */
void finish_repeat_locked(uint8_t letter)
{
    if (deferred_pending()) {
        NFC_Repeat.state = REPEAT_HOLDING;
        NFC_Repeat.held = letter;
        arm_timer_locked(NFC_TIMER_REPEAT, OUTBOX_RETRY_MS);
        return;
    }
    put_status(&NFC_Deferred_Response_Buf, letter);
    repeat_over_locked();
    publish_deferred();
}

bool repeat_exchanging_locked(void)
{
    return NFC_Repeat.state == REPEAT_EXCHANGING || NFC_Repeat.state == REPEAT_RF_OFF;
}

/* True while a repeat has not given its result yet (new settings and
 * commands are refused then). */
bool repeat_running_locked(void)
{
    return NFC_Repeat.state != REPEAT_IDLE;
}

/* Stops a repeat that is still exchanging: no deferred response follows. A
 * repeat holding its result keeps it. */
void NFC_PassThroughCancelRepeat(void)
{
    if (!repeat_exchanging_locked())
        return;
    cancel_timer_locked(NFC_TIMER_REPEAT);
    repeat_over_locked();
}

/* One exchange with the card: the command of NFC_tx_data; out gets one
 * element, DFA403 with the answer or DFA404 A (error) or F (no answer). The
 * CTLS_transceive result. The card's answer is card data: once it is in out
 * it is wiped from NFC_rx_data, which is zero between exchanges. */
int NFC_Transceive(mbuf *out)
{
    debug_card_data("Transceive Tx: ", NFC_tx_data, NFC_tx_datalen);
    int n = CTLS_transceive(NFC_tx_data, NFC_tx_datalen, NFC_rx_data, NFC_BUFFER_SIZE);
    if (n < 0) {
        VQX_LOG("%sError: CTLS_transceive failed, returning %i, errno %i.\n", n, errno);
        put_status(out, NFC_INTERNAL);
    } else if (n == 0) {
        VQX_LOG("%sTransceive Timeout.\n");
        put_status(out, NFC_NO_ANSWER);
    } else {
        if (n > NFC_BUFFER_SIZE)
            n = NFC_BUFFER_SIZE;
        if (NFC_detect_timeout != 0 && NFCTxnInProgress.load())
            arm_timer_locked(NFC_TIMER_DETECT, (uint32_t)NFC_detect_timeout);
        debug_card_data("Transceive Rx: ", NFC_rx_data, n);
        if (mbuf_clear(out) != 0 || TLV_Append(out, TAG_ANSWER, NFC_rx_data, (uint32_t)n) < 0)
            put_status(out, NFC_INTERNAL);
    }
    explicit_bzero(NFC_rx_data, sizeof NFC_rx_data);
    return n;
}

/* Ends NFC mode: a running repeat, the host-communication and detection
 * timers, the reader. 0, or 1 when NFC mode was not on. */
int stop_mode_locked(void)
{
    if (!NFCTxnInProgress.load())
        return 1;
    NFC_PassThroughCancelRepeat();
    cancel_timer_locked(NFC_TIMER_COMM);
    cancel_timer_locked(NFC_TIMER_DETECT);
    rf_field_off_locked();
    NFCTxnInProgress.store(0);
    /* What the last deferred response held goes with the mode, unless it
     * still waits to be sent. */
    if (!deferred_pending())
        mbuf_clear(&NFC_Deferred_Response_Buf);
    return 0;
}

/* Stop (C0) with its P1 P2: the status word. */
uint16_t NFC_Stop(uint8_t p1, uint8_t p2)
{
    if (p1 != 0x00 || p2 != 0x00) {
        VQX_LOG("%sIncorrect parameters P1-P2.\n");
        return 0x6A86;
    }
    if (stop_mode_locked() != 0) {
        VQX_LOG("%sNFC mode not started.\n");
        return 0x9F42;
    }
    return 0x9000;
}

/* Stop from a timer callback (the lock is already held), whose timer runs
 * only in NFC mode: the answer does not matter. */
void NFC_AutoStop(void)
{
    NFC_Stop(0x00, 0x00);
}

/* ---- Timer callbacks (shared timer thread) ---- */

/* Runs the work of a timer's expiry under the lock, unless the arming it
 * belongs to was cancelled or replaced after it fell due. */
void on_expiry(NfcTimer timer, void *arg, void (*work_locked)(void))
{
    if (NFC_WaitLock() != 0)
        return;
    if (take_expiry_locked(timer, arg))
        work_locked();
    NFC_FreeLock();
}

void comm_expired_locked(void)
{
    VQX_LOG("%sNFC: host communication time-out, stopping NFC mode.\n");
    NFC_AutoStop();
}

void detect_expired_locked(void)
{
    VQX_LOG("%sNFC: card detection time-out, stopping NFC mode.\n");
    if (repeat_exchanging_locked()) {
        cancel_timer_locked(NFC_TIMER_REPEAT);
        finish_repeat_locked(NFC_DETECT_EXPIRED);
    } else if (!deferred_pending()) {
        put_status(&NFC_Deferred_Response_Buf, NFC_DETECT_EXPIRED);
        publish_deferred();
    }
    NFC_AutoStop();
}

void NFC_CommTimeoutHandler(mtimer *, mtimer_handle *, void *arg)
{
    on_expiry(NFC_TIMER_COMM, arg, comm_expired_locked);
}

void NFC_DetectTimeoutHandler(mtimer *, mtimer_handle *, void *arg)
{
    on_expiry(NFC_TIMER_DETECT, arg, detect_expired_locked);
}

/* The wait before the next exchange of a repeat after one without an answer. */
uint32_t repeat_gap(void)
{
    int gap = (int)NFC_Repeat.interval - NFC_Repeat.resp_timeout;
    if (NFC_Repeat.rf_control == 1)
        gap -= RF_SETTLE_REPEAT_MS;
    return gap > 0 ? (uint32_t)gap : 0;
}

void repeat_exchange_locked(void)
{
    static const char fn[] = "NFC_RepeatTimeoutHandler";
    if (NFC_Repeat.count == 0) {
        finish_repeat_locked(NFC_NO_ANSWER);
        return;
    }
    if (!deferred_pending()) {
        int n = NFC_Transceive(&NFC_Deferred_Response_Buf);
        if (n != 0) {
            remember_deferred_command();
            repeat_over_locked();
            publish_deferred();
            return;
        }
    }
    NFC_Repeat.count--;
    VQX_LOG("%s%s no card detected.\n", fn);
    if (NFC_Repeat.rf_control == 1) {
        VQX_LOG("%s%s turning RF field off.\n", fn);
        rf_field_off_locked();
        NFC_Repeat.state = REPEAT_RF_OFF;
    }
    arm_timer_locked(NFC_TIMER_REPEAT, repeat_gap());
}

void repeat_rf_on_locked(void)
{
    static const char fn[] = "NFC_RepeatTimeoutHandler";
    if (NFC_Repeat.count > 0) {
        VQX_LOG("%s%s turning RF field on.\n", fn);
        if (NFC_CTLS_open() != 0) {
            VQX_LOG("%sInternal Error, NFC_CTLS_open() failed.\n");
            finish_repeat_locked(NFC_INTERNAL);
            return;
        }
    }
    NFC_Repeat.state = REPEAT_EXCHANGING;
    arm_timer_locked(NFC_TIMER_REPEAT, RF_SETTLE_REPEAT_MS);
}

void repeat_expired_locked(void)
{
    switch (NFC_Repeat.state) {
    case REPEAT_EXCHANGING:
        repeat_exchange_locked();
        break;
    case REPEAT_RF_OFF:
        repeat_rf_on_locked();
        break;
    case REPEAT_HOLDING:
        finish_repeat_locked(NFC_Repeat.held);
        break;
    default:
        VQX_LOG("%s%s: Warning, invalid timer state.\n", "NFC_RepeatTimeoutHandler");
        break;
    }
}

void NFC_RepeatTimeoutHandler(mtimer *, mtimer_handle *, void *arg)
{
    on_expiry(NFC_TIMER_REPEAT, arg, repeat_expired_locked);
}

/* ---- Elements of a request ---- */

struct Element {
    const uint8_t *tag;
    size_t tag_len;
    const uint8_t *value;
    uint32_t len;
};

/* Reads the element at *pos (padding skipped) and moves past it: 1, 0 at the
 * end of the data, -1 for a tag or length that cannot be read or a value that
 * runs past the end. */
int next_element(const uint8_t *p, size_t n, size_t *pos, Element *e)
{
    *pos += tlv_getpadding(p + *pos, n - *pos);
    if (*pos == n)
        return 0;
    size_t at = *pos;
    size_t t = tlv_tagsize(p + at, n - at);
    uint32_t len = 0;
    int l = t ? tlv_readlen(p + at + t, n - at - t, &len) : 0;
    if (t == 0 || l == 0 || len > n - at - t - (size_t)l)
        return -1;
    *e = Element{p + at, t, p + at + t + l, len};
    *pos = at + t + (size_t)l + len;
    return 1;
}

/* ---- Card data under SRED ---- */

/* On a production terminal (SRED enforced) a card's answer in out (DFA403)
 * to command that may hold card data (SRED_CardAnswerMayHoldCardData: any
 * data answering a command of SRED_WindowCommand, and whatever else is not
 * shown free of it) leaves only encrypted: DFA403 then carries the template
 * EE {DFAE02, DFAE03} of the whole answer as the card pass-through sends
 * it, or, when it cannot be encrypted (no SRED key), out becomes DFA404 A
 * and the answer is not sent. Main thread only (the security processor). */
void seal_card_answer(mbuf *out, const uint8_t *command, size_t command_len)
{
    if (!Environment.sred_enforced)
        return;
    auto *p = static_cast<const uint8_t *>(mbuf_begin(out));
    size_t pos = 0;
    Element e;
    if (p == nullptr || next_element(p, (size_t)mbuf_size(out), &pos, &e) != 1 ||
        e.tag_len != 3 || memcmp(e.tag, TAG_ANSWER, 3) != 0 ||
        !SRED_CardAnswerMayHoldCardData(command, command_len, e.value, e.len))
        return;
    uint8_t sealed_bytes[NFC_BUFFER_SIZE];
    mbuf sealed = {MBUF_BUFFER, 1, 0, sizeof sealed_bytes, sealed_bytes};
    int rc = P2PE_Encrypt_Template(e.value, e.len, &sealed);
    mbuf_clear(out); /* the plain answer goes */
    if (rc != 0 || TLV_Append(out, TAG_ANSWER, sealed_bytes, (uint32_t)mbuf_size(&sealed)) < 0) {
        VQX_LOG("%sNFC: the card's answer holds card data and cannot be encrypted (%d), not "
                "sent.\n",
                rc);
        put_status(out, NFC_INTERNAL);
    }
}

/* ---- Class DC ---- */

bool parse_os_version(const char *fn, int *major, int *minor)
{
    char *end = nullptr;
    errno = 0;
    long a = strtol(OSVer, &end, 10);
    if (end == OSVer || *end != '-' || errno != 0 || a < 0 || a > INT_MAX) {
        VQX_LOG("%s%s: Internal Error, parsing OS major.\n", fn);
        return false;
    }
    const char *rest = end + 1;
    long b = strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || errno != 0 || b < 0 || b > INT_MAX) {
        VQX_LOG("%s%s: Internal Error, parsing OS minor.\n", fn);
        return false;
    }
    *major = (int)a;
    *minor = (int)b;
    return true;
}

/* Once per process, until it passes: a contactless reader and OS 7-7 or later. */
bool NFC_PlatformCheck(void)
{
    static const char fn[] = "NFC_PlatformCheck";
    if (NFC_PlatformCheckDone)
        return true;
    if (!Environment.ctls_present) {
        VQX_LOG("%s%s: No contactless device detected.\n", fn);
        return false;
    }
    int major = 0, minor = 0;
    if (!parse_os_version(fn, &major, &minor))
        return false;
    if (major < 7 || (major == 7 && minor < 7)) {
        VQX_LOG("%s%s: OS version 7-7 or greater is required.\n", fn);
        return false;
    }
    NFC_PlatformCheckDone = 1;
    return true;
}

/* Reads the data of C1: nothing, or DFA405 of 1 to 3 bytes. false for any
 * other element or length. */
bool parse_start_data(const CommandBlock *cmd, int *detect_ms)
{
    size_t pos = 0;
    Element e;
    int r;
    *detect_ms = 0;
    while ((r = next_element(cmd->data, cmd->Lc, &pos, &e)) == 1) {
        if (e.tag_len != 3 || memcmp(e.tag, "\xDF\xA4\x05", 3) != 0 || e.len < 1 || e.len > 3)
            return false;
        *detect_ms = (int)LongFromByte(e.value, e.len);
    }
    return r == 0;
}

void answer(ResponseBlock *resp, uint16_t sw)
{
    resp->len = 0;
    set_sw(resp, (uint8_t)(sw >> 8), (uint8_t)sw);
}

uint16_t start_locked(const CommandBlock *cmd)
{
    if (cmd->P1 != 0x00 || cmd->P2 != 0x01) {
        VQX_LOG("%sIncorrect parameters P1-P2.\n");
        return 0x6A86;
    }
    if (NFCTxnInProgress.load()) {
        VQX_LOG("%sNFC mode already started.\n");
        return 0x9F42;
    }
    if (TxnInProgress || CTLSTxnInProgress) {
        VQX_LOG("%sEMV transaction is in progress.\n");
        return 0x9F43;
    }
    int detect_ms = 0;
    if (!parse_start_data(cmd, &detect_ms)) {
        VQX_LOG("%sInvalid TLV format.\n");
        return 0x9F43;
    }
    if (detect_ms != 0 && (detect_ms < MIN_DETECT_MS || detect_ms > MAX_DETECT_MS)) {
        VQX_LOG("%sInvalid NFC Card Detection time-out value.\n");
        return 0x9F44;
    }
    NFC_detect_timeout = detect_ms;
    NFC_cmd_resp_timeout = DEFAULT_RESP_TIMEOUT_MS;
    NFC_cmd_repeat_interval = 0;
    NFC_cmd_repeat_count = 0;
    NFC_cmd_rf_control = 0;
    if (NFC_CTLS_open() != 0) {
        VQX_LOG("%sInternal Error, NFC_CTLS_open() failed.\n");
        rf_field_off_locked();
        return 0x9F41;
    }
    NFC_comm_timeout = getCTLS_timeout(DYNAMIC_CONFIG);
    arm_comm_timer_locked();
    if (NFC_detect_timeout != 0)
        arm_timer_locked(NFC_TIMER_DETECT, (uint32_t)NFC_detect_timeout);
    NFCTxnInProgress.store(1);
    return 0x9000;
}

/* ---- Raw TLV requests ---- */

/* What a request asks for besides its settings. */
struct RawRequest {
    const uint8_t *command; /* DFA401, nullptr when none */
    uint32_t command_len;
    bool cancel;            /* DFA409 */
};

void log_unhandled(const uint8_t *tag, size_t tag_len, const uint8_t *v, uint32_t len)
{
    VQX_LOG("%sUnhandled data element\n");
    debug_buffer("TAG: ", tag, (int)tag_len);
    VQX_LOG("%sLEN: %02X - (%d)\n", len, (int)len);
    debug_buffer("VAL: ", v, (int)len);
}

/* Checks one known element and applies a setting: 0, or its status letter. */
uint8_t take_element_locked(uint8_t id, const uint8_t *v, uint32_t len, RawRequest *req)
{
    bool setting = id == 0x02 || id == 0x06 || id == 0x07 || id == 0x08;
    if (setting && repeat_running_locked()) {
        VQX_LOG("%sFeliCa card data repeat is in progress.\n");
        return NFC_REPEATING;
    }
    switch (id) {
    case 0x01:
        if (len < 1 || len > NFC_BUFFER_SIZE) {
            VQX_LOG("%sInvalid command data length.\n");
            return NFC_BAD_DATA_LENGTH;
        }
        req->command = v;
        req->command_len = len;
        return 0;
    case 0x02: {
        uint32_t ms = (len == 1 || len == 2) ? LongFromByte(v, len) : 0;
        if (ms < 1 || ms > MAX_EXCHANGE_MS) {
            VQX_LOG("%sInvalid response time-out value.\n");
            return NFC_BAD_TIMEOUT;
        }
        NFC_cmd_resp_timeout = (int)ms;
        int value = NFC_cmd_resp_timeout;
        if (dev_ioctl(get_cless_device(), CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT, &value) < 0)
            VQX_LOG("%sInternal Error, CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT ioctl() failed.\n");
        return 0;
    }
    case 0x06: {
        if ((len != 1 && len != 2) || LongFromByte(v, len) > MAX_EXCHANGE_MS) {
            VQX_LOG("%sInvalid repeat interval value.\n");
            return NFC_BAD_INTERVAL;
        }
        NFC_cmd_repeat_interval = (uint16_t)LongFromByte(v, len);
        return 0;
    }
    case 0x07:
        if (len != 1) {
            VQX_LOG("%sInvalid repeat count value.\n");
            return NFC_BAD_COUNT;
        }
        NFC_cmd_repeat_count = v[0];
        return 0;
    case 0x08:
        if (len != 1 || v[0] > 1) {
            VQX_LOG("%sInvalid RF control value.\n");
            return NFC_BAD_RF_CONTROL;
        }
        NFC_cmd_rf_control = v[0];
        return 0;
    case 0x09:
        if (len != 1 && !(len > 0 && v[0] == 1)) {
            VQX_LOG("%sInvalid TLV format.\n");
            return NFC_BAD_FORMAT;
        }
        req->cancel = true;
        return 0;
    default:
        return 0;
    }
}

bool known_element(const uint8_t *tag, size_t tag_len)
{
    if (tag_len != 3 || tag[0] != 0xDF || tag[1] != 0xA4)
        return false;
    uint8_t id = tag[2];
    return id == 0x01 || id == 0x02 || id == 0x06 || id == 0x07 || id == 0x08 || id == 0x09;
}

/* Step 1: walks the elements, applying settings as they come. 0, or the
 * status letter of the first refusal. */
uint8_t walk_request_locked(const uint8_t *p, size_t n, RawRequest *req)
{
    size_t pos = 0;
    Element e;
    int r;
    while ((r = next_element(p, n, &pos, &e)) == 1) {
        if (!known_element(e.tag, e.tag_len)) {
            log_unhandled(e.tag, e.tag_len, e.value, e.len);
            continue;
        }
        uint8_t letter = take_element_locked(e.tag[2], e.value, e.len, req);
        if (letter != 0)
            return letter;
    }
    if (r < 0) {
        VQX_LOG("%sInvalid TLV format.\n");
        return NFC_BAD_FORMAT;
    }
    return 0;
}

/* Step 7: starts a repeat of the command. */
uint8_t start_repeat_locked(void)
{
    int least = NFC_cmd_resp_timeout + (NFC_cmd_rf_control == 1 ? RF_SETTLE_REPEAT_MS : 0);
    if ((int)NFC_cmd_repeat_interval < least) {
        VQX_LOG("%sRepeat interval too short for the response time-out.\n");
        return NFC_BAD_INTERVAL;
    }
    VQX_LOG("%sCommand accepted, send STOP FELICA CARD DATA command or wait for deferred "
            "response message.\n");
    NFC_Repeat = NfcRepeat{NFC_cmd_resp_timeout, NFC_cmd_repeat_interval, NFC_cmd_repeat_count,
                           NFC_cmd_rf_control, REPEAT_EXCHANGING, 0};
    cancel_timer_locked(NFC_TIMER_COMM);
    arm_timer_locked(NFC_TIMER_REPEAT, 0);
    return NFC_ACCEPTED;
}

/* Steps 2 to 7 of a request: 0 when tx holds the answer or nothing is to be
 * sent, else the status letter to answer. */
uint8_t process_request_locked(const RawRequest &req, mbuf *tx)
{
    static const char fn[] = "NFC_ProcessRawTLVCommands";
    if (req.cancel) {
        if (repeat_exchanging_locked()) {
            NFC_PassThroughCancelRepeat();
            VQX_LOG("%sCommand accepted, FeliCa card data repeat has been stopped.\n");
            return NFC_ACCEPTED;
        }
        VQX_LOG("%sFeliCa card data is not being repeated (or timed-out).\n");
        return NFC_NOT_STARTED;
    }
    if (req.command == nullptr)
        return 0;
    if (!NFCTxnInProgress.load()) {
        VQX_LOG("%sNFC mode not started.\n");
        return NFC_NOT_STARTED;
    }
    /* While a repeat runs the host waits for its result: the
     * host-communication time-out is off until the repeat is over. */
    if (repeat_running_locked()) {
        VQX_LOG("%sFeliCa card data repeat is in progress.\n");
        return NFC_REPEATING;
    }
    arm_comm_timer_locked();
    memcpy(NFC_tx_data, req.command, req.command_len);
    NFC_tx_datalen = (int)req.command_len;
    if (!NFC_rf_field_state) {
        VQX_LOG("%s%s turning RF field on.\n", fn);
        if (NFC_CTLS_open() != 0)
            return NFC_INTERNAL;
        timer_ops->wait(RF_SETTLE_COMMAND_MS);
    }
    if (NFC_cmd_repeat_count != 0)
        return start_repeat_locked();
    if (NFC_Transceive(tx) == 0 && NFC_cmd_rf_control == 1) {
        VQX_LOG("%s%s turning RF field off.\n", fn);
        rf_field_off_locked();
    }
    return 0;
}

void describe_response(RawTlvItem *response, mbuf *tx_buffer)
{
    memset(response->tag, 0, sizeof response->tag);
    response->tag[0] = (char)0xE1;
    response->len = (int32_t)mbuf_size(tx_buffer);
    response->value = (uint8_t *)mbuf_begin(tx_buffer);
}

} // namespace

int NFC_WaitLock(void)
{
    {
        std::lock_guard<std::mutex> g(sem_init_lock);
        if (!NFC_SemInit) {
            if (sem_init(&NFC_sem, 0, 1) != 0) {
                VQX_LOG("%s%s: Internal Error, sem_init() failed.\n", "NFC_WaitLock");
                return 1;
            }
            NFC_SemInit = 1;
        }
    }
    while (sem_wait(&NFC_sem) != 0) {
        if (errno != EINTR) {
            VQX_LOG("%s%s: Internal Error, sem_wait() failed.\n", "NFC_WaitLock");
            return 1;
        }
    }
    return 0;
}

int NFC_FreeLock(void)
{
    if (sem_post(&NFC_sem) != 0) {
        VQX_LOG("%s%s: Internal Error, sem_post() failed.\n", "NFC_FreeLock");
        return 1;
    }
    return 0;
}

int NFC_ModeActive(void)
{
    return NFCTxnInProgress.load() != 0;
}

void Class_NFC(ResponseBlock *resp, const CommandBlock *cmd)
{
    resp->len = 0;
    bool start = cmd->INS == 0xC1, stop = cmd->INS == 0xC0;
    uint16_t sw = 0x9F41;
    if (NFC_PlatformCheck() && NFC_WaitLock() == 0) {
        if (start)
            sw = start_locked(cmd);
        else if (stop)
            sw = NFC_Stop(cmd->P1, cmd->P2);
        else if (cmd->INS == 0xC2)
            sw = 0;
        else {
            VQX_LOG("%sUNKNOWN INS %02X\n", cmd->INS);
            sw = 0x9F0F;
        }
        if (sw == 0)
            Set_CTLS_LED(resp, cmd);
        NFC_FreeLock();
    }
    if (sw != 0)
        answer(resp, sw);
    if (start)
        VQX_LOG(sw == 0x9000 ? "%sNFC: Start SUCCESS!!!\n" : "%sNFC: Start ERROR!!!\n");
    if (stop && sw != 0x9000)
        VQX_LOG("%sNFC: Stop ERROR!!!\n");
    if ((start || stop) && sw != 0x9000)
        ResetTLVPool();
}

int NFC_RawTLVFormatError(RawTlvItem *response, mbuf *tx_buffer)
{
    if (put_status(tx_buffer, NFC_BAD_FORMAT) != 0)
        return -1;
    describe_response(response, tx_buffer);
    return 0;
}

int NFC_ProcessRawTLVCommands(RawTlvItem *request, RawTlvItem *response, mbuf *tx_buffer)
{
    if (request == nullptr || response == nullptr || tx_buffer == nullptr || request->len < 0 ||
        (request->len > 0 && request->value == nullptr)) {
        VQX_LOG("%s%s: Invalid parameters.\n", "NFC_ProcessRawTLVCommands");
        return 1;
    }
    if (mbuf_clear(tx_buffer) != 0)
        return 1;
    uint8_t letter = NFC_INTERNAL;
    if (NFC_WaitLock() == 0) {
        RawRequest req = {nullptr, 0, false};
        letter = walk_request_locked(request->value, (size_t)request->len, &req);
        if (letter == 0)
            letter = process_request_locked(req, tx_buffer);
        NFC_FreeLock();
    }
    if (letter == 0)
        seal_card_answer(tx_buffer, NFC_tx_data, (size_t)NFC_tx_datalen);
    if (letter != 0 && put_status(tx_buffer, letter) != 0)
        return 1;
    if (mbuf_size(tx_buffer) == 0)
        return 1; /* settings only: no response block */
    describe_response(response, tx_buffer);
    return 0;
}

void NFC_SealDeferredResponse(void)
{
    if (NFC_Deferred_Response.load(std::memory_order_acquire) == 1)
        seal_card_answer(&NFC_Deferred_Response_Buf, deferred_command, deferred_command_len);
}

void NFC_DeferredResponseSent(void)
{
    if (NFC_Deferred_Response.load(std::memory_order_acquire) != 1)
        return;
    mbuf_clear(&NFC_Deferred_Response_Buf);
    NFC_Deferred_Response.store(0, std::memory_order_release);
}

bool NFC_DeferredOutstanding(void)
{
    if (NFC_WaitLock() != 0)
        return deferred_pending();
    bool outstanding = repeat_running_locked() || deferred_pending();
    NFC_FreeLock();
    return outstanding;
}

void NFC_End(void)
{
    bool created;
    {
        std::lock_guard<std::mutex> g(sem_init_lock);
        created = NFC_SemInit != 0;
    }
    if (created && NFC_WaitLock() == 0) {
        stop_mode_locked();
        for (int t = 0; t < NFC_TIMER_COUNT; t++)
            cancel_timer_locked((NfcTimer)t);
        NFC_Repeat.state = REPEAT_IDLE;
        NFC_FreeLock();
        /* A callback already due runs after the lock is given back, finds its
         * arming gone and returns; wait for it before the lock goes. */
        timer_ops->drain();
        std::lock_guard<std::mutex> g(sem_init_lock);
        if (sem_destroy(&NFC_sem) != 0)
            VQX_LOG("%s%s: Internal Error, sem_destroy() failed.\n", "NFC_End");
        NFC_SemInit = 0;
    }
    NFC_Deferred_Response.store(0, std::memory_order_release);
    mbuf_clear(&NFC_Deferred_Response_Buf);
}

void NFC_SetTimerOps(const NfcTimerOps *ops)
{
    timer_ops = ops ? ops : &shared_timers;
}
