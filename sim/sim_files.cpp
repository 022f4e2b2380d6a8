/*
 * Whole-file reads and writes (see sim_files.h).
 */
#include "sim/sim_files.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Moves whole files between disk and memory and decodes short hex keys, reporting success as a
// bool. Reading and key decoding both collect the input in a local buffer and judge it before they
// touch the caller's output, so a failed call leaves that output as it was. Writing goes through a
// second file that takes the target's place only after its data has been synced and closed. The
// functions share no state.
bool sim_file_read(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr)
        return false;
    std::vector<uint8_t> d;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        d.insert(d.end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    if (ok)
        *out = std::move(d);
    return ok;
}

bool sim_file_write(const std::string &path, const void *data, size_t length, unsigned mode)
{
    // The partial file lies in the same directory, hence normally on the same file system, which
    // rename needs to replace path in one step. O_TRUNC drops what an interrupted run left there.
    std::string partial = path + ".partial";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // A short write counts as failure; the rest is not tried again.
    bool ok = ::write(fd, data, length) == (ssize_t)length && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when the write
    // failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename(partial.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(partial.c_str());
    return ok;
}

bool sim_key_file_read(const char *path, uint8_t *out, size_t size, std::string *error)
{
    const bool from_stdin = strcmp(path, "-") == 0;
    const std::string name = from_stdin ? "standard input" : path;
    int fd = from_stdin ? STDIN_FILENO : ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + name + ": " + strerror(errno);
        return false;
    }
    /* A key file is short: one more byte than the buffer tells one too long. */
    char text[256];
    size_t n = 0;
    ssize_t got = 0;
    while (n < sizeof text && (got = ::read(fd, text + n, sizeof text - n)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        n += (size_t)got;
    }
    // close may change errno, so the value of a failed read is kept for the message.
    const int read_errno = errno;
    if (!from_stdin)
        ::close(fd);
    size_t first = 0, end = n;
    while (first < end && isspace((unsigned char)text[first]))
        first++;
    while (end > first && isspace((unsigned char)text[end - 1]))
        end--;
    // For a 16-byte key, 32 digits and a newline give n = 33 and end - first = 32, which passes. A
    // full buffer is refused, since more input may follow.
    bool ok = got >= 0 && n < sizeof text && end - first == 2 * size;
    for (size_t i = 0; ok && i < 2 * size; i++)
        ok = isxdigit((unsigned char)text[first + i]) != 0;
    for (size_t i = 0; ok && i < size; i++) {
        char byte[3] = {text[first + 2 * i], text[first + 2 * i + 1], 0};
        out[i] = (uint8_t)strtoul(byte, nullptr, 16);
        // The digits are key material; explicit_bzero is used because a plain memset of a dying
        // buffer may be optimised away.
        explicit_bzero(byte, sizeof byte);
    }
    explicit_bzero(text, sizeof text);
    if (got < 0)
        *error = "cannot read " + name + ": " + strerror(read_errno);
    else if (!ok)
        *error = name + " must hold " + std::to_string(2 * size) + " hex digits";
    return ok;
}
