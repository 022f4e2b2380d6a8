/*
 * The simulated authentication co-processor behind /dev/apple-co-pro.
 *
 * A register model of the chip as its driver presents it: each write is one
 * request (address, direction 1 read / 0 write, byte count, and for a write
 * the bytes); a read request makes the next read on that descriptor return the
 * register contents from that address.
 *
 *   0x00-0x08  device version, firmware version, protocol 2.0, device ID
 *              (0x04-0x07), error code
 *   0x10       control: 1 signs the challenge; read, the result in bits 4-6
 *              (1: signature ready)
 *   0x12       the 128-byte signature: RSA-1024, PKCS#1 v1.5 over the SHA-1
 *              digest of the challenge
 *   0x20       challenge length (2 bytes), then the challenge (1 to 20 bytes)
 *   0x30       certificate length (2 bytes); 0x31 upward its pages of 128
 *
 * The key and certificate are fixed (sim_copro_keys.cpp); a test may install
 * another certificate. Switches: open fails, every write fails with EIO, a page
 * comes back short, the signature result is another value, the chip stays busy
 * (a read request of 0x10 answered with EREMOTEIO) for a number of polls.
 *
 * Any thread may call it; its state is guarded by the device lock.
 */
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/sim_device.h"

extern const unsigned char sim_copro_certificate_der[];
extern const unsigned int sim_copro_certificate_der_len;
extern const unsigned char sim_copro_private_key_der[];
extern const unsigned int sim_copro_private_key_der_len;

class SimCoPro : public SimDevice {
public:
    SimCoPro();

    /* The device ID of registers 0x04-0x07. */
    static constexpr uint32_t DEVICE_ID = 0x00000200;

    /* Switches. */
    void set_certificate(std::vector<uint8_t> certificate);
    void fail_writes(bool on);                 /* every write: EIO */
    void short_page(int page, int length);      /* page register reads give length bytes */
    void set_result(int result);                /* what a signature start reports */
    void busy_polls(int polls);                 /* status reads refused after a start */

    /* What it was given and how it was used. */
    std::vector<uint8_t> challenge() const;
    std::vector<uint8_t> certificate() const;
    /* Every request taken (address, direction, count and written bytes), in
     * order. */
    std::vector<std::vector<uint8_t>> requests() const;
    int closes() const;
    int successful_opens() const;

    int close(int fd) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    std::vector<uint8_t> contents_from(uint8_t address) const; /* lock held */
    void sign();                                               /* lock held */

    std::vector<uint8_t> certificate_;
    std::vector<uint8_t> challenge_;
    std::vector<uint8_t> signature_;
    std::vector<std::vector<uint8_t>> requests_;
    std::map<int, std::vector<uint8_t>> pending_; /* descriptor -> bytes of its read */
    uint8_t status_ = 0;
    bool fail_writes_ = false;
    int short_page_ = -1;
    int short_length_ = 0;
    int result_ = 1;
    int busy_polls_ = 0;
    int busy_left_ = 0;
};
