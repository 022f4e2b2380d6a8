// The host in memory (see helper_memory_host.h).
#include "helper_memory_host.h"

#include "helper_link.h"
#include "helper_memory_scan.h"
#include "src/Retail_API.h"
#include "src/host_block.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

namespace {

// Plays the host over two byte queues: send_command frames an APDU into inbox, the link functions
// hand those bytes to the block reader, and what the terminal writes piles up in outbox for
// answers(). The MemoryHost constructor empties the queues and installs the link table, and the
// destructor takes it out again. All this state is file-wide behind one mutex, so two MemoryHost
// objects alive together would mix their traffic.
std::mutex lock;
std::deque<uint8_t> inbox;
std::vector<uint8_t> outbox;
int poll_count = 0;
std::function<void(const std::vector<uint8_t> &)> block_hook;

int mem_read_check(int, int)
{
    std::lock_guard<std::mutex> g(lock);
    poll_count++;
    return inbox.empty() ? 0 : 1;
}

int mem_read(int, uint8_t *buffer, size_t size)
{
    std::lock_guard<std::mutex> g(lock);
    if (inbox.empty())
        return -1;
    // A read takes at most what is queued: asked for 10 bytes with 3 waiting it returns 3, while a
    // smaller request leaves the rest for the next call.
    size_t n = std::min(size, inbox.size());
    std::copy(inbox.begin(), inbox.begin() + (long)n, buffer);
    inbox.erase(inbox.begin(), inbox.begin() + (long)n);
    return (int)n;
}

int mem_write_check(int) { return 1; }

int mem_write(int, const uint8_t *data, size_t length)
{
    // The hook is copied under the lock but called after its release, because it may call
    // send_command, which takes the same non-recursive mutex and would deadlock.
    std::function<void(const std::vector<uint8_t> &)> hook;
    {
        std::lock_guard<std::mutex> g(lock);
        outbox.insert(outbox.end(), data, data + length);
        hook = block_hook;
    }
    if (hook)
        hook(std::vector<uint8_t>(data, data + length));
    return (int)length;
}

const HostBlockLink kMemoryLink = {mem_read_check, mem_read, mem_write_check, mem_write};

} // namespace

MemoryHost::MemoryHost()
{
    std::lock_guard<std::mutex> g(lock);
    inbox.clear();
    outbox.clear();
    poll_count = 0;
    datasource = 10000;
    host_block_set_link(&kMemoryLink);
}

MemoryHost::~MemoryHost()
{
    host_block_set_link(nullptr);
    std::lock_guard<std::mutex> g(lock);
    block_hook = nullptr;
}

void MemoryHost::on_block(std::function<void(const std::vector<uint8_t> &)> hook)
{
    std::lock_guard<std::mutex> g(lock);
    block_hook = std::move(hook);
}

void MemoryHost::clear_commands()
{
    std::lock_guard<std::mutex> g(lock);
    inbox.clear();
}

void MemoryHost::send_command(const std::vector<uint8_t> &apdu)
{
    // The length field is one byte, so an APDU must not exceed 255 bytes; one of five bytes starts
    // the block with 01 00 05.
    std::vector<uint8_t> b = {0x01, 0x00, (uint8_t)apdu.size()};
    b.insert(b.end(), apdu.begin(), apdu.end());
    b = block(b);
    std::lock_guard<std::mutex> g(lock);
    inbox.insert(inbox.end(), b.begin(), b.end());
}

std::vector<uint8_t> MemoryHost::answers() const
{
    std::lock_guard<std::mutex> g(lock);
    return outbox;
}

namespace {

/* The value of the first element in sent with the tag (its bytes) and a
 * one-byte length; empty when there is none. */
std::vector<uint8_t> sent_value(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &tag)
{
    auto at = std::search(sent.begin(), sent.end(), tag.begin(), tag.end());
    // Covers a missing tag (at is the end) as well as a tag with no length byte after it: a
    // three-byte tag needs four bytes left.
    if (sent.end() - at < (long)tag.size() + 1)
        return {};
    at += (long)tag.size();
    size_t length = *at++;
    if ((size_t)(sent.end() - at) < length)
        return {};
    return std::vector<uint8_t>(at, at + (long)length);
}

} // namespace

std::string online_exchange_kept(const MemoryHost &host, const std::vector<uint8_t> &pan,
                                 const std::vector<uint8_t> &track2,
                                 const std::vector<uint8_t> &answer)
{
    const std::vector<uint8_t> sent = host.answers();
    const std::vector<uint8_t> block = sent_value(sent, {0xDF, 0xAE, 0x04});
    // static_storage_holds finds nothing for an empty value, so without this check a missing block
    // would pass as wiped.
    if (block.size() != 8)
        return "no PIN block went out";
    if (std::search(sent.begin(), sent.end(), track2.begin(), track2.end()) == sent.end())
        return "track 2 did not go out";
    return static_storage_finds({{"account number", pan},
                                 {"track 2", track2},
                                 {"PIN block", block},
                                 {"the host's answer", answer}});
}

int MemoryHost::polls() const
{
    std::lock_guard<std::mutex> g(lock);
    return poll_count;
}

std::vector<uint8_t> status_block(uint8_t sw1, uint8_t sw2)
{
    return block({0x01, 0x00, 0x02, sw1, sw2});
}
