// Memory references: validity, the null reference, and the checked copy,
// fill and comparison.
#include "core/mref.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(Mref, ValidityAndNull)
{
    char c = 0;
    // A reference is valid when it has both a pointer and a nonzero length, and null when it has
    // neither. The two half-filled rows are therefore neither valid nor null.
    struct {
        mref r;
        int valid, isnull;
    } cases[] = {
        {mk_mref(nullptr, 0), -1, 1},
        {mref_null, -1, 1},
        {mk_mref(&c, 0), -1, 0},
        {mk_mref(nullptr, 1), -1, 0},
        {mk_mref(&c, 1), 0, 0},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(mref_valid(k.r), k.valid) << k.r.ptr << " " << k.r.len;
        EXPECT_EQ(mref_isnull(k.r), k.isnull) << k.r.ptr << " " << k.r.len;
    }
    // The length may exceed the one-byte object here, since the test reads back the fields and
    // nothing follows the pointer.
    mref r = mk_mref(&c, 7);
    EXPECT_EQ(r.ptr, &c);
    EXPECT_EQ(r.len, 7u);
}

TEST(Mref, MemsetNeedsAValidReference)
{
    char buf[4] = {1, 2, 3, 4};
    // The untouched neighbours 1 and 4 show that the fill stays inside the two referenced bytes.
    EXPECT_EQ(mref_memset(mk_mref(buf + 1, 2), 'z'), 0);
    EXPECT_EQ(std::memcmp(buf, "\x01zz\x04", 4), 0);
    EXPECT_EQ(mref_memset(mk_mref(buf, 0), 0), -1);
    EXPECT_EQ(mref_memset(mk_mref(nullptr, 4), 0), -1);
    EXPECT_EQ(buf[0], 1);
}

TEST(Mref, CopyNeedsDistinctValidReferencesOfEqualLength)
{
    char buf[8] = "abcdefg";
    // Overlapping but different pointers: copied as if through a temporary.
    EXPECT_EQ(mref_memcpy(mk_mref(buf + 1, 4), mk_mref(buf, 4)), 0);
    // The bytes "abcd" land one place further on and overwrite 'e'. A plain forward byte loop
    // would smear the first byte and give "aaaaafg".
    EXPECT_STREQ(buf, "aabcdfg");
    struct {
        mref dst, src;
    } refused[] = {
        {mk_mref(buf, 4), mk_mref(buf, 4)},         // same pointer
        {mk_mref(buf, 4), mk_mref(buf + 4, 3)},     // unequal lengths
        {mk_mref(nullptr, 4), mk_mref(buf, 4)},     // invalid destination
        {mk_mref(buf, 0), mk_mref(buf + 4, 0)},     // empty
    };
    for (const auto &k : refused)
        EXPECT_EQ(mref_memcpy(k.dst, k.src), -1);
    EXPECT_STREQ(buf, "aabcdfg");
}

TEST(Mref, CompareGivesTheByteOrder)
{
    char a[] = "abc", b[] = "abd", c[] = "abc";
    // The refusals below return -1, which also reads as "less", so the sign means an order only
    // for distinct, valid references of equal length.
    EXPECT_LT(mref_memcmp(mk_mref(a, 3), mk_mref(b, 3)), 0);
    EXPECT_GT(mref_memcmp(mk_mref(b, 3), mk_mref(a, 3)), 0);
    EXPECT_EQ(mref_memcmp(mk_mref(a, 3), mk_mref(c, 3)), 0);
    EXPECT_EQ(mref_memcmp(mk_mref(a, 3), mk_mref(a, 3)), -1); // itself
    EXPECT_EQ(mref_memcmp(mk_mref(a, 3), mk_mref(c, 2)), -1);
    EXPECT_EQ(mref_memcmp(mref_null, mk_mref(c, 3)), -1);
}

} // namespace
