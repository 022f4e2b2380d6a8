/*
 * The root folder: prefixes absolute paths with VQX_ROOT (see root.h).
 */
#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

/* The root from VQX_ROOT and its length without trailing slashes; length 0 when
 * VQX_ROOT is unset, empty or "/" (no root). */
const char *root_env(size_t *len)
{
    const char *env = getenv("VQX_ROOT");
    size_t n = env ? strlen(env) : 0;
    while (n > 0 && env[n - 1] == '/')
        n--;
    *len = n;
    return env;
}

/* FNV-1a over the root: a short, stable tag that tells two roots apart. */
uint32_t root_tag(const char *root, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)root[i];
        h *= 16777619u;
    }
    return h;
}

/* Runs call on the rooted form of path, built in a PATH_MAX buffer; failure
 * (with errno from vqx_path) when the rooted path cannot be built. */
template <typename Result, typename Call>
Result on_rooted(const char *path, Result failure, Call call)
{
    char buf[PATH_MAX];
    return vqx_path(path, buf, sizeof buf) == 0 ? call(buf) : failure;
}

/* The write observers by folder (without trailing slashes). */
std::mutex observers_lock;
std::map<std::string, std::shared_ptr<const VqxWriteObserver>> observers;

/* The observer of the folder path lies in, or none. */
std::shared_ptr<const VqxWriteObserver> observer_of(const char *path)
{
    std::lock_guard<std::mutex> g(observers_lock);
    for (const auto &[folder, observer] : observers)
        if (strncmp(path, folder.c_str(), folder.size()) == 0 && path[folder.size()] == '/')
            return observer;
    return nullptr;
}

/* A stream on a real file whose writes are handed to an observer at close.
 * The real stream is used for its descriptor only, so that every write is in
 * the file at once. */
struct ObservedFile {
    FILE *real;
    std::string path; /* unrooted */
    std::string written;
    std::shared_ptr<const VqxWriteObserver> observer;
};

ssize_t observed_read(void *cookie, char *buf, size_t size)
{
    return read(fileno(static_cast<ObservedFile *>(cookie)->real), buf, size);
}

ssize_t observed_write(void *cookie, const char *buf, size_t size)
{
    auto *o = static_cast<ObservedFile *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fileno(o->real), buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    o->written.append(buf, done);
    return done > 0 ? (ssize_t)done : -1;
}

int observed_seek(void *cookie, off64_t *offset, int whence)
{
    off_t at = lseek(fileno(static_cast<ObservedFile *>(cookie)->real), *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int observed_close(void *cookie)
{
    std::unique_ptr<ObservedFile> o(static_cast<ObservedFile *>(cookie));
    int result = fclose(o->real);
    if (!o->written.empty())
        (*o->observer)(o->path.c_str(), o->written);
    return result;
}

/* Wraps real, opened with mode on the unrooted path, in an observed stream;
 * real is closed when that fails. */
FILE *observed_stream(FILE *real, const char *path, const char *mode,
                      std::shared_ptr<const VqxWriteObserver> observer)
{
    auto *o = new ObservedFile{real, path, std::string(), std::move(observer)};
    FILE *f = fopencookie(o, mode,
                          {observed_read, observed_write, observed_seek, observed_close});
    if (f == nullptr) {
        int err = errno;
        fclose(real);
        delete o;
        errno = err;
    }
    return f;
}

} // namespace

int vqx_path(const char *path, char *out, size_t outsize)
{
    if (path == nullptr || out == nullptr || outsize == 0) {
        errno = EINVAL;
        return -1;
    }
    size_t rootlen;
    const char *root = root_env(&rootlen);
    if (path[0] != '/')
        rootlen = 0;
    size_t pathlen = strlen(path);
    if (rootlen + pathlen + 1 > outsize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(out + rootlen, path, pathlen + 1); /* path may already be in out */
    if (rootlen > 0)
        memcpy(out, root, rootlen);
    return 0;
}

std::string vqx_path(const char *path)
{
    if (path == nullptr)
        return std::string();
    size_t rootlen;
    const char *root = root_env(&rootlen);
    std::string s;
    if (path[0] == '/')
        s.assign(root ? root : "", rootlen);
    return s += path;
}

const char *vqx_unrooted(const char *path)
{
    size_t n;
    const char *root = root_env(&n);
    if (path != nullptr && n > 0 && strncmp(path, root, n) == 0 && path[n] == '/')
        return path + n;
    return path;
}

int vqx_abstract_name(const char *name, char *out, size_t outsize)
{
    if (name == nullptr || out == nullptr || outsize == 0) {
        errno = EINVAL;
        return -1;
    }
    size_t rootlen;
    const char *root = root_env(&rootlen);
    size_t namelen = strlen(name);
    size_t need = namelen + (rootlen > 0 ? 9 : 0) + 1;
    if (need > outsize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(out, name, namelen + 1);
    if (rootlen > 0)
        snprintf(out + namelen, 10, ".%08x", root_tag(root, rootlen));
    return 0;
}

int vqx_abstract_address(const char *name, struct sockaddr_un *addr, socklen_t *length)
{
    if (addr == nullptr || length == nullptr) {
        errno = EINVAL;
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    /* sun_path[0] stays NUL: the name is abstract. */
    if (vqx_abstract_name(name, addr->sun_path + 1, sizeof addr->sun_path - 1) != 0)
        return -1;
    *length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(addr->sun_path + 1));
    return 0;
}

int vqx_open(const char *path, int flags, mode_t mode)
{
    return on_rooted(path, -1, [&](const char *p) { return open(p, flags | O_CLOEXEC, mode); });
}

FILE *vqx_fopen(const char *path, const char *mode)
{
    char m[16];
    if (mode == nullptr || snprintf(m, sizeof m, "%se", mode) >= (int)sizeof m) {
        errno = EINVAL;
        return nullptr;
    }
    FILE *f = on_rooted(path, (FILE *)nullptr, [&](const char *p) { return fopen(p, m); });
    if (f == nullptr || strpbrk(mode, "wa+") == nullptr)
        return f;
    std::shared_ptr<const VqxWriteObserver> observer = observer_of(path);
    return observer ? observed_stream(f, path, mode, std::move(observer)) : f;
}

int vqx_stat(const char *path, struct stat *st)
{
    return on_rooted(path, -1, [&](const char *p) { return stat(p, st); });
}

int vqx_lstat(const char *path, struct stat *st)
{
    return on_rooted(path, -1, [&](const char *p) { return lstat(p, st); });
}

int vqx_access(const char *path, int how)
{
    return on_rooted(path, -1, [&](const char *p) { return access(p, how); });
}

int vqx_unlink(const char *path)
{
    return on_rooted(path, -1, [](const char *p) { return unlink(p); });
}

int vqx_rename(const char *from, const char *to)
{
    return on_rooted(from, -1, [&](const char *pfrom) {
        return on_rooted(to, -1, [&](const char *pto) { return rename(pfrom, pto); });
    });
}

int vqx_mkdir(const char *path, mode_t mode)
{
    return on_rooted(path, -1, [&](const char *p) { return mkdir(p, mode); });
}

int vqx_rmdir(const char *path)
{
    return on_rooted(path, -1, [](const char *p) { return rmdir(p); });
}

DIR *vqx_opendir(const char *path)
{
    return on_rooted(path, (DIR *)nullptr, [](const char *p) { return opendir(p); });
}

int vqx_truncate(const char *path, off_t length)
{
    return on_rooted(path, -1, [&](const char *p) { return truncate(p, length); });
}

int vqx_observe_writes(const char *folder, VqxWriteObserver observer)
{
    if (folder == nullptr || folder[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string key = folder;
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    std::lock_guard<std::mutex> g(observers_lock);
    if (observer)
        observers[key] = std::make_shared<const VqxWriteObserver>(std::move(observer));
    else
        observers.erase(key);
    return 0;
}
