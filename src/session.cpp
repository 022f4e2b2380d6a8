/*
 * The session with the connected host (see session.h).
 *
 * One pass without host data does the device's idle work in a fixed order:
 * device events, card and stripe status, a deferred raw TLV answer, printer
 * status, keys, the stop requests, an open file upload, the key-load reboot.
 * Every pass, with host data or without, first rotates the log once it has
 * grown above its threshold.
 * One pass with host data reads a block and dispatches it by NAD and class.
 * A command that arrives during a long operation is never queued: CheckAbort
 * answers it at once.
 */
#include "src/session.h"

#include "core/tavix-system.h"
#include "core/wiped_bytes.h"
#include "platform/emv_hal.h"
#include "platform/keypad_dev.h"
#include "src/Class_Base.h"
#include "src/Class_Display.h"
#include "src/Class_EMV.h"
#include "src/Class_Encryption.h"
#include "src/Class_ICC.h"
#include "src/Card_APDU.h"
#include "src/Class_NFC.h"
#include "src/Class_System.h"
#include "src/R830-charging-monitor.h"
#include "src/Retail_API.h"
#include "src/battery.h"
#include "src/card_status.h"
#include "src/comms_manager.h"
#include "src/console.h"
#include "src/events.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/host_block.h"
#include "src/logging.h"
#include "src/sapiwrapper.h"
#include "src/secure-entry.h"
#include "src/tlv.h"
#include "src/usb.h"
#include "src/utils.h"

#include <cstring>
#include <unistd.h>

uint8_t magsense_present = 0;
uint8_t magsense_config = 0;

namespace {

/* The last printer dock event handled, so each change is acted on once. */
int prev_event = 0;

/* Link polls of CheckAbort, in milliseconds. */
constexpr int ABORT_POLL_MS = 50;

/* The key-load count at which the session asks for a reboot on operating
 * systems of major version 5. */
constexpr int KEY_LOAD_REBOOT_COUNT = 80;

constexpr uint8_t NAD_APPLICATION = 0x01;
constexpr uint8_t NAD_PASS_THROUGH = 0x11;
constexpr uint8_t NAD_RAW_TLV = 0xFF;

/* The contact slot: 0 card present, 1 no card; a reader that cannot be asked
 * counts as no card. */
int slot_status(void)
{
    int status = HAL_SCR_CARD_ABSENT;
    if (hal_scr_get_status(0, &status) != 0)
        return HAL_SCR_CARD_ABSENT;
    return status;
}

void send_unsolicited(int handle, ResponseBlock *resp)
{
    resp->PCB = 0x40;
    TX_Response(handle, resp);
}

/* Puts an open upload on the disk; the file stays selected for the next
 * block. */
void flush_upload(void)
{
    FlushBaseFile();
    sync();
}

/* The device events of an idle pass; a pass result to return, or -1 to go on. */
int handle_event(int handle)
{
    int code = Events_Check();
    ResponseBlock resp;
    switch (code) {
    case EVENT_NONE:
        break;
    case EVENT_USB_POWER_INSERT:
        VQX_LOG("%sUSB CONNECTED\n");
        if (get_default_usb_config() == 1)
            return EVENT_LOOP_LINK_ENDED;
        if (!is_charging_monitor_active() && USB_Mode() == 0 && is_msd_export_enabled()) {
            exportlogfile();
            tavix_system("/usr/bin/tavix-msd", "tavix-msd", "--start", nullptr);
        }
        break;
    case EVENT_USB_POWER_REMOVED:
        VQX_LOG("%sUSB DISCONNECTED\n");
        if (is_charging_monitor_active()) {
            reset_status_flags();
        } else if (get_default_usb_config() == 0 && is_msd_export_enabled()) {
            tavix_system("/usr/bin/tavix-msd", "tavix-msd", "--stop", nullptr);
            remove_trash_folders("/mnt/vfat");
        }
        break;
    case EVENT_POWER_KEY_PRESSED:
        memset(&resp, 0, sizeof resp);
        if (KeyBoardStatusReporting && BuildKeyboardStatus(&resp, KEYCODE_POWER) == 1)
            send_unsolicited(handle, &resp);
        break;
    case EVENT_PRINTER_DOCKED:
        if (prev_event != code) {
            prev_event = code;
            set_printer_presence(1);
            set_printer_status_change_flag(1);
            if (!get_hid_serial_printer_handlers_init_status())
                init_hid_serial_printer_handlers();
            if (!is_charging_monitor_active() && schedule_charging_monitor() != 0)
                VQX_LOG("%sFailed to start charging monitor.\n");
        }
        break;
    case EVENT_PRINTER_UNDOCKED:
        if (prev_event != code) {
            prev_event = code;
            set_printer_presence(0);
            stop_charging_monitor();
            reset_status_flags();
            set_printer_status_change_flag(1);
        }
        break;
    case EVENT_SECURITY_TEST_1MIN:
        VQX_LOG("%s1 minute until enforced security check, performing controlled reboot "
                "now...\n");
        SecurityCheckRequested = 1;
        return EVENT_LOOP_REQUEST;
    default:
        VQX_LOG("%sUnmanaged Event code %d\n", code);
        break;
    }
    return -1;
}

/* Card and stripe status; a pass result, or -1 to go on. */
int handle_card_status(int handle)
{
    int n = UpdateICCStatus();
    if (n == -1) {
        VQX_LOG("%sSmartcard error %d\n", n);
        return EVENT_LOOP_PERIPHERAL_ERROR;
    }
    if (MAG_Event_Reporting)
        n += UpdateMAGStatus(0);
    if (n != 0) {
        if (ICC_Status == 0)
            ResetTLVPool();
        if (ICC_Event_Reporting) {
            ResponseBlock resp;
            memset(&resp, 0, sizeof resp);
            BuildCardStatus(&resp);
            send_unsolicited(handle, &resp);
        } else {
            ForgetMAGData(); /* a swipe nobody reports */
        }
    }
    return -1;
}

/* The keys of an idle pass: the sleep sequence Clear, 5, Enter and the
 * keyboard status message; a pass result, or -1 to go on. */
int handle_key(int handle)
{
    int k = GetKey();
    if (k < 0) {
        VQX_LOG("%sKeyboard error %d\n", k);
        return EVENT_LOOP_PERIPHERAL_ERROR;
    }
    if (k == 0)
        return -1;
    if (k == KEYCODE_CLEAR) {
        breakseq = 1;
    } else if (k == KEYCODE_DIGIT_5 && breakseq == 1) {
        breakseq = 2;
    } else if (k == KEYCODE_ENTER && breakseq == 2) {
        breakseq = 3;
        SleepRequested = 1;
        return EVENT_LOOP_LINK_ENDED;
    } else {
        breakseq = 0;
    }
    ResponseBlock resp;
    memset(&resp, 0, sizeof resp);
    if (KeyBoardStatusReporting && BuildKeyboardStatus(&resp, k) == 1)
        send_unsolicited(handle, &resp);
    return -1;
}

/* The stop requests; a pass result, or -1 to go on. */
int check_requests(void)
{
    int battery = Get_Battery_Percentage();
    bool flat = battery >= 0 && battery <= 1 && !IsCharging();
    if (flat || SleepRequested || RebootRequested || ResetRequested || PoweroffRequested) {
        VQX_LOG("%sEvent_Loop returning 3, %d %d %d %d %d\n", battery, SleepRequested,
                RebootRequested, ResetRequested, PoweroffRequested);
        return EVENT_LOOP_REQUEST;
    }
    return -1;
}

/* The reboot after too many key loads; a pass result, or -1 to go on. */
int check_key_load_reboot(void)
{
    if (iOSMajorVersion != 5 || TxnInProgress || slot_status() != HAL_SCR_CARD_ABSENT ||
        sapi_op_key_load_count < KEY_LOAD_REBOOT_COUNT)
        return -1;
    VQX_LOG("%ssapi_op_key_load_count = %d, requesting reboot\n", sapi_op_key_load_count);
    interrupted = 1;
    running = 0;
    RebootRequested = 1;
    Display_Image("/home/zazu-zavu/Wi-Fi-restart.bmp");
    Power_Reboot();
    return EVENT_LOOP_REQUEST;
}

/* The host a deferred raw answer is owed to: its link, and the link's count
 * of hosts that left when its request came. That is the host of the raw
 * request that came while no deferred answer was owed to anyone (the one
 * that started a repeat, most of all); a later request, refused or not,
 * never takes the answer over. A deferred raw answer is that host's alone. */
int raw_asker_handle = -1;
uint32_t raw_asker = 0;

bool asker_left(int handle, uint32_t asker);

unsigned idle_pass(int handle)
{
    int r;
    if ((r = handle_event(handle)) >= 0)
        return (unsigned)r;
    if ((r = handle_card_status(handle)) >= 0)
        return (unsigned)r;
    /* The NFC timers hand the deferred raw answer over through the flag: the
     * buffer is theirs while it is 0 and ours while it is 1. */
    if (NFC_Deferred_Response.load(std::memory_order_acquire) == 1 &&
        (handle != raw_asker_handle || asker_left(handle, raw_asker))) {
        /* Never to the next host on the link or to another link: the
         * answer is wiped unsent, which also frees the buffer for the
         * timers. */
        VQX_LOG("%sThe host left before its NFC answer: none sent\n");
        NFC_DeferredResponseSent();
    }
    if (NFC_Deferred_Response.load(std::memory_order_acquire) == 1) {
        NFC_SealDeferredResponse();
        RawTlvItem item = {};
        item.tag[0] = (char)0xE1;
        item.len = (int32_t)mbuf_size(&NFC_Deferred_Response_Buf);
        item.value = (uint8_t *)mbuf_begin(&NFC_Deferred_Response_Buf);
        TX_RawTLVResponse(handle, &item);
        NFC_DeferredResponseSent();
    }
    if (printer_status_reporting() && printer_status_available()) {
        ResponseBlock resp;
        memset(&resp, 0, sizeof resp);
        BuildPrinterStatus(&resp, 1);
        send_unsolicited(handle, &resp);
        set_printer_status_change_flag(0);
    }
    if ((r = handle_key(handle)) >= 0)
        return (unsigned)r;
    if ((r = check_requests()) >= 0)
        return (unsigned)r;
    if (file_io)
        flush_upload();
    if ((r = check_key_load_reboot()) >= 0)
        return (unsigned)r;
    return EVENT_LOOP_DONE;
}

/* A raw TLV request after its header; the pass result. */
unsigned raw_tlv_pass(int handle, const CommandBlock *cmd)
{
    RawTlvItem request = {};
    RawTlvItem response = {};
    int rc = RX_RawTLVCommand(handle, cmd->LEN);
    if (rc == 2) {
        VQX_LOG("%sRX_RawTLVCommand Timedout\n");
        return EVENT_LOOP_LINK_ENDED;
    }
    if (rc == 1) {
        if (NFC_RawTLVFormatError(&response, &txTLVProtBuf) == 0)
            TX_RawTLVResponse(handle, &response);
        return EVENT_LOOP_DONE;
    }
    if (mbuf_size(&rxTLVProtBuf) == 0)
        return EVENT_LOOP_DONE; /* an empty value gets no response */
    /* The host that sent the request: hosts that left before it are passed. */
    const uint32_t asker = comms_host_departures(handle);
    if (!NFC_DeferredOutstanding()) {
        raw_asker_handle = handle;
        raw_asker = asker;
    }
    request.tag[0] = (char)0xE0;
    request.len = (int32_t)mbuf_size(&rxTLVProtBuf);
    request.value = (uint8_t *)mbuf_begin(&rxTLVProtBuf);
    if (NFC_ProcessRawTLVCommands(&request, &response, &txTLVProtBuf) == 0) {
        if (asker_left(handle, asker)) {
            VQX_LOG("%sThe host left before its answer: none sent\n");
            mbuf_clear(&txTLVProtBuf); /* a card's answer is not kept */
        } else {
            TX_RawTLVResponse(handle, &response);
        }
    }
    return EVENT_LOOP_DONE;
}

/* Class 01: end of session. */
void end_of_session(ResponseBlock *resp, const CommandBlock *cmd)
{
    resp->len = 0;
    if (cmd->INS == 0x23 && cmd->P1 == 0x45 && cmd->P2 == 0x67) {
        set_sw(resp, 0x90, 0x00);
        running = 0;
    } else {
        /* Any other form of the command is not known. */
        set_sw(resp, 0x9F, 0x0F);
    }
}

void dispatch_class(ResponseBlock *resp, const CommandBlock *cmd)
{
    if (file_io && cmd->CLA != 0x00)
        flush_upload();
    switch (cmd->CLA) {
    case 0x00: Class_Base(resp, cmd); break;
    case 0x01: end_of_session(resp, cmd); break;
    case 0x80: Class_ICC(resp, cmd); break;
    case 0xD0: Class_System(resp, cmd); break;
    case 0xD2:
        if (Environment.display_present)
            Class_Display(resp, cmd);
        else
            set_sw(resp, 0x6D, 0x00);
        break;
    case 0xDC: Class_NFC(resp, cmd); break;
    case 0xDE: Class_EMV(resp, cmd); break;
    case 0xEE: Class_Encryption(resp, cmd); break;
    default:
        VQX_LOG("%sClass UNKNOWN!\n");
        resp->len = 0;
        set_sw(resp, 0x6D, 0x00);
        break;
    }
}

/* Hands the data of a class DE answer to a waiting transaction callback. */
void hand_over_emv_data(const ResponseBlock *resp, uint8_t *buffer, int *out_len, int size)
{
    if (!buffer || !out_len) {
        VQX_LOG("%sEMV command sequence error!\n");
        return;
    }
    if (resp->len >= size) {
        VQX_LOG("%sError: buffer not large enough for data\n");
        return;
    }
    if (resp->len > 0)
        memcpy(buffer, resp->data, (size_t)resp->len);
    *out_len = resp->len;
}

/* Whether the host that sent a command (asker, the link's count of hosts
 * that left when it came) has left since: an answer goes only to the host
 * that asked, never to the next host on the link. A leaving that already
 * waits behind the command is taken first. */
bool asker_left(int handle, uint32_t asker)
{
    comms_read_check(handle, 0);
    return comms_host_departures(handle) != asker;
}

unsigned command_pass(int handle, uint8_t *buffer, int *out_len, int size)
{
    CommandBlock cmd;
    if (RX_Command(handle, &cmd) == 0) {
        VQX_LOG("%sRX_Command Timedout\n");
        return EVENT_LOOP_LINK_ENDED;
    }
    if (cmd.NAD == NAD_RAW_TLV && cmd.PCB == 0xE0)
        return raw_tlv_pass(handle, &cmd);
    /* The host that sent the command: hosts that left before it are passed. */
    const uint32_t asker = comms_host_departures(handle);

    /* The answer may hold a card's answer in plain (NAD 11, class 80): it is
     * wiped on every way out, sent or not, so that nothing of it stays on the
     * stack when its host has left and it was never sent. */
    ResponseBlock resp;
    memset(&resp, 0, sizeof resp);
    WipeOnExit wipe_resp(&resp, sizeof resp);
    maskSADtag = false;
    if (cmd.NAD == NAD_APPLICATION) {
        dispatch_class(&resp, &cmd);
        if (cmd.CLA == 0xDE && resp.SW1 == 0) {
            hand_over_emv_data(&resp, buffer, out_len, size);
            return EVENT_LOOP_EMV_DATA;
        }
    } else if (cmd.NAD == NAD_PASS_THROUGH && (Environment.options & 1)) {
        Card_APDU(&resp, &cmd); /* NAD 11 on success, 01 on a failure */
    } else {
        set_sw(&resp, 0x9F, 0xFF);
    }
    if (asker_left(handle, asker))
        VQX_LOG("%sThe host left before its answer: none sent\n");
    else
        TX_Response(handle, &resp);

    if (get_default_usb_config() == 1 && USB_Mode() == 1 && usb_serial_comms_end) {
        usb_serial_comms_end = 0;
        VQX_LOG("%sUSB Serial comms Terminated\n");
        Display_Comms_State();
        comms_disconnect(handle);
        clearStorageState();
        return EVENT_LOOP_USB_SESSION_ENDED;
    }
    return EVENT_LOOP_DONE;
}

/* Answers a command that arrived during a long operation: the abort commands
 * are accepted, every other command is answered busy. The CheckAbort result. */
int answer_during_operation(const CommandBlock *cmd)
{
    ResponseBlock resp;
    memset(&resp, 0, sizeof resp);
    int result = 0;
    bool app = cmd->NAD == NAD_APPLICATION;
    bool emv_abort = app && cmd->CLA == 0xDE &&
                     (cmd->INS == 0xD5 || cmd->INS == 0xD6 || cmd->INS == 0xD7) &&
                     (cmd->P1 == 0x00 || cmd->P1 == 0xFF);
    if ((app && cmd->CLA == 0xD0 && cmd->INS == 0xFF) || emv_abort) {
        set_sw(&resp, 0x90, 0x00);
        TxnAbort = 1;
        result = 1;
    } else if (app && cmd->CLA == 0x00 && cmd->INS == 0xFE) {
        set_sw(&resp, 0x90, 0x00);
        cleantorn = 1;
    } else {
        set_sw(&resp, 0x9F, 0xFF);
    }
    TX_Response(datasource, &resp);
    return result;
}

} // namespace

void session_link_began(void)
{
    raw_asker_handle = -1;
}

unsigned Event_Loop(int handle, uint8_t *buffer, int *out_len, int size)
{
    /* A transaction waiting for the host in a nested pass ends on a stop
     * signal as on the host's abort; the top-level loop acts on the signal
     * itself after the pass. */
    if (buffer != nullptr && console_abort) {
        TxnAbort = 1;
        return EVENT_LOOP_REQUEST;
    }
    /* The log and its one old copy stay bounded however long the session
     * lasts and whatever the host sends: the threshold is checked on every
     * pass (a position query, nothing more below it). */
    rotatelogfile();
    int poll = RX_Poll(handle);
    if (poll < 0)
        return EVENT_LOOP_LINK_ERROR;
    if (poll == 0)
        return idle_pass(handle);
    return command_pass(handle, buffer, out_len, size);
}

int CheckAbort(int type)
{
    if (console_abort) {
        /* A stop signal: the operation ends now, the session loop then ends
         * the session. */
        TxnAbort = 1;
        return 1;
    }
    int result = 0;
    if (type == 1 || type == 2) {
        int status = slot_status();
        if (type == 1 && status == 1)
            result = 1;
        else if (type == 2 && status == 0)
            result = 3;
    }
    if (result == 0 && CTLS_check() != 1 && type == 2 && MAG_Event_Reporting) {
        if (magsense_present && magsense_config) {
            int e = Events_Check_with_keypad(0);
            if (e == EVENT_MAG_SENSE_0 || e == EVENT_MAG_SENSE_1) {
                VQX_LOG("%sReceived Magsense event.\n");
                result = 4;
            }
        }
        if (result == 0 && is_mag_data_ready()) {
            VQX_LOG("%sMSR Swipe data present. Aborting.\n");
            result = 4;
        }
    }
    if (result != 0) {
        TxnAbort = (uint8_t)result;
        return result;
    }

    int poll = RX_Poll_timeout(datasource, type == 2 ? 0 : ABORT_POLL_MS);
    if (poll < 0) {
        VQX_LOG("%scomms link error %d\n", poll);
        TxnAbort = 1;
        return 1;
    }
    if (poll == 0)
        return 0;
    VQX_LOG("%sdata on com port\n");
    CommandBlock cmd;
    if (RX_Command(datasource, &cmd) == 0)
        return 0;
    if (cmd.NAD == NAD_RAW_TLV && cmd.PCB == 0xE0) {
        /* A raw request is never left on the link to be read as blocks: its
         * value is read and dropped, and the host is told the terminal is
         * busy. */
        if (RX_RawTLVCommand(datasource, cmd.LEN) == 2)
            return 0;
        ResponseBlock resp;
        memset(&resp, 0, sizeof resp);
        set_sw(&resp, 0x9F, 0xFF);
        TX_Response(datasource, &resp);
        return 0;
    }
    return answer_during_operation(&cmd);
}

uint8_t CheckCleanTorn(void)
{
    uint8_t c = cleantorn;
    cleantorn = 0;
    return c;
}
