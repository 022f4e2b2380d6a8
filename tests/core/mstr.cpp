// Bounded strings: random operation sequences checked against std::string for
// every storage kind, the refusals, own-storage sources, lifecycle and the
// documented edge cases.
#include "core/mstr.h"
#include "core/mstr_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "allocator_hooks.h"

namespace {

// ---------------------------------------------------------------------------
// Model: every operation applied to an mstr and to a std::string.

// The search rule of mstr_find on a std::string: -1 for an empty needle, a
// start at or past the end, or a needle longer than the text.
int model_find(const std::string &text, size_t start, const std::string &needle)
{
    // std::string::find matches an empty needle at the start position. Without the first test the
    // count loop below would find the same place forever.
    if (needle.empty() || start >= text.size() || needle.size() > text.size())
        return -1;
    size_t at = text.find(needle, start);
    return at == std::string::npos ? -1 : int(at);
}

struct ModelKind {
    const char *name;
    uint32_t magic;
    uint32_t capacity; // of the fixed kinds; a heap string starts at 0
};

// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the parameter.
void PrintTo(const ModelKind &k, std::ostream *os) { *os << k.name; }

// Holds the random source of the model test. The test reseeds it for each run, so a failing seed
// and step can be replayed.
class Model : public ::testing::TestWithParam<ModelKind> {
protected:
    std::mt19937 rng;
    // Gives 0 to n - 1; n must not be 0. The standard fixes the sequence of mt19937 but not that
    // of its distributions, so the plain remainder gives the same steps with any library.
    uint32_t pick(uint32_t n) { return uint32_t(rng() % n); }
    // Gives 0 to max characters. The alphabet is small so that short needles are often found, and
    // half of it is whitespace for strip to remove.
    std::string text(uint32_t max)
    {
        static const char alphabet[] = "ab. \n\t";
        std::string t(pick(max + 1), ' ');
        // The - 1 leaves out the closing NUL of the alphabet: a NUL inside the text would cut it
        // short when passed as a C string.
        for (char &c : t)
            c = alphabet[pick(sizeof alphabet - 1)];
        return t;
    }
};

TEST_P(Model, RandomSequencesMatchStdString)
{
    const ModelKind kind = GetParam();
    const bool heap = kind.magic == MSTR_HEAP;
    // Sizes here exclude the closing NUL, as the capacity of a string does.
    auto fits = [&](size_t n) { return heap ? n <= MSTR_HEAP_LIMIT : n <= kind.capacity; };

    for (uint32_t seed : {1u, 2u, 3u, 20261212u}) {
        rng.seed(seed);
        // Each seed starts with an empty string and an empty model. Both then carry over from step
        // to step, so operations meet whatever state the earlier ones left.
        TestString str(kind.magic, kind.capacity);
        mstr *s = &str.s;
        std::string ref;
        for (int step = 0; step < 3000; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            const size_t len = ref.size();
            // Each case below draws its arguments, works out next and expected on the model, and
            // then runs the real function into got. The checks after the switch compare the two
            // sides. A refused operation leaves next equal to ref.
            std::string next = ref; // the text the operation should leave
            int expected = 0, got = 0;
            std::string what;
            // Applies a change: refused (and the text kept) when it does not fit.
            auto change = [&](const std::string &result) {
                if (fits(result.size()))
                    next = result;
                else
                    expected = -1;
            };
            switch (pick(18)) {
            case 0: {
                std::string t = text(10);
                what = "strcpy '" + t + "'";
                change(t);
                got = mstr_strcpy(s, t.c_str());
                break;
            }
            case 1: {
                std::string t = text(8);
                what = "strcat '" + t + "'";
                change(ref + t);
                got = mstr_strcat(s, t.c_str());
                break;
            }
            case 2: {
                std::string t = text(4);
                // Draws 0 to len + 2, so that some positions lie past the end. A position equal to
                // len is allowed and appends.
                uint32_t pos = pick(uint32_t(len) + 3);
                what = "insert_cstr " + std::to_string(pos) + " '" + t + "'";
                if (pos > len)
                    expected = -1;
                else
                    change(std::string(ref).insert(pos, t));
                got = mstr_insert_cstr(s, pos, t.c_str());
                break;
            }
            case 3: {
                uint32_t pos = pick(uint32_t(len) + 3);
                what = "insert_char " + std::to_string(pos);
                if (pos > len)
                    expected = -1;
                else
                    change(std::string(ref).insert(pos, 1, 'x'));
                got = mstr_insert_char(s, pos, 'x');
                break;
            }
            case 4: {
                // The range is half open: first equal to last erases nothing and succeeds, while a
                // reversed range or one past the end is refused.
                uint32_t first = pick(uint32_t(len) + 3), last = pick(uint32_t(len) + 3);
                what = "erase " + std::to_string(first) + " " + std::to_string(last);
                if (first > last || last > len)
                    expected = -1;
                else
                    next.erase(first, last - first);
                got = mstr_erase(s, first, last);
                break;
            }
            case 5: {
                std::string from = text(2), to = text(3);
                uint32_t maximum = pick(3);
                what = "replace '" + from + "' '" + to + "' " + std::to_string(maximum);
                int count = 0;
                // The search resumes after the inserted text, so a replacement that contains the
                // old text is not replaced again. With "a" to "ab", "aa" becomes "aba", the search
                // goes on at 2, and the result is "abab".
                for (int at = model_find(next, 0, from); at >= 0;
                     at = model_find(next, at + to.size(), from)) {
                    std::string r = std::string(next).replace(at, from.size(), to);
                    // A replacement that does not fit makes the result -1, but the ones already
                    // made stay, so next is not rolled back.
                    if (!fits(r.size())) {
                        count = -1;
                        break;
                    }
                    next = r;
                    // The count is at least 1 here, so a maximum of 0 never matches and means no
                    // limit.
                    if (++count == int(maximum))
                        break;
                }
                expected = count;
                TestString old_text(MSTR_HEAP, 0, from.c_str()), new_text(MSTR_HEAP, 0, to.c_str());
                got = mstr_replace(s, &old_text.s, &new_text.s, maximum);
                break;
            }
            case 6: {
                std::string needle = text(3);
                uint32_t start = pick(uint32_t(len) + 2);
                what = "find " + std::to_string(start) + " '" + needle + "'";
                expected = model_find(ref, start, needle);
                got = mstr_find_cstr(s, start, needle.c_str());
                break;
            }
            case 7: {
                std::string needle = text(2);
                what = "count '" + needle + "'";
                expected = 0;
                // Resuming behind the whole needle counts matches that do not overlap.
                for (int at = model_find(ref, 0, needle); at >= 0;
                     at = model_find(ref, at + needle.size(), needle))
                    expected++;
                TestString n(MSTR_HEAP, 0, needle.c_str());
                got = mstr_count(s, &n.s);
                break;
            }
            case 8: {
                // The final 'z' keeps the input from being empty, since fmemopen may refuse a size
                // of 0. It also means that the end of the input is never directly behind a
                // newline.
                std::string input = text(30) + "z";
                what = "getline '" + input + "'";
                next.clear();
                for (size_t i = 0;; i++) {
                    // Room is checked before the end of the input. A fixed string of capacity 24
                    // that has taken 24 bytes without a newline gives 1, even if the input is used
                    // up as well.
                    if (!fits(i + 1)) {
                        expected = 1;
                        break;
                    }
                    if (i == input.size()) {
                        expected = 2;
                        break;
                    }
                    // The newline is stored before the loop ends, so it belongs to the line and
                    // also needs room.
                    next += input[i];
                    if (input[i] == '\n')
                        break;
                }
                FILE *f = fmemopen(input.data(), input.size(), "r");
                ASSERT_NE(f, nullptr);
                got = mstr_getline(s, f);
                fclose(f);
                break;
            }
            case 9: {
                uint32_t front = pick(4), back = pick(4);
                what = "trim " + std::to_string(front) + " " + std::to_string(back);
                // At most 3 + 3, so this sum cannot wrap; the refusal table covers the sums that
                // do.
                if (front + back > len)
                    expected = -1;
                else
                    next = ref.substr(front, len - front - back);
                got = mstr_trim(s, front, back);
                break;
            }
            case 10: {
                int leading = int(pick(2)), trailing = int(pick(2));
                what = "strip " + std::to_string(leading) + " " + std::to_string(trailing);
                size_t front = 0, back = 0;
                // The leading run is measured first and the trailing one stops where it meets it,
                // so text that is all whitespace is counted once. The cast is needed because
                // isspace is undefined for negative char values.
                while (leading && front < len && std::isspace((unsigned char)ref[front]))
                    front++;
                while (trailing && front + back < len &&
                       std::isspace((unsigned char)ref[len - 1 - back]))
                    back++;
                next = ref.substr(front, len - front - back);
                expected = int(front + back);
                got = mstr_strip(s, leading, trailing);
                break;
            }
            case 11:
                what = "reverse";
                next.assign(ref.rbegin(), ref.rend());
                got = mstr_reverse(s);
                break;
            case 12: {
                // A draw of 0 puts last one below first. With first at 0 it wraps to 0xFFFFFFFF,
                // which passes the order check and is refused because it does not fit.
                uint32_t first = pick(uint32_t(len) + 2), last = first + pick(8) - 1;
                what = "fill " + std::to_string(first) + " " + std::to_string(last);
                // first may equal len but not exceed it, as that would leave a gap of unset bytes.
                // A last beyond len extends the string, which is why it must fit.
                if (first > len || first > last || !fits(last))
                    expected = -1;
                else if (last > len)
                    next = ref.substr(0, first) + std::string(last - first, 'f');
                else
                    next.replace(first, last - first, std::string(last - first, 'f'));
                got = mstr_fill(s, first, last, 'f');
                break;
            }
            case 13: {
                uint32_t n = pick(uint32_t(len) + 2);
                what = "truncate " + std::to_string(n);
                if (n > len)
                    expected = -1;
                else
                    next.resize(n);
                got = mstr_truncate(s, n);
                break;
            }
            case 14: {
                what = "push_back/pop_back";
                if (pick(2)) {
                    change(ref + "p");
                    got = mstr_push_back(s, 'p');
                } else {
                    char c = 0;
                    // Popping from an empty string is an error, and then there is no character to
                    // compare with c.
                    expected = len == 0 ? -1 : 0;
                    if (len)
                        next.pop_back();
                    got = mstr_pop_back(s, &c);
                    if (len) {
                        EXPECT_EQ(c, ref.back());
                    }
                }
                break;
            }
            case 15: {
                std::string source = text(12);
                uint32_t first = pick(uint32_t(source.size()) + 2);
                uint32_t last = pick(uint32_t(source.size()) + 2);
                what = "slice '" + source + "' " + std::to_string(first) + " " + std::to_string(last);
                // The positions are checked against the source, not against the string that
                // receives the slice. An empty slice is accepted and empties the destination.
                if (first > last || last > source.size())
                    expected = -1;
                else
                    change(source.substr(first, last - first));
                TestString src(MSTR_HEAP, 0, source.c_str());
                got = mstr_slice(s, &src.s, first, last);
                break;
            }
            case 16: {
                std::string separator = text(2);
                what = "partition '" + separator + "'";
                TestString head(MSTR_HEAP, 0);
                // An empty separator counts as not found: the whole text goes to head, s becomes
                // empty and the result is 0.
                int at = model_find(ref, 0, separator);
                std::string head_text = at < 0 ? ref : ref.substr(0, at);
                next = at < 0 ? "" : ref.substr(at + separator.size());
                expected = at < 0 ? 0 : 1;
                got = mstr_partition_cstr(&head.s, s, separator.c_str());
                EXPECT_EQ(head.text(), head_text) << what;
                break;
            }
            case 17: {
                std::string set = text(2);
                uint32_t start = pick(uint32_t(len) + 2);
                what = "skip " + std::to_string(start) + " '" + set + "'";
                // For an empty set find_first_not_of would return start itself, so that case is
                // set to -1 separately.
                size_t at = ref.find_first_not_of(set, start);
                expected = (set.empty() || start >= len || at == std::string::npos) ? -1 : int(at);
                got = mstr_skip_cstr(s, start, set.c_str());
                break;
            }
            }
            // An assertion and not an expectation, because after one mismatch the later steps
            // would compare texts that have already drifted apart. The message needs the text from
            // before the operation, so ref is updated after this check.
            ASSERT_EQ(got, expected) << what << " on '" << ref << "'";
            ref = next;
            ASSERT_EQ(str.text(), ref) << what;
            ASSERT_EQ(mstr_length(s), int(ref.size())) << what;
            ASSERT_EQ(mstr_valid(s), 0) << what;
        }
    }
}

// With a capacity of 24 the fixed kinds can run into their bound, as inserted texts add up to 8
// characters at a time. The names become part of the test names, where gtest accepts letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, Model,
                         ::testing::Values(ModelKind{"heap", MSTR_HEAP, 0},
                                           ModelKind{"stack", MSTR_STACK, 24},
                                           ModelKind{"array", MSTR_ARRAY, 24}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals: each case leaves the record and its storage exactly as they were.

struct Refusal {
    const char *name;
    // Prepares the string under test; returns false to use it as it is.
    std::function<void(TestString &)> damage;
    // Tries one operation on the prepared string and returns its result. Any other operand is a
    // sound record, so the refusal must come from the string under test or from the arguments.
    std::function<int(mstr *)> op;
    // This is -2 for comparisons, where -1 already means "less", and -1 for the other operations.
    int expected;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// Changes the magic alone and leaves the remaining fields sound, so nothing else can cause the
// refusal.
void corrupt_magic(TestString &t) { t.s.magic = 0x5AA55A76; }

// The rows work on a stack string of capacity 8 that holds "abcde", set up by the test below.
// Three more characters fit and a fourth does not, so appending "wxyz" would need 9. Positions up
// to 5 are within the text, except for a search, which must start before the end.
const Refusal refusals[] = {
    // bound reached
    {"FixedCapacityStrcat", nullptr, [](mstr *s) { return mstr_strcat(s, "wxyz"); }, -1},
    {"FixedCapacityInsert", nullptr, [](mstr *s) { return mstr_insert_cstr(s, 0, "wxyz"); }, -1},
    {"FixedCapacityFill", nullptr, [](mstr *s) { return mstr_fill(s, 0, 9, 'x'); }, -1},
    {"FixedCapacityMemcpy", nullptr, [](mstr *s) { return mstr_memcpy(s, "123456789", 9); }, -1},
    {"FixedKindReserve", nullptr, [](mstr *s) { return mstr_reserve(s, 9); }, -1},
    {"FixedReplaceTooLong", nullptr,
     [](mstr *s) {
         // Exchanging one character for five takes the text from 5 to 9 characters, one more than
         // the capacity.
         mstr o = const_wrap("c"), n = const_wrap("CCCCC");
         return mstr_replace(s, &o, &n, 0);
     },
     -1},
    // invalid records
    {"MagicBelowRange", [](TestString &t) { t.s.magic = 0x5AA55A70; },
     [](mstr *s) { return mstr_length(s); }, -1},
    {"MagicAboveRange", corrupt_magic, [](mstr *s) { return mstr_strcat(s, "x"); }, -1},
    {"BadMagicCompare", corrupt_magic,
     [](mstr *s) {
         mstr other = const_wrap("abc");
         return mstr_compare(s, &other);
     },
     -2},
    {"BadMagicDestroy", corrupt_magic, [](mstr *s) { return mstr_destroy(s); }, -1},
    {"LastlenAboveCapacity", [](TestString &t) { t.s.lastlen = 9; },
     [](mstr *s) { return mstr_length(s); }, -1},
    {"NoNulWithinCapacity", [](TestString &t) { std::memset(t.s.c_str + 5, 'z', 4); },
     [](mstr *s) { return mstr_valid(s); }, -1},
    {"LeadingGuardDamaged", [](TestString &t) { t.s.c_str[-1] ^= 1; },
     [](mstr *s) { return mstr_destroy(s); }, -1},
    {"TrailingGuardDamaged", [](TestString &t) { t.s.c_str[t.s.capacity + 1] ^= 1; },
     [](mstr *s) { return mstr_get(s) ? 0 : -1; }, -1},
    {"CapacityTooLargeForAnyKind",
     [](TestString &t) {
         // Adding the byte for the NUL to this capacity would wrap to 0 in 32 bits. An array has
         // no guard bytes around its text, so the capacity itself has to be what is refused.
         t.s.capacity = 0xFFFFFFFF;
         t.s.magic = MSTR_ARRAY;
     },
     [](mstr *s) { return mstr_length(s); }, -1},
    // positions out of range
    {"EraseLastPastEnd", nullptr, [](mstr *s) { return mstr_erase(s, 1, 6); }, -1},
    {"EraseFirstAfterLast", nullptr, [](mstr *s) { return mstr_erase(s, 3, 2); }, -1},
    {"InsertPastEnd", nullptr, [](mstr *s) { return mstr_insert_cstr(s, 6, "x"); }, -1},
    {"TruncatePastEnd", nullptr, [](mstr *s) { return mstr_truncate(s, 6); }, -1},
    {"TrimMoreThanLength", nullptr, [](mstr *s) { return mstr_trim(s, 3, 3); }, -1},
    {"FillFirstPastEnd", nullptr, [](mstr *s) { return mstr_fill(s, 6, 7, 'x'); }, -1},
    {"SlicePastSource", nullptr,
     [](mstr *s) {
         // The source has 3 characters, so an end of 4 is one too far although the slice would fit
         // the destination.
         mstr src = const_wrap("abc");
         return mstr_slice(s, &src, 1, 4);
     },
     -1},
    {"FindStartPastEnd", nullptr, [](mstr *s) { return mstr_find_cstr(s, 5, "a"); }, -1},
    // the same record given twice
    {"AppendItself", nullptr, [](mstr *s) { return mstr_append(s, s); }, -1},
    {"InsertItself", nullptr, [](mstr *s) { return mstr_insert(s, 0, s); }, -1},
    {"CompareItself", nullptr, [](mstr *s) { return mstr_compare(s, s); }, -2},
    {"ReplaceItself", nullptr,
     [](mstr *s) {
         // The string is given as both the text and the old text to look for, which would change
         // the needle during the search.
         mstr n = const_wrap("x");
         return mstr_replace(s, s, &n, 0);
     },
     -1},
    {"PartitionItself", nullptr,
     [](mstr *s) {
         // The same record would have to hold both the part before the separator and the part
         // after it.
         mstr sep = const_wrap("c");
         return mstr_partition(s, s, &sep);
     },
     -1},
    // 32-bit wrap: each sum below wraps to a small, acceptable value in 32 bits
    {"TrimSumWraps", nullptr, [](mstr *s) { return mstr_trim(s, 0xFFFFFFFF, 2); }, -1},
    {"FillLastHuge", nullptr, [](mstr *s) { return mstr_fill(s, 2, 0xFFFFFFFF, 'x'); }, -1},
    {"FindStartHuge", nullptr, [](mstr *s) { return mstr_find_cstr(s, 0xFFFFFFFF, "a"); }, -1},
    {"MemcpyCountHuge", nullptr, [](mstr *s) { return mstr_memcpy(s, "abc", 0xFFFFFFFF); }, -1},
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, LeaveRecordAndStorageUnchanged)
{
    const Refusal &r = GetParam();
    TestString t(MSTR_STACK, 8, "abcde");
    if (r.damage)
        r.damage(t);
    // Both copies are taken after the damage, so the comparison shows what the operation did and
    // not the corruption made on purpose.
    const mstr before = t.s;
    // The copied storage also holds the guard bytes, so a write just outside the text shows up
    // too.
    const std::vector<char> storage = t.storage;
    EXPECT_EQ(r.op(&t.s), r.expected);
    EXPECT_EQ(std::memcmp(&before, &t.s, sizeof before), 0);
    EXPECT_EQ(storage, t.storage);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// Changes refused on a read-only wrap of a constant, which stays readable.
TEST(ConstWrap, ReadsWorkAndChangesAreRefused)
{
    static const char text[] = "key=value";
    mstr c = const_wrap(text);
    // Compares pointers, not text: the wrap refers to the constant itself and makes no copy.
    EXPECT_EQ(mstr_get(&c), text);
    EXPECT_EQ(mstr_length(&c), 9);
    // The capacity equals the length, so a wrap has no spare room.
    EXPECT_EQ(mstr_capacity(&c), 9);
    EXPECT_EQ(mstr_find_cstr(&c, 0, "val"), 4);

    TestString head(MSTR_HEAP, 0);
    // The stream is empty. Reading it into a writable string would give 2 for the end of the file,
    // so -1 can be told apart as a refusal.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Some of these would fit or alter nothing visible, such as reserving 1 character or pushing a
    // NUL, and must be refused all the same.
    const std::function<int()> changes[] = {
        [&] { return mstr_clear(&c); },
        [&] { return mstr_strcat(&c, "x"); },
        [&] { return mstr_strcpy(&c, "x"); },
        [&] { return mstr_reverse(&c); },
        [&] { return mstr_erase(&c, 0, 1); },
        [&] { return mstr_truncate(&c, 1); },
        [&] { return mstr_strip(&c, 1, 1); },
        [&] { return mstr_pop_back(&c, nullptr); },
        [&] { return mstr_push_back(&c, '\0'); },
        [&] { return mstr_fill(&c, 0, 1, 'x'); },
        [&] { return mstr_reserve(&c, 1); },
        [&] { return mstr_partition_cstr(&head.s, &c, "="); },
        [&] { return mstr_getline(&c, f); },
        [&] { return mstr_sprintf(&c, "x"); },
    };
    for (size_t i = 0; i < std::size(changes); i++) {
        // Each change gets a new wrap, so a record altered by one of them cannot be the reason why
        // the next one is refused.
        mstr fresh = const_wrap(text);
        c = fresh;
        EXPECT_EQ(changes[i](), -1) << "change " << i;
    }
    fclose(f);
    EXPECT_STREQ(text, "key=value");
}

TEST(HeapLimit, GrowthStopsAtTheLimitAndKeepsTheText)
{
    // The record is left uninitialized, so the null pointer expected after the failed creation
    // must have been written by mstr_create.
    mstr s;
    EXPECT_EQ(mstr_create(&s, MSTR_HEAP_LIMIT + 1), -1);
    EXPECT_EQ(s.c_str, nullptr);
    ASSERT_EQ(mstr_create(&s, 0x100000), 0);
    // Fills the string to its capacity, so that the next character forces it to grow.
    ASSERT_EQ(mstr_fill(&s, 0, 0x100000, 'a'), 0);
    EXPECT_EQ(mstr_reserve(&s, MSTR_HEAP_LIMIT + 1), -1);
    EXPECT_EQ(mstr_extend(&s, 0xFFFFFFFF), -1); // length + n wraps in 32 bits
    // The two refused requests must not have changed the block.
    EXPECT_EQ(mstr_capacity(&s), 0x100000);
    // Doubling would pass the limit: the string grows to the limit instead.
    EXPECT_EQ(mstr_push_back(&s, 'b'), 0);
    EXPECT_EQ(mstr_capacity(&s), int(MSTR_HEAP_LIMIT));
    // A text of exactly the limit is accepted; one character more is refused and leaves the length
    // as it was.
    EXPECT_EQ(mstr_fill(&s, 0, MSTR_HEAP_LIMIT, 'c'), 0);
    EXPECT_EQ(mstr_push_back(&s, 'd'), -1);
    EXPECT_EQ(mstr_length(&s), int(MSTR_HEAP_LIMIT));
    EXPECT_EQ(mstr_get(&s)[MSTR_HEAP_LIMIT - 1], 'c');
    EXPECT_EQ(mstr_destroy(&s), 0);

    // A lazily allocated heap record claiming more than the limit stays invalid.
    mstr lazy{MSTR_HEAP, 0, MSTR_HEAP_LIMIT + 1, nullptr};
    EXPECT_EQ(mstr_valid(&lazy), -1);
    // A lazy record normally gets its block at first use. Here the pointer must stay null, so the
    // claimed capacity is refused before any allocation.
    EXPECT_EQ(lazy.c_str, nullptr);
}

// ---------------------------------------------------------------------------
// A source inside the destination's own storage stays valid while it changes.

struct OwnSource {
    const char *name;
    uint32_t magic;
    uint32_t capacity;
    const char *initial;
    // Returns 0 on success. Rows whose function returns a length turn the right length into 0, so
    // one check serves the whole table.
    std::function<int(mstr *)> op;
    const char *expected;
};

// On the heap a growing string may move to another block while the source still points into the
// old one; in fixed storage the bytes shift underneath the source. Inserting "abc" into itself at
// 1 must give "a" + "abc" + "bc", though opening the gap overwrites part of the source.
const OwnSource own_sources[] = {
    {"StrcatOwnTextGrows", MSTR_HEAP, 0, "abcdef",
     [](mstr *s) { return mstr_strcat(s, mstr_get(s)); }, "abcdefabcdef"},
    {"StrcatPointerIntoTextGrows", MSTR_HEAP, 0, "abcdef",
     [](mstr *s) { return mstr_strcat(s, mstr_get(s) + 4); }, "abcdefef"},
    {"InsertOwnTextGrows", MSTR_HEAP, 0, "abc",
     [](mstr *s) { return mstr_insert_cstr(s, 1, mstr_get(s)); }, "aabcbc"},
    {"InsertOwnTextInPlace", MSTR_STACK, 16, "abc",
     [](mstr *s) { return mstr_insert_cstr(s, 1, mstr_get(s)); }, "aabcbc"},
    {"StrcpyOwnTail", MSTR_STACK, 16, "abcdef",
     [](mstr *s) { return mstr_strcpy(s, mstr_get(s) + 2); }, "cdef"},
    {"MemcpyOwnBytesGrows", MSTR_HEAP, 0, "abcdef",
     [](mstr *s) {
         // The reserve may move the block, so the pointer to the source is taken after it.
         mstr_reserve(s, 6);
         return mstr_memcpy(s, mstr_get(s) + 1, 3);
     },
     "bcd"},
    {"AppendWrapOfOwnText", MSTR_HEAP, 0, "xyz",
     [](mstr *s) {
         // The wrap is a second record, so a check for the same record given twice does not catch
         // that its text lies in the destination's own block.
         mstr w = const_wrap(mstr_get(s));
         return mstr_append(s, &w);
     },
     "xyzxyz"},
    {"SprintfOfOwnTextGrows", MSTR_HEAP, 0, "ab",
     [](mstr *s) { return mstr_sprintf(s, "%s-%s", mstr_get(s), mstr_get(s)) == 5 ? 0 : -1; },
     "ab-ab"},
    {"SprintfOfOwnTextInPlace", MSTR_ARRAY, 16, "ab",
     [](mstr *s) { return mstr_sprintf(s, "<%s>", mstr_get(s)) == 4 ? 0 : -1; }, "<ab>"},
};

void PrintTo(const OwnSource &c, std::ostream *os) { *os << c.name; }

class OwnStorage : public ::testing::TestWithParam<OwnSource> {};

TEST_P(OwnStorage, SourceStaysValid)
{
    const OwnSource &c = GetParam();
    TestString t(c.magic, c.capacity, c.initial);
    EXPECT_EQ(c.op(&t.s), 0);
    EXPECT_EQ(t.text(), c.expected);
    // Checks that the record is still consistent after its text was moved or shifted.
    EXPECT_EQ(mstr_valid(&t.s), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnStorage, ::testing::ValuesIn(own_sources),
                         [](const auto &info) { return std::string(info.param.name); });

// Text copied aside from the string's own storage, a block retired by growth and
// the buffer of a long format are wiped before they are freed: a secret in the
// text never reaches the allocator. The result is checked without making
// copies of it, which would be freed unwiped by the test itself.

struct WipeCase {
    const char *name;
    uint32_t magic;
    uint32_t capacity;
    // A plain function pointer is enough, as no row captures anything. It returns 0 on success.
    int (*op)(mstr *s);
};

// The text is "ab" followed by the secret, and each operation must leave the whole secret in its
// result. Strcpy skips the two leading bytes. Memcpy takes 9 bytes from offset 1, the 'b' and 8
// more, which limits the secret to 8 bytes. The format pads to 300 characters with the text at the
// end.
const WipeCase wipe_cases[] = {
    {"StrcpyOwnTailInPlace", MSTR_HEAP, 64, [](mstr *s) { return mstr_strcpy(s, mstr_get(s) + 2); }},
    {"InsertOwnTextGrows", MSTR_HEAP, 0,
     [](mstr *s) { return mstr_insert_cstr(s, 1, mstr_get(s)); }},
    {"AppendWrapOfOwnTextInArray", MSTR_ARRAY, 64,
     [](mstr *s) {
         mstr w = const_wrap(mstr_get(s));
         return mstr_append(s, &w);
     }},
    {"MemcpyOwnBytesInStack", MSTR_STACK, 64,
     [](mstr *s) { return mstr_memcpy(s, mstr_get(s) + 1, 9); }},
    {"LongSprintfOfOwnText", MSTR_HEAP, 0,
     [](mstr *s) { return mstr_sprintf(s, "%300s", mstr_get(s)) == 300 ? 0 : -1; }},
};

void PrintTo(const WipeCase &c, std::ostream *os) { *os << c.name; }

class Wipes : public ::testing::TestWithParam<WipeCase> {};

TEST_P(Wipes, NoFreedBlockHoldsTheText)
{
#ifdef VQX_ALLOCATOR_HOOKS
    using namespace allocator_hooks;
    const WipeCase &c = GetParam();
    // The rest of the array is zero, which supplies the closing NUL behind a short secret.
    char text[16] = "ab";
    std::memcpy(text + 2, SECRET, sizeof SECRET);
    TestString t(c.magic, c.capacity, text);
    // The hooks go in once the string is built and before the operation, whose freed blocks are
    // the ones under test.
    ASSERT_TRUE(install());
    ASSERT_EQ(c.op(&t.s), 0);
    EXPECT_EQ(secrets_freed.load(), 0);
    // Shows that the secret is still in the result. Otherwise a count of zero could merely mean
    // that the operation had lost it.
    EXPECT_NE(memmem(mstr_get(&t.s), size_t(mstr_length(&t.s)), SECRET, sizeof SECRET), nullptr);
    if (c.magic != MSTR_ARRAY) { // an array is the caller's, left as it is
        EXPECT_EQ(mstr_destroy(&t.s), 0);
        // The count must still be zero after the string's final block has been given back.
        EXPECT_EQ(secrets_freed.load(), 0);
    }
    // Checks that the hooks do report a block that was not wiped, without which the zero counts
    // above would prove nothing.
    EXPECT_TRUE(sees_an_unwiped_block());
#else
    GTEST_SKIP() << "needs the allocator hooks of a sanitizer build";
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, Wipes, ::testing::ValuesIn(wipe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Lifecycle.

TEST(Lifecycle, LazyHeapStringAllocatesAndGrowsByDoubling)
{
    // The magic and a null pointer are enough for a usable heap string: the first call, even one
    // that only asks for the length, allocates the block.
    mstr s{MSTR_HEAP, 0, 0, nullptr};
    EXPECT_EQ(mstr_length(&s), 0);
    ASSERT_NE(s.c_str, nullptr);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(mstr_strcpy(&s, "abc"), 0);
    // Doubling a capacity of 0 gives nothing, so the string takes the 3 characters it needs.
    EXPECT_EQ(s.capacity, 3u);
    EXPECT_EQ(mstr_strcat(&s, "de"), 0);
    // The text needs 5 and twice the old capacity of 3 is 6, so the larger value is taken.
    EXPECT_EQ(s.capacity, 6u);
    EXPECT_STREQ(mstr_get(&s), "abcde");
    EXPECT_EQ(mstr_destroy(&s), 0);
    const mstr zero{};
    // Destroying clears the record completely, so that a second destroy is refused for its magic
    // and cannot free the block again.
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
    EXPECT_EQ(mstr_length(&s), -1); // destroyed: magic 0
    EXPECT_EQ(mstr_destroy(&s), -1);
}

TEST(Lifecycle, DestroyWipesStackBlockAndLeavesArray)
{
    TestString stack(MSTR_STACK, 8, "secret");
    EXPECT_EQ(mstr_destroy(&stack.s), 0);
    // The entire storage must be zero, with the guards around the text as well as the text.
    EXPECT_EQ(std::count(stack.storage.begin(), stack.storage.end(), '\0'),
              long(stack.storage.size()));

    TestString array(MSTR_ARRAY, 8, "public");
    EXPECT_EQ(mstr_destroy(&array.s), 0);
    EXPECT_STREQ(array.storage.data(), "public");
    // The record is reset as for the other kinds, though its text stays.
    EXPECT_EQ(array.s.magic, 0u);
}

TEST(Lifecycle, NewAndDelete)
{
    mstr *s = mstr_new(4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mstr_capacity(s), 4);
    // Eight characters go into a string created for 4: the size given to mstr_new is a starting
    // capacity and not a bound.
    EXPECT_EQ(mstr_strcpy(s, "abcdefgh"), 0);
    // The function takes the address of the pointer so that it can set it to null, which turns a
    // second delete into a harmless refusal.
    EXPECT_EQ(mstr_delete(&s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(mstr_delete(&s), -1);
    EXPECT_EQ(mstr_delete(nullptr), -1);
    EXPECT_EQ(mstr_new(MSTR_HEAP_LIMIT + 1), nullptr);
}

TEST(Lifecycle, InitBufferEnsuresNul)
{
    char full[4] = {'a', 'b', 'c', 'd'};
    // There is no NUL in the buffer, so the last byte is given up for one and the 'd' is lost.
    _mstr_init_buffer(full, sizeof full);
    EXPECT_STREQ(full, "abc");
    char shorter[4] = {'a', '\0', 'c', 'd'};
    _mstr_init_buffer(shorter, sizeof shorter);
    // This buffer already held a NUL, so its last byte is left alone.
    EXPECT_EQ(shorter[3], 'd');
    // The capacity is one less than the array, which leaves the byte for the NUL.
    mstr w{MSTR_ARRAY, 0, sizeof full - 1, full};
    EXPECT_EQ(mstr_length(&w), 3);
    _mstr_init_buffer(nullptr, 4);   // nothing to do
    _mstr_init_buffer(full, 0);      // nothing to do
    EXPECT_EQ(_mstr_init_data(nullptr, 4, MSTR_STACK), nullptr);
}

TEST(Lifecycle, TextWrittenThroughThePointerIsTakenUp)
{
    TestString t(MSTR_STACK, 8, "abc");
    char *p = mstr_get(&t.s);
    // Copies the four letters and their NUL over the old NUL, giving 7 characters within the
    // capacity of 8. The length kept in the record is now out of date, and mstr_length must find
    // the new one.
    std::memcpy(p + 3, "defg", 5);
    EXPECT_EQ(mstr_length(&t.s), 7);
    p[2] = '\0';
    EXPECT_EQ(mstr_length(&t.s), 2);
    // Appending has to start at the new end, position 2. Starting from the earlier length would
    // leave the 'x' hidden behind the NUL.
    EXPECT_EQ(mstr_strcat(&t.s, "x"), 0);
    EXPECT_EQ(t.text(), "abx");
}

TEST(Memcpy, KeepsRawBytesAndCountsThem)
{
    TestString t(MSTR_HEAP, 0);
    EXPECT_EQ(mstr_memcpy(&t.s, "ab\0cd", 5), 0);
    // Read straight from the record: the count covers the bytes behind the embedded NUL.
    EXPECT_EQ(t.s.lastlen, 5u);
    // Compares six bytes, so the NUL written after the fifth is checked too.
    EXPECT_EQ(std::memcmp(mstr_get(&t.s), "ab\0cd", 6), 0);
}

// ---------------------------------------------------------------------------
// Edge cases of searching, replacing, partitioning and line reading.

TEST(Search, EdgeCases)
{
    TestString t(MSTR_HEAP, 0, "aaaa");
    EXPECT_EQ(mstr_find_cstr(&t.s, 0, ""), -1);
    EXPECT_EQ(mstr_find_cstr(&t.s, 0, nullptr), -1);
    EXPECT_EQ(mstr_find_cstr(&t.s, 0, "aaaaa"), -1);
    mstr aa = const_wrap("aa"), empty = const_wrap("");
    // Matches do not overlap: they lie at 0 and 2, and the one at 1 is not counted.
    EXPECT_EQ(mstr_count(&t.s, &aa), 2);
    EXPECT_EQ(mstr_count(&t.s, &empty), 0);

    TestString spaces(MSTR_HEAP, 0, "   x");
    EXPECT_EQ(mstr_skip_cstr(&spaces.s, 0, " "), 3);
    EXPECT_EQ(mstr_skip_cstr(&spaces.s, 0, ""), -1);
    mstr_strcpy(&spaces.s, "    ");
    // When all characters belong to the set the answer is -1 and not the length.
    EXPECT_EQ(mstr_skip_cstr(&spaces.s, 0, " "), -1);

    mstr a = const_wrap("abc"), b = const_wrap("abd");
    EXPECT_EQ(mstr_compare(&a, &b), -1);
    EXPECT_EQ(mstr_compare(&b, &a), 1);
    // Equal text has to come from a second record, since comparing a record with itself is an
    // error.
    mstr a2 = const_wrap("abc");
    EXPECT_EQ(mstr_compare(&a, &a2), 0);
    // A byte difference of two never reads as the error value.
    mstr x = const_wrap("a"), y = const_wrap("c");
    EXPECT_EQ(mstr_compare(&x, &y), -1);
}

TEST(Replace, MaximumAndFixedCapacity)
{
    // Each replacement makes "a.b.c" one character longer. With a capacity of 6 the first gives
    // "a, b.c", which just fits, and the second would need 7.
    struct Case {
        uint32_t magic, capacity, maximum;
        const char *result;
        int expected;
    } cases[] = {
        {MSTR_HEAP, 0, 0, "a, b, c", 2},
        {MSTR_HEAP, 0, 1, "a, b.c", 1},
        {MSTR_STACK, 6, 0, "a, b.c", -1}, // the second does not fit and stays intact
    };
    for (const Case &c : cases) {
        TestString t(c.magic, c.capacity, "a.b.c");
        mstr o = const_wrap("."), n = const_wrap(", ");
        EXPECT_EQ(mstr_replace(&t.s, &o, &n, c.maximum), c.expected);
        EXPECT_EQ(t.text(), c.result);
    }
    TestString t(MSTR_HEAP, 0, "xyz");
    mstr o = const_wrap("q"), n = const_wrap("r");
    // Finding nothing is a count of 0 and not an error.
    EXPECT_EQ(mstr_replace(&t.s, &o, &n, 0), 0);
}

TEST(Partition, SplitsAtSeparatorOrTakesAll)
{
    TestString head(MSTR_HEAP, 0), rest(MSTR_HEAP, 0, "key=value");
    EXPECT_EQ(mstr_partition_cstr(&head.s, &rest.s, "="), 1);
    EXPECT_EQ(head.text(), "key");
    EXPECT_EQ(rest.text(), "value");
    mstr_strcpy(&rest.s, "novalue");
    EXPECT_EQ(mstr_partition_cstr(&head.s, &rest.s, "="), 0);
    // Without a separator the whole text goes to head, replacing the "key" left there by the first
    // split.
    EXPECT_EQ(head.text(), "novalue");
    EXPECT_EQ(rest.text(), "");

    // A head too small for the part: refused, rest untouched.
    TestString small(MSTR_STACK, 2);
    mstr_strcpy(&rest.s, "long=x");
    // "long" needs 4 characters and the head holds 2, so the call must fail before anything is cut
    // from rest.
    EXPECT_EQ(mstr_partition_cstr(&small.s, &rest.s, "="), -1);
    EXPECT_EQ(rest.text(), "long=x");
    mstr c = const_wrap("k=v");
    // The source has to be shortened to what follows the separator, so a read-only wrap cannot be
    // split.
    EXPECT_EQ(mstr_partition_cstr(&head.s, &c, "="), -1);
}

TEST(StripTrimPop, EdgeCases)
{
    TestString t(MSTR_HEAP, 0, "  ab \n");
    // Counts both ends together: two spaces in front, a space and a newline behind.
    EXPECT_EQ(mstr_strip(&t.s, 1, 1), 4);
    EXPECT_EQ(t.text(), "ab");
    mstr_strcpy(&t.s, "abcdef");
    EXPECT_EQ(mstr_trim(&t.s, 2, 1), 0);
    EXPECT_EQ(t.text(), "cde");
    mstr_strcpy(&t.s, " \t ");
    // The three characters could be reached from either end but are counted once.
    EXPECT_EQ(mstr_strip(&t.s, 1, 1), 3);
    char c = 'q';
    EXPECT_EQ(mstr_pop_back(&t.s, &c), -1);
    // A failed pop must not write to the caller's character.
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(mstr_push_back(&t.s, '\0'), 0);
    // The push succeeds, yet the text still reads as empty because it ends at the first NUL.
    EXPECT_EQ(t.text(), "");
}

struct LineCase {
    const char *name;
    uint32_t magic, capacity;
    const char *input;
    int delimiter;
    // The result is 0 when the delimiter was read, 1 when a fixed string is full before it, and 2
    // when the stream ends first.
    int expected;
    const char *text;
    // What the call must leave unread, so that a following read continues at the right byte.
    const char *left_in_stream;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class Getdelim : public ::testing::TestWithParam<LineCase> {};

TEST_P(Getdelim, ReadsOneLine)
{
    const LineCase &c = GetParam();
    // The old content must be gone afterwards, even when the stream has nothing to read.
    TestString t(c.magic, c.capacity, "old");
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(c.input, f);
    // Besides going back to the start, this is the repositioning that C requires between writing
    // and reading on one stream.
    rewind(f);
    EXPECT_EQ(mstr_getdelim(&t.s, f, c.delimiter), c.expected);
    EXPECT_EQ(t.text(), c.text);
    char rest[64] = "";
    size_t n = fread(rest, 1, sizeof rest - 1, f);
    EXPECT_EQ(std::string(rest, n), c.left_in_stream);
    fclose(f);
}

// In the row of capacity 8 the string takes "01234567" and the '8' stays in the stream, so no byte
// is lost. In the exact fit the newline takes the fourth and last place, which counts as a
// complete line and not as a full string.
INSTANTIATE_TEST_SUITE_P(
    Table, Getdelim,
    ::testing::Values(LineCase{"KeepsDelimiter", MSTR_HEAP, 0, "one\ntwo\n", '\n', 0, "one\n", "two\n"},
                      LineCase{"OtherDelimiter", MSTR_HEAP, 0, "a;b", ';', 0, "a;", "b"},
                      LineCase{"EndOfFileKeepsBytes", MSTR_HEAP, 0, "abc", '\n', 2, "abc", ""},
                      LineCase{"EmptyStream", MSTR_HEAP, 0, "", '\n', 2, "", ""},
                      LineCase{"FixedFullAfterCapacity", MSTR_STACK, 8, "0123456789\n", '\n', 1,
                               "01234567", "89\n"},
                      LineCase{"FixedExactFit", MSTR_STACK, 4, "abc\nd", '\n', 0, "abc\n", "d"},
                      LineCase{"HeapGrowsForLongLine", MSTR_HEAP, 2, "0123456789abcdef\n", '\n', 0,
                               "0123456789abcdef\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Getdelim, NullStreamLeavesEmptyAndReadErrorFails)
{
    TestString t(MSTR_HEAP, 0, "old");
    EXPECT_EQ(mstr_getline(&t.s, nullptr), -1);
    // Unlike the refusals in the table above, a missing stream still empties the string, so old
    // text cannot be mistaken for a line.
    EXPECT_EQ(t.text(), "");
    FILE *w = tmpfile();
    ASSERT_NE(w, nullptr);
    // The descriptor is duplicated so that each stream closes its own.
    FILE *writeonly = fdopen(dup(fileno(w)), "w");
    ASSERT_NE(writeonly, nullptr);
    // Reading from a stream opened for writing fails, and that must be told apart from the end of
    // the file, which gives 2.
    EXPECT_EQ(mstr_getline(&t.s, writeonly), -1);
    fclose(writeonly);
    fclose(w);
}

} // namespace
