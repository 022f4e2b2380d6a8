/*
 * Bluetooth control (see bt_control.h).
 */
#include "src/bt_control.h"

#include "core/tavix-system.h"
#include "examples/made-for-apple/iap-daemon.h"
#include "examples/made-for-apple/rfcomm.h"
#include "platform/bt_socket.h"
#include "src/pidof.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Drives Bluetooth by running command-line tools and calling the RFCOMM and iAP modules. BT_Init
// takes the adapter address from hcitool and stores the daemon's process id, from which
// adapter_path builds the object path for dbus-send, so it must run before the pairing functions.
// BT_StartListen makes the socket on which BT_GetConnect and BT_GetConnectFrom accept; when no
// serial link is waiting, connect_result asks the iAP side. BT_Disconnect compares the context's
// connection with spp_fd to choose how to close it.
int spp_listen_sock = -1;
int spp_fd = -1; /* the serial-port link handed out and not yet closed */
int iap_fd = -1;

void say(const char *function)
{
    printf("BT: %s()\n", function);
    fflush(stdout);
}

void adapter_path(const BluetoothContext *context, char *out, size_t size)
{
    // The process id is part of the path: 812 gives /org/bluez/812/hci0. An id from before a
    // daemon restart therefore names the wrong object.
    snprintf(out, size, "/org/bluez/%d/hci0", (int)context->daemon_pid);
}

/* The address of a "hcitool dev" device line: the field after its second tab,
 * up to the line end; empty when there is none. */
void address_of_line(const char *line, char *out, size_t size)
{
    *out = '\0';
    const char *tab = strchr(line, '\t');
    if (tab != nullptr)
        tab = strchr(tab + 1, '\t');
    if (tab == nullptr)
        return;
    size_t length = strcspn(tab + 1, "\r\n");
    // Strictly less, to leave room for the terminator: with size 20 at most 19 characters fit. A
    // longer field is not cut; out stays empty, which the caller takes as no address.
    if (length < size) {
        memcpy(out, tab + 1, length);
        out[length] = '\0';
    } else {
        printf("BT: Error invalid BT address string\n");
    }
}

} // namespace

int get_hci_version(int *out)
{
    BtHciVersion v{};
    if (out == nullptr || bt_hci_read_version(&v) != 0)
        return 1;
    printf("BT: %s: man %u, hci_ver %u, hci_rev %u, lmp_ver %u, lmp_subver %u\n", v.name,
           v.manufacturer, v.hci_ver, v.hci_rev, v.lmp_ver, v.lmp_subver);
    fflush(stdout);
    *out = (int)v.hci_ver;
    return 0;
}

int BT_Init(BluetoothContext *context)
{
    say(__func__);
    FILE *in = tavix_popen("/bin/hcitool", "hcitool", "dev", nullptr);
    if (in == nullptr)
        return 1;
    char line[256];
    char address[256] = "";
    bool in_list = false;
    while (fgets(line, sizeof line, in) != nullptr) {
        printf("BT: hcitool: %s", line);
        // Lines ahead of the "Devices:" heading are ignored, and the else keeps the heading itself
        // from being taken for a device.
        if (strstr(line, "Devices:") != nullptr) {
            in_list = true;
        } else if (in_list && strstr(line, "hci") != nullptr) {
            // The limit is the size of context->address, not of the larger local array, so that
            // the memcpy below always fits. Only the first device line is used.
            address_of_line(line, address, BT_ADDRESS_SIZE);
            break;
        }
    }
    fflush(stdout);
    // Only a failing close counts here; the tool's own exit status is not looked at. A run that
    // named no adapter shows up as the empty address below.
    if (tavix_pclose(in) == -1) {
        perror("tavix_pclose hcitool");
        return 1;
    }
    if (address[0] == '\0')
        return 1;
    memcpy(context->address, address, strlen(address) + 1);
    context->initialised = 1;
    context->daemon_pid = get_pidof("bluetoothd");
    return iap_init() != 0 ? 1 : 0;
}

int BT_StartListen(void)
{
    // The socket comes first, so that when it cannot be made the iAP setting stays as it was.
    spp_listen_sock = rfcomm_listen(1);
    if (spp_listen_sock == -1)
        return 1;
    iap_set_active_connect(1);
    return 0;
}

int BT_StopListen(void)
{
    rfcomm_stop_listen(spp_listen_sock);
    spp_listen_sock = -1;
    iap_set_active_connect(0);
    return 0;
}

namespace {

int connect_result(int accepted)
{
    spp_fd = accepted;
    if (accepted != -1)
        return accepted;
    iap_fd = iap_get_connect();
    // Both sources report nothing as -1; this turns it into 0, the value that means no connection
    // in the context.
    return iap_fd == -1 ? 0 : iap_fd;
}

} // namespace

int BT_GetConnect(void)
{
    return connect_result(rfcomm_accept(spp_listen_sock));
}

int BT_GetConnectFrom(const uint8_t *addresses, int count)
{
    return connect_result(rfcomm_accept_from(spp_listen_sock, addresses, count));
}

int BT_is_connected(void)
{
    return rfcomm_is_connected();
}

int BT_GetPairPath(BluetoothContext *context, char *out, int n)
{
    char adapter[200];
    adapter_path(context, adapter, sizeof adapter);
    FILE *in = tavix_popen("/bin/dbus-send", "dbus-send", "--system", "--dest=org.bluez",
                           adapter, "--print-reply", "org.bluez.Adapter.ListDevices", nullptr);
    if (in == nullptr)
        return -1;
    int result = 0;
    int seen = 0;
    char line[512];
    while (result == 0 && fgets(line, sizeof line, in) != nullptr) {
        // The short circuit makes seen count only lines with an object path. For n = 2 the first
        // such line raises seen to 1 and is skipped, the second matches. An n below 1 never
        // matches and gives 0.
        if (strstr(line, "object path") == nullptr || ++seen != n)
            continue;
        const char *open = strchr(line, '"');
        const char *close = open ? strchr(open + 1, '"') : nullptr;
        // seen has already reached n here, so a line without both quotes is not replaced by a
        // later one and the result stays 0.
        if (close == nullptr)
            continue;
        // The path is the text between the quotes: with quotes at positions 15 and 20 its length
        // is 4.
        size_t length = (size_t)(close - open - 1);
        if (length >= BT_PAIR_PATH_SIZE) {
            printf("BT: Error: Pair path too long for buffer\n");
            fflush(stdout);
            result = -3;
        } else {
            memcpy(out, open + 1, length);
            out[length] = '\0';
            result = 1;
        }
    }
    /* Read to the end so that the tool never writes into a closed pipe. */
    while (fgets(line, sizeof line, in) != nullptr) {
    }
    // A failed close gives -2 even when a path was already copied to out, so use out only after a
    // result of 1.
    if (tavix_pclose(in) == -1) {
        perror("BT_GetPairPath tavix_pclose dbus-send");
        return -2;
    }
    return result;
}

int BT_RemovePair(BluetoothContext *context, const char *device_path)
{
    say(__func__);
    char adapter[200], device[sizeof "objpath:" + 200];
    adapter_path(context, adapter, sizeof adapter);
    // Null is tested before strlen. The longest path accepted has 198 characters; with the 8 of
    // "objpath:" and the terminator that is 207 bytes, so the snprintf into the 209-byte device
    // never cuts it.
    if (device_path == nullptr || strlen(device_path) + 1 >= 200) {
        printf("BT: Error: Pair path too long for buffer\n");
        fflush(stdout);
        return -1;
    }
    snprintf(device, sizeof device, "objpath:%s", device_path);
    FILE *in = tavix_popen("/bin/dbus-send", "dbus-send", "--system", "--dest=org.bluez",
                           adapter, "--print-reply", "org.bluez.Adapter.RemoveDevice", device,
                           nullptr);
    if (in == nullptr)
        return -1;
    int result = 0;
    char line[512];
    // Success is judged by the reply text, not by the exit status. The loop has no break, so the
    // tool's output is read to its end.
    while (fgets(line, sizeof line, in) != nullptr)
        if (strstr(line, "method return sender") != nullptr)
            result = 1;
    if (tavix_pclose(in) == -1) {
        perror("tavix_pclose dbus-send");
        return -2;
    }
    // Runs also when the daemon sent no method return, so the iAP side is told about the removal
    // even if the result is 0.
    iap_remove_pair(device_path);
    return result;
}

void BT_Disconnect(BluetoothContext *context)
{
    say(__func__);
    // 0 means no connection, and 0 to 2 are the standard streams, which must stay open.
    if (context->connection > 2) {
        if (context->connection == spp_fd) {
            rfcomm_close(spp_fd);
            // Forgotten after closing, because the system reuses descriptor numbers: a later iAP
            // connection with the same number would otherwise be closed as a serial link.
            spp_fd = -1;
        } else {
            close(context->connection);
        }
    }
    context->connection = 0;
}

void BT_Terminate(BluetoothContext *context)
{
    say(__func__);
    iap_stop_session();
    free(context->buffer);
    // Cleared so that a second call frees a null pointer, which does nothing. The host connection
    // is not closed here; that is left to BT_Disconnect.
    context->buffer = nullptr;
    context->buffer_length = 0;
}

// This and the setters below store nothing in this module; each value goes straight to the RFCOMM
// or iAP side, and the two security setters return that side's result unchanged.
int BT_SetListenSecurity(int level)
{
    return rfcomm_set_listen_security(level);
}

int BT_SetConnectSecurity(int level)
{
    return rfcomm_set_connect_security(level);
}

void BT_set_apple_protocol_string(const char *text)
{
    iap_set_protocol_string(text);
}

void BT_set_apple_bundle_seed_id(const char *text)
{
    iapd_set_bundle_seed_id(text);
}

void BT_set_apple_version(int version)
{
    iap_set_version(version);
}
