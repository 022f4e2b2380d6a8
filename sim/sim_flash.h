/*
 * The simulated flash partition "screens": a NOR-like MTD character device
 * "/dev/mtdN" and its line in the partition list <root>/proc/mtd.
 *
 * The device answers MEMGETINFO with its size, erase size and write size and
 * MEMERASE over whole erase blocks (anything unaligned or beyond the end is
 * refused with EINVAL); erased bytes read 0xFF. Positioned writes must start
 * and end on the write size. Flash can only clear bits: a write over a byte
 * that is not erased stores the AND of both, as the chip does, and is counted,
 * so that a writer that forgot to erase is seen.
 *
 * Switches make reads fail, and make a run of writes fail after a number of
 * good ones (a fault part-way through a write-back). The log of SimDevice
 * counts the requests; erases and writes are counted here.
 */
#pragma once

#include "sim/sim_device.h"

#include <cstdint>
#include <vector>

class SimFlash : public SimDevice {
public:
    /* The partition /dev/mtd<index> of size bytes. */
    SimFlash(int index, uint32_t size, uint32_t erase_size, uint32_t write_size);

    /* The whole partition's bytes; and a replacement of them. */
    std::vector<uint8_t> contents() const;
    void set_contents(const std::vector<uint8_t> &bytes);

    /* Makes every positioned read fail with err (0 clears). */
    void fail_read(int err);
    /* After good writes succeed, the next count writes fail with err (count
     * -1: all of them); 0 for err clears. */
    void fail_writes(int good, int count, int err);

    /* Writes that met a byte not erased. */
    int writes_over_data() const;
    /* Bytes erased and written since the start. */
    uint64_t bytes_erased() const;
    uint64_t bytes_written() const;

    ssize_t pread(int fd, void *buf, size_t count, off_t offset) override;
    ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) override;
    int fsync(int fd) override;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    const uint32_t erase_size_;
    const uint32_t write_size_;
    std::vector<uint8_t> bytes_;
    int fail_read_ = 0;
    int good_writes_ = 0;
    int failing_writes_ = 0;
    int fail_write_ = 0;
    int writes_over_data_ = 0;
    uint64_t erased_ = 0;
    uint64_t written_ = 0;
};

/* Registers a fresh flash partition "screens" as /dev/mtd<index> (erased),
 * and writes <root>/proc/mtd listing it after a few other partitions. */
std::shared_ptr<SimFlash> sim_flash_install(int index = 3, uint32_t size = 0x40000,
                                            uint32_t erase_size = 0x10000,
                                            uint32_t write_size = 0x800);
