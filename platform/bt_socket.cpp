/*
 * Bluetooth sockets (see bt_socket.h): the adapter's calls and the dispatch to
 * an installed backend.
 */
#include "platform/bt_socket.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>

namespace {

/* The BlueZ socket interface of the kernel. */
class AdapterBackend : public BtSocketBackend {
public:
    int socket() override
    {
        return ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    }
    int set_security(int fd, int level) override
    {
        /* One byte: the level alone, the key size left to the kernel. */
        uint8_t value = (uint8_t)level;
        return setsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &value, sizeof value);
    }
    int bind(int fd, const bdaddr_t *address, uint8_t channel) override
    {
        sockaddr_rc sa = rc_address(address, channel);
        return ::bind(fd, (sockaddr *)&sa, sizeof sa);
    }
    int listen(int fd, int backlog) override { return ::listen(fd, backlog); }
    // The peer buffer is filled only after a successful accept, so on -1 the caller's address
    // keeps its old contents. A null peer just drops the address.
    int accept(int fd, bdaddr_t *peer) override
    {
        sockaddr_rc sa{};
        socklen_t length = sizeof sa;
        int conn = ::accept(fd, (sockaddr *)&sa, &length);
        if (conn >= 0 && peer)
            bacpy(peer, &sa.rc_bdaddr);
        return conn;
    }
    int connect(int fd, const bdaddr_t *address, uint8_t channel) override
    {
        sockaddr_rc sa = rc_address(address, channel);
        return ::connect(fd, (sockaddr *)&sa, sizeof sa);
    }
    int hci_read_version(BtHciVersion *out) override;

private:
    // The structure starts zeroed, so a null address stays all zero, which bind takes as any
    // adapter.
    static sockaddr_rc rc_address(const bdaddr_t *address, uint8_t channel)
    {
        sockaddr_rc sa{};
        sa.rc_family = AF_BLUETOOTH;
        if (address)
            bacpy(&sa.rc_bdaddr, address);
        sa.rc_channel = channel;
        return sa;
    }
};

// Uses two descriptors: the raw control socket lists the adapters and describes the first one,
// then hci_open_dev opens that adapter to ask for its versions. out is written only when every
// step has succeeded.
int AdapterBackend::hci_read_version(BtHciVersion *out)
{
    int ctl = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
    if (ctl < 0) {
        printf("BT: Can't open HCI socket.\n");
        fflush(stdout);
        return -1;
    }
    const int max_devices = 16;
    // The list request ends in an open array, so the block holds the header plus 16 entries: 4 +
    // 16 * 8 = 132 bytes.
    auto *list = (hci_dev_list_req *)calloc(1, sizeof(hci_dev_list_req) +
                                                   max_devices * sizeof(hci_dev_req));
    if (list == nullptr) {
        printf("BT: Error: Can't allocate memory\n");
        fflush(stdout);
        close(ctl);
        return -1;
    }
    // dev_num goes in as the capacity and comes back as the number of adapters found, which is why
    // 0 after a successful ioctl means there is none.
    list->dev_num = max_devices;
    // Stays -1 until the versions are stored, so each failure below can fall through to the shared
    // cleanup.
    int result = -1;
    hci_dev_info info{};
    if (ioctl(ctl, HCIGETDEVLIST, list) < 0 || list->dev_num == 0) {
        printf("BT: Error: Can't get device list\n");
    } else if (info.dev_id = list->dev_req[0].dev_id, ioctl(ctl, HCIGETDEVINFO, &info) < 0) {
        printf("BT: Error: Can't get device info for hci%d\n", info.dev_id);
    } else {
        int dd = hci_open_dev(info.dev_id);
        hci_version version{};
        if (dd < 0) {
            printf("BT: Error: Can't open hci%d\n", info.dev_id);
        } else if (hci_read_local_version(dd, &version, 1000) < 0) {
            printf("BT: Error: Can't read version info from hci%d errno %d\n", info.dev_id,
                   errno);
        } else {
            // At most 7 characters and the terminating zero fit in the 8-byte name.
            snprintf(out->name, sizeof out->name, "%s", info.name);
            out->manufacturer = version.manufacturer;
            out->hci_ver = version.hci_ver;
            out->hci_rev = version.hci_rev;
            out->lmp_ver = version.lmp_ver;
            out->lmp_subver = version.lmp_subver;
            result = 0;
        }
        if (dd >= 0)
            hci_close_dev(dd);
    }
    fflush(stdout);
    free(list);
    close(ctl);
    return result;
}

// Guards the installed pointer only; backend calls run without it.
std::mutex backend_mutex;

// Gives a reference to the shared slot itself, so callers must hold backend_mutex while they use
// it.
std::shared_ptr<BtSocketBackend> &installed()
{
    // Never destroyed: a link's thread may still be accepting or connecting
    // while the process exits, after the static destructors have run.
    static auto *backend =
        new std::shared_ptr<BtSocketBackend>(std::make_shared<AdapterBackend>());
    return *backend;
}

// Returns a copy made under the lock. A blocking accept or connect therefore holds no lock, and a
// backend replaced during a call lives until that call returns.
std::shared_ptr<BtSocketBackend> backend()
{
    std::lock_guard<std::mutex> lock(backend_mutex);
    return installed();
}

} // namespace

void bt_install_backend(std::shared_ptr<BtSocketBackend> next)
{
    std::lock_guard<std::mutex> lock(backend_mutex);
    // The old reference is dropped with the lock held, so the destructor of a backend must not
    // call the bt_ functions: the mutex is not recursive.
    installed() = next ? std::move(next) : std::make_shared<AdapterBackend>();
}

// Each wrapper fetches the backend anew, so a descriptor made before a change of backend is handed
// to the new one.
int bt_rfcomm_socket(void) { return backend()->socket(); }
int bt_set_security(int fd, int level) { return backend()->set_security(fd, level); }
int bt_bind(int fd, const bdaddr_t *address, uint8_t channel)
{
    return backend()->bind(fd, address, channel);
}
int bt_listen(int fd, int backlog) { return backend()->listen(fd, backlog); }
int bt_accept(int fd, bdaddr_t *peer) { return backend()->accept(fd, peer); }
int bt_connect(int fd, const bdaddr_t *address, uint8_t channel)
{
    return backend()->connect(fd, address, channel);
}
int bt_hci_read_version(BtHciVersion *out)
{
    // Checked here, so a backend can rely on out not being null.
    if (out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return backend()->hci_read_version(out);
}
