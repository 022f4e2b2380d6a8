// Child processes: raw statuses, argument limits, pipes in both directions, the
// stream table, descriptors that must not reach children, and the root rules
// (program and path arguments inside the root, nothing of the machine's own).
#include "core/tavix-system.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/root.h"
#include "sim/simroot.h"

namespace {

/* Everything a read stream gives until end of file, then its close status. */
std::string read_all(FILE *f, int *status = nullptr)
{
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    int st = tavix_pclose(f);
    if (status)
        *status = st;
    return s;
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

struct StatusCase {
    const char *what;
    const char *path;
    const char *script; // for /bin/sh -c, else nullptr
    int status;
};

const StatusCase kStatusCases[] = {
    {"success", "/bin/true", nullptr, 0},
    {"failure", "/bin/false", nullptr, 0x100},
    {"exit code", "/bin/sh", "exit 3", 0x300},
    {"missing program", "/bin/no-such-program", nullptr, 0x100},
    {"killed by a signal", "/bin/sh", "kill -9 $$", 9},
};

void expect_statuses()
{
    for (const StatusCase &c : kStatusCases) {
        int st = c.script ? tavix_system(c.path, "sh", "-c", c.script, nullptr)
                          : tavix_system(c.path, "prog", nullptr);
        EXPECT_EQ(st, c.status) << c.what;
    }
}

TEST(TavixSystem, RawWaitStatusWithoutRoot)
{
    unsetenv("VQX_ROOT");
    expect_statuses();
}

TEST(TavixSystem, RawWaitStatusInsideRoot)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    expect_statuses();
}

TEST(TavixSystem, ArgumentsAreNeverReparsed)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    const char *tricky = "a  b; $(touch x) 'q' \"z\" *";
    FILE *f = tavix_popen("/bin/echo", "echo", tricky, "", "-", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), std::string(tricky) + "  -\n");
    EXPECT_FALSE(exists(root.path() + "/x"));
}

// 19 strings and the null fit the 20 slots; one more starts nothing.
TEST(TavixSystem, AtMostNineteenArguments)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    std::vector<std::string> files;
    for (int i = 0; i < 19; i++)
        files.push_back("/tmp/f" + std::to_string(i));
    auto touched = [&](int n) {
        int count = 0;
        for (int i = 0; i < n; i++)
            count += exists(root.path() + files[i]);
        return count;
    };
    const char *f[19];
    for (int i = 0; i < 19; i++)
        f[i] = files[i].c_str();

    EXPECT_EQ(tavix_system("/bin/touch", "touch", f[0], f[1], f[2], f[3], f[4], f[5], f[6],
                           f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15], f[16],
                           f[17], f[18], nullptr),
              -1);
    EXPECT_EQ(touched(19), 0);
    FILE *p = tavix_popen("/bin/touch", "touch", f[0], f[1], f[2], f[3], f[4], f[5], f[6],
                          f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15], f[16],
                          f[17], f[18], nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(touched(19), 0);

    EXPECT_EQ(tavix_system("/bin/touch", "touch", f[0], f[1], f[2], f[3], f[4], f[5], f[6],
                           f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15], f[16],
                           f[17], nullptr),
              0);
    EXPECT_EQ(touched(18), 18);
}

TEST(TavixSystem, BadArgumentsStartNothing)
{
    char *none[] = {nullptr};
    EXPECT_EQ(tavix_system_argv(nullptr, none), -1);
    EXPECT_EQ(tavix_system_argv("/bin/true", nullptr), -1);
    EXPECT_EQ(tavix_popen_argv(nullptr, "/bin/true", none), nullptr);
    EXPECT_EQ(tavix_popen_argv("r", "/bin/true", nullptr), nullptr);
    EXPECT_EQ(tavix_popen2("x", "/bin/true", "true", nullptr), nullptr);
    EXPECT_EQ(tavix_popen2("", "/bin/true", "true", nullptr), nullptr);
    EXPECT_EQ(tavix_nofork(nullptr, nullptr), nullptr);
}

// Under a root: the program comes from the root (never the machine's own) and
// absolute arguments after argv[0] are rooted once; the rest pass unchanged.
TEST(TavixSystem, RootRules)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    const std::string &r = root.path();

    // A program of the machine that the root does not hold.
    ASSERT_EQ(access("/usr/bin/nproc", X_OK), 0);
    EXPECT_EQ(tavix_system("/usr/bin/nproc", "nproc", nullptr), 0x100);

    std::string already = r + "/tmp";
    FILE *f = tavix_popen("/bin/echo", "echo", "/home/zazu-zavu", "--opt=/x", "rel/p",
                          already.c_str(), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), r + "/home/zazu-zavu --opt=/x rel/p " + r + "/tmp\n");

    // argv[0] is the program's name, never a path to root.
    f = tavix_popen("/bin/sh", "/argv0", "-c", "echo \"$0\"", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "/argv0\n");

    // A path argument reaches the file inside the root, not the machine's.
    std::string name = "/tmp/vqx-rooted-" + std::to_string(getpid());
    EXPECT_EQ(tavix_system("/bin/mkdir", "mkdir", name.c_str(), nullptr), 0);
    EXPECT_TRUE(exists(r + name));
    EXPECT_FALSE(exists(name));
}

// A pipe to a child that failed to exec reads end of file at once and closes
// with 0x100.
TEST(TavixSystem, FailedExecReadsEndOfFile)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    FILE *f = tavix_popen("/usr/bin/nproc", "nproc", nullptr);
    ASSERT_NE(f, nullptr);
    int st = -2;
    EXPECT_EQ(read_all(f, &st), "");
    EXPECT_EQ(st, 0x100);
}

// The checked runner tells a program that could not be executed (-1) from one
// that exited with 1; every other status is the raw one.
TEST(TavixSystem, CheckedRunnerSeparatesFailedExecFromExitOne)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    char *exit1[] = {(char *)"sh", (char *)"-c", (char *)"exit 1", nullptr};
    char *exit7[] = {(char *)"sh", (char *)"-c", (char *)"exit 7", nullptr};
    char *killed[] = {(char *)"sh", (char *)"-c", (char *)"kill -9 $$", nullptr};
    char *nproc[] = {(char *)"nproc", nullptr};
    EXPECT_EQ(tavix_system_checked("/bin/sh", exit1), 0x100);
    EXPECT_EQ(tavix_system_checked("/bin/sh", exit7), 0x700);
    EXPECT_EQ(tavix_system_checked("/bin/sh", killed), 9);
    EXPECT_EQ(tavix_system_checked("/usr/bin/nproc", nproc), -1); // not in the root
    EXPECT_EQ(tavix_system_argv("/usr/bin/nproc", nproc), 0x100); // the plain runner
    EXPECT_EQ(tavix_system_checked(nullptr, nproc), -1);
}

TEST(TavixSystem, NoRootChangesNothing)
{
    unsetenv("VQX_ROOT");
    FILE *f = tavix_popen("/bin/echo", "echo", "/home/zazu-zavu", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "/home/zazu-zavu\n");
}

TEST(TavixSystem, PipeReadsOutputAndReturnsStatus)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    FILE *f = tavix_popen("/bin/sh", "sh", "-c", "echo one; echo two >&2; echo three; exit 5",
                          nullptr);
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "one\n");
    int st = -2;
    EXPECT_EQ(read_all(f, &st), "three\n");
    EXPECT_EQ(st, 0x500);
}

// Modes with 'w' feed the child's standard input; 'w' wins over 'r'.
TEST(TavixSystem, PipeWritesToTheChild)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    for (const char *mode : {"w", "rw", "wr"}) {
        FILE *f = tavix_popen2(mode, "/bin/sh", "sh", "-c", "cat > \"$1\"", "sh", "/tmp/out",
                               nullptr);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_EQ(fputs("fed through the pipe\n", f), 1) << mode;
        EXPECT_EQ(tavix_pclose(f), 0) << mode;
        FILE *out = vqx_fopen("/tmp/out", "r");
        ASSERT_NE(out, nullptr);
        char line[64] = "";
        EXPECT_NE(fgets(line, sizeof line, out), nullptr);
        EXPECT_STREQ(line, "fed through the pipe\n") << mode;
        fclose(out);
        vqx_unlink("/tmp/out");
    }
}

TEST(TavixSystem, PcloseRefusesStreamsItDidNotOpen)
{
    FILE *other = fopen("/dev/null", "r");
    ASSERT_NE(other, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tavix_pclose(other), -1);
    EXPECT_EQ(tavix_pclose(nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error: tavix_pclose() called for invalid pointer"), std::string::npos)
        << out;
    fclose(other);

    FILE *f = tavix_popen("/bin/true", "true", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tavix_pclose(f), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tavix_pclose(f), -1); // compared by address only, never touched
    testing::internal::GetCapturedStdout();
}

// Each caller waits for its own child: concurrent spawns never see another's status.
TEST(TavixSystem, ConcurrentCallersGetTheirOwnStatus)
{
    unsetenv("VQX_ROOT");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong] {
            std::string script = "exit " + std::to_string(t + 1);
            for (int i = 0; i < 8; i++) {
                bool pipe = (i % 2) == 1;
                int st;
                if (pipe) {
                    FILE *f = tavix_popen("/bin/sh", "sh", "-c", script.c_str(), nullptr);
                    st = f ? tavix_pclose(f) : -1;
                } else {
                    st = tavix_system("/bin/sh", "sh", "-c", script.c_str(), nullptr);
                }
                if (st != (t + 1) << 8)
                    wrong++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

/* The descriptors of a child as "fd -> target" pairs, listed by the child itself
 * (the shell replaces itself by ls, which keeps the descriptors it inherited). */
std::vector<std::pair<int, std::string>> child_fds()
{
    std::vector<std::pair<int, std::string>> fds;
    FILE *f = tavix_popen("/bin/sh", "sh", "-c", "exec ls -ln /proc/self/fd", nullptr);
    if (f == nullptr)
        return fds;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string l(line);
        size_t arrow = l.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        size_t space = l.rfind(' ', arrow - 1);
        int fd = atoi(l.c_str() + space + 1);
        std::string target = l.substr(arrow + 4);
        if (!target.empty() && target.back() == '\n')
            target.pop_back();
        fds.emplace_back(fd, target);
    }
    tavix_pclose(f);
    return fds;
}

/* "pipe:[inode]" / "socket:[inode]" as the child would see descriptor fd. */
std::string fd_target(int fd)
{
    char path[64], target[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0)
        return "?";
    target[n] = '\0';
    return target;
}

/* Descriptors above 2 that this process would pass on (opened without the flag by
 * whoever started the test); a child may hold these and no others. */
std::set<std::string> inheritable_targets()
{
    std::set<std::string> s;
    for (int fd = 3; fd < 1024; fd++) {
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0 && !(fl & FD_CLOEXEC))
            s.insert(fd_target(fd));
    }
    return s;
}

/* Checks the listing: the standard streams, the folder that ls reads, and what
 * was inherited from whoever started the test. */
void expect_only_inherited(const std::vector<std::pair<int, std::string>> &fds,
                           const std::set<std::string> &allowed,
                           const std::set<std::string> &forbidden)
{
    ASSERT_FALSE(fds.empty());
    for (const auto &[fd, target] : fds) {
        EXPECT_EQ(forbidden.count(target), 0u) << fd << " -> " << target;
        if (fd <= 2 || target.find("/fd") != std::string::npos)
            continue;
        EXPECT_EQ(allowed.count(target), 1u) << "leaked: " << fd << " -> " << target;
    }
}

TEST(TavixSystem, ChildrenInheritNoDescriptors)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    std::set<std::string> allowed = inheritable_targets();
    // Descriptors of every kind the process makes: a file, another child's pipe.
    int file = vqx_open("/tmp/marker", O_CREAT | O_RDWR, 0644);
    ASSERT_GE(file, 0);
    FILE *other = tavix_popen2("w", "/bin/cat", "cat", nullptr);
    ASSERT_NE(other, nullptr);
    std::set<std::string> forbidden = {fd_target(file), fd_target(fileno(other))};

    expect_only_inherited(child_fds(), allowed, forbidden);
    EXPECT_EQ(tavix_pclose(other), 0);
    close(file);
}

struct AcceptArgs {
    int listener;
    std::atomic<bool> *accepted;
    int fd;
};

/* What the bus server does: accept, then mark close-on-exec. The pause between
 * the two is where an unguarded fork would copy the descriptor. */
void *accept_slowly(void *p)
{
    AcceptArgs *a = (AcceptArgs *)p;
    EXPECT_EQ(pthread_mutex_trylock(&tavix_system_mutex), EBUSY);
    a->fd = accept(a->listener, nullptr, nullptr);
    a->accepted->store(true);
    a->accepted->notify_one();
    usleep(100 * 1000);
    fcntl(a->fd, F_SETFD, FD_CLOEXEC);
    return a;
}

TEST(TavixSystem, NoforkKeepsAcceptedDescriptorsFromChildren)
{
    unsetenv("VQX_ROOT");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "vqx-nofork-%d", getpid());
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + strlen(addr.sun_path + 1));
    ASSERT_EQ(bind(listener, (sockaddr *)&addr, len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, (sockaddr *)&addr, len), 0);

    std::set<std::string> allowed = inheritable_targets();
    std::atomic<bool> accepted{false};
    AcceptArgs args = {listener, &accepted, -1};
    std::vector<std::pair<int, std::string>> fds;
    std::thread spawner([&] {
        accepted.wait(false);
        fds = child_fds(); // forks while the accepted socket still lacks the flag
    });
    EXPECT_EQ(tavix_nofork(accept_slowly, &args), &args);
    spawner.join();
    ASSERT_GE(args.fd, 0);
    expect_only_inherited(fds, allowed, {fd_target(args.fd)});
    close(args.fd);
    close(client);
    close(listener);
}

} // namespace
