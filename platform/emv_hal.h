/*
 * The card reader layer of the EMV kernel libraries, as the application calls
 * it: the contact card reader (hal_scr_*) and the contactless reader (CTLS_*).
 *
 * The layer keeps one current reader descriptor in the global emvl1_dev_fd, and
 * every slot call works on that descriptor: a slot call fails with
 * HAL_SCR_NO_READER when emvl1_dev_fd is not an open contact reader. Opening a
 * reader makes it current; code that switches between the contact and the
 * contactless reader saves and restores emvl1_dev_fd around the switch.
 *
 * Buffers the layer fills (the answer to reset, card answers) are bounded by
 * the capacity the caller passes in the in/out length: the layer refuses with
 * HAL_SCR_NO_ROOM and writes nothing rather than write past it.
 *
 * A terminal build links the platform's library; this machine links the
 * stand-in of sim/, whose readers are simulated devices. Main thread only.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The contact card reader's device. */
#define HAL_SCR_DEVICE "/dev/emvl1_uart"
/* Longest answer to reset. */
#define HAL_SCR_ATR_MAX 49

enum {
    HAL_SCR_OK = 0,
    HAL_SCR_BAD_ARGUMENT = -1,
    HAL_SCR_NO_READER = -2,  /* emvl1_dev_fd is not an open contact reader */
    HAL_SCR_NO_CARD = -3,    /* no card in the slot */
    HAL_SCR_NOT_POWERED = -4,/* the card was not powered up */
    HAL_SCR_MUTE = -5,       /* the card gave no answer */
    HAL_SCR_NO_ROOM = -6,    /* the caller's buffer is too small: nothing written */
    HAL_SCR_OPEN_FAILED = -7,
    HAL_SCR_NO_PIN = -8,     /* a VERIFY without its PIN from the PIN device: not sent */
};

/* Slot status values of hal_scr_get_status. */
enum { HAL_SCR_CARD_PRESENT = 0, HAL_SCR_CARD_ABSENT = 1 };

/* The reader descriptor in use; -1 when none. */
extern int emvl1_dev_fd;

/* Opens the contact reader at device, stores its descriptor in *handle and makes
 * it current. flags: 0. */
int hal_scr_open(int *handle, const char *device, int flags);
/* Closes a contact reader; when it was current, emvl1_dev_fd becomes -1. */
int hal_scr_close(int handle);

/* Slot calls (slot 0 is the only contact slot). */
int hal_scr_get_status(int slot, int *status);
/* Powers the card up; its answer to reset goes to atr. *length gives atr's
 * capacity on entry and the answer's length on return. */
int hal_scr_power_up(int slot, unsigned char *atr, int *length);
int hal_scr_power_down(int slot);
/* Sends one command APDU to the powered card. *answer_length gives answer's
 * capacity on entry and the bytes received (SW1 SW2 last) on return. A VERIFY
 * whose PIN block the secure PIN device must complete is refused with
 * HAL_SCR_NO_PIN, without reaching the card, when the device holds no PIN for
 * it. */
int hal_scr_transmit(int slot, const unsigned char *command, int command_length,
                     unsigned char *answer, int *answer_length);

/* ---- Contactless reader ---- */

/* The contactless reader's device. */
#define CTLS_DEVICE "/dev/emvl1_ctls"

/* Requests on the contactless reader's descriptor (get_cless_device), each
 * with a pointer to an int: the reader mode (1 for commands the application
 * passes to the card), application card detection (1: on), the card's
 * response time-out in milliseconds. */
#define CTLS_IOCTL_GP_SET_READER_MODE 0x4004C02EUL
#define CTLS_IOCTL_GP_SET_APP_CARD_DET 0x4004C035UL
#define CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT 0x4004C030UL

/* Opens the contactless reader and makes it current. 0, or negative. */
int CTLS_init(int mode);
/* Closes the contactless reader; when it was current, emvl1_dev_fd becomes -1. */
int CTLS_close(void);
/* The contactless reader's descriptor (for its device requests), -1 when
 * closed. */
int get_cless_device(void);
/* Sends a command to the card in the field: the answer's length, 0 when no card
 * answered, negative on error. capacity bounds rx. */
int CTLS_transceive(const unsigned char *tx, int length, unsigned char *rx, int capacity);
/* 1 while a contactless card is being read (the contactless reader owns the
 * current transaction), else 0. */
int CTLS_check(void);

#ifdef __cplusplus
}
#endif
