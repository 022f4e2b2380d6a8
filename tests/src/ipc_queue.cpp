// Local datagram queues inside a simulated root: paths are rooted, a stale
// socket file is replaced, receiving never waits, and long datagrams are cut.
#include "src/ipc_queue.h"

#include "platform/root.h"
#include "sim/simroot.h"

#include "helpers.h"

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Both names begin with the five characters "/tmp/", which the short sender buffer in the first
// test relies on.
const char kAgent[] = "/tmp/queue.dbus-pinagent";
const char kWorker[] = "/tmp/queue.Vaviri-RER";

// Every case runs inside a fresh simulated root.
class IpcQueue : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no queue is created without a
    // working root.
    void SetUp() override { ASSERT_TRUE(root.ok()); }
    SimRoot root;
};

TEST_F(IpcQueue, DatagramsTravelBetweenRootedQueuesWithTheSenderPath)
{
    int worker = ipc_queue_create(kWorker);
    int agent = ipc_queue_create(kAgent);
    ASSERT_GE(worker, 0);
    ASSERT_GE(agent, 0);
    struct stat st;
    // The queue calls take the bare path while stat() gets the root's prefix, so this passes only
    // if the socket was bound inside the simulated root.
    ASSERT_EQ(stat((root.path() + kWorker).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    ASSERT_EQ(ipc_queue_send(agent, "PIN 123456", 10, kWorker), 1);
    char buffer[32] = {};
    // In and out: capacity before the call, datagram length after it, so it is set again before
    // the next receive.
    size_t size = sizeof buffer;
    char sender[64];
    // With no zero bytes in the buffer beforehand, the string comparison depends on the terminator
    // that the receive writes.
    memset(sender, 'x', sizeof sender);
    ASSERT_EQ(ipc_queue_receive(worker, buffer, &size, sender, sizeof sender), 1);
    EXPECT_EQ(std::string(buffer, size), "PIN 123456");
    EXPECT_STREQ(sender, kAgent);

    // A short sender buffer is filled and terminated.
    ASSERT_EQ(ipc_queue_send(agent, "x", 1, kWorker), 1);
    size = sizeof buffer;
    // Six bytes hold five characters of the sender path and the terminator, hence "/tmp/".
    char shortname[6];
    ASSERT_EQ(ipc_queue_receive(worker, buffer, &size, shortname, sizeof shortname), 1);
    EXPECT_STREQ(shortname, "/tmp/");

    EXPECT_EQ(ipc_queue_close(&worker), 1);
    EXPECT_EQ(worker, -1);
    // The first close set the descriptor to -1, so a repeated close finds nothing to do and
    // returns 0.
    EXPECT_EQ(ipc_queue_close(&worker), 0);
    ipc_queue_close(&agent);
}

TEST_F(IpcQueue, AStaleSocketFileIsReplaced)
{
    int first = ipc_queue_create(kWorker);
    ASSERT_GE(first, 0);
    // Plain close() does not unlink the path, and bind() fails on an existing one, so the second
    // create must remove it first.
    close(first); // the process died: the file stays
    int second = ipc_queue_create(kWorker);
    EXPECT_GE(second, 0);
    ipc_queue_close(&second);
}

TEST_F(IpcQueue, ReceivingWithNothingWaitingReturnsAtOnce)
{
    int fd = ipc_queue_create(kWorker);
    ASSERT_GE(fd, 0);
    char buffer[8];
    size_t size = sizeof buffer;
    EXPECT_EQ(ipc_queue_receive(fd, buffer, &size, nullptr, 0), 0);
    // An empty queue leaves the size as the caller set it.
    EXPECT_EQ(size, sizeof buffer);
    ipc_queue_close(&fd);
}

TEST_F(IpcQueue, ALongDatagramIsCutToTheBuffer)
{
    int worker = ipc_queue_create(kWorker);
    int agent = ipc_queue_create(kAgent);
    ASSERT_EQ(ipc_queue_send(agent, "0123456789", 10, kWorker), 1);
    ASSERT_EQ(ipc_queue_send(agent, "next", 4, kWorker), 1);
    char buffer[16] = {};
    // The limit is this size, not the 16-byte array: "0123" is delivered and "456789" is dropped,
    // not left for the next receive.
    size_t size = 4;
    ASSERT_EQ(ipc_queue_receive(worker, buffer, &size, nullptr, 0), 1);
    EXPECT_EQ(std::string(buffer, size), "0123");
    size = sizeof buffer;
    ASSERT_EQ(ipc_queue_receive(worker, buffer, &size, nullptr, 0), 1);
    EXPECT_EQ(std::string(buffer, size), "next") << "one datagram is one message";
    ipc_queue_close(&worker);
    ipc_queue_close(&agent);
}

TEST_F(IpcQueue, FailuresAreReportedNotHidden)
{
    int agent = ipc_queue_create(kAgent);
    ASSERT_GE(agent, 0);
    // Nobody is bound at the destination.
    EXPECT_EQ(ipc_queue_send(agent, "x", 1, kWorker), 0);
    // A folder that does not exist cannot hold a queue.
    LogCapture log;
    EXPECT_LT(ipc_queue_create("/no/such/folder/queue"), 0);
    // The logged path is the one the caller passed, without the root's prefix.
    EXPECT_NE(log.text().find("ipc_queue_create(): Couldn't bind to \"/no/such/folder/queue\""),
              std::string::npos);
    ipc_queue_close(&agent);
}

} // namespace
