// Sorted dictionaries: a model check against std::map, the edge cases of
// insertion, lookup and iteration, and the refusal of invalid dictionaries.
#include "core/mdict.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Orders by the first 32-bit word as an unsigned number, as the message bus
// does for channel numbers and descriptors.
int u32_order(const void *key, const void *element)
{
    // Copying avoids any demand on the alignment of the key or of the element inside the
    // dictionary's storage.
    uint32_t a, b;
    std::memcpy(&a, key, 4);
    std::memcpy(&b, element, 4);
    // Compares instead of subtracting: 0x80000001 minus 0, read as an int, is negative and would
    // put the larger key first.
    return a < b ? -1 : a > b ? 1 : 0;
}

mref ref(uint32_t &v)
{
    // The reference points at the caller's variable, which must outlive it, and its length follows
    // from the type: 4 bytes here, 8 in the overload below. It serves for inputs and for results
    // alike.
    return mk_mref(&v, sizeof v);
}

mref ref(uint64_t &v)
{
    return mk_mref(&v, sizeof v);
}

// Keys as 6 bytes in big-endian order, compared bytewise.
int bytes6_order(const void *key, const void *element)
{
    return std::memcmp(key, element, 6);
}

// How a model key (an unsigned number) and value are laid out in a dictionary.
struct Layout {
    const char *name;
    // key() writes four bytes, so keysize must be at least 4.
    uint32_t keysize, valuesize;
    mdict_compare_fn cmp;
    bool big_endian_key;

    std::vector<uint8_t> key(uint32_t k) const
    {
        std::vector<uint8_t> out(keysize);
        // The number goes into the last four bytes, highest first, so that memcmp orders keys as
        // numbers. With keysize 6, 0x80000001 becomes 00 00 80 00 00 01.
        if (big_endian_key) {
            for (uint32_t i = 0; i < 4; i++)
                out[keysize - 1 - i] = static_cast<uint8_t>(k >> (8 * i));
        } else {
            std::memcpy(out.data(), &k, 4);
        }
        return out;
    }
    // Three-byte values give 0xFFFFFF. Eight bytes are a case of their own because shifting a
    // 64-bit number by 64 is undefined. The low bits are the value's first bytes in memory only on
    // a little-endian machine.
    uint64_t value_mask() const { return valuesize >= 8 ? ~0ull : (1ull << (8 * valuesize)) - 1; }
};

mref ref(std::vector<uint8_t> &v)
{
    return mk_mref(v.data(), static_cast<uint32_t>(v.size()));
}

// Every entry, in iteration order, as (key bytes, value).
std::vector<std::pair<std::vector<uint8_t>, uint64_t>> entries(mdict *d, const Layout &l)
{
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> out;
    std::vector<uint8_t> k(l.keysize);
    uint64_t v = 0;
    // Position 0 means no entry, so it ends the loop, at once for an empty dictionary. Both calls
    // fill k and v for the position they return.
    for (uint32_t i = mdict_begin(d, ref(k), ref(v)); i; i = mdict_next(d, i, ref(k), ref(v)))
        out.emplace_back(k, v & l.value_mask());
    return out;
}

class MdictModel : public ::testing::TestWithParam<Layout> {};

// Applies each random operation to the dictionary and to a std::map, then compares result and
// size. The seed fixes the sequence, and the trace names seed and step, so a failure can be
// repeated.
TEST_P(MdictModel, RandomOperationsMatchMap)
{
    const Layout &l = GetParam();
    for (uint32_t seed = 1; seed <= 30; seed++) {
        std::mt19937 rng(seed);
        mdict d;
        ASSERT_EQ(mdict_create(&d, l.keysize, l.valuesize, l.cmp), 0);
        std::map<uint32_t, uint64_t> m;
        for (int step = 0; step < 600; step++) {
            // Keys from a small range, so that hits and misses both occur;
            // the top bit exercises the unsigned order.
            uint32_t k = rng() % 48;
            if (k & 1)
                k |= 0x80000000u;
            std::vector<uint8_t> key = l.key(k);
            uint64_t value = ((uint64_t(rng()) << 32) | rng()) & l.value_mask();
            // Looked up before the operation, so that present describes the state the operation
            // meets.
            auto it = m.find(k);
            const bool present = it != m.end();
            const auto trace = [&] {
                return "seed " + std::to_string(seed) + " step " + std::to_string(step);
            };
            std::string what;
            int got = 0, want = 0;
            // Insertion has two of the six cases, against one for erasure, so the dictionary fills
            // up despite repeated keys.
            switch (rng() % 6) {
            case 0:
            case 1:
                what = "insert";
                got = mdict_insert(&d, ref(key), mk_mref(&value, l.valuesize));
                // The comma expression updates the model and yields 0, and runs only when the key
                // is new. Erase and set below work the same way, each for a key that is present.
                want = present ? -1 : (m[k] = value, 0);
                break;
            case 2:
                what = "erase";
                got = mdict_erase(&d, ref(key));
                want = present ? (m.erase(it), 0) : -1;
                break;
            case 3: {
                what = "get";
                uint64_t out = 0x5555;
                got = mdict_get(&d, ref(key), ref(out));
                want = present ? 0 : -1;
                // On a miss the whole marker 0x5555 must survive. On a hit only the value's own
                // bytes are compared, since a 3-byte value need not set the rest of out.
                EXPECT_EQ(present ? out & l.value_mask() : out, present ? it->second : 0x5555u)
                    << trace();
                break;
            }
            case 4:
                what = "set";
                got = mdict_set(&d, ref(key), mk_mref(&value, l.valuesize));
                want = present ? (it->second = value, 0) : -1;
                break;
            case 5: {
                // One in twenty of these steps clears, about one in 120 overall. The comparison
                // below then expects no entries.
                what = rng() % 20 ? "iterate" : "clear";
                if (what == "clear") {
                    got = mdict_clear(&d);
                    m.clear();
                }
                std::vector<std::pair<std::vector<uint8_t>, uint64_t>> expect;
                // The map iterates in ascending unsigned order, so comparing the vectors checks
                // the order of the entries as well as their contents.
                for (const auto &[mk, mv] : m)
                    expect.emplace_back(l.key(mk), mv);
                ASSERT_EQ(entries(&d, l), expect) << trace();
                break;
            }
            }
            ASSERT_EQ(got, want) << trace() << ": " << what << " " << k;
            ASSERT_EQ(mdict_size(&d), int64_t(m.size())) << trace();
        }
        EXPECT_EQ(mdict_destroy(&d), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MdictModel,
                         ::testing::Values(Layout{"u32_keys_u64_values", 4, 8, u32_order, false},
                                           Layout{"bytes6_keys_3_byte_values", 6, 3, bytes6_order,
                                                  true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Mdict, DuplicateKeyKeepsTheStoredValue)
{
    mdict *d = mdict_new(4, 4, u32_order);
    ASSERT_NE(d, nullptr);
    uint32_t k = 7, v = 70, other = 71, out = 0;
    EXPECT_EQ(mdict_insert(d, ref(k), ref(v)), 0);
    // Insertion never replaces a value; changing one takes mdict_set.
    EXPECT_EQ(mdict_insert(d, ref(k), ref(other)), -1);
    EXPECT_EQ(mdict_get(d, ref(k), ref(out)), 0);
    EXPECT_EQ(out, 70u);
    EXPECT_EQ(mdict_size(d), 1);
    EXPECT_EQ(mdict_delete(&d), 0);
    EXPECT_EQ(d, nullptr);
    // The first deletion set d to null, which makes a repeated one a refusal instead of a second
    // release.
    EXPECT_EQ(mdict_delete(&d), -1);
    EXPECT_EQ(mdict_delete(nullptr), -1);
}

TEST(Mdict, EmptyDictionary)
{
    mdict d;
    ASSERT_EQ(mdict_create(&d, 4, 8, u32_order), 0);
    uint32_t k = 1;
    uint64_t v = 9;
    EXPECT_EQ(mdict_size(&d), 0);
    EXPECT_EQ(mdict_begin(&d, ref(k), ref(v)), 0u);
    // A position that no longer, or never, named an entry ends the iteration.
    EXPECT_EQ(mdict_next(&d, 1, ref(k), ref(v)), 0u);
    EXPECT_EQ(mdict_get(&d, ref(k), ref(v)), -1);
    EXPECT_EQ(v, 9u); // untouched
    EXPECT_EQ(mdict_erase(&d, ref(k)), -1);
    EXPECT_EQ(mdict_set(&d, ref(k), ref(v)), -1);
    EXPECT_EQ(mdict_destroy(&d), 0);
    EXPECT_EQ(mdict_valid(&d), -1); // destroyed
}

TEST(Mdict, PointerValuesAreStoredNotOwned)
{
    // A dictionary from descriptors to stream pointers, as the bus keeps them.
    mdict d;
    ASSERT_EQ(mdict_create(&d, sizeof(int), sizeof(void *), u32_order), 0);
    int fds[] = {9, 3, 5};
    void *ptrs[] = {&fds[0], &fds[1], &fds[2]};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(mdict_insert(&d, mk_mref(&fds[i], sizeof(int)), mk_mref(&ptrs[i], sizeof(void *))),
                  0);
    int fd = 0;
    void *p = nullptr;
    std::vector<int> order;
    for (uint32_t i = mdict_begin(&d, mk_mref(&fd, sizeof fd), mk_mref(&p, sizeof p)); i;
         i = mdict_next(&d, i, mk_mref(&fd, sizeof fd), mk_mref(&p, sizeof p))) {
        order.push_back(fd);
        // The keys went in as 9, 3, 5 and come out sorted; each pointer must have moved along with
        // its key.
        EXPECT_EQ(*static_cast<int *>(p), fd);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 5, 9}));
    EXPECT_EQ(mdict_destroy(&d), 0);
    EXPECT_EQ(fds[0], 9); // what the values point at is left alone
}

TEST(Mdict, FailedValueInsertionRemovesTheKey)
{
    mdict d;
    ASSERT_EQ(mdict_create(&d, 4, 4, u32_order), 0);
    // Values in a fixed array of one entry: the second insertion cannot store
    // its value after its key went in.
    ASSERT_EQ(mbuf_destroy(&d.values), 0);
    d.values = {MBUF_HEAP_FIXED, 4, 0, 1, nullptr};
    // The second key is the smaller, so it goes in ahead of the stored one. Taking back the wrong
    // key would leave 1 in place of 2.
    uint32_t k1 = 2, k2 = 1, v = 5;
    EXPECT_EQ(mdict_insert(&d, ref(k1), ref(v)), 0);
    EXPECT_EQ(mdict_insert(&d, ref(k2), ref(v)), -1);
    EXPECT_EQ(mdict_valid(&d), 0);
    EXPECT_EQ(mdict_size(&d), 1);
    uint32_t k = 0, out = 0;
    EXPECT_EQ(mdict_begin(&d, ref(k), ref(out)), 1u);
    EXPECT_EQ(k, 2u); // the refused key is gone again
    EXPECT_EQ(mdict_get(&d, ref(k2), ref(out)), -1);
    EXPECT_EQ(mdict_destroy(&d), 0);
}

// A way to break one field of a sound dictionary that holds a single entry.
struct Invalid {
    const char *name;
    void (*spoil)(mdict &);
};

// Each case breaks one rule: a comparator is set, both arrays carry their magic, used stays within
// capacity, and keys and values are equal in number. The last case leaves no keys beside one
// value.
const Invalid invalids[] = {
    {"no_comparator", [](mdict &d) { d.cmp = nullptr; }},
    {"keys_bad_magic", [](mdict &d) { d.keys.magic = 0; }},
    {"values_used_past_capacity", [](mdict &d) { d.values.used = d.values.capacity + 1; }},
    {"sizes_differ", [](mdict &d) { d.keys.used--; }},
};

class MdictInvalid : public ::testing::TestWithParam<Invalid> {};

TEST_P(MdictInvalid, EveryOperationRefuses)
{
    mdict d;
    ASSERT_EQ(mdict_create(&d, 4, 4, u32_order), 0);
    uint32_t k = 1, v = 2;
    ASSERT_EQ(mdict_insert(&d, ref(k), ref(v)), 0);
    // Copies only the record, so both copies share the same storage. That works because a refused
    // operation must leave the storage alone.
    mdict saved = d;
    GetParam().spoil(d);
    uint32_t k2 = 3;
    EXPECT_EQ(mdict_valid(&d), -1);
    EXPECT_EQ(mdict_size(&d), -1);
    EXPECT_EQ(mdict_insert(&d, ref(k2), ref(v)), -1);
    EXPECT_EQ(mdict_erase(&d, ref(k)), -1);
    EXPECT_EQ(mdict_get(&d, ref(k), ref(v)), -1);
    EXPECT_EQ(mdict_set(&d, ref(k), ref(v)), -1);
    EXPECT_EQ(mdict_clear(&d), -1);
    // Iteration has no -1: it returns an unsigned position, so a refusal looks like an empty
    // dictionary.
    EXPECT_EQ(mdict_begin(&d, ref(k), ref(v)), 0u);
    EXPECT_EQ(mdict_destroy(&d), -1);
    // The refused destroy released nothing; with the sound record back, the last call can free the
    // storage.
    d = saved;
    EXPECT_EQ(mdict_size(&d), 1);
    EXPECT_EQ(mdict_destroy(&d), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdictInvalid, ::testing::ValuesIn(invalids),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Mdict, ReferencesShorterThanAnEntryAreRefused)
{
    mdict d;
    ASSERT_EQ(mdict_create(&d, 4, 8, u32_order), 0);
    uint32_t k = 1;
    uint64_t v = 2;
    uint16_t shorty = 1;
    EXPECT_EQ(mdict_insert(&d, mk_mref(&shorty, 2), ref(v)), -1);
    EXPECT_EQ(mdict_insert(&d, ref(k), mk_mref(&k, 4)), -1);
    EXPECT_EQ(mdict_insert(&d, mref_null, ref(v)), -1);
    EXPECT_EQ(mdict_size(&d), 0);
    // An entry has to exist from here on: the refusals below then come from the short references
    // and not from a missing key.
    ASSERT_EQ(mdict_insert(&d, ref(k), ref(v)), 0);
    EXPECT_EQ(mdict_get(&d, mk_mref(&shorty, 2), ref(v)), -1);
    EXPECT_EQ(mdict_get(&d, ref(k), mk_mref(&k, 4)), -1); // destination too short
    EXPECT_EQ(mdict_set(&d, ref(k), mk_mref(&k, 4)), -1); // source too short
    EXPECT_EQ(mdict_erase(&d, mref_null), -1);
    EXPECT_EQ(mdict_size(&d), 1);
    EXPECT_EQ(mdict_destroy(&d), 0);
}

TEST(Mdict, CreateRefusals)
{
    mdict d;
    EXPECT_EQ(mdict_create(nullptr, 4, 4, u32_order), -1);
    EXPECT_EQ(mdict_create(&d, 4, 4, nullptr), -1);
    EXPECT_EQ(mdict_create(&d, 0, 4, u32_order), -1);
    EXPECT_EQ(mdict_create(&d, 4, 0, u32_order), -1);
    // mdict_new reports a refused size as a null pointer, where mdict_create returns -1.
    EXPECT_EQ(mdict_new(0, 4, u32_order), nullptr);
}

} // namespace
