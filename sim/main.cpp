/*
 * vqx-sim: the application on a simulated terminal.
 *
 *   VQX_ROOT=FOLDER vqx-sim [--printer] [--bluetooth] [--wifi] [--single-colour-leds]
 *                           [--production]
 *   vqx-sim --help                       this usage, exit status 0
 *
 * FOLDER is missing or empty (a fresh terminal is laid out there) or a
 * simulated terminal laid out before (it starts again with its files). The
 * options switch on what the terminal has and are kept in its profile,
 * <root>/sim/terminal.ini (see sim_terminal.h). The simulated devices the
 * profile names are installed, the USB cable is plugged, the control
 * socket <root>/sim/control serves, and the application's main runs
 * unchanged, its standard output and standard error (and so those of the
 * programs it runs) going to <root>/home/zazu-zavu/vqx.log; the simulator's
 * own messages stay on the standard error it was given. The exit code is the
 * application's (0 normal end, 1 reset requested or a device it cannot run
 * without failed, 2 clean install done); 3 when the terminal cannot be laid
 * out or started.
 */
#include "platform/root.h"
#include "sim/sim_terminal.h"
#include "sim/sim_usb_serial.h"
#include "src/startup.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

constexpr int kSimFailed = 3;
constexpr const char kLog[] = "/home/zazu-zavu/vqx.log";

void print_usage(FILE *to)
{
    fprintf(to,
            "usage: VQX_ROOT=FOLDER vqx-sim [--printer] [--bluetooth] [--wifi]\n"
            "                               [--single-colour-leds] [--production]\n"
            "       vqx-sim --help\n"
            "  runs the terminal on a simulated device root: FOLDER is missing or empty\n"
            "  (a fresh terminal is laid out there) or a terminal laid out before. The\n"
            "  options say what the terminal has and are kept in FOLDER/sim/terminal.ini;\n"
            "  --production makes it a production terminal that enforces SRED (without it,\n"
            "  a test terminal).\n"
            "  A host connects to FOLDER/host/ttyGS0 (vqx-host --port FOLDER/host/ttyGS0\n"
            "  --wait-link 30000); vqx-simctl FOLDER COMMAND works the simulated devices\n"
            "  (vqx-simctl FOLDER help lists them); the log is FOLDER/home/zazu-zavu/vqx.log.\n"
            "  Exit status: the application's, 0 normal end (a stop signal, a power-off),\n"
            "  1 reset requested or a device it cannot run without failed (its device\n"
            "  events, the keypad), 2 clean install done; 3 when the terminal could not\n"
            "  be laid out or started (VQX_ROOT not set, a bad option or profile, a\n"
            "  simulated device not installed), the reason on standard error.\n");
}

/* Where the simulator's own messages go: the standard error it was given,
 * also once the application's standard error is the log. */
FILE *console = stderr;

int fail(const std::string &why)
{
    fprintf(console, "vqx-sim: %s\n", why.c_str());
    return kSimFailed;
}

} // namespace

int main(int argc, char **argv)
{
    /* A stop signal is the application's from the first moment: its handler
     * only records it, and the application, once it runs, ends as on any
     * stop signal (exit status 0) -- no default action kills the simulator
     * while it lays the terminal out and starts it. One that came before
     * (held back by a blocked mask whoever started this left) is taken now. */
    catch_stop_signals();
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);

    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
    const char *given = getenv("VQX_ROOT");
    if (given == nullptr || *given == '\0') {
        print_usage(stderr);
        return fail("set VQX_ROOT to an empty or missing folder (or a terminal laid out before)");
    }
    std::string root = given;
    if (root[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return fail("cannot resolve " + root);
        root = std::string(cwd) + "/" + root;
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    /* A host waiting for the port must not find the one of a simulator that
     * was killed on this root. */
    if (sim_usb_serial_remove_stale_host_port(root) != 0)
        return fail("cannot remove the stale host port under " + root);
    std::string why;
    if (sim_terminal_lay_out(root, &why) != 0)
        return fail(why);
    SimTerminalProfile profile;
    if (sim_profile_read(root, &profile, &why) != 0 ||
        sim_profile_options(std::vector<std::string>(argv + 1, argv + argc), &profile, &why) != 0 ||
        sim_profile_write(root, profile, &why) != 0)
        return fail(why);
    setenv("VQX_ROOT", root.c_str(), 1);

    /* The log, as the terminal's start script gives it to the process: its
     * standard output and standard error, which the programs it runs
     * inherit (what they complain about goes to the log, not to the
     * console of the person running the simulator). */
    int log = vqx_open(kLog, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0)
        return fail("cannot open the log " + vqx_path(kLog));
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE *own = saved >= 0 ? fdopen(saved, "w") : nullptr;
    if (own != nullptr) {
        setvbuf(own, nullptr, _IOLBF, 0);
        console = own;
    }
    fflush(stdout);
    fflush(stderr);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(log);

    SimTerminal terminal;
    if (terminal.start(profile, &why) != 0)
        return fail(why);
    if (terminal.wifi_port() != 0)
        fprintf(console, "vqx-sim: Wi-Fi hosts connect to 127.0.0.1:%u (vqx-host --port 127.0.0.1:%u)\n",
                terminal.wifi_port(), terminal.wifi_port());
    /* The options are the simulator's: the application starts as the
     * terminal starts it, without arguments. */
    int code = vqx_main(1, argv);
    terminal.stop();
    /* The transports' worker threads outlive the main loop (they are told to
     * stop, not joined), and the cable going away wakes them: the process ends
     * without running static destructors under them, as vqx does. */
    fflush(stdout);
    _exit(code);
}
