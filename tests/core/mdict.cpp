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
    uint32_t a, b;
    std::memcpy(&a, key, 4);
    std::memcpy(&b, element, 4);
    return a < b ? -1 : a > b ? 1 : 0;
}

mref ref(uint32_t &v)
{
    return mk_mref(&v, sizeof v);
}

mref ref(uint64_t &v)
{
    return mk_mref(&v, sizeof v);
}

// Every entry, in iteration order.
std::vector<std::pair<uint32_t, uint64_t>> entries(mdict *d)
{
    std::vector<std::pair<uint32_t, uint64_t>> out;
    uint32_t k = 0;
    uint64_t v = 0;
    for (uint32_t i = mdict_begin(d, ref(k), ref(v)); i; i = mdict_next(d, i, ref(k), ref(v)))
        out.emplace_back(k, v);
    return out;
}

TEST(MdictModel, RandomOperationsMatchMap)
{
    for (uint32_t seed = 1; seed <= 30; seed++) {
        std::mt19937 rng(seed);
        mdict d;
        ASSERT_EQ(mdict_create(&d, 4, 8, u32_order), 0);
        std::map<uint32_t, uint64_t> m;
        for (int step = 0; step < 600; step++) {
            // Keys from a small range, so that hits and misses both occur;
            // the top bit exercises the unsigned order.
            uint32_t key = rng() % 48;
            if (key & 1)
                key |= 0x80000000u;
            uint64_t value = (uint64_t(rng()) << 32) | rng();
            auto it = m.find(key);
            const bool present = it != m.end();
            std::string what;
            int got = 0, want = 0;
            switch (rng() % 6) {
            case 0:
            case 1:
                what = "insert";
                got = mdict_insert(&d, ref(key), ref(value));
                want = present ? -1 : (m[key] = value, 0);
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
                EXPECT_EQ(out, present ? it->second : 0x5555u)
                    << "seed " << seed << " step " << step;
                break;
            }
            case 4:
                what = "set";
                got = mdict_set(&d, ref(key), ref(value));
                want = present ? (it->second = value, 0) : -1;
                break;
            case 5:
                what = rng() % 20 ? "iterate" : "clear";
                if (what == "clear") {
                    got = mdict_clear(&d);
                    m.clear();
                }
                ASSERT_EQ(entries(&d),
                          (std::vector<std::pair<uint32_t, uint64_t>>(m.begin(), m.end())))
                    << "seed " << seed << " step " << step;
                break;
            }
            ASSERT_EQ(got, want) << "seed " << seed << " step " << step << ": " << what << " "
                                 << key;
            ASSERT_EQ(mdict_size(&d), int64_t(m.size())) << "seed " << seed << " step " << step;
        }
        EXPECT_EQ(mdict_destroy(&d), 0);
    }
}

TEST(Mdict, DuplicateKeyKeepsTheStoredValue)
{
    mdict *d = mdict_new(4, 4, u32_order);
    ASSERT_NE(d, nullptr);
    uint32_t k = 7, v = 70, other = 71, out = 0;
    EXPECT_EQ(mdict_insert(d, ref(k), ref(v)), 0);
    EXPECT_EQ(mdict_insert(d, ref(k), ref(other)), -1);
    EXPECT_EQ(mdict_get(d, ref(k), ref(out)), 0);
    EXPECT_EQ(out, 70u);
    EXPECT_EQ(mdict_size(d), 1);
    EXPECT_EQ(mdict_delete(&d), 0);
    EXPECT_EQ(d, nullptr);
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

struct Invalid {
    const char *name;
    void (*spoil)(mdict &);
};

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
    EXPECT_EQ(mdict_begin(&d, ref(k), ref(v)), 0u);
    EXPECT_EQ(mdict_destroy(&d), -1);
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
    EXPECT_EQ(mdict_new(0, 4, u32_order), nullptr);
}

} // namespace
