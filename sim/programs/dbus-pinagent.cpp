/*
 * The pairing agent of the simulated terminal, run by the stand-in script
 * <root>/usr/local/zazu-zavu/dbus-pinagent as the Bluetooth worker starts it
 * when pairing begins:
 *
 *   dbus-pinagent [-c NoInputNoOutput] [-d]
 *
 * -c NoInputNoOutput pairs without a passkey (the terminal cannot show one);
 * without it the agent asks the terminal to confirm a passkey. -d runs it in
 * the background: the call returns once the agent listens, its process id in
 * <root>/var/lib/vqx-sim/dbus-pinagent.pid (the stand-in killall ends it).
 *
 * A device pairs when a request "pair ADDRESS PASSKEY" (ADDRESS six
 * hexadecimal pairs joined by ':', PASSKEY six digits) arrives as one
 * datagram on <root>/sim/bt/agent, as the control socket's "bt pair" sends
 * it. The agent then tells the worker, from its queue /tmp/queue.dbus-pinagent
 * to the worker's /tmp/queue.Vaviri-RER, "bt-addr ADDRESS" and, unless it
 * pairs without a passkey, "passkey PASSKEY" (each a NUL-terminated text),
 * and waits for the answer "1" or "0". On "1" (or at once without a passkey)
 * the device is paired as the Bluetooth daemon would pair it: its object path
 * joins the stand-in daemon's pairing list (dbus-send.devices), the adapter's
 * "linkkeys" file gets a new key line and a newer modification time, and the
 * device's line with the date and time goes to the end of "lastused".
 *
 * The agent ends on SIGTERM or SIGINT, when its root folder is gone (a test's
 * root removed) and when the process that started it has ended, looking every
 * half second. Exit code 0, or 2 with the
 * reason on standard error when it cannot start.
 */
#include "platform/root.h"
#include "core/tavix-system.h"
#include "src/ipc_queue.h"
#include "src/pidof.h"
#include "sim/sim_bt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char kOwnQueue[] = "/tmp/queue.dbus-pinagent";
constexpr const char kWorkerQueue[] = "/tmp/queue.Vaviri-RER";
constexpr const char kRequests[] = "/sim/bt/agent";
constexpr const char kState[] = "/var/lib/vqx-sim";
constexpr int kPollMs = 500;
/* How long a passkey waits for the terminal's answer. */
constexpr int kAnswerMs = 120000;
constexpr int kTellTries = 50;

volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

int fail(const std::string &why)
{
    fprintf(stderr, "dbus-pinagent: %s\n", why.c_str());
    return 2;
}

/* The process that started the agent (the terminal's application). */
pid_t owner = 0;

/* Whether the agent still has a terminal to serve: its root is there and the
 * process that started it runs. */
bool still_needed(void)
{
    return access(vqx_path("/").c_str(), F_OK) == 0 && (owner <= 1 || kill(owner, 0) == 0);
}

bool valid_passkey(const std::string &p)
{
    return p.size() == 6 && p.find_first_not_of("0123456789") == std::string::npos;
}

/* The adapter address as "hcitool dev" lists it, "" when none. */
std::string adapter_address(void)
{
    FILE *in = tavix_popen("/bin/hcitool", "hcitool", "dev", nullptr);
    if (in == nullptr)
        return "";
    std::string address;
    char line[128];
    while (fgets(line, sizeof line, in) != nullptr) {
        const char *tab = strrchr(line, '\t');
        if (address.empty() && strstr(line, "hci") != nullptr && tab != nullptr)
            address = std::string(tab + 1, strcspn(tab + 1, "\r\n"));
    }
    tavix_pclose(in);
    return address;
}

bool append(const std::string &rooted, const std::string &text)
{
    std::string path = vqx_path(rooted.c_str());
    std::string folder = path.substr(0, path.rfind('/'));
    std::string made;
    for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
        made = folder.substr(0, at);
        mkdir(made.c_str(), 0755);
    }
    mkdir(folder.c_str(), 0755);
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

/* Pairs the device as the daemon does: listed, its link key stored (the
 * file's time moved on even within the same second) and its use recorded. */
void pair(const std::string &address)
{
    std::string underscored = address;
    for (char &c : underscored)
        if (c == ':')
            c = '_';
    std::string device =
        "/org/bluez/" + std::to_string(get_pidof("bluetoothd")) + "/hci0/dev_" + underscored;
    append(std::string(kState) + "/dbus-send.devices", device + "\n");
    std::string storage = "/home/tavix/lib/bluetooth/" + adapter_address() + "/";
    std::string keys = vqx_path((storage + "linkkeys").c_str());
    struct stat before = {};
    bool existed = stat(keys.c_str(), &before) == 0;
    append(storage + "linkkeys", address + " 00112233445566778899AABBCCDDEEFF 4 0\n");
    time_t now = time(nullptr);
    if (existed && before.st_mtime >= now) {
        struct timespec times[2] = {{before.st_mtime + 1, 0}, {before.st_mtime + 1, 0}};
        utimensat(AT_FDCWD, keys.c_str(), times, 0);
    }
    char when[32];
    struct tm local;
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    append(storage + "lastused", address + " " + when + "\n");
    printf("dbus-pinagent: paired %s\n", address.c_str());
}

/* Sends one message to the worker, whose queue may open just after the
 * agent starts: tried every 100 ms for a while. */
bool tell(int queue, const std::string &kind, const std::string &value)
{
    std::string message = kind + " " + value;
    for (int tries = 0; tries < kTellTries && !stopping; ++tries) {
        if (ipc_queue_send(queue, message.c_str(), message.size() + 1, kWorkerQueue) == 1)
            return true;
        struct timespec pause = {0, 100 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    fprintf(stderr, "dbus-pinagent: the terminal does not take \"%s\"\n", kind.c_str());
    return false;
}

/* The terminal's answer, "1" or "0"; "" when none came in time or the agent
 * is told to stop. */
std::string wait_answer(int queue)
{
    for (int waited = 0; waited < kAnswerMs && !stopping && still_needed(); waited += kPollMs) {
        struct pollfd p = {queue, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        char answer[8] = {};
        size_t size = sizeof answer - 1;
        char sender[128] = "";
        if (ipc_queue_receive(queue, answer, &size, sender, sizeof sender) != 1)
            continue;
        if (strcmp(sender, kWorkerQueue) == 0 && size == 2 && answer[1] == '\0' &&
            (answer[0] == '0' || answer[0] == '1'))
            return std::string(answer, 1);
    }
    return "";
}

void serve(int requests, int queue, bool passkeys)
{
    while (!stopping && still_needed()) {
        struct pollfd p = {requests, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        char request[128] = {};
        ssize_t n = recv(requests, request, sizeof request - 1, 0);
        if (n <= 0)
            continue;
        char address[32] = "", passkey[32] = "";
        if (sscanf(request, "pair %31s %31s", address, passkey) != 2 || !sim_bt_valid_address(address) ||
            !valid_passkey(passkey)) {
            fprintf(stderr, "dbus-pinagent: request refused: \"%.40s\"\n", request);
            continue;
        }
        if (!tell(queue, "bt-addr", address))
            continue;
        if (!passkeys) {
            pair(address);
            continue;
        }
        if (!tell(queue, "passkey", passkey))
            continue;
        std::string answer = wait_answer(queue);
        if (answer == "1")
            pair(address);
        else
            printf("dbus-pinagent: %s not paired (%s)\n", address,
                   answer.empty() ? "no answer" : "rejected");
    }
}

/* Removes a socket file this agent bound, never one an agent started after
 * it bound at the same path. */
void unbind(const char *rooted, ino_t bound)
{
    std::string path = vqx_path(rooted);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_ino == bound)
        unlink(path.c_str());
}

ino_t inode_of(const char *rooted)
{
    struct stat st;
    return stat(vqx_path(rooted).c_str(), &st) == 0 ? st.st_ino : 0;
}

int bind_requests(void)
{
    std::string folder = vqx_path("/sim/bt");
    mkdir(vqx_path("/sim").c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::string path = vqx_path(kRequests);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_pid(void)
{
    std::string file = vqx_path((std::string(kState) + "/dbus-pinagent.pid").c_str());
    FILE *f = fopen(file.c_str(), "w");
    if (f == nullptr)
        return false;
    fprintf(f, "%d\n", (int)getpid());
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool passkeys = true, background = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-d") {
            background = true;
        } else if (a == "-c" && i + 1 < argc) {
            passkeys = std::string(argv[++i]) != "NoInputNoOutput";
        } else {
            return fail("usage: dbus-pinagent [-c CAPABILITY] [-d]");
        }
    }
    const char *root = getenv("VQX_ROOT");
    if (root == nullptr || *root == '\0')
        return fail("runs only in a simulated root (VQX_ROOT)");
    owner = getppid();
    int ready[2] = {-1, -1};
    if (background) {
        if (pipe(ready) != 0)
            return fail("no pipe");
        pid_t child = fork();
        if (child < 0)
            return fail("cannot go to the background");
        if (child > 0) {
            /* Returns once the agent listens, or with its failure. */
            close(ready[1]);
            char status = 1;
            if (read(ready[0], &status, 1) != 1)
                status = 1;
            return status == 0 ? 0 : 2;
        }
        close(ready[0]);
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int queue = ipc_queue_create(kOwnQueue);
    int requests = bind_requests();
    ino_t own_queue = inode_of(kOwnQueue), own_requests = inode_of(kRequests);
    char status = queue >= 0 && requests >= 0 && write_pid() ? 0 : 1;
    if (ready[1] >= 0) {
        (void)!write(ready[1], &status, 1);
        close(ready[1]);
    }
    if (status != 0)
        return fail("cannot bind its queue and request socket");
    serve(requests, queue, passkeys);
    close(requests);
    unbind(kRequests, own_requests);
    ipc_queue_close(&queue);
    unbind(kOwnQueue, own_queue);
    return 0;
}
