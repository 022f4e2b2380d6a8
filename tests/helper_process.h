// A program run as a child process by a test: its standard output and error
// go to files of the test's own (read at any time), it can be signalled, and
// waited for with a time-out. Header only, for the test folders that run
// whole programs (tools, e2e).
#pragma once

#include <algorithm>
#include <cerrno>
#include "helper_build_paths.h"
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

// Path of a program built in this build tree.
inline std::string built_program(const std::string &name)
{
    return std::string(VQX_BINARY_DIR) + "/" + name;
}

// Polls pred every 10 ms until it holds: true, or false after timeout_ms.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs call on a thread of its own and waits up to timeout_ms for it to
// return. A call still running then fails the test with what and ends the
// process: it cannot be taken back, and waiting on would hang the run (every
// case runs in a process of its own, so no other case is lost).
inline void return_within(const std::function<void()> &call, int timeout_ms,
                          const std::string &what)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread runner([call, done] {
        call();
        done->set_value();
    });
    if (returned.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready) {
        runner.join();
        return;
    }
    ADD_FAILURE() << what << " has not returned after " << timeout_ms << " ms";
    fflush(stdout);
    fprintf(stderr, "%s has not returned after %d ms: the test ends here\n", what.c_str(),
            timeout_ms);
    std::_Exit(1);
}

class ChildProcess {
public:
    // Starts argv[0] with argv; env entries "NAME=value" are added to the
    // test's environment. ok() tells whether it started.
    explicit ChildProcess(const std::vector<std::string> &argv,
                          const std::vector<std::string> &env = {})
    {
        char dir[] = "/tmp/vqx-child-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        // Everything the child needs is made before it starts: it is started
        // with vfork, so until its exec it runs in the test's own memory and
        // only makes system calls. A fork would copy the page tables of a
        // sanitized test, and each page the test then writes would fault.
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const std::vector<std::string> environment = environment_with(env);
        std::vector<char *> envp;
        for (const auto &v : environment)
            envp.push_back(const_cast<char *>(v.c_str()));
        envp.push_back(nullptr);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        const pid_t parent = getpid();
        pid_ = vfork();
        if (pid_ == 0) {
            // A test or benchmark killed mid-run takes its program with it, so
            // no simulated terminal outlives the run that started it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            close_range(3, ~0U, 0); // the test's own descriptors stay with it
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~ChildProcess()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            unlink((dir_ + "/out").c_str());
            unlink((dir_ + "/err").c_str());
            rmdir(dir_.c_str());
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void kill(int sig) const
    {
        if (pid_ > 0 && status_ < 0)
            ::kill(pid_, sig);
    }

    // True while the process has not ended.
    bool running()
    {
        if (pid_ <= 0 || status_ >= 0)
            return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return false;
        }
        return true;
    }

    // The exit code once the process ends within timeout_ms; 128 + signal when
    // a signal ended it; -1 when it still runs.
    int wait(int timeout_ms)
    {
        if (!wait_until([this] { return !running(); }, timeout_ms))
            return -1;
        if (WIFEXITED(status_))
            return WEXITSTATUS(status_);
        return 128 + WTERMSIG(status_);
    }

    std::string out() const { return slurp(dir_ + "/out"); }
    std::string err() const { return slurp(dir_ + "/err"); }

private:
    // The test's environment with the entries "NAME=value" of added: an entry
    // replaces the test's own of that name, as putenv would.
    static std::vector<std::string> environment_with(const std::vector<std::string> &added)
    {
        std::vector<std::string> all;
        for (char **e = environ; *e != nullptr; e++)
            all.emplace_back(*e);
        for (const auto &v : added) {
            const size_t eq = v.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string name = v.substr(0, eq + 1);
            auto same = [&](const std::string &have) { return have.rfind(name, 0) == 0; };
            auto at = std::find_if(all.begin(), all.end(), same);
            if (at != all.end())
                *at = v;
            else
                all.push_back(v);
        }
        return all;
    }
    static std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    pid_t pid_ = -1;
    int status_ = -1;
    std::string dir_;
};

// Runs the statements of a case in a fresh process of the test program: the
// program is started again with this case alone, and there the case runs
// whole -- set-up, statements, tear-down and the process's own end with its
// checks. For cases that need what only a new process has (transports never
// started, configuration read at the first start, a module set up once), so
// that the program also passes run whole, every case in one process. The
// case fails when it fails there; what that process printed is shown then.
// Put it first in the case: what runs before it runs in both processes.
constexpr char kFreshCaseVariable[] = "VQX_FRESH_CASE";

// True in the fresh process of a case: a fixture whose set-up starts what
// only the case's own process should hold makes it there alone. A program
// that runs one case alone, once (as ctest runs each case), is that case's
// fresh process already: nothing ran in it before the case, so the case runs
// there without starting the program again.
inline bool in_fresh_process()
{
    const char *v = getenv(kFreshCaseVariable);
    if (v != nullptr && *v != '\0')
        return true;
    return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1 &&
           GTEST_FLAG_GET(repeat) == 1;
}

inline void run_case_in_fresh_process()
{
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(t->test_suite_name()) + "." + t->name();
    ChildProcess child({"/proc/self/exe", "--gtest_filter=" + name},
                       {std::string(kFreshCaseVariable) + "=1"});
    ASSERT_TRUE(child.ok()) << "could not start the fresh process of " << name;
    int code = child.wait(280000);
    if (code < 0)
        child.kill(SIGKILL);
    EXPECT_EQ(code, 0) << "in the fresh process of " << name << ":\n"
                       << child.out() << child.err();
}

#define IN_FRESH_PROCESS(...)                                                             \
    do {                                                                                  \
        if (in_fresh_process()) {                                                         \
            __VA_ARGS__                                                                   \
        } else {                                                                          \
            run_case_in_fresh_process();                                                  \
        }                                                                                 \
    } while (0)
