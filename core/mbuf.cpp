// Typed buffers: validation, storage of the heap kinds, and the operations.
//
// Storage layout of the guarded kinds. A heap block starts with a header of
// HEAP_HEAD bytes whose last 4 bytes hold the leading copy of the magic, so that
// unit 0 is aligned for any unit type; the trailing copy follows the last unit of
// the capacity. A caller's MBUF_STACK block is the plain form: 4 guard bytes,
// the data, 4 guard bytes.
//
// Growth keeps the old block alive until the operation that needed it has
// finished copying: a raw source inside the buffer's own storage stays readable.
#include "core/mbuf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>

namespace {

constexpr uint32_t GUARD = 4;
constexpr size_t HEAP_HEAD = 16;
constexpr uint64_t MAX_BYTES = UINT32_MAX; // data plus guards of one record

bool is_heap(uint32_t magic)
{
    return magic == MBUF_HEAP || magic == MBUF_HEAP_FIXED;
}

bool is_guarded(uint32_t magic)
{
    return magic >= MBUF_HEAP && magic <= MBUF_STACK;
}

uint8_t *data(const mbuf *b)
{
    return static_cast<uint8_t *>(b->bufptr);
}

uint8_t *unit(const mbuf *b, uint32_t index)
{
    return data(b) + static_cast<size_t>(index) * b->unitsize;
}

size_t bytes(uint32_t units, uint32_t unitsize)
{
    return static_cast<size_t>(units) * unitsize;
}

// Whether units of unitsize bytes, with the guards of a guarded kind, stay
// within the 32-bit byte count a record may describe.
bool fits(uint64_t units, uint32_t unitsize, bool guarded)
{
    return units * unitsize + (guarded ? 2 * GUARD : 0) <= MAX_BYTES;
}

// Most units a heap record of this unit size may hold.
uint32_t max_heap_units(uint32_t unitsize)
{
    return static_cast<uint32_t>(
        std::min<uint64_t>(MBUF_MAX_UNITS, (MAX_BYTES - 2 * GUARD) / unitsize));
}

void write_guards(uint8_t *d, size_t n, uint32_t magic)
{
    std::memcpy(d - GUARD, &magic, GUARD);
    std::memcpy(d + n, &magic, GUARD);
}

bool guards_intact(const mbuf *b)
{
    const uint8_t *d = data(b);
    return std::memcmp(d - GUARD, &b->magic, GUARD) == 0 &&
           std::memcmp(d + bytes(b->capacity, b->unitsize), &b->magic, GUARD) == 0;
}

// A heap block for n data bytes, guards written, data not initialised.
uint8_t *heap_alloc(uint32_t magic, size_t n)
{
    auto *block = static_cast<uint8_t *>(std::malloc(HEAP_HEAD + n + GUARD));
    if (!block)
        return nullptr;
    uint8_t *d = block + HEAP_HEAD;
    write_guards(d, n, magic);
    return d;
}

// Wipes a heap block of n data bytes, header and guards included, and frees it.
void heap_free(void *d, size_t n)
{
    uint8_t *block = static_cast<uint8_t *>(d) - HEAP_HEAD;
    explicit_bzero(block, HEAP_HEAD + n + GUARD);
    std::free(block);
}

// Gives a heap kind without storage its zeroed block; false for every other
// kind, beyond the unit limit, or without memory.
[[gnu::noinline]] bool allocate_lazily(mbuf *b)
{
    if (!is_heap(b->magic) || b->capacity > MBUF_MAX_UNITS)
        return false;
    size_t n = bytes(b->capacity, b->unitsize);
    uint8_t *d = heap_alloc(b->magic, n);
    if (!d)
        return false;
    std::memset(d, 0, n);
    b->bufptr = d;
    return true;
}

// Validation, shared by every operation. Allocates the block of a heap kind
// that has none yet.
inline bool valid(mbuf *b)
{
    if (!b || b->magic - MBUF_HEAP > MBUF_VARIABLE - MBUF_HEAP || b->unitsize == 0 ||
        b->used > b->capacity)
        return false;
    bool guarded = is_guarded(b->magic);
    if (!fits(b->capacity, b->unitsize, guarded))
        return false;
    if (!b->bufptr)
        return allocate_lazily(b);
    return !guarded || guards_intact(b);
}

// Copies n bytes, sizeof(T) <= n <= 2 x sizeof(T), as two possibly
// overlapping words, both loaded before either is stored.
template <typename T> inline void move_two_words(uint8_t *d, const uint8_t *s, size_t n)
{
    T head, tail;
    std::memcpy(&head, s, sizeof(T));
    std::memcpy(&tail, s + n - sizeof(T), sizeof(T));
    std::memcpy(d, &head, sizeof(T));
    std::memcpy(d + n - sizeof(T), &tail, sizeof(T));
}

// memmove, with the short copies of single units and small chunks done inline:
// every load comes before the first store, so overlap stays safe.
inline void move_bytes(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<uint8_t *>(dst);
    auto *s = static_cast<const uint8_t *>(src);
    if (n > 16) {
        std::memmove(d, s, n);
    } else if (n >= 8) {
        move_two_words<uint64_t>(d, s, n);
    } else if (n >= 4) {
        move_two_words<uint32_t>(d, s, n);
    } else if (n > 0) {
        uint8_t first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}

// The block a growth replaced; wiped and freed when the operation ends.
class Retired {
public:
    Retired() = default;
    Retired(const Retired &) = delete;
    Retired &operator=(const Retired &) = delete;
    ~Retired()
    {
        if (old_)
            heap_free(old_, bytes_);
    }
    void keep(void *old, size_t n)
    {
        old_ = old;
        bytes_ = n;
    }

private:
    void *old_ = nullptr;
    size_t bytes_ = 0;
};

// Makes room for need units: nothing to do when the capacity suffices; an
// MBUF_HEAP record grows to max(2 x capacity, need), kept within its limit;
// every other kind fails. The old block goes to retired.
bool ensure(mbuf *b, uint64_t need, Retired &retired)
{
    if (need <= b->capacity)
        return true;
    if (b->magic != MBUF_HEAP)
        return false;
    uint32_t limit = max_heap_units(b->unitsize);
    if (need > limit)
        return false;
    auto want = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(2ull * b->capacity, need), limit));
    size_t old_n = bytes(b->capacity, b->unitsize);
    size_t new_n = bytes(want, b->unitsize);
    uint8_t *d = heap_alloc(b->magic, new_n);
    if (!d)
        return false;
    std::memcpy(d, b->bufptr, old_n);
    std::memset(d + old_n, 0, new_n - old_n);
    retired.keep(b->bufptr, old_n);
    b->bufptr = d;
    b->capacity = want;
    return true;
}

// Overwrites units [index, index + n) from src (index <= used already checked
// or implied), growing as needed; used = max(used, index + n).
bool put_units(mbuf *b, uint32_t index, const void *src, uint32_t n)
{
    uint64_t end = static_cast<uint64_t>(index) + n;
    Retired retired;
    if (!ensure(b, end, retired))
        return false;
    if (n)
        move_bytes(unit(b, index), src, bytes(n, b->unitsize));
    b->used = std::max<uint32_t>(b->used, static_cast<uint32_t>(end));
    return true;
}

// Checks a destination and a source record for a copy between them: both
// valid, distinct, of equal unit size, and the source's units outside the
// destination's storage.
bool pair_ok(mbuf *d, mbuf *s)
{
    if (!valid(d) || !valid(s) || d == s || d->unitsize != s->unitsize ||
        d->bufptr == s->bufptr)
        return false;
    auto d0 = reinterpret_cast<uintptr_t>(d->bufptr);
    auto s0 = reinterpret_cast<uintptr_t>(s->bufptr);
    uintptr_t d1 = d0 + bytes(d->capacity, d->unitsize);
    uintptr_t s1 = s0 + bytes(s->used, s->unitsize);
    return s1 <= d0 || d1 <= s0;
}

// A key for mbuf_find and mbuf_count: never longer than a unit, and a whole
// unit when the default byte comparison reads it.
bool key_ok(const mbuf *b, mref key, mbuf_match_fn cmp)
{
    if (!key.ptr || key.len > b->unitsize)
        return false;
    return cmp || key.len == b->unitsize;
}

bool matches(const mbuf *b, uint32_t index, mref key, mbuf_match_fn cmp)
{
    const uint8_t *u = unit(b, index);
    if (cmp)
        return cmp(key.ptr, u, b->unitsize) == 0;
    return std::memcmp(key.ptr, u, b->unitsize) == 0;
}

// One pass of the bottom-up merge sort: merges runs of width w from src into
// dst. Ties take the left run, which keeps the sort stable.
void merge_pass(const uint8_t *src, uint8_t *dst, uint32_t n, uint64_t w, uint32_t size,
                mbuf_sort_fn cmp)
{
    for (uint64_t s = 0; s < n; s += 2 * w) {
        uint64_t l = s, lend = std::min<uint64_t>(s + w, n);
        uint64_t r = lend, rend = std::min<uint64_t>(s + 2 * w, n);
        uint8_t *out = dst + s * size;
        while (l < lend || r < rend) {
            bool right = l == lend || (r < rend && cmp(src + l * size, src + r * size) > 0);
            uint64_t from = right ? r++ : l++;
            move_bytes(out, src + from * size, size);
            out += size;
        }
    }
}

} // namespace

void *_mbuf_init_buffer(void *block, uint32_t n, uint32_t magic)
{
    if (!block)
        return nullptr;
    uint8_t *d = static_cast<uint8_t *>(block) + GUARD;
    std::memset(d, 0, n);
    write_guards(d, n, magic);
    return d;
}

int mbuf_create(mbuf *b, uint32_t unitsize, uint32_t capacity)
{
    if (!b)
        return -1;
    b->magic = MBUF_HEAP;
    b->unitsize = unitsize;
    b->used = 0;
    b->capacity = capacity;
    b->bufptr = nullptr;
    return valid(b) ? 0 : -1;
}

mbuf *mbuf_new(uint32_t unitsize, uint32_t capacity)
{
    auto *b = static_cast<mbuf *>(std::calloc(1, sizeof(mbuf)));
    if (b && mbuf_create(b, unitsize, capacity) != 0) {
        std::free(b);
        b = nullptr;
    }
    return b;
}

int mbuf_destroy(mbuf *b)
{
    if (!valid(b))
        return -1;
    size_t n = bytes(b->capacity, b->unitsize);
    if (is_heap(b->magic))
        heap_free(b->bufptr, n);
    else if (b->magic == MBUF_STACK)
        explicit_bzero(data(b) - GUARD, n + 2 * GUARD);
    std::memset(b, 0, sizeof *b);
    return 0;
}

int mbuf_delete(mbuf **pb)
{
    if (!pb || !*pb || mbuf_destroy(*pb) != 0)
        return -1;
    std::free(*pb);
    *pb = nullptr;
    return 0;
}

int mbuf_valid(mbuf *b)
{
    return valid(b) ? 0 : -1;
}

void _mbuf_debug_show(mbuf *b)
{
    if (!b) {
        std::printf("mbuf: NULL pointer!\n");
        std::fflush(stdout);
        return;
    }
    constexpr int width = 2 * sizeof(void *);
    std::printf("mbuf: 0x%0*jX\n", width, static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(b)));
    std::printf("  magic: 0x%08X\n", b->magic);
    std::printf("  unitsize: %u\n", b->unitsize);
    std::printf("  used: %u (%ju)\n", b->used, static_cast<uintmax_t>(bytes(b->used, b->unitsize)));
    std::printf("  capacity: %u (%ju)\n", b->capacity,
                static_cast<uintmax_t>(bytes(b->capacity, b->unitsize)));
    std::printf("  bufptr: 0x%0*jX\n", width,
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(b->bufptr)));
    std::fflush(stdout);
}

int64_t mbuf_unitsize(mbuf *b)
{
    return valid(b) ? static_cast<int64_t>(b->unitsize) : -1;
}

int64_t mbuf_size(mbuf *b)
{
    return valid(b) ? static_cast<int64_t>(b->used) : -1;
}

int64_t mbuf_rawsize(mbuf *b)
{
    return valid(b) ? static_cast<int64_t>(bytes(b->used, b->unitsize)) : -1;
}

int64_t mbuf_capacity(mbuf *b)
{
    return valid(b) ? static_cast<int64_t>(b->capacity) : -1;
}

int64_t mbuf_rawcapacity(mbuf *b)
{
    return valid(b) ? static_cast<int64_t>(bytes(b->capacity, b->unitsize)) : -1;
}

int mbuf_updatesize(mbuf *b, uint32_t n)
{
    if (!valid(b) || n > b->capacity)
        return -1;
    b->used = n;
    return 0;
}

void *mbuf_begin(mbuf *b)
{
    return valid(b) ? b->bufptr : nullptr;
}

void *mbuf_end(mbuf *b)
{
    return valid(b) ? unit(b, b->used) : nullptr;
}

// Position of p as a unit index within [0, used], or -1.
static int64_t position(mbuf *b, const void *p)
{
    auto begin = reinterpret_cast<uintptr_t>(b->bufptr);
    auto at = reinterpret_cast<uintptr_t>(p);
    if (at < begin || at - begin > bytes(b->used, b->unitsize) || (at - begin) % b->unitsize)
        return -1;
    return static_cast<int64_t>((at - begin) / b->unitsize);
}

void *mbuf_next(mbuf *b, const void *p)
{
    if (!valid(b))
        return nullptr;
    int64_t i = position(b, p);
    // The end pointer has no next unit.
    if (i < 0 || i >= b->used)
        return nullptr;
    return unit(b, static_cast<uint32_t>(i) + 1);
}

int64_t mbuf_index(mbuf *b, const void *p)
{
    return valid(b) ? position(b, p) : -1;
}

void *mbuf_access(mbuf *b, uint32_t index)
{
    return valid(b) && index < b->used ? unit(b, index) : nullptr;
}

static int reserve_units(mbuf *b, uint64_t n)
{
    if (b->magic != MBUF_HEAP)
        return -1;
    Retired retired;
    return ensure(b, n, retired) ? 0 : -1;
}

int mbuf_reserve(mbuf *b, uint32_t n)
{
    return valid(b) ? reserve_units(b, n) : -1;
}

int mbuf_extend(mbuf *b, uint32_t n)
{
    return valid(b) ? reserve_units(b, static_cast<uint64_t>(b->used) + n) : -1;
}

int mbuf_clear(mbuf *b)
{
    if (!valid(b))
        return -1;
    explicit_bzero(b->bufptr, bytes(b->capacity, b->unitsize));
    b->used = 0;
    return 0;
}

// d = s[first, last) for a checked pair and range.
static int copy_range(mbuf *d, mbuf *s, uint32_t first, uint32_t last)
{
    Retired retired;
    if (!ensure(d, last - first, retired))
        return -1;
    std::memcpy(d->bufptr, unit(s, first), bytes(last - first, s->unitsize));
    d->used = last - first;
    return 0;
}

int mbuf_assign(mbuf *d, mbuf *s)
{
    return pair_ok(d, s) ? copy_range(d, s, 0, s->used) : -1;
}

int mbuf_append(mbuf *d, mbuf *s)
{
    if (!pair_ok(d, s))
        return -1;
    return put_units(d, d->used, s->bufptr, s->used) ? 0 : -1;
}

int mbuf_write(mbuf *d, uint32_t index, mbuf *s)
{
    if (!pair_ok(d, s) || index > d->used)
        return -1;
    return put_units(d, index, s->bufptr, s->used) ? 0 : -1;
}

int mbuf_slice(mbuf *d, mbuf *s, uint32_t first, uint32_t last)
{
    if (!pair_ok(d, s) || first > last || last > s->used)
        return -1;
    return copy_range(d, s, first, last);
}

int mbuf_insert(mbuf *d, uint32_t index, mbuf *s)
{
    if (!pair_ok(d, s) || index > d->used)
        return -1;
    uint64_t end = static_cast<uint64_t>(d->used) + s->used;
    Retired retired;
    if (!ensure(d, end, retired))
        return -1;
    move_bytes(unit(d, index + s->used), unit(d, index), bytes(d->used - index, d->unitsize));
    move_bytes(unit(d, index), s->bufptr, bytes(s->used, s->unitsize));
    d->used = static_cast<uint32_t>(end);
    return 0;
}

int mbuf_memcpy(mbuf *b, uint32_t index, const void *source, uint32_t n)
{
    if (!valid(b) || (!source && n) || index > b->used)
        return -1;
    return put_units(b, index, source, n) ? 0 : -1;
}

int mbuf_concat(mbuf *b, const void *source, uint32_t n)
{
    if (!valid(b) || (!source && n))
        return -1;
    return put_units(b, b->used, source, n) ? 0 : -1;
}

int mbuf_push_back(mbuf *b, mref src)
{
    if (!valid(b) || !src.ptr || src.len < b->unitsize)
        return -1;
    return put_units(b, b->used, src.ptr, 1) ? 0 : -1;
}

int mbuf_fill(mbuf *b, uint32_t first, uint32_t last, int byte)
{
    if (!valid(b) || first >= last || first > b->used)
        return -1;
    Retired retired;
    if (!ensure(b, last, retired))
        return -1;
    std::memset(unit(b, first), byte, bytes(last - first, b->unitsize));
    b->used = std::max(b->used, last);
    return 0;
}

int mbuf_erase(mbuf *b, uint32_t first, uint32_t last)
{
    if (!valid(b) || first > last || last > b->used)
        return -1;
    move_bytes(unit(b, first), unit(b, last), bytes(b->used - last, b->unitsize));
    b->used -= last - first;
    return 0;
}

int mbuf_get(mbuf *b, uint32_t index, mref dst)
{
    if (!valid(b) || index >= b->used || !dst.ptr || dst.len < b->unitsize)
        return -1;
    move_bytes(dst.ptr, unit(b, index), b->unitsize);
    return 0;
}

int mbuf_set(mbuf *b, uint32_t index, mref src)
{
    if (!valid(b) || index >= b->used || !src.ptr || src.len != b->unitsize)
        return -1;
    move_bytes(unit(b, index), src.ptr, b->unitsize);
    return 0;
}

int mbuf_pop_back(mbuf *b, mref dst)
{
    if (!valid(b) || b->used == 0 || !dst.ptr || dst.len < b->unitsize)
        return -1;
    b->used--;
    move_bytes(dst.ptr, unit(b, b->used), b->unitsize);
    return 0;
}

int64_t mbuf_find(mbuf *b, uint32_t start, mref key, mbuf_match_fn cmp)
{
    if (!valid(b) || start >= b->used || !key_ok(b, key, cmp))
        return -1;
    for (uint32_t i = start; i < b->used; i++)
        if (matches(b, i, key, cmp))
            return i;
    return -1;
}

int64_t mbuf_count(mbuf *b, mref key, mbuf_match_fn cmp)
{
    if (!valid(b) || !key_ok(b, key, cmp))
        return -1;
    int64_t n = 0;
    for (uint32_t i = 0; i < b->used; i++)
        n += matches(b, i, key, cmp);
    return n;
}

int mbuf_compare(mbuf *a, mbuf *b)
{
    if (!valid(a) || !valid(b) || a == b || a->unitsize != b->unitsize ||
        a->bufptr == b->bufptr)
        return -2;
    // The sign only: a raw byte difference could read as the failure value -2.
    int r = std::memcmp(a->bufptr, b->bufptr, bytes(std::min(a->used, b->used), a->unitsize));
    if (r != 0)
        return r < 0 ? -1 : 1;
    return a->used < b->used ? -1 : a->used > b->used ? 1 : 0;
}

int mbuf_sort(mbuf *b, mbuf_sort_fn cmp)
{
    if (!valid(b) || !cmp)
        return -1;
    if (b->used < 2)
        return 0;
    mbuf tmp;
    if (mbuf_create(&tmp, b->unitsize, b->used) != 0)
        return -1;
    // Two passes per round, so the sorted units always end in the record.
    for (uint64_t w = 1; b->used > w; w *= 4) {
        merge_pass(data(b), data(&tmp), b->used, w, b->unitsize, cmp);
        merge_pass(data(&tmp), data(b), b->used, 2 * w, b->unitsize, cmp);
    }
    mbuf_destroy(&tmp);
    return 0;
}

int mbuf_reverse(mbuf *b)
{
    if (!valid(b))
        return -1;
    for (uint32_t i = 0, j = b->used; i + 1 < j; i++, j--)
        std::swap_ranges(unit(b, i), unit(b, i + 1), unit(b, j - 1));
    return 0;
}

int mbuf_fread(mbuf *b, uint32_t count, FILE *stream)
{
    if (!stream || mbuf_clear(b) != 0)
        return -1;
    for (;;) {
        Retired retired;
        if (!ensure(b, static_cast<uint64_t>(b->used) + 1, retired))
            return -1; // full
        uint8_t *u = unit(b, b->used);
        std::memset(u, 0, b->unitsize);
        size_t got = std::fread(u, 1, b->unitsize, stream);
        if (got != b->unitsize) {
            // A unit not read whole is dropped; only a clean end of file after
            // whole units, with count 0, is success.
            explicit_bzero(u, b->unitsize);
            return count == 0 && got == 0 && std::feof(stream) && !std::ferror(stream) ? 0 : -1;
        }
        b->used++;
        if (count != 0 && b->used == count)
            return 0;
    }
}

int mbuf_fwrite(mbuf *b, uint32_t *written, FILE *stream)
{
    if (!stream || !valid(b))
        return -1;
    size_t n = b->used ? std::fwrite(b->bufptr, b->unitsize, b->used, stream) : 0;
    if (written)
        *written = static_cast<uint32_t>(n);
    return n == b->used ? 0 : -1;
}
