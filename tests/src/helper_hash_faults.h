// A file hash that fails, through the seam of sha256_host_file: the nth open
// made while the helper lives fails, or the reads of the nth opened file fail
// after its first (a part of the file was hashed). The real open and read
// come back when the helper ends.
#pragma once

#include "src/utils.h"

#include <cerrno>
#include <unistd.h>

class HashFault {
public:
    enum Where { Open, Read };
    HashFault(Where where, int nth)
    {
        where_ = where;
        nth_ = nth;
        opens_ = 0;
        reads_ = 0;
        sha256_host_file_set_io(open_fn, read_fn);
    }
    ~HashFault() { sha256_host_file_set_io(nullptr, nullptr); }
    HashFault(const HashFault &) = delete;
    HashFault &operator=(const HashFault &) = delete;

private:
    static int open_fn(const char *path, int flags, mode_t mode)
    {
        reads_ = 0;
        if (++opens_ == nth_ && where_ == Open) {
            errno = ENOENT;
            return -1;
        }
        return open_host_file(path, flags, mode);
    }
    static ssize_t read_fn(int fd, void *buf, size_t count)
    {
        if (where_ == Read && opens_ == nth_ && reads_++ > 0) {
            errno = EIO;
            return -1;
        }
        return read(fd, buf, count);
    }
    static inline Where where_ = Open;
    static inline int nth_ = 0, opens_ = 0, reads_ = 0;
};
