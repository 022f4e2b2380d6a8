// Sorted dictionaries: two parallel typed buffers kept in key order.
#include "core/mdict.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// A key reference long enough to be read as one key.
bool key_ok(const mdict *d, mref key)
{
    return key.ptr && key.len >= d->keys.unitsize;
}

// Binary search for key in a validated dictionary. On a hit returns true with
// *at the entry's index; on a miss false with *at the insertion point.
bool search(mdict *d, const void *key, uint32_t *at)
{
    uint32_t lo = 0, hi = d->keys.used;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int r = d->cmp(key, static_cast<const uint8_t *>(d->keys.bufptr) +
                                static_cast<size_t>(mid) * d->keys.unitsize);
        if (r == 0) {
            *at = mid;
            return true;
        }
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *at = lo;
    return false;
}

// Index of the entry of key, or -1 (invalid dictionary, bad key, absent).
int64_t find(mdict *d, mref key)
{
    uint32_t at;
    if (mdict_valid(d) != 0 || !key_ok(d, key) || !search(d, key.ptr, &at))
        return -1;
    return at;
}

// Inserts one unit read from src at index of b.
int insert_unit(mbuf *b, uint32_t index, const void *src)
{
    mbuf one = {MBUF_BUFFER, b->unitsize, 1, 1, const_cast<void *>(src)};
    return mbuf_insert(b, index, &one);
}

// Copies entry i out; false when i is past the end or a copy fails.
bool copy_entry(mdict *d, uint32_t i, mref key, mref value)
{
    return mdict_valid(d) == 0 && mbuf_get(&d->keys, i, key) == 0 &&
           mbuf_get(&d->values, i, value) == 0;
}

} // namespace

int mdict_create(mdict *d, uint32_t keysize, uint32_t valuesize, mdict_compare_fn cmp)
{
    if (!d || !cmp)
        return -1;
    std::memset(d, 0, sizeof *d);
    if (mbuf_create(&d->keys, keysize, 0) != 0)
        return -1;
    if (mbuf_create(&d->values, valuesize, 0) != 0) {
        mbuf_destroy(&d->keys);
        return -1;
    }
    d->cmp = cmp;
    return 0;
}

mdict *mdict_new(uint32_t keysize, uint32_t valuesize, mdict_compare_fn cmp)
{
    auto *d = static_cast<mdict *>(std::calloc(1, sizeof(mdict)));
    if (d && mdict_create(d, keysize, valuesize, cmp) != 0) {
        std::free(d);
        d = nullptr;
    }
    return d;
}

int mdict_valid(mdict *d)
{
    if (!d || !d->cmp || mbuf_valid(&d->keys) != 0 || mbuf_valid(&d->values) != 0 ||
        d->keys.used != d->values.used)
        return -1;
    return 0;
}

int mdict_destroy(mdict *d)
{
    if (mdict_valid(d) != 0)
        return -1;
    mbuf_destroy(&d->keys);
    mbuf_destroy(&d->values);
    d->cmp = nullptr;
    return 0;
}

int mdict_delete(mdict **pd)
{
    if (!pd || mdict_destroy(*pd) != 0)
        return -1;
    std::free(*pd);
    *pd = nullptr;
    return 0;
}

int64_t mdict_size(mdict *d)
{
    return mdict_valid(d) == 0 ? static_cast<int64_t>(d->keys.used) : -1;
}

int mdict_clear(mdict *d)
{
    if (mdict_valid(d) != 0 || mbuf_clear(&d->keys) != 0 || mbuf_clear(&d->values) != 0)
        return -1;
    return 0;
}

int mdict_insert(mdict *d, mref key, mref value)
{
    uint32_t at;
    if (mdict_valid(d) != 0 || !key_ok(d, key) || !value.ptr || value.len < d->values.unitsize ||
        search(d, key.ptr, &at))
        return -1;
    if (insert_unit(&d->keys, at, key.ptr) != 0)
        return -1;
    if (insert_unit(&d->values, at, value.ptr) != 0) {
        // Keep the arrays parallel.
        mbuf_erase(&d->keys, at, at + 1);
        return -1;
    }
    return 0;
}

int mdict_erase(mdict *d, mref key)
{
    int64_t at = find(d, key);
    if (at < 0)
        return -1;
    auto i = static_cast<uint32_t>(at);
    if (mbuf_erase(&d->keys, i, i + 1) != 0 || mbuf_erase(&d->values, i, i + 1) != 0)
        return -1;
    return 0;
}

int mdict_get(mdict *d, mref key, mref dst)
{
    int64_t at = find(d, key);
    return at < 0 ? -1 : mbuf_get(&d->values, static_cast<uint32_t>(at), dst);
}

int mdict_set(mdict *d, mref key, mref src)
{
    int64_t at = find(d, key);
    return at < 0 ? -1 : mbuf_set(&d->values, static_cast<uint32_t>(at), src);
}

uint32_t mdict_begin(mdict *d, mref key, mref value)
{
    return copy_entry(d, 0, key, value) ? 1 : 0;
}

uint32_t mdict_next(mdict *d, uint32_t i, mref key, mref value)
{
    return i < UINT32_MAX && copy_entry(d, i, key, value) ? i + 1 : 0;
}
