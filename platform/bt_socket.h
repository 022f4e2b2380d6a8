/*
 * Bluetooth sockets: the seam between the RFCOMM layer and the adapter.
 *
 * The RFCOMM layer makes, binds, listens on, accepts from and connects its
 * stream sockets through these functions, and Bluetooth control reads the
 * adapter's HCI version through bt_hci_read_version. On the terminal they are
 * the BlueZ socket calls and libbluetooth's HCI requests. A simulator installs a
 * backend of its own (bt_install_backend) that carries the same calls over
 * other sockets; the descriptors it hands out are real, so poll, read, write
 * and close work on them unchanged.
 *
 * Addresses are bdaddr_t as libbluetooth keeps them (str2ba/ba2str order).
 * Every function returns what the system call returns and sets errno as it
 * does. Any thread; install a backend before other threads use the calls.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <bluetooth/bluetooth.h>

/* What the adapter reports of its HCI and LMP versions. */
struct BtHciVersion {
    char name[8];
    unsigned manufacturer;
    unsigned hci_ver;
    unsigned hci_rev;
    unsigned lmp_ver;
    unsigned lmp_subver;
};

class BtSocketBackend {
public:
    virtual ~BtSocketBackend() = default;
    /* A close-on-exec RFCOMM stream socket. */
    virtual int socket() = 0;
    /* The BT_SECURITY option with the level (0 to 3). */
    virtual int set_security(int fd, int level) = 0;
    /* Binds to the adapter address (all zero: any) and channel. */
    virtual int bind(int fd, const bdaddr_t *address, uint8_t channel) = 0;
    virtual int listen(int fd, int backlog) = 0;
    /* The next waiting connection (without close-on-exec, as accept gives it);
     * its peer's address into peer. */
    virtual int accept(int fd, bdaddr_t *peer) = 0;
    virtual int connect(int fd, const bdaddr_t *address, uint8_t channel) = 0;
    /* The first adapter's versions: 0, or -1 with the failure printed. */
    virtual int hci_read_version(BtHciVersion *out) = 0;
};

/* Installs backend for every later call; null goes back to the adapter. */
void bt_install_backend(std::shared_ptr<BtSocketBackend> backend);

int bt_rfcomm_socket(void);
int bt_set_security(int fd, int level);
int bt_bind(int fd, const bdaddr_t *address, uint8_t channel);
int bt_listen(int fd, int backlog);
int bt_accept(int fd, bdaddr_t *peer);
int bt_connect(int fd, const bdaddr_t *address, uint8_t channel);
int bt_hci_read_version(BtHciVersion *out);
