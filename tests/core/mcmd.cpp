// Command workers: order, capacity with and without blocking, flush, the end of a
// worker (also while callers wait for room), and jobs that queue more jobs.
#include "core/mcmd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

/* A job that blocks until the test opens the gate; tells when it has started. */
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int started = 0;

    static void job(void *p)
    {
        Gate *g = static_cast<Gate *>(p);
        std::unique_lock<std::mutex> lock(g->mu);
        g->started++;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->open; });
    }
    void wait_started(int n = 1)
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return started >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

/* Jobs that note their tag in the order they run. */
struct Log {
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    void add(int tag)
    {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(tag);
        threads.push_back(std::this_thread::get_id());
    }
};

struct Tagged {
    Log *log;
    int tag;
    static void job(void *p)
    {
        Tagged *t = static_cast<Tagged *>(p);
        t->log->add(t->tag);
    }
};

/* A new worker whose thread is held in g's job, so that what is queued next
 * stays queued until the test opens the gate; nullptr when that fails. */
mcmd *held_worker(uint32_t capacity, uint8_t block_when_full, Gate *g)
{
    mcmd *w = mcmd_new(capacity, block_when_full, 0);
    if (w == nullptr)
        return nullptr;
    if (mcmd_execute(w, Gate::job, g) != 0) {
        mcmd_terminate(w);
        mcmd_delete(&w);
        return nullptr;
    }
    g->wait_started();
    return w;
}

TEST(Mcmd, NewRefusesBadArguments)
{
    EXPECT_EQ(mcmd_new(0, 0, 0), nullptr);
    EXPECT_EQ(mcmd_new(20, 0, 1), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mcmd_new(0x2000000, 0, 0), nullptr); // no queue of that size
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("mbuf_create() failed\n"), std::string::npos) << out;
}

TEST(Mcmd, BadWorkersAreRefused)
{
    EXPECT_EQ(mcmd_execute(nullptr, Tagged::job, nullptr), -1);
    EXPECT_EQ(mcmd_busy(nullptr), -1);
    EXPECT_EQ(mcmd_flush(nullptr), -1);
    EXPECT_EQ(mcmd_finish(nullptr), -1);
    EXPECT_EQ(mcmd_terminate(nullptr), -1);
    EXPECT_EQ(mcmd_delete(nullptr), -1);
    mcmd *none = nullptr;
    EXPECT_EQ(mcmd_delete(&none), -1);
}

// Jobs run in the order queued, on the worker's own thread; a job without a
// function is skipped; mcmd_finish returns after the last job.
TEST(Mcmd, JobsRunInOrderOnTheWorkerThread)
{
    mcmd *w = mcmd_new(100, 0, 0);
    ASSERT_NE(w, nullptr);
    Log log;
    std::vector<Tagged> jobs(50);
    for (int i = 0; i < 50; i++) {
        jobs[i] = {&log, i};
        ASSERT_EQ(mcmd_execute(w, Tagged::job, &jobs[i]), 0);
        if (i == 10) {
            ASSERT_EQ(mcmd_execute(w, nullptr, nullptr), 0);
        }
    }
    EXPECT_EQ(mcmd_delete(&w), -1); // still accepting: nothing freed
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mcmd_finish(w), 0);
    ASSERT_EQ(log.order.size(), 50u); // all ran before finish returned
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(log.order[i], i);
    for (const std::thread::id &t : log.threads) {
        EXPECT_EQ(t, log.threads[0]);
        EXPECT_NE(t, std::this_thread::get_id());
    }
    EXPECT_EQ(mcmd_busy(w), -1);
    EXPECT_EQ(mcmd_execute(w, Tagged::job, &jobs[0]), -1);
    EXPECT_EQ(mcmd_flush(w), -1);
    EXPECT_EQ(mcmd_finish(w), -1);
    EXPECT_EQ(mcmd_terminate(w), -1);
    EXPECT_EQ(mcmd_delete(&w), 0);
    EXPECT_EQ(w, nullptr);
}

TEST(Mcmd, FullQueueRefusesWithoutBlocking)
{
    mcmd *w = mcmd_new(1, 0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(mcmd_busy(w), 0);
    Gate g;
    Log log;
    Tagged a = {&log, 1}, b = {&log, 2};
    ASSERT_EQ(mcmd_execute(w, Gate::job, &g), 0);
    g.wait_started();
    ASSERT_EQ(mcmd_execute(w, Tagged::job, &a), 0);
    EXPECT_EQ(mcmd_execute(w, Tagged::job, &b), -1);
    EXPECT_EQ(mcmd_busy(w), 2);
    g.release();
    EXPECT_EQ(mcmd_finish(w), 0);
    EXPECT_EQ(log.order, std::vector<int>{1});
    EXPECT_EQ(mcmd_delete(&w), 0);
}

// With blocking, the third caller waits until the running job ends, then queues.
TEST(Mcmd, FullQueueBlocksUntilThereIsRoom)
{
    Gate g;
    mcmd *w = held_worker(1, 1, &g);
    ASSERT_NE(w, nullptr);
    Log log;
    Tagged a = {&log, 1}, b = {&log, 2};
    ASSERT_EQ(mcmd_execute(w, Tagged::job, &a), 0);
    std::atomic<int> rc{-2};
    std::thread caller([&] { rc = mcmd_execute(w, Tagged::job, &b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rc.load(), -2); // still waiting: the gate holds the queue full
    g.release();
    caller.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(mcmd_finish(w), 0);
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(mcmd_delete(&w), 0);
}

// A worker stopped while a caller waits for room: the caller gets -1 and its job
// is neither queued nor run (it would never run: the thread has ended). Finish
// still runs the queued job, terminate drops it.
TEST(Mcmd, StoppingWhileCallersWaitRefusesThem)
{
    for (bool terminate : {false, true}) {
        Gate g;
        mcmd *w = held_worker(1, 1, &g);
        ASSERT_NE(w, nullptr);
        Log log;
        Tagged queued = {&log, 1}, waiting = {&log, 2};
        ASSERT_EQ(mcmd_execute(w, Tagged::job, &queued), 0);
        std::atomic<int> rc{-2};
        std::thread caller([&] { rc = mcmd_execute(w, Tagged::job, &waiting); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30)); // let it wait
        std::atomic<int> stop_rc{-2};
        std::thread stopper([&] { stop_rc = terminate ? mcmd_terminate(w) : mcmd_finish(w); });
        caller.join(); // refused as soon as accepting ends
        EXPECT_EQ(rc.load(), -1) << terminate;
        EXPECT_EQ(stop_rc.load(), -2) << terminate; // the gate still holds the thread
        g.release();
        stopper.join();
        EXPECT_EQ(stop_rc.load(), 0);
        EXPECT_EQ(log.order, terminate ? std::vector<int>{} : std::vector<int>{1}) << terminate;
        EXPECT_EQ(mcmd_delete(&w), 0);
    }
}

TEST(Mcmd, FlushDropsQueuedJobsButNotTheRunningOne)
{
    Gate g;
    mcmd *w = held_worker(10, 0, &g);
    ASSERT_NE(w, nullptr);
    Log log;
    Tagged jobs[3] = {{&log, 1}, {&log, 2}, {&log, 3}};
    for (Tagged &t : jobs)
        ASSERT_EQ(mcmd_execute(w, Tagged::job, &t), 0);
    EXPECT_EQ(mcmd_busy(w), 4);
    EXPECT_EQ(mcmd_flush(w), 0);
    EXPECT_EQ(mcmd_busy(w), 1);
    ASSERT_EQ(mcmd_execute(w, Tagged::job, &jobs[2]), 0);
    g.release();
    EXPECT_EQ(mcmd_finish(w), 0);
    EXPECT_EQ(log.order, std::vector<int>{3});
    EXPECT_EQ(mcmd_delete(&w), 0);
}

TEST(Mcmd, TerminateDropsQueuedJobs)
{
    Gate g;
    mcmd *w = held_worker(10, 0, &g);
    ASSERT_NE(w, nullptr);
    Log log;
    Tagged t = {&log, 1};
    ASSERT_EQ(mcmd_execute(w, Tagged::job, &t), 0);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g.release();
    });
    EXPECT_EQ(mcmd_terminate(w), 0); // returns once the gate job has ended
    {
        std::lock_guard<std::mutex> lock(g.mu);
        EXPECT_TRUE(g.open);
    }
    opener.join();
    EXPECT_TRUE(log.order.empty());
    EXPECT_EQ(mcmd_delete(&w), 0);
}

// A job may queue further jobs on its own worker and ask it how busy it is.
struct Chain {
    mcmd *w;
    Log log;
    std::atomic<int> left{5};
    std::atomic<int> busy_seen{-2};
    static void job(void *p)
    {
        Chain *c = static_cast<Chain *>(p);
        c->log.add(c->left);
        c->busy_seen = mcmd_busy(c->w);
        if (--c->left > 0) {
            EXPECT_EQ(mcmd_execute(c->w, job, c), 0);
        }
    }
};

TEST(Mcmd, JobsMayQueueJobsOnTheirOwnWorker)
{
    Chain c;
    c.w = mcmd_new(2, 1, 0);
    ASSERT_NE(c.w, nullptr);
    ASSERT_EQ(mcmd_execute(c.w, Chain::job, &c), 0);
    while (c.left.load() > 0 || mcmd_busy(c.w) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(c.log.order, (std::vector<int>{5, 4, 3, 2, 1}));
    EXPECT_EQ(c.busy_seen.load(), 1); // itself, running
    EXPECT_EQ(mcmd_finish(c.w), 0);
    EXPECT_EQ(mcmd_delete(&c.w), 0);
}

// A job on a full blocking worker cannot wait for room (only its own thread could
// make it), nor stop or delete its worker: it is refused instead of hanging.
struct SelfRefusal {
    mcmd *w;
    std::atomic<int> second{-2}, third{-2}, finish{-2}, terminate{-2}, del{-2};
    static void noop(void *) {}
    static void job(void *p)
    {
        SelfRefusal *s = static_cast<SelfRefusal *>(p);
        s->second = mcmd_execute(s->w, noop, nullptr); // fills the queue of 1
        s->third = mcmd_execute(s->w, noop, nullptr);
        s->finish = mcmd_finish(s->w);
        s->terminate = mcmd_terminate(s->w);
        mcmd *w = s->w;
        s->del = mcmd_delete(&w);
        s->del.notify_one();
    }
};

TEST(Mcmd, JobsCannotDeadlockTheirOwnWorker)
{
    SelfRefusal s;
    s.w = mcmd_new(1, 1, 0);
    ASSERT_NE(s.w, nullptr);
    ASSERT_EQ(mcmd_execute(s.w, SelfRefusal::job, &s), 0);
    s.del.wait(-2);
    EXPECT_EQ(mcmd_finish(s.w), 0); // still accepting: the job's calls were refused
    EXPECT_EQ(s.second.load(), 0);
    EXPECT_EQ(s.third.load(), -1);
    EXPECT_EQ(s.finish.load(), -1);
    EXPECT_EQ(s.terminate.load(), -1);
    EXPECT_EQ(s.del.load(), -1);
    EXPECT_EQ(mcmd_delete(&s.w), 0);
}

// Many producers on a small blocking queue: every job runs once, and each
// producer's jobs keep their order.
TEST(Mcmd, ManyProducersOnABlockingQueue)
{
    constexpr int kProducers = 4, kJobs = 100;
    mcmd *w = mcmd_new(4, 1, 0);
    ASSERT_NE(w, nullptr);
    Log log;
    std::vector<Tagged> jobs(kProducers * kJobs);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobs; i++) {
                Tagged &t = jobs[p * kJobs + i];
                t = {&log, p * kJobs + i};
                EXPECT_EQ(mcmd_execute(w, Tagged::job, &t), 0);
            }
        });
    }
    for (std::thread &t : producers)
        t.join();
    EXPECT_EQ(mcmd_finish(w), 0);
    ASSERT_EQ(log.order.size(), (size_t)(kProducers * kJobs));
    std::vector<int> last(kProducers, -1);
    for (int tag : log.order) {
        EXPECT_GT(tag, last[tag / kJobs]);
        last[tag / kJobs] = tag;
    }
    EXPECT_EQ(mcmd_delete(&w), 0);
}

} // namespace
