// Typed buffers: a model check against std::vector, the refusals, the storage
// kinds and their guards, growth, sorting, search and file input/output.
#include "core/mbuf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "allocator_hooks.h"

namespace {

// Takes the length from mbuf_rawsize(), which counts bytes, so a test can compare a buffer of any
// unit size with a byte vector. The record has to be valid: for a damaged one mbuf_begin() gives
// nullptr.
std::vector<uint8_t> contents(mbuf *b)
{
    auto *p = static_cast<uint8_t *>(mbuf_begin(b));
    return std::vector<uint8_t>(p, p + mbuf_rawsize(b));
}

// Starts from a lazy record of capacity 0, so the first growth gives max(2 x 0, length) and the
// capacity equals the text length: "abcd" gives 4. Tests that need a full buffer rely on this. The
// terminating NUL is not stored. The record is returned by value while its storage stays on the
// heap, so the caller has to destroy it.
mbuf bytes_of(const char *text)
{
    mbuf b = {MBUF_HEAP, 1, 0, 0, nullptr};
    mbuf_concat(&b, text, static_cast<uint32_t>(std::strlen(text)));
    return b;
}

// ---------------------------------------------------------------------------
// Model check: random operations on a buffer of 3-byte units, checked after
// every step against a std::vector. A fixed-capacity kind must refuse exactly
// what does not fit; MBUF_HEAP must follow the growth rule.

using Unit = std::array<uint8_t, 3>;

// One storage kind for the model check. The name becomes the suffix of the test name, so it has to
// be unique and made of letters, digits and underscores.
struct KindSetup {
    const char *name;
    uint32_t magic;
    uint32_t capacity; // fixed kinds; MBUF_HEAP starts lazy with 0
};

// The reference the buffer is checked against: v holds the expected units and cap_ the expected
// capacity. room() both answers and commits the growth, so an operation has to settle its other
// refusals first and ask at most once; otherwise a refused call would raise the expected capacity.
class Model {
public:
    Model(bool grows, uint32_t capacity) : grows_(grows), cap_(capacity) {}

    // Whether an operation needing `need` units succeeds; a growing buffer
    // follows max(2 x capacity, need).
    bool room(uint64_t need)
    {
        if (need <= cap_)
            return true;
        // A fixed kind fails here with cap_ unchanged, so the capacity check after the step also
        // shows that the refusal did not resize anything.
        if (!grows_)
            return false;
        // With capacity 3 and need 4 this gives 6; with capacity 4 and need 12 it gives 12; from 0
        // it gives exactly the need. The upper unit limit is not modelled: 400 steps that add at
        // most six units each stay far below it.
        cap_ = static_cast<uint32_t>(std::max<uint64_t>(2ull * cap_, need));
        return true;
    }
    uint32_t capacity() const { return cap_; }

    std::vector<Unit> v;

private:
    bool grows_;
    uint32_t cap_;
};

// Both bytes are promoted to int, so the difference lies between -255 and 255 and cannot overflow.
// The other two bytes are ignored, which leaves many units equal in order but different in
// content, and that is what makes an unstable sort visible.
int sort_by_first_byte(const void *a, const void *b)
{
    return static_cast<const uint8_t *>(a)[0] - static_cast<const uint8_t *>(b)[0];
}

class MbufModel : public ::testing::TestWithParam<KindSetup> {};

// Runs 400 operations on one buffer for each of 40 seeds and applies the same operation to the
// model. After each step the result, size, capacity and bytes have to agree. A refused operation
// leaves the model alone, so the same comparison shows that the buffer was left alone too.
TEST_P(MbufModel, RandomOperationsMatchVector)
{
    const KindSetup kind = GetParam();
    for (uint32_t seed = 1; seed <= 40; seed++) {
        // The output of mt19937 is fixed by the standard and is reduced with % instead of a
        // library distribution, so the seed and step in a failure message reproduce the same
        // sequence with another standard library.
        std::mt19937 rng(seed);
        auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        // The first byte takes one of four values, so sorting meets many equal keys. Braces
        // evaluate the three draws from left to right; a function call would leave their order
        // open.
        auto unit = [&] { return Unit{uint8_t(rnd(4)), uint8_t(rnd(256)), uint8_t(rnd(256))}; };

        // The 8 extra bytes hold the two 4-byte guards of the stack kind: 24 units of 3 bytes need
        // 72 + 8 = 80 bytes. The vector must not be resized while b points into it.
        std::vector<uint8_t> block(kind.capacity * 3 + 8);
        // The fields are magic, unit size, units used, capacity in units and storage. Both heap
        // kinds keep a null storage pointer here, and their block is allocated on first use.
        mbuf b = {kind.magic, 3, 0, kind.capacity, nullptr};
        // The stack kind needs its guards written first and a pointer past the leading one, which
        // _mbuf_init_buffer() returns. The array kind has no guards and starts at the block
        // itself.
        if (kind.magic == MBUF_STACK)
            b.bufptr = _mbuf_init_buffer(block.data(), kind.capacity * 3, MBUF_STACK);
        else if (kind.magic == MBUF_ARRAY)
            b.bufptr = block.data();
        Model m(kind.magic == MBUF_HEAP, kind.capacity);

        for (int step = 0; step < 400; step++) {
            // A fresh source buffer of 0 to 6 units.
            std::vector<Unit> sv(rnd(7));
            for (Unit &u : sv)
                u = unit();
            mbuf s = {MBUF_HEAP, 3, 0, 0, nullptr};
            // One time in seven sv is empty and its data() may be nullptr, so this also requires
            // that a count of 0 is accepted whatever the pointer is.
            ASSERT_EQ(mbuf_concat(&s, sv.data(), static_cast<uint32_t>(sv.size())), 0);

            auto &v = m.v;
            const auto n = static_cast<uint32_t>(v.size());
            const auto sn = static_cast<uint32_t>(sv.size());
            // The range is 0 to n + 2: i == n is the end, valid for inserting or writing but not
            // for get or set, and the two values above it have to be refused.
            const uint32_t i = rnd(n + 3); // sometimes out of range
            const uint32_t j = rnd(n + 3);
            int op = rnd(19);
            // Both start at 0, so an operation that does not set want, such as reverse, sort or
            // clear, is expected to succeed.
            int64_t got = 0, want = 0;
            std::string what;
            switch (op) {
            case 0:
                what = "append";
                got = mbuf_append(&b, &s);
                // The comma expression changes the model and then yields 0. It is evaluated only
                // when room() agrees, so a refused append leaves v as it was.
                want = m.room(n + sn) ? (v.insert(v.end(), sv.begin(), sv.end()), 0) : -1;
                break;
            case 1:
                what = "insert at " + std::to_string(i);
                got = mbuf_insert(&b, i, &s);
                // The index is tested before room(), because room() would commit a growth for a
                // call that is refused anyway, and because v.begin() + i is undefined past the
                // end.
                want = i <= n && m.room(n + sn)
                           ? (v.insert(v.begin() + i, sv.begin(), sv.end()), 0)
                           : -1;
                break;
            case 2:
                what = "write at " + std::to_string(i);
                got = mbuf_write(&b, i, &s);
                want = -1;
                // A write overlays units and may run past the end: with 5 units, writing 4 at
                // index 3 leaves 7. The resize comes before the copy so that the destination
                // exists, and the size does not shrink when the write ends inside the buffer.
                if (i <= n && m.room(i + sn)) {
                    v.resize(std::max<size_t>(n, i + sn));
                    std::copy(sv.begin(), sv.end(), v.begin() + i);
                    want = 0;
                }
                break;
            case 3: {
                // Both bounds run from 0 to sn + 1, so reversed ranges and a last bound one past
                // the source occur as well as valid ones.
                uint32_t f = rnd(sn + 2), l = rnd(sn + 2);
                what = "slice " + std::to_string(f) + ".." + std::to_string(l);
                got = mbuf_slice(&b, &s, f, l);
                // The range is half-open and replaces the whole contents. f <= l has to be tested
                // before l - f is formed, since the unsigned difference would wrap to a huge need.
                want = f <= l && l <= sn && m.room(l - f)
                           ? (v.assign(sv.begin() + f, sv.begin() + l), 0)
                           : -1;
                break;
            }
            case 4: {
                // Raw copy, half of the time from the buffer's own units.
                uint32_t k = rnd(5);
                std::vector<Unit> src(k);
                const void *from = src.data();
                // The test for n > 0 also keeps rnd(n) from dividing by zero on an empty buffer.
                if (rnd(2) && n > 0) {
                    uint32_t a = rnd(n);
                    // Cuts the count so that the source ends within the used units: with n = 5, a
                    // = 3 and k = 4 only 2 units are copied.
                    k = std::min(k, n - a);
                    // The model takes its own copy of the source units before the call, because
                    // mbuf_memcpy() may overwrite them or move the storage they lie in. The
                    // expected result is the one built from the old values.
                    src.assign(v.begin() + a, v.begin() + a + k);
                    from = mbuf_access(&b, a);
                } else {
                    for (Unit &u : src)
                        u = unit();
                }
                what = "memcpy " + std::to_string(k) + " at " + std::to_string(i);
                got = mbuf_memcpy(&b, i, from, k);
                want = -1;
                if (i <= n && m.room(i + k)) {
                    v.resize(std::max<size_t>(n, i + k));
                    std::copy(src.begin(), src.begin() + k, v.begin() + i);
                    want = 0;
                }
                break;
            }
            case 5: {
                Unit u = unit();
                what = "push_back";
                // An mref pairs an address with a length in bytes. The length has to equal the
                // unit size, here 3; the refusal cases below try other lengths.
                got = mbuf_push_back(&b, mk_mref(u.data(), 3));
                want = m.room(n + 1) ? (v.push_back(u), 0) : -1;
                break;
            }
            case 6: {
                Unit u{};
                what = "pop_back";
                got = mbuf_pop_back(&b, mk_mref(u.data(), 3));
                want = -1;
                if (n > 0) {
                    // Stops before u is compared, since u holds no popped unit when the call
                    // failed.
                    ASSERT_EQ(got, 0) << "seed " << seed << " step " << step;
                    EXPECT_EQ(u, v.back()) << "seed " << seed << " step " << step;
                    v.pop_back();
                    want = 0;
                }
                break;
            }
            case 7: {
                auto byte = uint8_t(rnd(256));
                what = "fill " + std::to_string(i) + ".." + std::to_string(j);
                got = mbuf_fill(&b, i, j, byte);
                want = -1;
                // An empty range is refused here (i < j), whereas erase below accepts i == j.
                // Filling may start at the end and extends the buffer: with 4 units, filling 2..6
                // leaves 6.
                if (i < j && i <= n && m.room(j)) {
                    v.resize(std::max(n, j));
                    std::fill(v.begin() + i, v.begin() + j, Unit{byte, byte, byte});
                    want = 0;
                }
                break;
            }
            case 8:
                what = "erase " + std::to_string(i) + ".." + std::to_string(j);
                got = mbuf_erase(&b, i, j);
                // Erasing does not go through room(): the units behind the range move down and the
                // capacity is expected to stay the same.
                want = i <= j && j <= n ? (v.erase(v.begin() + i, v.begin() + j), 0) : -1;
                break;
            case 9: {
                Unit u{};
                what = "get " + std::to_string(i);
                got = mbuf_get(&b, i, mk_mref(u.data(), 3));
                want = i < n ? 0 : -1;
                if (i < n) {
                    EXPECT_EQ(u, v[i]) << "seed " << seed << " step " << step;
                }
                break;
            }
            case 10: {
                Unit u = unit();
                what = "set " + std::to_string(i);
                got = mbuf_set(&b, i, mk_mref(u.data(), 3));
                want = i < n ? (v[i] = u, 0) : -1;
                break;
            }
            case 11:
                what = "reverse";
                got = mbuf_reverse(&b);
                std::reverse(v.begin(), v.end());
                break;
            case 12:
                what = "sort";
                got = mbuf_sort(&b, sort_by_first_byte);
                std::stable_sort(v.begin(), v.end(),
                                 [](const Unit &a, const Unit &c) { return a[0] < c[0]; });
                break;
            case 13: {
                // Half of the keys are taken from the contents. A random unit is one of 4 x 256 x
                // 256 = 262144 values and would hardly ever match, so the found path would go
                // almost untested.
                Unit key = n && rnd(2) ? v[rnd(n)] : unit();
                what = "find from " + std::to_string(i);
                got = mbuf_find(&b, i, mk_mref(key.data(), 3), nullptr);
                want = -1;
                // A start at or past the used units gives -1, the same value as a key that is not
                // found. A hit is reported as an index from the start of the buffer, not from i.
                if (i < n) {
                    auto it = std::find(v.begin() + i, v.end(), key);
                    want = it == v.end() ? -1 : it - v.begin();
                }
                break;
            }
            case 14: {
                Unit key = n && rnd(2) ? v[rnd(n)] : unit();
                what = "count";
                got = mbuf_count(&b, mk_mref(key.data(), 3), nullptr);
                want = std::count(v.begin(), v.end(), key);
                break;
            }
            case 15:
                what = "compare";
                got = mbuf_compare(&b, &s);
                // The result is normalised to -1, 0 or 1. Comparing units of uint8_t in order is
                // the same as comparing all bytes as unsigned values, with a shorter prefix
                // sorting first.
                want = std::lexicographical_compare(v.begin(), v.end(), sv.begin(), sv.end())
                           ? -1
                           : (v == sv ? 0 : 1);
                break;
            case 16:
                what = "assign";
                got = mbuf_assign(&b, &s);
                // Assigning a shorter source shrinks the size but not the capacity, which is why
                // room() is asked here as well.
                want = m.room(sn) ? (v = sv, 0) : -1;
                break;
            case 17:
                what = "concat";
                got = mbuf_concat(&b, sv.data(), sn);
                want = m.room(n + sn) ? (v.insert(v.end(), sv.begin(), sv.end()), 0) : -1;
                break;
            case 18:
                // Clears about once in eight of these steps, so that the buffer is not emptied too
                // often to fill up or grow.
                what = rnd(8) ? "reserve" : "clear";
                if (what == "clear") {
                    got = mbuf_clear(&b);
                    v.clear();
                } else {
                    uint32_t k = rnd(64);
                    got = mbuf_reserve(&b, k);
                    // A reserve on the growing heap kind succeeds for these sizes (at most 63
                    // units), so the result of room() is dropped and the call serves to update the
                    // expected capacity. The fixed kinds refuse even a size they already have.
                    want = kind.magic == MBUF_HEAP ? (m.room(k), 0) : -1;
                }
                break;
            }
            // Built as a lambda because the message of an assertion is streamed only when it
            // fails, so the 16000 steps of a kind do not each pay for the string.
            const auto trace = [&] {
                return "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " +
                       what;
            };
            // Assertions that end the test are used from here on: once buffer and model differ,
            // the following steps would report nothing but consequences of the first difference.
            ASSERT_EQ(got, want) << trace();
            ASSERT_EQ(mbuf_size(&b), static_cast<int64_t>(v.size())) << trace();
            ASSERT_EQ(mbuf_capacity(&b), m.capacity()) << trace();
            ASSERT_TRUE(v.empty() || std::memcmp(mbuf_begin(&b), v.data(), v.size() * 3) == 0)
                << trace();
            ASSERT_EQ(mbuf_destroy(&s), 0);
        }
        ASSERT_EQ(mbuf_destroy(&b), 0) << "seed " << seed;
    }
}

// The fixed kinds get 24 units, few enough for the random operations to run into the bound often.
// The fixed heap kind is given its capacity here although its storage is allocated later.
INSTANTIATE_TEST_SUITE_P(Kinds, MbufModel,
                         ::testing::Values(KindSetup{"heap", MBUF_HEAP, 0},
                                           KindSetup{"heap_fixed", MBUF_HEAP_FIXED, 24},
                                           KindSetup{"stack", MBUF_STACK, 24},
                                           KindSetup{"array", MBUF_ARRAY, 24}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals: every case fails with its failure value and leaves every record of
// the fixture as it was, storage included.

struct Fixture {
    // Builds one record of each kind with known fill levels: heap has 3 of 4 units, src 2 of 2,
    // fixed and stack 3 of 3, array 2 of 4, var 1 of 1. The regions are collected last, because
    // the lazy fixed record has no storage before its first mbuf_concat().
    Fixture()
    {
        mbuf_create(&heap, 4, 4);
        uint32_t h[] = {1, 2, 3};
        mbuf_concat(&heap, h, 3);
        mbuf_create(&src, 4, 2);
        mbuf_concat(&src, h, 2);
        fixed = {MBUF_HEAP_FIXED, 4, 0, 3, nullptr};
        mbuf_concat(&fixed, h, 3);
        // The 12 bytes are the three units without their guards; block is declared 8 bytes larger
        // to hold those.
        stack = {MBUF_STACK, 4, 0, 3, _mbuf_init_buffer(block, 12, MBUF_STACK)};
        mbuf_concat(&stack, h, 3);
        array = {MBUF_ARRAY, 4, 2, 4, arr};
        var = {MBUF_VARIABLE, 4, 1, 1, &value};
        // Claims nearly 4 GiB over a small array: every call must refuse
        // before it touches the storage.
        huge = {MBUF_ARRAY, 1, 0xFFFFFFF0u, 0xFFFFFFFFu, arr};
        // Each heap block with its guards.
        for (mbuf *b : {&heap, &src, &fixed})
            regions.emplace_back(static_cast<uint8_t *>(b->bufptr) - 4,
                                 size_t(b->capacity) * b->unitsize + 8);
        // The guards of the stack block are part of the region, so a call that changed one would
        // show in the snapshot.
        regions.emplace_back(block, sizeof block);
        regions.emplace_back(reinterpret_cast<uint8_t *>(arr), sizeof arr);
        regions.emplace_back(reinterpret_cast<uint8_t *>(&value), sizeof value);
    }
    // Undoes the damage in reverse order, so that a byte damaged twice ends with its first value.
    // This has to come before mbuf_destroy(), which refuses a block with a broken guard. The
    // expectations also require that a case leaves heap, src and fixed valid at its end.
    ~Fixture()
    {
        for (auto it = damaged.rbegin(); it != damaged.rend(); ++it)
            *it->first = it->second;
        for (mbuf *b : {&heap, &src, &fixed})
            EXPECT_EQ(mbuf_destroy(b), 0);
    }

    // Flips one bit of a storage byte; the destructor mends it, so that the
    // heap blocks can be released.
    void damage(uint8_t *p)
    {
        // Saves the old value before the flip; the destructor reads the pair back as address and
        // original byte.
        damaged.emplace_back(p, *p);
        *p ^= 0x80;
    }

    // Every record word, and every byte of the real storage behind them.
    std::vector<uint8_t> snapshot() const
    {
        std::vector<uint8_t> out;
        auto put = [&](const void *p, size_t n) {
            auto *c = static_cast<const uint8_t *>(p);
            out.insert(out.end(), c, c + n);
        };
        // Copies the records themselves, storage pointers included, so a call that replaced a
        // block or changed a count before failing is caught even if the units stayed equal.
        for (const mbuf *b : {&heap, &src, &fixed, &stack, &array, &var, &huge})
            put(b, sizeof *b);
        // Uses the addresses and lengths taken at construction and not those in the records, since
        // a case may have put a null pointer or a false capacity there.
        for (const auto &r : regions)
            put(r.first, r.second);
        return out;
    }

    mbuf heap{}, src{}, fixed{}, stack{}, array{}, var{}, huge{};
    uint8_t block[12 + 8]{};
    uint32_t arr[4] = {7, 8, 0, 0};
    uint32_t value = 42;
    std::vector<std::pair<uint8_t *, size_t>> regions;
    // Address and original value of each damaged byte, in the order of the damage.
    std::vector<std::pair<uint8_t *, uint8_t>> damaged;
};

// One row of the table below. The result is int64_t so that calls returning int and calls
// returning a 64-bit size or index share one type. The expected value is -1, except for compare,
// which fails with -2 because -1 means "less".
struct Refusal {
    const char *name;
    std::function<void(Fixture &)> prepare; // may be empty
    std::function<int64_t(Fixture &)> call;
    int64_t expect;
};

// The guard follows the whole capacity and not the units in use: for heap, with 4 units of 4
// bytes, it starts at bufptr + 16 although 12 bytes are used.
uint8_t *trailing_guard(const mbuf &b)
{
    return static_cast<uint8_t *>(b.bufptr) + size_t(b.capacity) * b.unitsize;
}

// A source far from the fixture's storage, so that only the count can refuse.
uint8_t far_away[0x20];

// Each row runs on a fixture of its own. What prepare changes is part of the state before the
// call; what call changes in the fixture counts as a change, so it has to be put back there.
const Refusal refusals[] = {
    // Bound reached.
    {"variable_full", nullptr,
     [](Fixture &f) {
         uint32_t x = 1;
         return int64_t(mbuf_push_back(&f.var, mk_mref(&x, 4)));
     },
     -1},
    {"heap_fixed_full", nullptr, [](Fixture &f) { return int64_t(mbuf_append(&f.fixed, &f.src)); },
     -1},
    {"stack_full", nullptr, [](Fixture &f) { return int64_t(mbuf_insert(&f.stack, 0, &f.src)); },
     -1},
    {"array_fill_past_capacity", nullptr,
     [](Fixture &f) { return int64_t(mbuf_fill(&f.array, 0, 5, 0)); }, -1},
    {"reserve_fixed_within_capacity", nullptr,
     [](Fixture &f) { return int64_t(mbuf_reserve(&f.fixed, 1)); }, -1},
    {"reserve_stack_within_capacity", nullptr,
     [](Fixture &f) { return int64_t(mbuf_reserve(&f.stack, 1)); }, -1},
    {"reserve_variable", nullptr, [](Fixture &f) { return int64_t(mbuf_reserve(&f.var, 1)); }, -1},
    {"reserve_past_unit_limit", nullptr,
     [](Fixture &f) { return int64_t(mbuf_reserve(&f.heap, MBUF_MAX_UNITS + 1)); }, -1},
    {"reserve_past_4GiB", nullptr,
     [](Fixture &) {
         // 0x1000 x 0x100000 is 2^32, which becomes 0 in 32-bit arithmetic and would pass for a
         // tiny block. The record is local, so its unchanged capacity is checked here and not by
         // the snapshot.
         mbuf wide = {MBUF_HEAP, 0x1000, 0, 0, nullptr};
         int r = mbuf_reserve(&wide, 0x100000); // 2^32 bytes
         EXPECT_EQ(mbuf_capacity(&wide), 0);
         EXPECT_EQ(mbuf_destroy(&wide), 0);
         return int64_t(r);
     },
     -1},
    // Invalid records.
    {"magic_below_range", [](Fixture &f) { f.array.magic = 0x55AA5570; },
     [](Fixture &f) { return mbuf_size(&f.array); }, -1},
    {"magic_above_range", [](Fixture &f) { f.array.magic = 0x55AA5577; },
     [](Fixture &f) { return mbuf_size(&f.array); }, -1},
    {"used_above_capacity", [](Fixture &f) { f.array.used = 5; },
     [](Fixture &f) { return mbuf_capacity(&f.array); }, -1},
    {"unitsize_zero", [](Fixture &f) { f.array.unitsize = 0; },
     [](Fixture &f) { return int64_t(mbuf_valid(&f.array)); }, -1},
    {"leading_guard_damaged",
     [](Fixture &f) { f.damage(static_cast<uint8_t *>(f.heap.bufptr) - 1); },
     [](Fixture &f) { return int64_t(mbuf_destroy(&f.heap)); }, -1},
    {"trailing_guard_damaged", [](Fixture &f) { f.damage(trailing_guard(f.heap)); },
     [](Fixture &f) { return int64_t(mbuf_append(&f.src, &f.heap)); }, -1},
    {"stack_guard_damaged", [](Fixture &f) { f.damage(trailing_guard(f.stack)); },
     [](Fixture &f) { return int64_t(mbuf_destroy(&f.stack)); }, -1},
    {"stack_null_storage", [](Fixture &f) { f.stack.bufptr = nullptr; },
     [](Fixture &f) { return int64_t(mbuf_valid(&f.stack)); }, -1},
    {"array_null_storage", [](Fixture &f) { f.array.bufptr = nullptr; },
     [](Fixture &f) { return int64_t(mbuf_clear(&f.array)); }, -1},
    {"variable_null_storage", [](Fixture &f) { f.var.bufptr = nullptr; },
     [](Fixture &f) { return int64_t(mbuf_destroy(&f.var)); }, -1},
    {"null_record", nullptr, [](Fixture &) { return mbuf_size(nullptr); }, -1},
    {"lazy_heap_past_unit_limit", [](Fixture &f) { f.array = {MBUF_HEAP, 1, 0, MBUF_MAX_UNITS + 1, nullptr}; },
     [](Fixture &f) { return mbuf_size(&f.array); }, -1},
    // Index out of range.
    {"insert_past_used", nullptr, [](Fixture &f) { return int64_t(mbuf_insert(&f.heap, 4, &f.src)); },
     -1},
    {"write_past_used", nullptr, [](Fixture &f) { return int64_t(mbuf_write(&f.heap, 4, &f.src)); },
     -1},
    {"memcpy_past_used", nullptr,
     [](Fixture &f) { return int64_t(mbuf_memcpy(&f.heap, 4, f.arr, 1)); }, -1},
    {"slice_last_past_used", nullptr,
     [](Fixture &f) { return int64_t(mbuf_slice(&f.heap, &f.src, 0, 3)); }, -1},
    {"slice_first_after_last", nullptr,
     [](Fixture &f) { return int64_t(mbuf_slice(&f.heap, &f.src, 2, 1)); }, -1},
    {"fill_first_equals_last", nullptr,
     [](Fixture &f) { return int64_t(mbuf_fill(&f.heap, 1, 1, 0)); }, -1},
    {"fill_first_past_used", nullptr,
     [](Fixture &f) { return int64_t(mbuf_fill(&f.heap, 4, 5, 0)); }, -1},
    {"erase_last_past_used", nullptr, [](Fixture &f) { return int64_t(mbuf_erase(&f.heap, 0, 4)); },
     -1},
    {"erase_first_after_last", nullptr,
     [](Fixture &f) { return int64_t(mbuf_erase(&f.heap, 2, 1)); }, -1},
    {"get_at_used", nullptr,
     [](Fixture &f) {
         uint32_t x;
         return int64_t(mbuf_get(&f.heap, 3, mk_mref(&x, 4)));
     },
     -1},
    {"set_at_used", nullptr,
     [](Fixture &f) {
         uint32_t x = 0;
         return int64_t(mbuf_set(&f.heap, 3, mk_mref(&x, 4)));
     },
     -1},
    {"access_at_used", nullptr,
     [](Fixture &f) { return int64_t(mbuf_access(&f.heap, 3) == nullptr ? -1 : 0); }, -1},
    {"find_start_at_used", nullptr,
     [](Fixture &f) {
         uint32_t x = 1;
         // The start equals the number of units in use, so no unit is left to search. The value 1
         // does occur at index 0, so a search that ignored the start would return 0.
         return mbuf_find(&f.heap, 3, mk_mref(&x, 4), nullptr);
     },
     -1},
    {"updatesize_past_capacity", nullptr,
     [](Fixture &f) { return int64_t(mbuf_updatesize(&f.heap, 5)); }, -1},
    {"pop_back_empty", nullptr,
     [](Fixture &f) {
         uint32_t x;
         // Empties the record for the one call and restores the count afterwards, since the
         // snapshot to compare with was taken while used was 2.
         f.array.used = 0;
         int r = mbuf_pop_back(&f.array, mk_mref(&x, 4));
         f.array.used = 2;
         return int64_t(r);
     },
     -1},
    // Sources, destinations and keys of the wrong length.
    {"get_destination_short", nullptr,
     [](Fixture &f) {
         uint16_t x;
         return int64_t(mbuf_get(&f.heap, 0, mk_mref(&x, 2)));
     },
     -1},
    {"get_destination_null", nullptr,
     [](Fixture &f) { return int64_t(mbuf_get(&f.heap, 0, mk_mref(nullptr, 4))); }, -1},
    {"set_source_long", nullptr,
     [](Fixture &f) {
         uint64_t x = 0;
         // Shows that the length has to match exactly: 8 bytes would be enough to fill a 4-byte
         // unit and are still refused.
         return int64_t(mbuf_set(&f.heap, 0, mk_mref(&x, 8)));
     },
     -1},
    {"set_source_short", nullptr,
     [](Fixture &f) {
         uint16_t x = 0;
         return int64_t(mbuf_set(&f.heap, 0, mk_mref(&x, 2)));
     },
     -1},
    {"push_back_source_short", nullptr,
     [](Fixture &f) {
         uint16_t x = 0;
         return int64_t(mbuf_push_back(&f.heap, mk_mref(&x, 2)));
     },
     -1},
    {"pop_back_destination_short", nullptr,
     [](Fixture &f) {
         uint16_t x;
         return int64_t(mbuf_pop_back(&f.heap, mk_mref(&x, 2)));
     },
     -1},
    {"find_key_long", nullptr,
     [](Fixture &f) {
         uint64_t x = 1;
         return mbuf_find(&f.heap, 0, mk_mref(&x, 8), nullptr);
     },
     -1},
    {"count_key_short_without_comparator", nullptr,
     [](Fixture &f) {
         uint16_t x = 1;
         // Without a comparator whole units are compared, so a 2-byte key cannot stand for a
         // 4-byte unit. With one a shorter key is allowed, as ComparatorMatchesOnPartOfAUnit
         // shows. The failure is -1, which differs from a count of 0.
         return mbuf_count(&f.heap, mk_mref(&x, 2), nullptr);
     },
     -1},
    {"count_key_null", nullptr, [](Fixture &f) { return mbuf_count(&f.heap, mref_null, nullptr); },
     -1},
    {"memcpy_source_null", nullptr,
     [](Fixture &f) { return int64_t(mbuf_memcpy(&f.heap, 0, nullptr, 1)); }, -1},
    // Same record, shared storage, unequal unit sizes.
    {"assign_same_record", nullptr, [](Fixture &f) { return int64_t(mbuf_assign(&f.heap, &f.heap)); },
     -1},
    {"append_same_record", nullptr, [](Fixture &f) { return int64_t(mbuf_append(&f.heap, &f.heap)); },
     -1},
    {"compare_same_record", nullptr, [](Fixture &f) { return int64_t(mbuf_compare(&f.src, &f.src)); },
     -2},
    {"assign_shared_storage", nullptr,
     [](Fixture &f) {
         // A second record over the same array: the two record addresses differ, so the refusal
         // has to come from comparing the storage.
         mbuf view = {MBUF_BUFFER, 4, 2, 4, f.arr};
         return int64_t(mbuf_assign(&view, &f.array));
     },
     -1},
    {"compare_shared_storage", nullptr,
     [](Fixture &f) {
         mbuf view = {MBUF_BUFFER, 4, 2, 4, f.arr};
         return int64_t(mbuf_compare(&view, &f.array));
     },
     -2},
    {"insert_from_view_inside_destination", nullptr,
     [](Fixture &f) {
         // The source lies inside the destination's storage at an offset.
         mbuf view = {MBUF_BUFFER, 4, 1, 1, f.arr + 1};
         // The view covers the second used unit of the array. There is room (2 + 1 of 4 units), so
         // the bound is not the reason to refuse: inserting at 0 would shift the very unit that is
         // being read.
         return int64_t(mbuf_insert(&f.array, 0, &view));
     },
     -1},
    {"append_unit_size_mismatch", nullptr,
     [](Fixture &f) {
         // Four units of 1 byte take as many bytes as one unit of heap, and heap could grow, so
         // the unequal unit sizes are the reason left to refuse.
         mbuf bytes = {MBUF_BUFFER, 1, 4, 4, &f.value};
         return int64_t(mbuf_append(&f.heap, &bytes));
     },
     -1},
    {"compare_unit_size_mismatch", nullptr,
     [](Fixture &f) {
         mbuf bytes = {MBUF_BUFFER, 1, 4, 4, &f.value};
         return int64_t(mbuf_compare(&f.heap, &bytes));
     },
     -2},
    // 32-bit wrap of index + count: refused before the storage is touched.
    {"memcpy_index_plus_count_wraps", nullptr,
     [](Fixture &f) { return int64_t(mbuf_memcpy(&f.huge, 0xFFFFFFF0u, f.arr, 0x20)); }, -1},
    {"concat_used_plus_count_wraps", nullptr,
     [](Fixture &f) { return int64_t(mbuf_concat(&f.huge, f.arr, 0x7FFFFFFF)); }, -1},
    {"append_used_plus_used_wraps", nullptr,
     [](Fixture &f) {
         // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which looks far below the capacity of 0xFFFFFFFF.
         // The sum has to be formed or checked without wrapping.
         mbuf s = {MBUF_BUFFER, 1, 0x20, 0x20, far_away};
         return int64_t(mbuf_append(&f.huge, &s));
     },
     -1},
    {"insert_used_plus_used_wraps", nullptr,
     [](Fixture &f) {
         mbuf s = {MBUF_BUFFER, 1, 0x20, 0x20, far_away};
         return int64_t(mbuf_insert(&f.huge, 0, &s));
     },
     -1},
    {"write_index_plus_used_wraps", nullptr,
     [](Fixture &f) {
         mbuf s = {MBUF_BUFFER, 1, 0x20, 0x20, far_away};
         // The index equals the number of units in use and is therefore in range by itself; it is
         // the sum of index and count that passes the capacity.
         return int64_t(mbuf_write(&f.huge, 0xFFFFFFF0u, &s));
     },
     -1},
    {"extend_used_plus_count_wraps", nullptr,
     [](Fixture &f) { return int64_t(mbuf_extend(&f.heap, 0xFFFFFFFFu)); }, -1},
    {"capacity_times_unitsize_past_4GiB", [](Fixture &f) { f.array.capacity = 0x40000000; },
     [](Fixture &f) { return mbuf_size(&f.array); }, -1},
};

class MbufRefusal : public ::testing::TestWithParam<Refusal> {};

// The order matters: prepare first, then the snapshot, then the call. A record spoiled on purpose
// is thus part of the expected state, and any difference afterwards comes from the call under
// test.
TEST_P(MbufRefusal, FailsAndChangesNothing)
{
    const Refusal &c = GetParam();
    Fixture f;
    // A row with nullptr holds an empty std::function, and calling that would throw.
    if (c.prepare)
        c.prepare(f);
    std::vector<uint8_t> before = f.snapshot();
    EXPECT_EQ(c.call(f), c.expect);
    EXPECT_EQ(f.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, MbufRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MbufCreate, RefusesSizesBeyondTheLimits)
{
    struct {
        uint32_t unitsize, capacity;
        int expect;
    } cases[] = {
        {1, MBUF_MAX_UNITS + 1, -1}, // unit limit
        {0x1000, 0x100000, -1},      // 2^32 bytes wrap in 32 bits
        {0x81, MBUF_MAX_UNITS, -1},  // past 4 GiB within the unit limit
        {0, 4, -1},                  // no unit size
        {4, 0, 0},                   // guards only
        {16, 1000, 0},
    };
    for (const auto &c : cases) {
        // Left uninitialised on purpose of the check: mbuf_create() has to set the fields itself,
        // on failure too, where the null storage and the requested capacity are read back below.
        mbuf b;
        EXPECT_EQ(mbuf_create(&b, c.unitsize, c.capacity), c.expect)
            << c.unitsize << " x " << c.capacity;
        if (c.expect == 0) {
            EXPECT_EQ(mbuf_capacity(&b), c.capacity);
            EXPECT_EQ(mbuf_destroy(&b), 0);
        } else {
            EXPECT_EQ(b.bufptr, nullptr);
            EXPECT_EQ(b.capacity, c.capacity);
        }
    }
    EXPECT_EQ(mbuf_new(1, MBUF_MAX_UNITS + 1), nullptr);
    EXPECT_EQ(mbuf_create(nullptr, 1, 1), -1);
}

// ---------------------------------------------------------------------------
// Storage kinds, lazy allocation and growth.

TEST(MbufGrowth, LazyHeapAllocatesThenDoubles)
{
    // A lazy record is a plain constant initialiser, so it can be a static object without a set-up
    // call.
    static mbuf b = {MBUF_HEAP, 4, 0, 0, nullptr};
    EXPECT_EQ(mbuf_size(&b), 0);
    // The size query before this line already allocated: a lazy record gets its storage on first
    // use even with a capacity of 0, when the block holds no units.
    ASSERT_NE(b.bufptr, nullptr);
    EXPECT_EQ(mbuf_capacity(&b), 0);
    uint32_t three[] = {1, 2, 3};
    ASSERT_EQ(mbuf_concat(&b, three, 3), 0);
    EXPECT_EQ(mbuf_capacity(&b), 3);
    uint32_t four = 4;
    // The buffer is full at 3 units, so a fourth gives max(2 x 3, 4) = 6 units, or 24 bytes of
    // capacity with 16 in use.
    ASSERT_EQ(mbuf_push_back(&b, mk_mref(&four, 4)), 0);
    EXPECT_EQ(mbuf_capacity(&b), 6);
    EXPECT_EQ(mbuf_rawcapacity(&b), 24);
    EXPECT_EQ(mbuf_rawsize(&b), 16);
    uint32_t want[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(mbuf_begin(&b), want, 16), 0);
    EXPECT_EQ(mbuf_destroy(&b), 0);
    EXPECT_EQ(b.magic, 0u);
    EXPECT_EQ(mbuf_size(&b), -1); // destroyed: every later call fails
}

TEST(MbufGrowth, CapacityStopsAtTheUnitLimit)
{
    // Doubling would pass the limit: the buffer grows to the limit instead.
    mbuf b;
    // Starts one unit above half the limit, so that needing one more unit makes the doubled size
    // pass the limit. Units of 1 byte keep the memory needed low.
    ASSERT_EQ(mbuf_create(&b, 1, MBUF_MAX_UNITS / 2 + 1), 0);
    ASSERT_EQ(mbuf_fill(&b, 0, MBUF_MAX_UNITS / 2 + 2, 'x'), 0);
    EXPECT_EQ(mbuf_capacity(&b), MBUF_MAX_UNITS);
    // One unit past the limit: refused, contents kept.
    ASSERT_EQ(mbuf_updatesize(&b, MBUF_MAX_UNITS), 0);
    // After mbuf_updatesize() the buffer counts as full at the limit, so one more unit has nowhere
    // to go.
    uint8_t y = 'y';
    EXPECT_EQ(mbuf_push_back(&b, mk_mref(&y, 1)), -1);
    EXPECT_EQ(mbuf_size(&b), MBUF_MAX_UNITS);
    EXPECT_EQ(*static_cast<uint8_t *>(mbuf_access(&b, 5)), 'x');
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST(MbufGrowth, OwnUnitsAsSourceSurviveGrowth)
{
    // Copies from the buffer's own storage while that storage is replaced.
    mbuf b = bytes_of("abcd");
    // The buffer has to be full here; with spare room the next call would copy without replacing
    // the storage and the test would miss its point.
    ASSERT_EQ(mbuf_capacity(&b), 4);
    ASSERT_EQ(mbuf_concat(&b, mbuf_begin(&b), 4), 0);
    EXPECT_EQ(contents(&b), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
    // Needs 6 + 6 = 12 units of 8, so the capacity becomes 16. Source 1..7 and destination 6..12
    // share index 6: a plain forward copy in one block would have replaced the 'c' there before
    // reading it, and the text would end in 'b'.
    ASSERT_EQ(mbuf_memcpy(&b, 6, mbuf_access(&b, 1), 6), 0); // grows again
    EXPECT_EQ(mbuf_capacity(&b), 16);
    EXPECT_EQ(std::string(static_cast<char *>(mbuf_begin(&b)), 12), "abcdabbcdabc");
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST(MbufGrowth, OverlappingMovesWithinTheBufferForEveryShortLength)
{
    // Every copy length up to past the short-copy sizes, shifted both ways.
    for (uint32_t n = 1; n <= 40; n++) {
        // The source starts at 10 and the destination between 5 and 18, so the longest copy ends
        // at 58 of 64 units. Nothing grows, and each copy works on one block.
        for (int shift : {-5, -1, 1, 3, 8}) {
            std::vector<uint8_t> model(64);
            // The values 1 to 64 are distinct and not zero, so a byte that was misplaced, repeated
            // or cleared shows up.
            for (size_t i = 0; i < model.size(); i++)
                model[i] = static_cast<uint8_t>(i + 1);
            mbuf b = {MBUF_HEAP, 1, 0, 0, nullptr};
            ASSERT_EQ(mbuf_concat(&b, model.data(), 64), 0);
            uint32_t from = 10, to = static_cast<uint32_t>(10 + shift);
            ASSERT_EQ(mbuf_memcpy(&b, to, mbuf_access(&b, from), n), 0);
            std::memmove(model.data() + to, model.data() + from, n);
            EXPECT_EQ(contents(&b), model) << "length " << n << " shift " << shift;
            EXPECT_EQ(mbuf_destroy(&b), 0);
        }
    }
}

TEST(MbufGrowth, FailedGrowthKeepsContents)
{
    mbuf b = bytes_of("keep");
    void *storage = b.bufptr;
    EXPECT_EQ(mbuf_reserve(&b, MBUF_MAX_UNITS + 1), -1);
    EXPECT_EQ(b.bufptr, storage);
    EXPECT_EQ(contents(&b), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST(MbufKinds, HeapStorageIsAlignedForAnyUnit)
{
    mbuf b = {MBUF_HEAP, sizeof(void *), 0, 0, nullptr};
    // The capacity goes 1, 2, 4, 8 over the five units, so the alignment is checked on four
    // different blocks. It does not come for free: the 4 guard bytes lie right before the units,
    // so these cannot start where the allocation does.
    for (int i = 0; i < 5; i++) {
        void *p = &b;
        ASSERT_EQ(mbuf_push_back(&b, mk_mref(&p, sizeof p)), 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(mbuf_begin(&b)) % alignof(std::max_align_t), 0u);
    }
    EXPECT_EQ(*static_cast<void **>(mbuf_access(&b, 4)), &b);
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST(MbufKinds, HeapStorageIsWipedBeforeItIsFreed)
{
#ifdef VQX_ALLOCATOR_HOOKS
    using namespace allocator_hooks;
    ASSERT_TRUE(install());
    // The unit is the whole pattern, so each append stores one complete copy. Twenty units take
    // the capacity through 1, 2, 4, 8, 16 and 32, and each step gives up a block full of copies.
    mbuf b = {MBUF_HEAP, sizeof SECRET, 0, 0, nullptr};
    for (int i = 0; i < 20; i++) // several growths release older blocks
        ASSERT_EQ(mbuf_concat(&b, SECRET, 1), 0);
    // A second buffer covers the other way to release storage: mbuf_delete() for a record that
    // came from mbuf_new().
    mbuf *h = mbuf_new(1, 64);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mbuf_concat(h, SECRET, sizeof SECRET), 0);
    ASSERT_EQ(mbuf_destroy(&b), 0);
    ASSERT_EQ(mbuf_delete(&h), 0);
    EXPECT_EQ(secrets_freed.load(), 0);
    // Has to follow the check for 0, since it frees an unwiped block itself and raises the count
    // by one.
    EXPECT_TRUE(sees_an_unwiped_block());
#else
    GTEST_SKIP() << "needs the allocator hooks of a sanitizer build";
#endif
}

TEST(MbufKinds, VariableHoldsOneValue)
{
    uint32_t v = 0xCAFE;
    mbuf b = {MBUF_VARIABLE, 4, 1, 1, &v};
    uint32_t out = 0;
    EXPECT_EQ(mbuf_get(&b, 0, mk_mref(&out, 4)), 0);
    EXPECT_EQ(out, 0xCAFEu);
    EXPECT_EQ(mbuf_push_back(&b, mk_mref(&out, 4)), -1);
    EXPECT_EQ(mbuf_reserve(&b, 1), -1);
    EXPECT_EQ(mbuf_destroy(&b), 0);
    EXPECT_EQ(v, 0xCAFEu); // caller storage is left alone
}

TEST(MbufKinds, StackBlockIsWipedGuardsIncluded)
{
    uint8_t block[4 * 2 + 8];
    // Fills the block with a value other than 0, so that the zeros expected after the
    // initialisation can only come from _mbuf_init_buffer().
    std::memset(block, 0xEE, sizeof block);
    mbuf b = {MBUF_STACK, 4, 0, 2, _mbuf_init_buffer(block, 8, MBUF_STACK)};
    EXPECT_EQ(b.bufptr, block + 4);
    // Each guard is the magic of the kind in native byte order. In the 16-byte block they lie at 0
    // and 12, around the 8 bytes of units.
    uint32_t magic = MBUF_STACK, zero[2] = {};
    EXPECT_EQ(std::memcmp(block, &magic, 4), 0);
    EXPECT_EQ(std::memcmp(block + 4, zero, 8), 0);
    EXPECT_EQ(std::memcmp(block + 12, &magic, 4), 0);
    uint32_t x = 9;
    ASSERT_EQ(mbuf_push_back(&b, mk_mref(&x, 4)), 0);
    ASSERT_EQ(mbuf_destroy(&b), 0);
    for (uint8_t c : block)
        EXPECT_EQ(c, 0);
    EXPECT_EQ(_mbuf_init_buffer(nullptr, 8, MBUF_STACK), nullptr);
}

TEST(MbufKinds, GuardDamageFailsEveryLaterCall)
{
    mbuf *b = mbuf_new(2, 4);
    ASSERT_NE(b, nullptr);
    uint16_t x = 5;
    ASSERT_EQ(mbuf_push_back(b, mk_mref(&x, 2)), 0);
    // 4 units of 2 bytes put the trailing guard 8 bytes behind the start, although one unit is in
    // use.
    uint8_t *after = static_cast<uint8_t *>(b->bufptr) + 8;
    uint8_t saved[4];
    std::memcpy(saved, after, 4);
    std::memset(after, 0, 4);
    EXPECT_EQ(mbuf_size(b), -1);
    EXPECT_EQ(mbuf_begin(b), nullptr);
    EXPECT_EQ(mbuf_push_back(b, mk_mref(&x, 2)), -1);
    EXPECT_EQ(mbuf_delete(&b), -1);
    EXPECT_NE(b, nullptr); // kept: damaged storage is never freed
    // Mending the guard makes the record usable again, which shows that the calls that failed did
    // not change it. The delete that follows also sets the pointer to null, so repeating it fails
    // with -1 and does not release the block twice.
    std::memcpy(after, saved, 4);
    EXPECT_EQ(mbuf_delete(&b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(mbuf_delete(&b), -1);
    EXPECT_EQ(mbuf_delete(nullptr), -1);
}

TEST(MbufKinds, ExistingBufferWithUnitsInUse)
{
    char text[8] = "abc";
    // The record starts with 3 units in use, which tells the calls that the array already has
    // contents. The remaining bytes of text are zero, so it stays a string after the append to 6
    // characters.
    mbuf view = {MBUF_BUFFER, 1, 3, 8, text};
    mbuf copy = {MBUF_HEAP, 1, 0, 0, nullptr};
    ASSERT_EQ(mbuf_assign(&copy, &view), 0);
    ASSERT_EQ(mbuf_append(&view, &copy), 0);
    EXPECT_STREQ(text, "abcabc");
    EXPECT_EQ(mbuf_append(&view, &copy), -1); // 9 units do not fit in 8
    EXPECT_STREQ(text, "abcabc");
    EXPECT_EQ(mbuf_destroy(&copy), 0);
}

// ---------------------------------------------------------------------------
// Access, iteration, search, order.

TEST(MbufAccess, IterationVisitsEveryUnit)
{
    // The array lies inside a larger one, so that the addresses around it
    // probed below are real ones.
    uint32_t around[] = {0, 10, 20, 30, 0, 0};
    uint32_t *arr = around + 1;
    mbuf b = {MBUF_ARRAY, 4, 3, 3, arr};
    std::vector<uint32_t> seen;
    // mbuf_next() gives the end address after the last unit, which stops the loop. The test of p
    // covers a failing mbuf_begin(), which would otherwise lead to reading through nullptr.
    for (void *p = mbuf_begin(&b); p && p != mbuf_end(&b); p = mbuf_next(&b, p))
        seen.push_back(*static_cast<uint32_t *>(p));
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20, 30}));

    // Byte addressing makes it possible to probe the middle of a unit, which a uint32_t pointer
    // could not express.
    auto *base = reinterpret_cast<uint8_t *>(arr);
    struct {
        const void *p;
        int64_t index;
        const void *next;
    } cases[] = {
        {base, 0, base + 4},
        {base + 8, 2, base + 12},
        {base + 12, 3, nullptr}, // the end: an index, no next unit
        {base + 2, -1, nullptr}, // inside a unit
        {base + 16, -1, nullptr},
        {base - 4, -1, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mbuf_index(&b, c.p), c.index) << (static_cast<const uint8_t *>(c.p) - base);
        EXPECT_EQ(mbuf_next(&b, c.p), c.next) << (static_cast<const uint8_t *>(c.p) - base);
    }
    EXPECT_EQ(mbuf_end(&b), base + 12);
    EXPECT_EQ(mbuf_unitsize(&b), 4);
}

TEST(MbufAccess, UpdatesizeAfterDirectWrite)
{
    mbuf b = {MBUF_HEAP_FIXED, 1, 0, 16, nullptr};
    // The size query makes the lazy record allocate its 16 bytes before they are written to
    // directly.
    ASSERT_EQ(mbuf_size(&b), 0);
    std::memcpy(mbuf_begin(&b), "hello", 5);
    // Writing through the pointer does not change the number of units in use, so it has to be
    // stated afterwards. The capacity itself is still accepted, as the 16 below shows; one more
    // would be refused.
    EXPECT_EQ(mbuf_updatesize(&b, 5), 0);
    EXPECT_EQ(contents(&b), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(mbuf_updatesize(&b, 16), 0);
    EXPECT_EQ(mbuf_clear(&b), 0);
    EXPECT_EQ(mbuf_size(&b), 0);
    // Reads through bufptr because the size is 0 by now and mbuf_access() refuses an index that is
    // not in use.
    EXPECT_EQ(static_cast<uint8_t *>(b.bufptr)[0], 0); // the whole area is zeroed
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST(MbufEdges, EmptyRangesAndEmptyBuffers)
{
    mbuf b = bytes_of("xyz");
    EXPECT_EQ(mbuf_erase(&b, 1, 1), 0);
    EXPECT_EQ(mbuf_size(&b), 3);
    // An empty range at the very end is valid as well, although index 3 names no unit.
    EXPECT_EQ(mbuf_erase(&b, 3, 3), 0);
    mbuf e = {MBUF_HEAP, 1, 0, 0, nullptr};
    uint8_t key = 'x';
    EXPECT_EQ(mbuf_count(&e, mk_mref(&key, 1), nullptr), 0);
    // The start 0 already equals the size of an empty buffer, so find gives -1, while count, with
    // no start to check, gives 0.
    EXPECT_EQ(mbuf_find(&e, 0, mk_mref(&key, 1), nullptr), -1);
    EXPECT_EQ(mbuf_reverse(&e), 0);
    EXPECT_EQ(mbuf_compare(&e, &b), -1);
    EXPECT_EQ(mbuf_destroy(&e), 0);
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST(MbufOrder, CompareIsBytewiseThenByLength)
{
    struct {
        const char *a, *b;
        int expect;
    } cases[] = {
        {"ab", "abc", -1}, {"abc", "ab", 1},  {"abd", "abc", 1}, {"abc", "abc", 0},
        {"a", "c", -1},    {"\xff", "a", 1}, {"", "", 0},
    };
    for (const auto &c : cases) {
        // Both buffers own separate storage even for two empty texts, so that pair compares as
        // equal and is not refused as shared storage. The "\xff" row requires unsigned bytes: as a
        // signed char it would sort before 'a'.
        mbuf a = bytes_of(c.a), b = bytes_of(c.b);
        int r = mbuf_compare(&a, &b);
        // A raw byte difference of -2 ('a' - 'c') must not read as a failure.
        EXPECT_EQ(r, c.expect) << c.a << " vs " << c.b;
        mbuf_destroy(&a);
        mbuf_destroy(&b);
    }
}

// seq keeps the original position, so records with equal keys remain distinguishable after
// sorting. Two 32-bit fields leave no padding, which allows whole records to be compared with
// memcmp().
struct Rec {
    uint32_t key;
    uint32_t seq;
};

// Compares instead of subtracting, because the difference of two 32-bit keys does not fit an int.
// seq is left out, so records with the same key are reported as equal and their order depends on
// the sort.
int rec_after(const void *a, const void *b)
{
    auto ka = static_cast<const Rec *>(a)->key, kb = static_cast<const Rec *>(b)->key;
    return ka > kb ? 1 : ka < kb ? -1 : 0;
}

TEST(MbufOrder, SortIsStableForEverySize)
{
    std::mt19937 rng(7);
    // Covers the empty and the single-unit buffer and sizes on, just below and just above powers
    // of two, where a sort that works in runs or halves has uneven remainders.
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 31u, 64u, 100u, 1000u}) {
        std::vector<Rec> v(n);
        // Five possible keys guarantee repeats from 6 records on; with 1000 records about 200
        // share each key.
        for (uint32_t i = 0; i < n; i++)
            v[i] = {static_cast<uint32_t>(rng() % 5), i};
        mbuf b = {MBUF_HEAP, sizeof(Rec), 0, 0, nullptr};
        ASSERT_EQ(mbuf_concat(&b, v.data(), n), 0);
        ASSERT_EQ(mbuf_sort(&b, rec_after), 0);
        std::stable_sort(v.begin(), v.end(), [](const Rec &a, const Rec &c) { return a.key < c.key; });
        ASSERT_EQ(mbuf_size(&b), n);
        EXPECT_TRUE(n == 0 || std::memcmp(mbuf_begin(&b), v.data(), n * sizeof(Rec)) == 0) << n;
        EXPECT_EQ(mbuf_destroy(&b), 0);
    }
    mbuf b = {MBUF_HEAP, 4, 0, 0, nullptr};
    // A missing comparator is refused even though the buffer is empty and nothing would have to be
    // compared.
    EXPECT_EQ(mbuf_sort(&b, nullptr), -1);
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

// The key is passed first and the unit second, and 0 means a match. The length argument is not
// needed, because the key word is known to be the first 4 bytes of a record.
int match_key(const void *key, const void *unit, uint32_t)
{
    return std::memcmp(key, unit, 4); // only the key word of a record
}

TEST(MbufSearch, ComparatorMatchesOnPartOfAUnit)
{
    Rec recs[] = {{5, 0}, {6, 1}, {5, 2}, {7, 3}};
    mbuf b = {MBUF_ARRAY, sizeof(Rec), 4, 4, recs};
    uint32_t key = 5;
    EXPECT_EQ(mbuf_find(&b, 0, mk_mref(&key, 4), match_key), 0);
    // Starting behind the first match finds the next one and reports it as 2, counted from the
    // start of the buffer; from 3 on no key 5 is left.
    EXPECT_EQ(mbuf_find(&b, 1, mk_mref(&key, 4), match_key), 2);
    EXPECT_EQ(mbuf_find(&b, 3, mk_mref(&key, 4), match_key), -1);
    EXPECT_EQ(mbuf_count(&b, mk_mref(&key, 4), match_key), 2);
    Rec whole = {6, 1};
    // Without a comparator the key has to be a whole 8-byte record, and seq takes part in the
    // match.
    EXPECT_EQ(mbuf_find(&b, 0, mk_mref(&whole, sizeof whole), nullptr), 1);
}

// ---------------------------------------------------------------------------
// Files.

class MbufFile : public ::testing::Test {
protected:
    // Each test gets an empty temporary file of its own, opened for reading and writing, which
    // disappears when it is closed.
    void SetUp() override { f = std::tmpfile(); }
    void TearDown() override { std::fclose(f); }
    // Rewinds after writing so that the test reads from the first byte. A stream also needs a
    // reposition or a flush between writing and reading.
    void put(const void *p, size_t n)
    {
        std::fwrite(p, 1, n, f);
        std::rewind(f);
    }
    FILE *f = nullptr;
};

TEST_F(MbufFile, ReadCountOrToTheEnd)
{
    uint32_t five[] = {1, 2, 3, 4, 5};
    put(five, sizeof five);
    mbuf b = {MBUF_HEAP, 4, 0, 0, nullptr};
    // A count asks for exactly that many units, so 5 of 8 is a failure, yet the units that were
    // read stay in the buffer.
    EXPECT_EQ(mbuf_fread(&b, 8, f), -1); // the file ends early
    EXPECT_EQ(mbuf_size(&b), 5);
    std::rewind(f);
    // Reading replaces the contents: the size is 3 afterwards and not 5 + 3.
    EXPECT_EQ(mbuf_fread(&b, 3, f), 0);
    EXPECT_EQ(mbuf_size(&b), 3);
    std::rewind(f);
    // A count of 0 means up to the end of the file, where reaching the end is a success.
    EXPECT_EQ(mbuf_fread(&b, 0, f), 0);
    ASSERT_EQ(mbuf_size(&b), 5);
    EXPECT_EQ(std::memcmp(mbuf_begin(&b), five, sizeof five), 0);
    EXPECT_EQ(mbuf_fread(&b, 0, nullptr), -1);
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

TEST_F(MbufFile, PartialUnitAndFullBufferFail)
{
    put("abcdefghij", 10); // two 4-byte units and 2 bytes
    mbuf b = {MBUF_HEAP, 4, 0, 0, nullptr};
    // The two bytes left over make the call fail, but the whole units before them are kept.
    EXPECT_EQ(mbuf_fread(&b, 0, f), -1);
    EXPECT_EQ(mbuf_size(&b), 2);
    EXPECT_EQ(mbuf_destroy(&b), 0);

    std::rewind(f);
    mbuf fixed = {MBUF_HEAP_FIXED, 1, 0, 4, nullptr};
    // The file holds 10 bytes and this kind cannot grow, so reading to the end fails once the 4
    // units are full, with the first 4 bytes kept.
    EXPECT_EQ(mbuf_fread(&fixed, 0, f), -1);
    EXPECT_EQ(contents(&fixed), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(mbuf_destroy(&fixed), 0);
}

TEST_F(MbufFile, WriteReportsUnitsWritten)
{
    mbuf b = bytes_of("payload");
    uint32_t written = 0;
    EXPECT_EQ(mbuf_fwrite(&b, &written, f), 0);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(mbuf_fwrite(&b, nullptr, nullptr), -1);
    std::rewind(f);
    char back[8] = {};
    EXPECT_EQ(std::fread(back, 1, 7, f), 7u);
    EXPECT_STREQ(back, "payload");

    // The descriptor is duplicated so that closing ro leaves the one of f open for TearDown(). A
    // stream opened with "r" rejects writes although the descriptor itself would allow them.
    FILE *ro = fdopen(dup(fileno(f)), "r"); // every write fails
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(mbuf_fwrite(&b, &written, ro), -1);
    // The count was 7 from the first call, so this shows that a failing write sets it again and
    // does not leave the old value.
    EXPECT_EQ(written, 0u);
    std::fclose(ro);
    EXPECT_EQ(mbuf_destroy(&b), 0);
}

// ---------------------------------------------------------------------------

TEST(MbufDebug, ShowsRecordWithNativeAddresses)
{
    uint32_t v = 1;
    mbuf b = {MBUF_VARIABLE, 4, 1, 1, &v};
    char addr[64], buf[64];
    // Two hex digits per byte of a pointer: 16 digits on a 64-bit platform, padded with zeros. The
    // width is passed as an int and the value as uintmax_t, as * and j require.
    std::snprintf(addr, sizeof addr, "0x%0*jX", int(2 * sizeof(void *)),
                  uintmax_t(reinterpret_cast<uintptr_t>(&b)));
    std::snprintf(buf, sizeof buf, "0x%0*jX", int(2 * sizeof(void *)),
                  uintmax_t(reinterpret_cast<uintptr_t>(&v)));
    ::testing::internal::CaptureStdout();
    _mbuf_debug_show(&b);
    _mbuf_debug_show(nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Both calls are captured together, so the line for the null record follows directly. The
    // number in brackets is the size in bytes: 1 unit of 4.
    EXPECT_EQ(out, std::string("mbuf: ") + addr +
                       "\n  magic: 0x55AA5576\n  unitsize: 4\n  used: 1 (4)\n"
                       "  capacity: 1 (4)\n  bufptr: " +
                       buf + "\nmbuf: NULL pointer!\n");
}

} // namespace
