/*
 * Bluetooth control: the BT_ functions through which the Bluetooth worker
 * drives the adapter and the Bluetooth daemon and takes host connections.
 *
 * The adapter address comes from "hcitool dev", pairings are listed and
 * removed by running dbus-send against the daemon's adapter object, and host
 * connections come from the serial-port listening socket (RFCOMM channel 1)
 * or, for iOS devices, from the iAP daemon's local socket. Every function that
 * says so prints "BT: NAME()" on entry, flushed at once.
 *
 * Called only on the Bluetooth worker's thread; the module state (the
 * listening socket and the last descriptors handed out) is not locked.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Room for one device object path with its terminator. */
constexpr size_t BT_PAIR_PATH_SIZE = 128;
/* Room for the adapter address text. */
constexpr size_t BT_ADDRESS_SIZE = 20;

/* All zero when not in use. */
struct BluetoothContext {
    int32_t initialised; /* 1 after a successful BT_Init */
    int32_t connection;  /* the host connection, 0 when none */
    int32_t daemon_pid;  /* the Bluetooth daemon's process id, in object paths */
    char address[BT_ADDRESS_SIZE];
    uint8_t *buffer; /* released by BT_Terminate */
    size_t buffer_length;
};

/* Reads the adapter address, finds the daemon and starts the iAP side: 0, or
 * 1 when hcitool does not run, names no adapter or the iAP side fails. */
int BT_Init(BluetoothContext *context);
/* Listens on RFCOMM channel 1 and lets the iAP daemon connect out: 0, or 1
 * when the listening socket cannot be made. */
int BT_StartListen(void);
int BT_StopListen(void);
/* A connected descriptor (serial-port link first, then the iAP daemon's), or
 * 0 when none is waiting. */
int BT_GetConnect(void);
/* As BT_GetConnect, keeping a serial-port link only from one of count packed
 * 6-byte addresses. */
int BT_GetConnectFrom(const uint8_t *addresses, int count);
/* 1 while an RFCOMM connection is counted. */
int BT_is_connected(void);
/* The n-th (from 1) paired device's object path into out (BT_PAIR_PATH_SIZE
 * bytes): 1 found, 0 fewer are paired, -1 dbus-send does not start, -2 closing
 * it failed, -3 the daemon named a path that does not fit (refused whole,
 * never cut). */
int BT_GetPairPath(BluetoothContext *context, char *out, int n);
/* Removes the pairing of a device path: 1 the daemon answered, 0 it did not,
 * -1 too long a path or dbus-send does not start, -2 closing it failed. */
int BT_RemovePair(BluetoothContext *context, const char *device_path);
/* Closes the host connection (counted links through the RFCOMM layer). */
void BT_Disconnect(BluetoothContext *context);
/* Stops the iAP daemon and releases the context's buffer. */
void BT_Terminate(BluetoothContext *context);
int BT_SetListenSecurity(int level);
int BT_SetConnectSecurity(int level);
void BT_set_apple_protocol_string(const char *text);
void BT_set_apple_bundle_seed_id(const char *text);
void BT_set_apple_version(int version);
/* 0 and the adapter's HCI version in *out, or 1. */
int get_hci_version(int *out);
