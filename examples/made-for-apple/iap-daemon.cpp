/*
 * The iAP daemon (see iap-daemon.h).
 */
#include "examples/made-for-apple/iap-daemon.h"

#include "core/tavix-system.h"
#include "core/timestamp.h"
#include "examples/made-for-apple/apple-co-pro.h"
#include "examples/made-for-apple/device-info.h"
#include "examples/made-for-apple/iap-comms.h"
#include "examples/made-for-apple/iap-discovery.h"
#include "examples/made-for-apple/iap.h"
#include "examples/made-for-apple/iap2.h"
#include "examples/made-for-apple/rfcomm.h"
#include "platform/device.h"
#include "platform/root.h"
#include "src/pidof.h"

#include <bluetooth/bluetooth.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <sys/un.h>
#include <unistd.h>

std::atomic<int> iap_version{1};
std::atomic<uint8_t> kill_thread{0};
std::atomic<uint8_t> daemon_running{0};
std::atomic<int> active_connect_status{0};
std::atomic<uint8_t> remove_iap_pair_file_flag{0};

namespace {

const char COPRO_DEVICE[] = "/dev/apple-co-pro";
/* Starts on demand after the thread ended by itself wait this long, doubled
 * for each further early end, up to the limit; a thread that lived longer than
 * the limit counts as healthy again. */
const int64_t RESTART_DELAY_NS = 1000LL * 1000 * 1000;
const int64_t RESTART_DELAY_LIMIT_NS = 64 * RESTART_DELAY_NS;

pthread_t iap_daemon_thread;
bool thread_started = false; /* started and not yet joined */
timestamp thread_start_time;
int early_ends = 0;
timestamp next_start_allowed = 0;
bool start_delayed = false;

pthread_mutex_t remove_pair_mutex = PTHREAD_MUTEX_INITIALIZER;
char bt_pair_to_remove[20] = "";

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

int stop_requested(void)
{
    return kill_thread.load() ? 1 : 0;
}

/* The local socket's address under the root; false when it does not fit. */
bool socket_address(sockaddr_un *sa)
{
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (vqx_path(IAP_SOCKET_NAME, sa->sun_path, sizeof sa->sun_path) != 0) {
        say("iAP Daemon Error: socket path too long for the root\n");
        return false;
    }
    return true;
}

bool socket_file_exists()
{
    struct stat st;
    return vqx_stat(IAP_SOCKET_NAME, &st) == 0;
}

/* The address of the connection file, or "" when it holds none. */
std::string connection_file_address()
{
    FILE *f = vqx_fopen(IAP_CONNECTION_FILE_NAME, "r");
    if (f == nullptr)
        return "";
    char line[128];
    std::string found;
    while (found.empty() && fgets(line, sizeof line, f)) {
        if (strlen(line) < 17)
            continue;
        line[17] = '\0';
        if (bachk(line) == 0)
            found = line;
    }
    fclose(f);
    return found;
}

/* iAP2 moves the link's bytes in batches of this size. */
const int IAP2_BATCH = 2048;

/* The thread's own state: descriptors and the link record the iAP2
 * callbacks are given. */
struct Daemon {
    int listener = -1;
    int link = -1;
    int server = -1;
    int client = -1;
    /* The mode every new link starts in: iAP1 unless the thread started in
     * version 2. */
    bool start_iap1 = true;
    /* The current link's mode: the start mode, or iAP1 once the device asked
     * for it. A device that asked for iAP1 leaves the next link untouched: a
     * phone without iAP2 must not keep later iAP2 phones out. */
    bool iap1_mode = true;
    /* False once a send to the device failed on the current link. */
    bool transport_ok = true;
    bool timer_armed = false;
    timestamp deadline = 0;
    iap2_link *context = nullptr;
    /* Session data taken from the iAP2 link that the client has not taken
     * yet, from offset taken on. */
    std::vector<uint8_t> to_client;
    size_t taken = 0;
};

void close_client(Daemon &d)
{
    if (d.client >= 0)
        close(d.client);
    d.client = -1;
}

void close_server(Daemon &d)
{
    close_client(d);
    if (d.server >= 0) {
        close(d.server);
        vqx_unlink(IAP_SOCKET_NAME);
    }
    d.server = -1;
}

void destroy_context(Daemon &d)
{
    if (d.context != nullptr)
        iap2_destroy(d.context);
    d.context = nullptr;
    d.timer_armed = false;
    d.to_client.clear();
    d.taken = 0;
}

void drop_link(Daemon &d)
{
    iap_close_session();
    d.link = -1;
    close_server(d);
    destroy_context(d);
}

/* Sends everything the iAP2 link queued, each batch whole: 1, or 0 when a
 * send fails. A device that takes nothing is waited on in steps that look at
 * the stop request. */
int iap2_transport_tx(iap2_link *context, int fd)
{
    if (context == nullptr || fd < 0)
        return 0;
    uint8_t batch[IAP2_BATCH];
    for (;;) {
        int n = iap2_transport_read(context, batch, sizeof batch);
        if (n <= 0)
            return 1;
        int at = 0;
        while (at < n) {
            ssize_t sent = send(fd, batch + at, n - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                at += static_cast<int>(sent);
            } else if (sent == 0) {
                say("iap2_transport_tx: send() returned 0, this shouldn't happen!\n");
                return 0;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (stop_requested())
                    return 0;
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, IAP_DAEMON_WAIT_MS);
            } else {
                say("iap2_transport_tx: send() failed, %i\n", errno);
                return 0;
            }
        }
    }
}

void transmit(Daemon &d)
{
    if (!iap2_transport_tx(d.context, d.link))
        d.transport_ok = false;
}

/* ---- The iAP2 link's callbacks, with the thread's state as user data ---- */

Daemon *daemon_of(void *user)
{
    return static_cast<Daemon *>(user);
}

void iap2_start_timer(iap2_link *, unsigned ms, void *user)
{
    Daemon *d = daemon_of(user);
    if (d == nullptr)
        return;
    d->deadline = timestamp_add_nsec(timestamp_get(), static_cast<int64_t>(ms) * 1000000);
    d->timer_armed = true;
}

void iap2_stop_timer(iap2_link *, void *user)
{
    if (Daemon *d = daemon_of(user))
        d->timer_armed = false;
}

int iap2_fallback_request(iap2_link *, void *user)
{
    daemon_of(user)->iap1_mode = true;
    return 1;
}

/* What the link queued goes out before the co-processor's slow work. */
void flush_before_copro(iap2_link *link, Daemon *d)
{
    if (!iap2_transport_tx(link, d->link))
        d->transport_ok = false;
}

int iap2_get_certificate(iap2_link *link, uint8_t *buffer, int capacity, void *user)
{
    flush_before_copro(link, daemon_of(user));
    mbuf cert = {MBUF_HEAP, 1, 0, 0, nullptr};
    int length = 0;
    if (get_accessory_cert(&cert) == 0 && cert.used > 0 &&
        cert.used <= static_cast<size_t>(capacity)) {
        memcpy(buffer, cert.bufptr, cert.used);
        length = static_cast<int>(cert.used);
    }
    mbuf_destroy(&cert);
    return length;
}

int iap2_challenge_response(iap2_link *link, const uint8_t *challenge, int length,
                            uint8_t *out, int capacity, void *user)
{
    flush_before_copro(link, daemon_of(user));
    int n = capacity;
    if (set_challenge_data(challenge, length) != 0 || get_challenge_signature(out, &n) != 0)
        return 0;
    return n;
}

void iap2_authentication_status(iap2_link *, int passed, void *)
{
    if (passed)
        iap_record_connection();
}

/* A new iAP2 link on the current descriptor: the accessory's identity from
 * the device information, then the detect it queued goes out. */
void iap2_init(Daemon &d)
{
    char name[IAP2_TEXT_SIZE] = "", serial[IAP2_TEXT_SIZE] = "", os[IAP2_TEXT_SIZE] = "";
    char model[IAP2_TEXT_SIZE] = "", protocol[IAP2_TEXT_SIZE] = "", team[IAP2_TEXT_SIZE] = "";
    const struct {
        int (*read)(char *, int);
        char *into;
        const char *failure;
    } fields[] = {
        {get_bt_device_name, name, "Faile to get Bluetooth name\n"},
        {GetFullSerialNumber, serial, "Failed to get serial number\n"},
        {get_os_version_string, os, "Failed to get O/S version\n"},
        {get_hw_model_info, model, "Failed to get hardware version\n"},
        {iap_get_proto_string, protocol, "Failed to get protocol string\n"},
        {iap_get_bundle_seed_id, team, "Failed to get Team ID string\n"},
    };
    /* A value that cannot be read stays empty; the link goes on. */
    for (const auto &field : fields)
        if (field.read(field.into, IAP2_TEXT_SIZE) < 0)
            say("%s", field.failure);
    uint8_t address[6] = {0};
    if (iap_get_our_bt_address(address) != 0)
        say("Failed to get BT address\n");
    iap2_identity identity;
    iap2_identity_init(&identity, name, model, "Tavix Systems", serial, os, model, protocol,
                       team, address);
    destroy_context(d);
    d.context = iap2_create(IAP2_TRANSPORT_BLUETOOTH, &identity, iap2_start_timer,
                            iap2_stop_timer, iap2_fallback_request, iap2_get_certificate,
                            iap2_challenge_response, iap2_authentication_status, &d);
    if (d.context != nullptr) {
        iap2_set_verbosity(d.context, 0);
        d.transport_ok = iap2_transport_tx(d.context, d.link) == 1;
    }
}

void make_link(Daemon &d, int fd)
{
    iap_reset_session();
    iap_set_bt_comm_port(fd);
    d.link = fd;
    d.transport_ok = true;
    d.iap1_mode = d.start_iap1;
    if (!d.iap1_mode)
        iap2_init(d);
}

bool create_server(Daemon &d)
{
    sockaddr_un sa;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        say("Error creating server socket. Error %i\n", errno);
        say("iAP Daemon Error: iap_create_server_socket() failed.\n");
        return false;
    }
    vqx_unlink(IAP_SOCKET_NAME);
    /* The socket is bound under a passing name and renamed into place once it
     * listens: a client that finds the socket's name can always connect. */
    static const char kBinding[] = IAP_SOCKET_NAME ".binding";
    vqx_unlink(kBinding);
    if (!socket_address(&sa) || vqx_path(kBinding, sa.sun_path, sizeof sa.sun_path) != 0 ||
        bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        say("Error binding to socket: %s. Error %i\n", IAP_SOCKET_NAME, errno);
        say("iAP Daemon Error: iap_create_server_socket() failed.\n");
        close(fd);
        return false;
    }
    if (listen(fd, 1) != 0 || vqx_rename(kBinding, IAP_SOCKET_NAME) != 0) {
        say("iAP Daemon Error: call to listen on socket failed. Error %i\n", errno);
        close(fd);
        vqx_unlink(kBinding);
        return false;
    }
    d.server = fd;
    return true;
}

void *accept_client(void *data)
{
    int fd = accept4(*static_cast<int *>(data), nullptr, nullptr, SOCK_NONBLOCK);
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    *static_cast<int *>(data) = fd;
    return nullptr;
}

/* A newer client replaces the one before. */
void take_client(Daemon &d)
{
    int fd = d.server;
    tavix_nofork(accept_client, &fd);
    if (fd < 0) {
        if (errno != EAGAIN)
            say("iAP Daemon Error: Failed to accept connection from client. Error %i\n", errno);
        return;
    }
    close_client(d);
    d.client = fd;
}

/* Device data to the client; what the client does not take now stays for the
 * next pass. */
void write_client(Daemon &d)
{
    int n = iap_data_write(d.client);
    if (n >= 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return;
    say("iAP Daemon Error: Failed to write data to client Error %i\n", errno);
    close_server(d);
}

void client_read_failed(Daemon &d)
{
    say("iAP Daemon Error: failed to read data from client socket. Error %i\n", errno);
    close_client(d);
}

void read_client(Daemon &d)
{
    if (iap_data_read(d.client) < 0)
        client_read_failed(d);
}

/* iAP2 session data to the client, a batch at a time; what the client does
 * not take now stays for the next pass. A client that fails is closed and the
 * data waits for the next one. */
void iap2_write_client(Daemon &d)
{
    for (;;) {
        if (d.taken == d.to_client.size()) {
            d.to_client.resize(IAP2_BATCH);
            int n = iap2_session_recv(d.context, d.to_client.data(), IAP2_BATCH);
            d.to_client.resize(n > 0 ? static_cast<size_t>(n) : 0);
            d.taken = 0;
            if (n <= 0)
                return;
        }
        ssize_t sent = send(d.client, d.to_client.data() + d.taken, d.to_client.size() - d.taken,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (sent <= 0) {
            say("iap2_client_tx: send() failed\n");
            close_client(d);
            return;
        }
        d.taken += static_cast<size_t>(sent);
    }
}

bool iap2_client_data_waits(const Daemon &d)
{
    return d.taken < d.to_client.size();
}

/* Client data as one session packet, only while the device can take it. */
void iap2_read_client(Daemon &d)
{
    int limit = iap2_session_limit(d.context);
    if (limit == 0 || !iap2_session_ready(d.context))
        return;
    uint8_t data[IAP2_BATCH];
    ssize_t n = recv(d.client, data, limit < IAP2_BATCH ? limit : IAP2_BATCH, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        client_read_failed(d);
        return;
    }
    if (iap2_session_send(d.context, data, static_cast<int>(n)) != 0)
        say("iAP2 session tx data handling error\n");
    transmit(d);
}

/* The paired device paths' addresses from the Bluetooth daemon: does one start
 * with address? */
bool still_paired(const std::string &address)
{
    std::string adapter = "/org/bluez/" + std::to_string(get_pidof("bluetoothd")) + "/hci0";
    FILE *out = tavix_popen("/bin/dbus-send", "dbus-send", "--system", "--dest=org.bluez",
                            adapter.c_str(), "--print-reply", "org.bluez.Adapter.ListDevices",
                            (char *)nullptr);
    if (out == nullptr)
        return false;
    bool found = false;
    char line[512];
    while (fgets(line, sizeof line, out)) {
        if (strstr(line, "object path") == nullptr)
            continue;
        std::string text(line);
        size_t open = text.find('"');
        size_t close_at = open == std::string::npos ? open : text.find('"', open + 1);
        if (close_at == std::string::npos)
            continue;
        std::string path = text.substr(open + 1, close_at - open - 1);
        std::string last = path.substr(path.rfind('/') + 1);
        size_t underscore = last.find('_');
        if (underscore == std::string::npos)
            continue;
        std::string device = last.substr(underscore + 1);
        for (char &c : device)
            if (c == '_')
                c = ':';
        if (device.compare(0, address.size(), address) == 0)
            found = true;
    }
    if (tavix_pclose(out) == -1)
        perror("tavix_pclose dbus-send");
    return found;
}

/* On an idle wait: connect out to the last device, and forget a device whose
 * pairing went. */
void idle(Daemon &d)
{
    if (active_connect_status.load() == 1 && d.link < 0) {
        std::string address = connection_file_address();
        int channel = 0;
        int fd = -1;
        if (!address.empty() && still_paired(address) &&
            iap_get_channel_dbus(address.c_str(), &channel) == 0 &&
            rfcomm_connect(&fd, channel, address.c_str()) == 0)
            make_link(d, fd);
    }
    pthread_mutex_lock(&remove_pair_mutex);
    if (remove_iap_pair_file_flag && bt_pair_to_remove[0] != '\0') {
        if (connection_file_address() == bt_pair_to_remove)
            vqx_unlink(IAP_CONNECTION_FILE_NAME);
        remove_iap_pair_file_flag = 0;
        bt_pair_to_remove[0] = '\0';
    }
    pthread_mutex_unlock(&remove_pair_mutex);
}

/* Identification of a new iAP1 link, and the local side following the
 * session. */
void check_session(Daemon &d)
{
    if (d.iap1_mode) {
        if (d.link >= 0 && iap_get_idps() != 1) {
            int result = 1;
            for (int i = 0; i < IAP_IDENTIFY_ATTEMPTS && result == 1 && !stop_requested(); i++)
                result = iAP_idenfify(stop_requested);
            if (result == 1)
                drop_link(d);
        }
        if (iap_get_data_session_status() != 1 && d.server >= 0)
            close_server(d);
    } else if (iap2_session_active(d.context) != 1) {
        close_server(d);
    }
}

bool session_up(const Daemon &d)
{
    if (d.link < 0)
        return false;
    if (d.iap1_mode)
        return iap_get_idps() == 1 && iap_get_data_session_status() == 1;
    return iap2_session_active(d.context) == 1;
}

/* What the client is watched for: its data only while the session can send
 * it now, writing while device data waits for it. */
short client_events(const Daemon &d)
{
    if (d.client < 0)
        return 0;
    if (d.iap1_mode)
        return static_cast<short>((iap_data_sendable() ? POLLIN : 0) |
                                  (iap_data_ready() ? POLLOUT : 0));
    return static_cast<short>(
        (iap2_session_ready(d.context) && iap2_session_limit(d.context) > 0 ? POLLIN : 0) |
        (iap2_client_data_waits(d) ? POLLOUT : 0));
}

/* The wait of a pass: 0.5 s, or the time left to the iAP2 timer's deadline. */
int wait_ms(const Daemon &d)
{
    if (d.iap1_mode || !d.timer_armed)
        return IAP_DAEMON_WAIT_MS;
    int64_t left = timestamp_diff_nsec(d.deadline, timestamp_get()) / 1000000;
    return left <= 0 ? 0 : left < IAP_DAEMON_WAIT_MS ? static_cast<int>(left) : IAP_DAEMON_WAIT_MS;
}

/* Device data on an iAP1 link. */
void iap1_link_data(Daemon &d)
{
    if (iap_receive_data() != 0) {
        say("iAP Daemon Error: Receive data from iPhone failed\n");
        drop_link(d);
    } else if (d.client >= 0 && iap_data_ready()) {
        write_client(d);
    }
}

/* Device bytes on an iAP2 link go to the link layer; its session data to the
 * client. */
void iap2_link_data(Daemon &d)
{
    uint8_t data[IAP2_BATCH];
    ssize_t n = recv(d.link, data, sizeof data, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        say("Closing rfcomm connection\n");
        drop_link(d);
        return;
    }
    iap2_transport_write(d.context, data, static_cast<int>(n));
    if (d.client >= 0)
        iap2_write_client(d);
    transmit(d);
}

/* The iAP2 timer, the switch to iAP1 and the end of a link whose transport
 * failed: the close of every pass. */
void finish_pass(Daemon &d)
{
    if (d.context != nullptr && d.timer_armed &&
        timestamp_diff_nsec(d.deadline, timestamp_get()) < 1000000) {
        d.timer_armed = false;
        iap2_timeout(d.context, &d);
        transmit(d);
    }
    if (d.iap1_mode && d.context != nullptr)
        destroy_context(d);
    if (d.context != nullptr && (!d.transport_ok || iap2_link_failed(d.context) == 1)) {
        say("iAP2 transport failure, closing connection\n");
        drop_link(d);
    }
}

struct Watch {
    pollfd fds[4];
    int count = 0;
    int add(int fd, short events)
    {
        fds[count] = {fd, events, 0};
        return count++;
    }
    short revents(int at) const { return at < 0 ? 0 : fds[at].revents; }
};

/* One pass of the loop; false ends the thread. */
bool pass(Daemon &d)
{
    Watch w;
    /* A second phone waiting while a link exists is not watched: it would make
     * every wait return at once. */
    int at_listener = d.link < 0 ? w.add(d.listener, POLLIN) : -1;
    int at_link = d.link >= 0 ? w.add(d.link, POLLIN) : -1;
    int at_server = d.server >= 0 ? w.add(d.server, POLLIN) : -1;
    short events = client_events(d);
    int at_client = events ? w.add(d.client, events) : -1;

    int ready = poll(w.fds, w.count, wait_ms(d));
    if (ready < 0) {
        if (errno == EINTR)
            return true;
        say("iAP Daemon Error on select. Error %i\n", errno);
        return false;
    }
    if (ready == 0)
        idle(d);
    if (w.revents(at_listener) && d.link < 0) {
        int fd = rfcomm_accept(d.listener);
        if (fd >= 0)
            make_link(d, fd);
        finish_pass(d);
        return true;
    }
    int link = d.link;
    check_session(d);
    if (link >= 0 && d.link == link && w.revents(at_link)) {
        if (d.iap1_mode)
            iap1_link_data(d);
        else
            iap2_link_data(d);
    }
    if (d.server >= 0 && w.revents(at_server))
        take_client(d);
    if (d.client >= 0 && at_client >= 0 && d.client == w.fds[at_client].fd) {
        short got = w.revents(at_client);
        if (d.iap1_mode) {
            if ((got & (POLLIN | POLLHUP | POLLERR)) && iap_data_sendable())
                read_client(d);
            if (d.client >= 0 && (got & POLLOUT) && iap_data_ready())
                write_client(d);
        } else if (d.context != nullptr) {
            if (got & (POLLIN | POLLHUP | POLLERR))
                iap2_read_client(d);
            if (d.client >= 0 && (got & POLLOUT))
                iap2_write_client(d);
        }
    }
    if (d.server < 0 && session_up(d) && !create_server(d))
        return false;
    finish_pass(d);
    return true;
}

void leave(Daemon &d)
{
    iap_close_session();
    vqx_unlink(IAP_SOCKET_NAME);
    daemon_running = 0;
    rfcomm_stop_listen(d.listener);
    close_server(d);
    destroy_context(d);
    d.link = -1;
}

bool has_copro()
{
    return dev_access(COPRO_DEVICE) == 0;
}

} // namespace

void *iap_daemon_run(void *)
{
    Daemon d;
    d.start_iap1 = iap_version.load() != 2;
    d.iap1_mode = d.start_iap1;
    d.listener = rfcomm_listen(IAP_RFCOMM_CHANNEL);
    if (d.listener < 0) {
        daemon_running = 0;
        return nullptr;
    }
    iap_set_wait_stop(stop_requested);
    while (!kill_thread.load())
        if (!pass(d))
            break;
    leave(d);
    return nullptr;
}

int iap_start_daemon(void)
{
    if (thread_started) {
        pthread_join(iap_daemon_thread, nullptr);
        thread_started = false;
    }
    kill_thread = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 0x80000);
    daemon_running = 1;
    int error = pthread_create(&iap_daemon_thread, &attr, iap_daemon_run, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        daemon_running = 0;
        say("Error staring thread. Error %i\n", error);
        return -1;
    }
    thread_started = true;
    thread_start_time = timestamp_get();
    return 0;
}

int iap_init(void)
{
    if (!has_copro() || daemon_running.load())
        return 0;
    vqx_unlink(IAP_SOCKET_NAME);
    return iap_start_daemon();
}

void iap_stop_session(void)
{
    if (!has_copro() || !thread_started)
        return;
    kill_thread = 1;
    pthread_join(iap_daemon_thread, nullptr);
    thread_started = false;
    vqx_unlink(IAP_SOCKET_NAME);
}

/* A thread that ended by itself is restarted on demand only after a delay that
 * grows while it keeps ending. */
bool may_start_now()
{
    timestamp now = timestamp_get();
    if (thread_started) {
        pthread_join(iap_daemon_thread, nullptr);
        thread_started = false;
        if (timestamp_diff_nsec(now, thread_start_time) > RESTART_DELAY_LIMIT_NS)
            early_ends = 0;
        int64_t delay = RESTART_DELAY_NS << (early_ends < 6 ? early_ends : 6);
        early_ends++;
        next_start_allowed = timestamp_add_nsec(now, delay);
        start_delayed = true;
    }
    return !start_delayed || timestamp_diff_nsec(now, next_start_allowed) >= 0;
}

int iap_get_connect(void)
{
    if (!has_copro())
        return -1;
    if (!daemon_running.load()) {
        if (!may_start_now() || iap_start_daemon() != 0)
            return -1;
    }
    if (!socket_file_exists())
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        say("Error creating client socket. Error %i\n", errno);
        say("Failed to create client socket. Error %i\n", errno);
        return -1;
    }
    sockaddr_un sa;
    if (!socket_address(&sa) || connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        if (errno != ECONNREFUSED)
            perror("Client: connect error");
        close(fd);
        return -1;
    }
    return fd;
}

void iap_set_active_connect(int on)
{
    active_connect_status = on ? 1 : 0;
}

void iap_remove_pair(const char *device_path)
{
    if (device_path == nullptr || strlen(device_path) <= 17)
        return;
    char address[20];
    memcpy(address, device_path + strlen(device_path) - 17, 18);
    for (char *c = address; *c; c++)
        if (*c == '_')
            *c = ':';
    pthread_mutex_lock(&remove_pair_mutex);
    memcpy(bt_pair_to_remove, address, sizeof address);
    remove_iap_pair_file_flag = 1;
    pthread_mutex_unlock(&remove_pair_mutex);
}

void iap_set_version(int version)
{
    if (version == 1 || version == 2) {
        iap_version = version;
        say("iAP version set to: %i\n", version);
    } else {
        say("Bad iAP version requested: %i\n", version);
    }
}

int iap_set_protocol_string(const char *text)
{
    return iap_set_proto_string(text);
}

int iapd_set_bundle_seed_id(const char *text)
{
    return iap_set_bundle_seed_id(text);
}

int iap_get_our_bt_address(uint8_t out[6])
{
    FILE *in = tavix_popen("/bin/hcitool", "hcitool", "dev", (char *)nullptr);
    if (in == nullptr)
        return -1;
    int found = -1;
    char line[256];
    while (fgets(line, sizeof line, in) != nullptr) {
        if (strstr(line, "hci0") == nullptr)
            continue;
        /* "<blank>hci0<blank>AA:BB:CC:DD:EE:FF": blanks off both ends, the
         * four characters of the name, blanks again. */
        std::string text(line);
        auto strip = [](std::string &t) {
            size_t first = t.find_first_not_of(" \t\r\n");
            size_t last = t.find_last_not_of(" \t\r\n");
            t = first == std::string::npos ? "" : t.substr(first, last - first + 1);
        };
        strip(text);
        text = text.size() > 4 ? text.substr(4) : "";
        strip(text);
        unsigned int b[6];
        char end;
        if (text.size() == 17 &&
            sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                   &b[5], &end) == 6 &&
            bachk(text.c_str()) == 0) {
            for (int i = 0; i < 6; i++)
                out[i] = static_cast<uint8_t>(b[i]);
            found = 0;
        }
    }
    tavix_pclose(in);
    return found;
}
