// Memory references: a pointer and a length handled as one value.
#include "core/mref.h"

#include <cstring>

const mref mref_null = {nullptr, 0};

mref mk_mref(void *ptr, uint32_t len)
{
    mref r;
    r.ptr = ptr;
    r.len = len;
    return r;
}

int mref_valid(mref r)
{
    return r.ptr != nullptr && r.len != 0 ? 0 : -1;
}

int mref_isnull(mref r)
{
    // Field by field: on 64-bit the record has padding bytes of no value.
    return r.ptr == nullptr && r.len == 0 ? 1 : 0;
}

int mref_memset(mref r, int byte)
{
    if (mref_valid(r) != 0)
        return -1;
    std::memset(r.ptr, byte, r.len);
    return 0;
}

// Both valid, distinct pointers and equal lengths: what copy and compare need.
static bool mref_pair_ok(mref a, mref b)
{
    return mref_valid(a) == 0 && mref_valid(b) == 0 && a.ptr != b.ptr && a.len == b.len;
}

int mref_memcpy(mref dst, mref src)
{
    if (!mref_pair_ok(dst, src))
        return -1;
    std::memmove(dst.ptr, src.ptr, dst.len);
    return 0;
}

int mref_memcmp(mref a, mref b)
{
    if (!mref_pair_ok(a, b))
        return -1;
    return std::memcmp(a.ptr, b.ptr, a.len);
}
