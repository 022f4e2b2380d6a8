/*
 * The simulated authentication co-processor (see sim_copro.h).
 */
#include "sim/sim_copro.h"

#include <cerrno>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {
// Models a chip's registers behind file operations. A write is decoded as a request that either
// changes the registers or stages a reply for its descriptor, which the next read there hands out
// once. A challenge has to be stored before a signature is started, and the status is settled by
// that start. Registers and test switches share one lock.
const uint8_t INFO[9] = {0x05, 0x01, 0x02, 0x00,
                         (SimCoPro::DEVICE_ID >> 24) & 0xFF, (SimCoPro::DEVICE_ID >> 16) & 0xFF,
                         (SimCoPro::DEVICE_ID >> 8) & 0xFF,  SimCoPro::DEVICE_ID & 0xFF,
                         0x00};
const size_t PAGE = 128;
const size_t MAX_CHALLENGE = 20;
} // namespace

SimCoPro::SimCoPro()
    : SimDevice("/dev/apple-co-pro"),
      certificate_(sim_copro_certificate_der,
                   sim_copro_certificate_der + sim_copro_certificate_der_len)
{
}

void SimCoPro::set_certificate(std::vector<uint8_t> certificate)
{
    std::lock_guard<std::mutex> g(lock_);
    certificate_ = std::move(certificate);
}

void SimCoPro::fail_writes(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    fail_writes_ = on;
}

// Pages count from 0, so page 0 is register 0x31; the initial -1 matches no page.
void SimCoPro::short_page(int page, int length)
{
    std::lock_guard<std::mutex> g(lock_);
    short_page_ = page;
    short_length_ = length;
}

void SimCoPro::set_result(int result)
{
    std::lock_guard<std::mutex> g(lock_);
    result_ = result;
}

void SimCoPro::busy_polls(int polls)
{
    std::lock_guard<std::mutex> g(lock_);
    busy_polls_ = polls;
}

std::vector<uint8_t> SimCoPro::challenge() const
{
    std::lock_guard<std::mutex> g(lock_);
    return challenge_;
}

std::vector<uint8_t> SimCoPro::certificate() const
{
    std::lock_guard<std::mutex> g(lock_);
    return certificate_;
}

std::vector<std::vector<uint8_t>> SimCoPro::requests() const
{
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

int SimCoPro::closes() const
{
    int n = 0;
    for (const auto &entry : log())
        n += entry.kind == SimRequest::Close;
    return n;
}

int SimCoPro::successful_opens() const
{
    int n = 0;
    for (const auto &entry : log())
        n += entry.kind == SimRequest::Open && entry.error == 0;
    return n;
}

int SimCoPro::answer(unsigned long, unsigned long)
{
    return ENOTTY;
}

// Returns everything readable from the address, and write trims it to the count asked for: address
// 0x04 gives the last five INFO bytes.
std::vector<uint8_t> SimCoPro::contents_from(uint8_t address) const
{
    if (address < sizeof INFO)
        return std::vector<uint8_t>(INFO + address, INFO + sizeof INFO);
    if (address == 0x10)
        return {status_};
    if (address == 0x12)
        return signature_;
    if (address == 0x30)
        return {static_cast<uint8_t>(certificate_.size() >> 8),
                static_cast<uint8_t>(certificate_.size())};
    if (address >= 0x31 && address <= 0x3F) {
        // With a 200-byte certificate, 0x32 covers bytes 128 to 199 and is padded with 56 zeros;
        // 0x33 starts past the end and is all zeros.
        size_t first = (address - 0x31) * PAGE;
        size_t last = std::min(first + PAGE, certificate_.size());
        std::vector<uint8_t> page;
        if (first < last)
            page.assign(certificate_.begin() + first, certificate_.begin() + last);
        page.resize(PAGE, 0);
        if (address - 0x31 == short_page_)
            page.resize(short_length_);
        return page;
    }
    return std::vector<uint8_t>(PAGE, 0);
}

// Leaves signature_ empty on any failure, which write turns into result 0. The first
// EVP_DigestSign call only asks for the size; the second signs and gives the final length.
void SimCoPro::sign()
{
    signature_.clear();
    const unsigned char *der = sim_copro_private_key_der;
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &der, sim_copro_private_key_der_len);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    size_t length = 0;
    if (key && ctx && !challenge_.empty() &&
        EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, challenge_.data(), challenge_.size()) == 1) {
        signature_.resize(length);
        if (EVP_DigestSign(ctx, signature_.data(), &length, challenge_.data(),
                           challenge_.size()) != 1)
            signature_.clear();
        else
            signature_.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}

ssize_t SimCoPro::write(int fd, const void *buf, size_t count)
{
    std::lock_guard<std::mutex> g(lock_);
    const uint8_t *request = static_cast<const uint8_t *>(buf);
    if (fail_writes_) {
        errno = EIO;
        return -1;
    }
    // The length test comes first because the later ones read bytes 1 and 2. A write request must
    // carry exactly the bytes it announces.
    if (count < 3 || request[1] > 1 || (request[1] == 0 && count != 3u + request[2])) {
        errno = EINVAL;
        return -1;
    }
    uint8_t address = request[0];
    // Recorded before the busy and address checks, so refused polls and unknown addresses are
    // listed too, but malformed requests are not.
    requests_.emplace_back(request, request + count);
    if (request[1] == 1) {
        // Each refusal uses up one poll: after busy_polls(2) and a start, two status requests fail
        // and the third is answered.
        if (address == 0x10 && busy_left_ > 0) {
            busy_left_--;
            errno = EREMOTEIO;
            return -1;
        }
        std::vector<uint8_t> contents = contents_from(address);
        if (contents.size() > request[2])
            contents.resize(request[2]);
        // Replaces any reply still unread on this descriptor.
        pending_[fd] = contents;
        return static_cast<ssize_t>(count);
    }
    const uint8_t *data = request + 3;
    if (address == 0x10 && request[2] == 1) {
        if (data[0] == 1) {
            sign();
            int result = signature_.empty() ? 0 : result_;
            // The default result 1 gives status 0x10; a failed signature gives 0x00.
            status_ = static_cast<uint8_t>((result & 0x07) << 4);
            busy_left_ = busy_polls_;
        }
        return static_cast<ssize_t>(count);
    }
    if (address == 0x20 && request[2] >= 2) {
        size_t length = static_cast<size_t>(data[0] << 8 | data[1]);
        // The announced count includes the two length bytes: a 20-byte challenge has count 22 and
        // starts with 0x00 0x14.
        if (length < 1 || length > MAX_CHALLENGE || length != request[2] - 2u) {
            errno = EINVAL;
            return -1;
        }
        challenge_.assign(data + 2, data + 2 + length);
        return static_cast<ssize_t>(count);
    }
    errno = EINVAL;
    return -1;
}

ssize_t SimCoPro::read(int fd, void *buf, size_t count)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = pending_.find(fd);
    if (it == pending_.end())
        return 0;
    size_t n = std::min(count, it->second.size());
    memcpy(buf, it->second.data(), n);
    // The whole reply goes, even when the buffer took only part of it; a further read returns 0
    // until a new request.
    pending_.erase(it);
    return static_cast<ssize_t>(n);
}

int SimCoPro::close(int fd)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // Keeps a reused descriptor number from receiving an old reply. The inner scope releases
        // the lock before the base class runs, since std::mutex cannot be locked twice by one
        // thread.
        pending_.erase(fd);
    }
    return SimDevice::close(fd);
}
