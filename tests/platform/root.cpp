// The root folder: identity without VQX_ROOT, prefix with it, limits and the
// abstract-name suffix. Each case runs in its own process, so setenv is safe.
#include "platform/root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An unset variable and an empty one are separate cases, and both mean that there is no root.
struct PathCase {
    const char *root; // nullptr: VQX_ROOT unset
    const char *path;
    const char *expected;
};

class RootPath : public ::testing::TestWithParam<PathCase> {};

// Runs both forms of vqx_path, the one that fills a buffer and the one that returns a string, so
// that they cannot drift apart. PATH_MAX leaves ample room, which keeps the length limit out of
// these cases.
TEST_P(RootPath, PrefixesAbsolutePathsOnly)
{
    const PathCase &c = GetParam();
    if (c.root)
        setenv("VQX_ROOT", c.root, 1);
    else
        unsetenv("VQX_ROOT");
    char out[PATH_MAX];
    ASSERT_EQ(vqx_path(c.path, out, sizeof out), 0);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(vqx_path(c.path), c.expected);
}

// A slash at the end of the root is dropped before joining, so "/tmp/r1/" does not lead to a
// double slash. By the same rule the root "/" shrinks to nothing and "/bin/rm" stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootPath,
    ::testing::Values(PathCase{nullptr, "/dev/power", "/dev/power"},
                      PathCase{"", "/dev/power", "/dev/power"},
                      PathCase{"/tmp/r1", "/dev/power", "/tmp/r1/dev/power"},
                      PathCase{"/tmp/r1/", "/home/zazu-zavu/vqx.log",
                               "/tmp/r1/home/zazu-zavu/vqx.log"},
                      PathCase{"/tmp/r1", "relative/file", "relative/file"},
                      PathCase{"/", "/bin/rm", "/bin/rm"}));

TEST(Root, LimitsApplyToTheRootedBufferOnly)
{
    setenv("VQX_ROOT", "/tmp/some-root", 1);
    // The path alone needs 11 bytes and would fit. With the 14 characters of the root it needs 25,
    // so the refusal shows that the joined length is what counts.
    char small[20];
    errno = 0;
    EXPECT_EQ(vqx_path("/dev/power", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // sizeof a string literal counts its NUL, so this is exactly the 25 bytes needed.
    char exact[sizeof "/tmp/some-root/dev/power"];
    EXPECT_EQ(vqx_path("/dev/power", exact, sizeof exact), 0);
    EXPECT_EQ(vqx_path(nullptr, exact, sizeof exact), -1);
    EXPECT_EQ(errno, EINVAL);
}

// An output buffer exactly long enough (the NUL included) is accepted; one byte
// shorter is refused and left untouched, with and without a root, also for a
// relative path, which is not rooted.
struct FitCase {
    const char *root; // nullptr: VQX_ROOT unset
    const char *path;
    const char *expected;
};

class RootFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(RootFit, ExactBufferFitsAndOneByteLessIsRefused)
{
    const FitCase &c = GetParam();
    if (c.root)
        setenv("VQX_ROOT", c.root, 1);
    else
        unsetenv("VQX_ROOT");
    // For "/tmp/r1/dev/power" this is 17 characters and the NUL, 18 bytes; the short buffer then
    // has 17, enough for the text but not for its end.
    const size_t need = strlen(c.expected) + 1;
    // Heap blocks of the exact size: a write past the end is caught at once.
    std::vector<char> exact(need, 'x'), short_by_one(need - 1, 'x');
    ASSERT_EQ(vqx_path(c.path, exact.data(), exact.size()), 0);
    EXPECT_STREQ(exact.data(), c.expected);
    errno = 0;
    EXPECT_EQ(vqx_path(c.path, short_by_one.data(), short_by_one.size()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The fill must be whole, so the length has to be known before the first byte is written. A
    // cut path left in the buffer could name another file.
    EXPECT_EQ(std::string(short_by_one.begin(), short_by_one.end()), std::string(need - 1, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Cases, RootFit,
                         ::testing::Values(FitCase{"/tmp/r1", "/dev/power", "/tmp/r1/dev/power"},
                                           FitCase{"/tmp/r1/", "/a", "/tmp/r1/a"},
                                           FitCase{nullptr, "/dev/power", "/dev/power"},
                                           FitCase{"/tmp/r1", "rel", "rel"}));

TEST(Root, PathMayBeRootedInPlace)
{
    setenv("VQX_ROOT", "/r", 1);
    char buf[64] = "/tmp/x";
    // Source and target are the same buffer, so the path must be moved up before the root is put
    // in front of it. Copying the root first would overwrite the start of the path.
    ASSERT_EQ(vqx_path(buf, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/r/tmp/x");
}

TEST(Root, UnrootedStripsOnlyAWholeRoot)
{
    setenv("VQX_ROOT", "/tmp/r", 1);
    EXPECT_STREQ(vqx_unrooted("/tmp/r/dev/x"), "/dev/x");
    // "/tmp/rr" begins with the letters of the root "/tmp/r" but is another folder. The root must
    // be followed by a slash to be taken off.
    EXPECT_STREQ(vqx_unrooted("/tmp/rr/dev/x"), "/tmp/rr/dev/x");
    unsetenv("VQX_ROOT");
    EXPECT_STREQ(vqx_unrooted("/tmp/r/dev/x"), "/tmp/r/dev/x");
}

// Abstract socket names do not live in the file system, so a folder prefix cannot keep two roots
// apart. The name gets a suffix that depends on the root instead, and stays bare without one.
TEST(Root, AbstractNamesDifferPerRootAndStayWithoutOne)
{
    char a[64], b[64], none[64];
    unsetenv("VQX_ROOT");
    ASSERT_EQ(vqx_abstract_name("mica", none, sizeof none), 0);
    EXPECT_STREQ(none, "mica");
    setenv("VQX_ROOT", "/tmp/root-a", 1);
    ASSERT_EQ(vqx_abstract_name("mica", a, sizeof a), 0);
    setenv("VQX_ROOT", "/tmp/root-b", 1);
    ASSERT_EQ(vqx_abstract_name("mica", b, sizeof b), 0);
    EXPECT_EQ(strncmp(a, "mica.", 5), 0);
    // The suffix is a dot and eight characters, so "mica" grows to 13 and needs 14 bytes with its
    // NUL. The buffer of 8 below would hold the bare name but not this one.
    EXPECT_EQ(strlen(a), strlen("mica.") + 8);
    EXPECT_STRNE(a, b);
    char tiny[8];
    EXPECT_EQ(vqx_abstract_name("mica", tiny, sizeof tiny), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Root, AbstractAddressesCarryTheNameAfterALeadingNul)
{
    struct sockaddr_un addr;
    socklen_t len = 0;
    unsetenv("VQX_ROOT");
    ASSERT_EQ(vqx_abstract_address("/org/x", &addr, &len), 0);
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(addr.sun_path[0], '\0');
    // An abstract name ends where the address length says, not at a NUL, so the text is taken by
    // its count of 6.
    EXPECT_EQ(std::string(addr.sun_path + 1, 6), "/org/x");
    // Family, the NUL and the name: 2 + 1 + 6, no terminating NUL counted.
    EXPECT_EQ(len, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + 6));

    setenv("VQX_ROOT", "/tmp/root-a", 1);
    ASSERT_EQ(vqx_abstract_address("/org/x", &addr, &len), 0);
    // The 9 is the suffix, a dot and eight characters. The length must include it, or two roots
    // would share the address.
    EXPECT_EQ(len, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + 6 + 9));

    // The longest name that fits with its suffix, and one byte more.
    std::string fits(sizeof addr.sun_path - 1 - 9 - 1, 'n');
    // With the 108 bytes of sun_path on Linux this is 97 letters. The leading NUL, the letters and
    // the suffix take 107, and one byte stays spare. One letter more would use that byte up and is
    // refused.
    EXPECT_EQ(vqx_abstract_address(fits.c_str(), &addr, &len), 0);
    EXPECT_EQ(vqx_abstract_address((fits + "n").c_str(), &addr, &len), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(vqx_abstract_address("x", &addr, nullptr), -1);
}

TEST(Root, FileCallsWorkInsideTheRoot)
{
    char tmpl[] = "/tmp/vqx-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("VQX_ROOT", tmpl, 1);
    ASSERT_EQ(vqx_mkdir("/home", 0755), 0);
    int fd = vqx_open("/home/f", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The caller did not pass O_CLOEXEC, so vqx_open adds it. The stream from vqx_fopen is held to
    // the same below.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    // Looks with the plain call at the full path, so a mistake in the root that the wrappers share
    // cannot hide itself.
    EXPECT_EQ(access((std::string(tmpl) + "/home/f").c_str(), F_OK), 0);
    FILE *f = vqx_fopen("/home/f", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    EXPECT_EQ(vqx_rename("/home/f", "/home/g"), 0);
    EXPECT_EQ(vqx_access("/home/g", F_OK), 0);
    EXPECT_EQ(vqx_unlink("/home/g"), 0);
    EXPECT_EQ(vqx_rmdir("/home"), 0);
    // rmdir takes an empty folder only, so this also shows that nothing was left behind under the
    // root.
    EXPECT_EQ(rmdir(tmpl), 0);
}

// A simulator whose devices are plain files sees every write to them, in
// order, at the writer's close, with the bytes already in the file; reading,
// other folders and a removed observer see nothing.
TEST(Root, WritesInAnObservedFolderAreHandedOverAtClose)
{
    char tmpl[] = "/tmp/vqx-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("VQX_ROOT", tmpl, 1);
    const std::string root = tmpl;
    // Parents come before their children. "/sys/ledsx" begins with the observed folder's name,
    // which a bare comparison of prefixes would take for a match.
    for (const char *dir : {"/sys", "/sys/leds", "/sys/ledsx"})
        ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
    // Reads through a plain stream at the full path, so that looking at a file from inside the
    // observer does not pass through vqx_fopen.
    auto file_holds = [&](const char *path) {
        std::ifstream in(root + path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::vector<std::pair<std::string, std::string>> seen; // path, bytes
    std::vector<std::string> in_file_at_close;
    // The observer gets the path without the root. It writes into local vectors, so they must
    // outlive its registration; it is removed further down, before they go.
    ASSERT_EQ(vqx_observe_writes("/sys/leds/", [&](const char *path, const std::string &bytes) {
                  seen.emplace_back(path, bytes);
                  in_file_at_close.push_back(file_holds(path));
              }),
              0);
    auto write = [](const char *path, const char *mode, const char *text) {
        FILE *f = vqx_fopen(path, mode);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_GT(fprintf(f, "%s", text), 0);
        EXPECT_EQ(fclose(f), 0);
    };
    write("/sys/leds/brightness", "w", "255\n");
    // The "e" asks for close-on-exec and must not keep the mode from being seen as a writing one.
    write("/sys/leds/brightness", "we", "0\n");
    write("/sys/leds/brightness", "a", "7\n");
    write("/sys/ledsx/brightness", "w", "1\n");
    FILE *f = vqx_fopen("/sys/leds/brightness", "r");
    ASSERT_NE(f, nullptr);
    char line[16] = "";
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "0\n");
    EXPECT_EQ(fclose(f), 0);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/sys/leds/brightness", "255\n"},
        {"/sys/leds/brightness", "0\n"},
        {"/sys/leds/brightness", "7\n"}};
    EXPECT_EQ(seen, expected);
    // The observer is handed the bytes of one opening, not the file's contents. The append reports
    // "7\n" while the file holds "0\n7\n".
    EXPECT_EQ(in_file_at_close, (std::vector<std::string>{"255\n", "0\n", "0\n7\n"}));
    EXPECT_EQ(file_holds("/sys/ledsx/brightness"), "1\n");

    // A null observer removes the one in place. The folder is named without the slash it was
    // registered with, so both spellings must mean the same folder.
    ASSERT_EQ(vqx_observe_writes("/sys/leds", nullptr), 0);
    write("/sys/leds/brightness", "w", "9\n");
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(file_holds("/sys/leds/brightness"), "9\n");
    EXPECT_EQ(vqx_observe_writes("sys/leds", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(vqx_observe_writes(nullptr, nullptr), -1);
    for (const char *path : {"/sys/leds/brightness", "/sys/ledsx/brightness"})
        EXPECT_EQ(unlink((root + path).c_str()), 0);
    // Children go before their parent, and the empty name at the end is the root itself.
    for (const char *dir : {"/sys/ledsx", "/sys/leds", "/sys", ""})
        EXPECT_EQ(rmdir((root + dir).c_str()), 0);
}

} // namespace
