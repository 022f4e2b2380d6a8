/*
 * The root folder: prefixes absolute paths with VQX_ROOT (see root.h).
 */
#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

/* Length of the root without trailing slashes ("/" alone counts as no root). */
size_t root_length(const char *root)
{
    size_t n = strlen(root);
    while (n > 0 && root[n - 1] == '/')
        n--;
    return n;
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

/* The rooted path in a PATH_MAX buffer, or NULL with errno set. */
struct Rooted {
    char buf[PATH_MAX];
    const char *get(const char *path)
    {
        return vqx_path(path, buf, sizeof buf) == 0 ? buf : nullptr;
    }
};

} // namespace

const char *vqx_root(void)
{
    static thread_local char root[PATH_MAX];
    const char *env = getenv("VQX_ROOT");
    if (env == nullptr) {
        root[0] = '\0';
        return root;
    }
    size_t n = root_length(env);
    if (n >= sizeof root)
        n = 0; /* an impossible root is no root; vqx_path reports the length */
    memcpy(root, env, n);
    root[n] = '\0';
    return root;
}

int vqx_path(const char *path, char *out, size_t outsize)
{
    if (path == nullptr || out == nullptr || outsize == 0) {
        errno = EINVAL;
        return -1;
    }
    const char *env = getenv("VQX_ROOT");
    size_t rootlen = (env != nullptr && path[0] == '/') ? root_length(env) : 0;
    size_t pathlen = strlen(path);
    if (rootlen + pathlen + 1 > outsize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(out + rootlen, path, pathlen + 1); /* path may already be in out */
    if (rootlen > 0)
        memcpy(out, env, rootlen);
    return 0;
}

std::string vqx_path(const char *path)
{
    if (path == nullptr)
        return std::string();
    std::string s;
    const char *env = getenv("VQX_ROOT");
    if (env != nullptr && path[0] == '/')
        s.assign(env, root_length(env));
    s += path;
    return s;
}

const char *vqx_unrooted(const char *path)
{
    const char *env = getenv("VQX_ROOT");
    if (path == nullptr || env == nullptr)
        return path;
    size_t n = root_length(env);
    if (n > 0 && strncmp(path, env, n) == 0 && path[n] == '/')
        return path + n;
    return path;
}

int vqx_abstract_name(const char *name, char *out, size_t outsize)
{
    if (name == nullptr || out == nullptr || outsize == 0) {
        errno = EINVAL;
        return -1;
    }
    const char *env = getenv("VQX_ROOT");
    size_t rootlen = env ? root_length(env) : 0;
    size_t namelen = strlen(name);
    size_t need = namelen + (rootlen > 0 ? 9 : 0) + 1;
    if (need > outsize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(out, name, namelen + 1);
    if (rootlen > 0)
        snprintf(out + namelen, 10, ".%08x", root_tag(env, rootlen));
    return 0;
}

int vqx_open(const char *path, int flags, mode_t mode)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? open(p, flags | O_CLOEXEC, mode) : -1;
}

FILE *vqx_fopen(const char *path, const char *mode)
{
    Rooted r;
    const char *p = r.get(path);
    if (p == nullptr || mode == nullptr)
        return nullptr;
    char m[16];
    if (snprintf(m, sizeof m, "%se", mode) >= (int)sizeof m) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(p, m);
}

int vqx_stat(const char *path, struct stat *st)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? stat(p, st) : -1;
}

int vqx_lstat(const char *path, struct stat *st)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? lstat(p, st) : -1;
}

int vqx_access(const char *path, int how)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? access(p, how) : -1;
}

int vqx_unlink(const char *path)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? unlink(p) : -1;
}

int vqx_rename(const char *from, const char *to)
{
    Rooted a, b;
    const char *pa = a.get(from);
    const char *pb = pa ? b.get(to) : nullptr;
    return pb ? rename(pa, pb) : -1;
}

int vqx_mkdir(const char *path, mode_t mode)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? mkdir(p, mode) : -1;
}

int vqx_rmdir(const char *path)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? rmdir(p) : -1;
}

DIR *vqx_opendir(const char *path)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? opendir(p) : nullptr;
}

int vqx_truncate(const char *path, off_t length)
{
    Rooted r;
    const char *p = r.get(path);
    return p ? truncate(p, length) : -1;
}
