// A thread of a test, joined however the test's scope ends. A fatal
// assertion returns from the test body at once; a std::thread still running
// then would end the whole process (std::terminate) and lose the report of
// what failed. This one, still joinable when it goes, first runs its release
// action, which frees what the thread may be blocked on (shuts a socket down,
// sets a stop flag, lets a key go), and then joins it, so the failure is
// reported as usual and the run goes on.
#pragma once

#include <functional>
#include <thread>
#include <utility>

class JoiningThread {
public:
    JoiningThread() = default;
    template <typename Fn>
    explicit JoiningThread(Fn &&fn, std::function<void()> release = nullptr)
        : release_(std::move(release)), thread_(std::forward<Fn>(fn))
    {
    }
    ~JoiningThread()
    {
        if (!thread_.joinable())
            return;
        if (release_)
            release_();
        thread_.join();
    }
    JoiningThread(const JoiningThread &) = delete;
    JoiningThread &operator=(const JoiningThread &) = delete;

    // The usual join, once the test has done its part.
    void join() { thread_.join(); }
    bool joinable() const { return thread_.joinable(); }
    std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

private:
    std::function<void()> release_;
    std::thread thread_;
};
