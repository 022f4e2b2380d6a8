/*
 * The simulated flash partition (see sim_flash.h).
 */
#include "sim/sim_flash.h"

#include "platform/display_dev.h"
#include "platform/root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Keeps a flash partition in a byte vector that starts erased, and answers reads, writes and
// control requests from it as an MTD character device would. Reads copy out of the vector, writes
// can only clear bits in it, and the erase request is what sets whole blocks back to 0xFF. Each
// write first passes the fault switches, then the alignment and range checks, and only then
// changes bytes and counters. The lock guards the bytes, switches and counters against a test that
// inspects them while the application runs.
SimFlash::SimFlash(int index, uint32_t size, uint32_t erase_size, uint32_t write_size)
    : SimDevice("/dev/mtd" + std::to_string(index)), erase_size_(erase_size),
      write_size_(write_size), bytes_(size, 0xFF)
{
}

std::vector<uint8_t> SimFlash::contents() const
{
    std::lock_guard<std::mutex> g(lock_);
    return bytes_;
}

// Replaces bytes directly, without the bit-clearing rule or the counters. A shorter vector leaves
// the rest of the partition as it was; the excess of a longer one is dropped.
void SimFlash::set_contents(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    std::copy_n(bytes.begin(), std::min(bytes.size(), bytes_.size()), bytes_.begin());
}

void SimFlash::fail_read(int err)
{
    std::lock_guard<std::mutex> g(lock_);
    fail_read_ = err;
}

// With good = 2, count = 1 and err = EIO, the first two writes pass, the third fails and later
// ones pass again. A negative count is never reduced, so the failures go on until the switch is
// changed.
void SimFlash::fail_writes(int good, int count, int err)
{
    std::lock_guard<std::mutex> g(lock_);
    good_writes_ = good;
    failing_writes_ = err != 0 ? count : 0;
    fail_write_ = err;
}

int SimFlash::writes_over_data() const
{
    std::lock_guard<std::mutex> g(lock_);
    return writes_over_data_;
}

uint64_t SimFlash::bytes_erased() const
{
    std::lock_guard<std::mutex> g(lock_);
    return erased_;
}

uint64_t SimFlash::bytes_written() const
{
    std::lock_guard<std::mutex> g(lock_);
    return written_;
}

ssize_t SimFlash::pread(int, void *buf, size_t count, off_t offset)
{
    std::lock_guard<std::mutex> g(lock_);
    if (fail_read_ != 0) {
        errno = fail_read_;
        return -1;
    }
    // The sign is checked before the cast to size_t, which would turn a negative offset into a
    // huge one.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if ((size_t)offset >= bytes_.size())
        return 0;
    // A read across the end comes up short: 64 bytes asked at 0x3FFF0 of a 0x40000-byte partition
    // give 16.
    size_t n = std::min(count, bytes_.size() - (size_t)offset);
    memcpy(buf, bytes_.data() + offset, n);
    return (ssize_t)n;
}

ssize_t SimFlash::pwrite(int, const void *buf, size_t count, off_t offset)
{
    std::lock_guard<std::mutex> g(lock_);
    // The switches come before the argument checks, so a write refused below for its alignment
    // still uses up one of the good ones.
    if (fail_write_ != 0) {
        if (good_writes_ > 0) {
            good_writes_--;
        } else if (failing_writes_ != 0) {
            if (failing_writes_ > 0)
                failing_writes_--;
            errno = fail_write_;
            return -1;
        }
    }
    if (offset < 0 || offset % write_size_ != 0 || count % write_size_ != 0 ||
        (size_t)offset + count > bytes_.size()) {
        errno = EINVAL;
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    bool over_data = false;
    for (size_t i = 0; i < count; i++) {
        uint8_t &cell = bytes_[(size_t)offset + i];
        if (cell != 0xFF)
            over_data = true;
        // A cell holding 0xF0 that is written with 0x3C becomes 0x30. The write counts once in
        // writes_over_data_, however many such cells it meets.
        cell &= in[i];
    }
    if (over_data)
        writes_over_data_++;
    written_ += count;
    return (ssize_t)count;
}

// pwrite stores straight into bytes_, so nothing is waiting to be flushed.
int SimFlash::fsync(int)
{
    return 0;
}

// The result is 0 or an errno value, unlike pread and pwrite, which set errno and return -1.
int SimFlash::answer(unsigned long request, unsigned long arg)
{
    switch (request) {
    case MEMGETINFO: {
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = (uint32_t)bytes_.size();
        info.erasesize = erase_size_;
        info.writesize = write_size_;
        memcpy(reinterpret_cast<void *>(arg), &info, sizeof info);
        return 0;
    }
    case MEMERASE: {
        erase_info_user e;
        memcpy(&e, reinterpret_cast<const void *>(arg), sizeof e);
        // The sum is taken in 64 bits: start 0xFFFF0000 with length 0x10000 would wrap to 0 in 32
        // bits and pass the range check.
        if (e.start % erase_size_ != 0 || e.length % erase_size_ != 0 ||
            uint64_t(e.start) + e.length > bytes_.size())
            return EINVAL;
        std::fill_n(bytes_.begin() + e.start, e.length, 0xFF);
        erased_ += e.length;
        return 0;
    }
    default:
        return ENOTTY;
    }
}

std::shared_ptr<SimFlash> sim_flash_install(int index, uint32_t size, uint32_t erase_size,
                                            uint32_t write_size)
{
    auto flash = sim_install<SimFlash>(index, size, erase_size, write_size);
    // With index 3 the list names mtd0 bootloader, mtd1 kernel, mtd2 rootfs and mtd3 screens. The
    // earlier entries are text only; no device is registered for them here. If the list cannot be
    // opened, the flash is still returned.
    if (FILE *f = vqx_fopen(MTD_LIST, "w")) {
        fprintf(f, "dev:    size   erasesize  name\n");
        for (int i = 0; i < index; i++)
            fprintf(f, "mtd%d: %08x %08x \"%s\"\n", i, 0x20000u, erase_size,
                    i == 0 ? "bootloader" : i == 1 ? "kernel" : "rootfs");
        fprintf(f, "mtd%d: %08x %08x \"screens\"\n", index, size, erase_size);
        fclose(f);
    }
    return flash;
}
