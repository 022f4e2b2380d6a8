// Paths a host may name that are no regular files: a FIFO nobody writes to,
// and a link to a serial line (one end of a pseudo-terminal, as the
// terminal's own link to the host) on which nothing arrives. Read the usual
// way, either waits for ever -- for a writer, for bytes. A command that opens
// them is run on its own thread; when it still waits after 20 s the test
// fails and the wait is ended (the FIFO gets a writer that closes at once, the
// line is hung up), so a command that waits fails the test instead of
// hanging it. Once one has waited, the later ones are given a second each,
// and a command that does not end even when released ends the test process.
#pragma once

#include <cerrno>
#include <cstdio>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

class NonRegularFiles {
public:
    // Makes the FIFO at root + fifo and the link to a new line at root + link
    // (their folders must exist).
    NonRegularFiles(const std::string &root, const std::string &fifo, const std::string &link)
        : fifo_(root + fifo)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ok_ = mkfifo(fifo_.c_str(), 0600) == 0 && master_ >= 0 && grantpt(master_) == 0 &&
              unlockpt(master_) == 0 && ptsname(master_) != nullptr &&
              symlink(ptsname(master_), (root + link).c_str()) == 0;
    }
    ~NonRegularFiles()
    {
        if (master_ >= 0)
            close(master_);
    }
    NonRegularFiles(const NonRegularFiles &) = delete;
    NonRegularFiles &operator=(const NonRegularFiles &) = delete;

    bool ok() const { return ok_; }

    // Whether a descriptor of this process is open on the FIFO or the line.
    bool held() const
    {
        std::string line = master_ >= 0 && ptsname(master_) ? ptsname(master_) : "";
        DIR *fds = opendir("/proc/self/fd");
        bool found = false;
        while (struct dirent *e = fds ? readdir(fds) : nullptr) {
            char target[PATH_MAX] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0)
                found = found || target == fifo_ || (!line.empty() && target == line);
        }
        if (fds)
            closedir(fds);
        return found;
    }

    // call's result; a call that still waits after 20 s (1 s once a call has
    // waited) fails the test.
    template <typename T> T without_waiting(const std::function<T()> &call, const std::string &what)
    {
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(waited_ ? 1 : 20)) != std::future_status::ready) {
            ADD_FAILURE() << what << " waits on a FIFO or a serial line";
            waited_ = true;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                if (std::chrono::steady_clock::now() >= end) {
                    ADD_FAILURE() << what << " does not end even when released";
                    fflush(stdout);
                    std::_Exit(1); // the waiting thread cannot be taken back
                }
                release();
            }
        }
        return result.get();
    }

private:
    // Ends every wait: a writer that comes and goes, a line hung up.
    void release()
    {
        int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

    std::string fifo_;
    int master_ = -1;
    bool ok_ = false;
    bool waited_ = false;
};
