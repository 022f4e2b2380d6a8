/*
 * The transport manager: the application's only face of host communications.
 * It starts the message-bus server and one worker per transport, and offers the
 * main thread a polled connect, reads, writes and disconnect on integer link
 * handles (10000 + the transport's position in the transport table).
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int COMMS_HANDLE_BASE = 10000;

int comms_init(void);
int comms_connect(int *handle);
int comms_read_check(int handle, int timeout_ms);
int comms_read(int handle, uint8_t *buffer, size_t size);
int comms_write_check(int handle);
int comms_write(int handle, const uint8_t *data, size_t length);
int comms_disconnect(int handle);
int comms_end(void);
int comms_wait_reinit(void);
void comms_menu(int key_code);
uint8_t comms_status(int link_type);
