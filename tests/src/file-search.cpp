// Archive file search: plain files in a folder tree, members of archives lying
// in it (names of any case, nested folders), extraction of the member found,
// the refusals of bad input, and hostile archives that are refused whole.
#include "src/file-search.h"

#include "helpers.h"
#include "sim/simroot.h"
#include "src/helper_archive.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The slash at the end matters, as the tests append names directly to it.
const std::string VOLUME = "/mnt/vfat/";

// The functions under test take and return paths as the terminal sees them, without the simulated
// root. The helpers at, exists and archive add that root for direct access to the files. Mixing
// the two would look in the wrong tree.
class FileSearch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    std::string at(const std::string &p) const { return root_.path() + p; }

    bool exists(const std::string &p) const
    {
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link left behind counts as existing even
        // if its target is missing.
        return lstat(at(p).c_str(), &st) == 0;
    }

    void archive(const std::string &p, const std::vector<TarMember> &members) const
    {
        // A failed assertion in a helper leaves only the helper; the test that called it goes on.
        ASSERT_TRUE(write_tgz(at(p), members)) << p;
    }

    // search_for_file's answer: "" when not found, "<error>" on error.
    std::string search(const std::string &folder, const std::string &name) const
    {
        // Starts as null, because a return of 0 with the pointer still null is how "not found" is
        // told from an error. An error must leave it null as well; the second error text would
        // reveal a path that was set nonetheless. A path that is returned belongs to the caller
        // and is released with free.
        char *found = nullptr;
        if (search_for_file(folder.c_str(), name.c_str(), &found) != 0)
            return found == nullptr ? "<error>" : "<error with a path>";
        std::string s = found != nullptr ? found : "";
        free(found);
        return s;
    }

    SimRoot root_;
};

// The first field is the type flag of the tar format: 0 for a plain file, 1 for a hard link, 2 for
// a symbolic link, 5 for a folder. Name, content, link target and mode follow.
TarMember file(const std::string &name, const std::string &content = "data\n")
{
    return {'0', name, content, "", 0644};
}

TarMember folder(const std::string &name)
{
    return {'5', name, "", "", 0755};
}

TarMember symlink(const std::string &name, const std::string &target)
{
    return {'2', name, "", target, 0777};
}

// A hard link in an archive carries a target name and no content, so it can point outside the
// folder just as a symbolic link can.
TarMember hardlink(const std::string &name, const std::string &target)
{
    return {'1', name, "", target, 0644};
}

// ---- plain search ----

TEST_F(FileSearch, PlainFileInASubfolderByItsExactName)
{
    ASSERT_TRUE(write_file(at(VOLUME + "a/b/install.sh"), "not it"));
    ASSERT_TRUE(write_file(at(VOLUME + "a/b/c/install"), "it"));
    EXPECT_EQ(search(VOLUME, "install"), VOLUME + "a/b/c/install");
    // file_present answers 0 for present and 1 for absent, so it must not be read as a truth
    // value.
    EXPECT_EQ(file_present(VOLUME.c_str(), "install"), 0);
    EXPECT_EQ(search(VOLUME, "install.sig"), "");
    EXPECT_EQ(file_present(VOLUME.c_str(), "install.sig"), 1);
    // a folder of the name is no file of it
    ASSERT_EQ(mkdir(at(VOLUME + "install.sig").c_str(), 0755), 0);
    // The name now exists in the tree, but as a folder, and the answer must stay the same as
    // before.
    EXPECT_EQ(search(VOLUME, "install.sig"), "");
}

// Names that begin with the wanted one are other files, in the tree and in
// archives alike.
TEST_F(FileSearch, OnlyLongerNamesMeansNotFound)
{
    ASSERT_TRUE(write_file(at(VOLUME + "pkg/install.sig"), "sig\n"));
    ASSERT_TRUE(write_file(at(VOLUME + "pkg/install.sh"), "#!/bin/sh\n"));
    EXPECT_EQ(search(VOLUME, "install"), "");
    EXPECT_EQ(file_present(VOLUME.c_str(), "install"), 1);
}

TEST_F(FileSearch, NamesAndFoldersOutOfBoundsAreRefused)
{
    LogCapture log;
    EXPECT_EQ(search(VOLUME, std::string(600, 'a')), "<error>");
    EXPECT_NE(log.text().find("FILE SEARCH: Given file name is too long.\n"), std::string::npos);
    // The longest name accepted is 511 characters; it is searched for and not found. One more,
    // 512, is an error, so callers can tell a name that is out of bounds from a missing file.
    EXPECT_EQ(search(VOLUME, std::string(511, 'a')), "");
    EXPECT_EQ(search(VOLUME, std::string(512, 'a')), "<error>");

    EXPECT_EQ(search("/mnt/none/", "install"), "<error>");
    // Error 2 is ENOENT: a folder that doesn't exist is an error and not an empty result.
    EXPECT_NE(log.text().find("FILE SEARCH: Could not access dir /mnt/none/. Error 2\n"),
              std::string::npos);

    const char *archive = nullptr, *member = nullptr;
    // Both result pointers are required; leaving out the one for the archive is refused before any
    // search.
    EXPECT_EQ(check_archives_for_file(VOLUME.c_str(), "install", nullptr, &member), 1);
    EXPECT_NE(log.text().find("FILE SEARCH: Input check failed\n"), std::string::npos);
    // Two slashes around 511 letters make 513 characters, beyond the limit for a folder name.
    std::string long_folder = "/" + std::string(511, 'd') + "/";
    EXPECT_EQ(check_archives_for_file(long_folder.c_str(), "install", &archive, &member), 1);
    EXPECT_NE(log.text().find("FILE SEARCH: Given directory name is too long.\n"),
              std::string::npos);
}

TEST_F(FileSearch, ArchiveStepsRefuseIllegalCharacters)
{
    archive(VOLUME + "pkg.tgz", {file("install")});
    // The folder with a space really exists, so the refusal below comes from the character and not
    // from a missing folder.
    ASSERT_EQ(mkdir(at("/mnt/vfat/my dir").c_str(), 0755), 0);
    const char *member = nullptr;
    LogCapture log;
    EXPECT_EQ(check_archive_for_file("/mnt/vfat/pkg.tgz", "/mnt/vfat/my dir/", "install", &member),
              1);
    // A refusal leaves the result pointer untouched.
    EXPECT_EQ(member, nullptr);
    EXPECT_NE(log.text().find("FILE SEARCH: Input path contains illegal characters\n"),
              std::string::npos);
    EXPECT_EQ(is_file_regular("/mnt/vfat/pkg.tgz", "/mnt/vfat/", "in stall"), 1);
    // The semicolon would end a command in a shell. The call must fail, and the member install,
    // which does exist in the archive, must not appear.
    EXPECT_EQ(extract_file("/mnt/vfat/", "/mnt/vfat/pkg.tgz", "install;rm"), 1);
    EXPECT_FALSE(exists(VOLUME + "install"));
    EXPECT_EQ(extract_file(nullptr, "/mnt/vfat/pkg.tgz", "install"), 0);
    // The same archive and member pass once the folder has no space, which shows that the refusals
    // above weren't caused by the archive.
    EXPECT_EQ(check_archive_for_file("/mnt/vfat/pkg.tgz", "/mnt/vfat/", "install", &member), 0);
    EXPECT_STREQ(member, "install");
}

// A member name given to the archive steps is a name, never an option of
// tar: "-Cother" would extract the whole archive into other/.
TEST_F(FileSearch, AMemberNamedLikeAnOptionIsOnlyAName)
{
    archive(VOLUME + "pkg.tgz", {file("install")});
    // The folder must exist: if the name were taken as an option, tar could then change into it
    // and extract there, and the checks below would see the file.
    ASSERT_EQ(mkdir(at(VOLUME + "other").c_str(), 0755), 0);
    EXPECT_EQ(is_file_regular("/mnt/vfat/pkg.tgz", "/mnt/vfat/", "-Cother"), 1);
    EXPECT_EQ(extract_file("/mnt/vfat/", "/mnt/vfat/pkg.tgz", "-Cother"), 1);
    EXPECT_FALSE(exists(VOLUME + "other/install"));
    EXPECT_FALSE(exists(VOLUME + "install"));
}

// ---- archive search ----

TEST_F(FileSearch, UpperCaseArchiveMemberIsExtractedIntoTheFolder)
{
    // The ending is matched in any case, and the member is found by its last name although it lies
    // in dir/.
    archive(VOLUME + "UPDATE.TAR.GZ", {folder("dir/"), file("dir/install", "#!/bin/sh\n")});
    EXPECT_EQ(file_present(VOLUME.c_str(), "install"), 0);
    EXPECT_FALSE(exists(VOLUME + "dir/install")); // presence extracts nothing
    // Unlike file_present, the search extracts the member, and it keeps the member's folder: the
    // result is dir/install under the folder searched.
    EXPECT_EQ(search(VOLUME, "install"), VOLUME + "dir/install");
    EXPECT_EQ(read_file(at(VOLUME + "dir/install")), "#!/bin/sh\n");
}

// An archive is searched wherever it lies in the tree; archives inside an
// archive are members like any other and are not opened.
TEST_F(FileSearch, NestedArchives)
{
    // The inner archive is built outside the volume, so that at first the tree holds it only as a
    // member of outer.tgz.
    archive("/tmp/inner.tgz", {file("install", "inner\n")});
    std::string inner = read_file(at("/tmp/inner.tgz"));
    archive(VOLUME + "outer.tgz", {file("inner.tgz", inner)});
    EXPECT_EQ(file_present(VOLUME.c_str(), "install"), 1);
    EXPECT_EQ(search(VOLUME, "install"), "");

    // The inner archive, once it lies in the tree, is searched; the file is
    // extracted into the folder searched, not beside the archive.
    EXPECT_EQ(search(VOLUME, "inner.tgz"), VOLUME + "inner.tgz");
    ASSERT_TRUE(write_file(at(VOLUME + "deep/er/pkg.Tgz"), inner));
    // The copy extracted by the search above is removed, so that only the one in deep/er can
    // supply the file. Its ending Tgz also checks mixed case at depth.
    ASSERT_EQ(unlink(at(VOLUME + "inner.tgz").c_str()), 0);
    EXPECT_EQ(search(VOLUME, "install"), VOLUME + "install");
    EXPECT_EQ(read_file(at(VOLUME + "install")), "inner\n");
}

// Each row is an archive in which nothing is a plain file called install, though something comes
// close.
struct NotRegularCase {
    const char *name;
    std::vector<TarMember> members;
};

class NotRegularMember : public FileSearch,
                         public ::testing::WithParamInterface<NotRegularCase> {};

TEST_P(NotRegularMember, IsNotTaken)
{
    archive(VOLUME + "pkg.tgz", GetParam().members);
    // Both ways of asking must agree: absent, with no error, and nothing extracted.
    EXPECT_EQ(file_present(VOLUME.c_str(), "install"), 1);
    EXPECT_EQ(search(VOLUME, "install"), "");
    EXPECT_FALSE(exists(VOLUME + "install"));
}

// A link called install isn't taken even when its target is a plain file in the same archive. The
// last row has names that contain the wanted one at the front and at the end; the match must cover
// the whole last part of the path.
INSTANTIATE_TEST_SUITE_P(
    Members, NotRegularMember,
    ::testing::Values(
        NotRegularCase{"Folder", {folder("install/"), file("install/x")}},
        NotRegularCase{"SymbolicLink", {file("real"), symlink("install", "real")}},
        NotRegularCase{"HardLink", {file("real"), hardlink("install", "real")}},
        NotRegularCase{"Fifo", {{'6', "install", "", "", 0644}}},
        NotRegularCase{"LongerName", {file("dir/install.sh"), file("preinstall")}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FileSearch, BrokenArchiveIsPassedOver)
{
    // A file with an archive's ending that isn't gzip is skipped and the search goes on to the
    // next archive. This differs from an archive with a forbidden member, which ends the search
    // with an error.
    ASSERT_TRUE(write_file(at(VOLUME + "a.tgz"), "not gzip at all"));
    archive(VOLUME + "b.tar.gz", {file("install", "good\n")});
    EXPECT_EQ(search(VOLUME, "install"), VOLUME + "install");
    EXPECT_EQ(read_file(at(VOLUME + "install")), "good\n");
}

TEST_F(FileSearch, MemberPathsThatStayInsideAreExtracted)
{
    // Links and dots aren't refused as such, only paths that leave the folder. All the targets
    // here stay within it, ./sub/./ included.
    archive(VOLUME + "pkg.tgz",
            {folder("./sub/"), file("./sub/install", "ok\n"), symlink("lnk", "sub/install"),
             symlink("here", "./sub/./"), hardlink("copy", "./sub/install")});
    // The returned path keeps the member's name as written in the archive, with its ./ in the
    // middle; it still names the same file as sub/install.
    EXPECT_EQ(search(VOLUME, "install"), VOLUME + "./sub/install");
    EXPECT_EQ(read_file(at(VOLUME + "sub/install")), "ok\n");
}

// ---- hostile archives ----

struct HostileCase {
    const char *name;
    TarMember member;
};

class HostileArchive : public FileSearch, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchive, IsRefusedWholeBeforeAnythingIsExtracted)
{
    // Gives the links to /etc/passwd a real target, and its content is compared at the end to show
    // that nothing wrote through them.
    ASSERT_TRUE(write_file(at("/etc/passwd"), "root\n"));
    // The wanted file comes first and the bad member after it. Extracting while reading would
    // already have put install in place, so the whole list must be checked beforehand.
    archive(VOLUME + "pkg.tgz", {file("install", "#!/bin/sh\n"), GetParam().member,
                                 file("install.sig", "sig\n")});
    LogCapture log;
    // The result is an error and not "not found", though a proper install is in the archive: one
    // bad member rules out all the others.
    EXPECT_EQ(search(VOLUME, "install"), "<error>");
    EXPECT_NE(log.text().find("FILE SEARCH: Archive /mnt/vfat/pkg.tgz refused: member"),
              std::string::npos)
        << log.text();
    // Nothing extracted, inside the folder or outside it.
    EXPECT_FALSE(exists(VOLUME + "install"));
    EXPECT_FALSE(exists(VOLUME + "install.sig"));
    // These are places where the members could land. From /mnt/vfat/, ../../etc/x leads to /etc/x,
    // and a/../../x goes into a, back, and up once more to /mnt/x.
    for (const char *p : {"/etc/x", "/x", "/mnt/x", "/tmp/install", "/mnt/vfat/lnk"})
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_EQ(read_file(at("/etc/passwd")), "root\n");
}

// A climb is caught wherever it stands in the path: sub/../../etc begins harmlessly, returns to
// the folder with the first .. and leaves it with the second. Link targets are held to the same
// rule as names. A fifo is refused for its type alone, as its name is plain.
INSTANTIATE_TEST_SUITE_P(
    Members, HostileArchive,
    ::testing::Values(HostileCase{"DotDot", file("../../etc/x")},
                      HostileCase{"DotDotInside", file("a/../../x")},
                      HostileCase{"DotDotScript", file("../../tmp/install")},
                      HostileCase{"Absolute", file("/etc/x")},
                      HostileCase{"SymbolicLinkAbsolute", symlink("lnk", "/etc")},
                      HostileCase{"SymbolicLinkUp", symlink("lnk", "../../etc")},
                      HostileCase{"SymbolicLinkUpLater", symlink("lnk", "sub/../../etc")},
                      HostileCase{"HardLinkAbsolute", hardlink("lnk", "/etc/passwd")},
                      HostileCase{"HardLinkUp", hardlink("lnk", "../../etc/passwd")},
                      HostileCase{"Fifo", {'6', "lnk", "", "", 0644}},
                      // read by tar as "-C other/install": the whole archive
                      // would go there
                      HostileCase{"NamedLikeAnOption", file("-Cother/install")}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
