/*
 * Whole-file reads and writes (see sim_files.h).
 */
#include "sim/sim_files.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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
    std::string partial = path + ".partial";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, data, length) == (ssize_t)length && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename(partial.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(partial.c_str());
    return ok;
}
