// The simulated-root builder: the folder tree, the links to the machine's tools,
// the copy of the stand-in tree, and a removal that never reaches outside.
#include "sim/simroot.h"
#include "helper_build_paths.h"
#include "core/tavix-system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

bool is_dir(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::string read_file(const std::string &p)
{
    std::string s;
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

TEST(SimRoot, HoldsTheTerminalsFolders)
{
    std::string root;
    ASSERT_EQ(sim_root_create(&root), 0);
    for (const char *f : {"/home/zazu-zavu", "/usr/local/zazu-zavu", "/mnt/vfat", "/tmp",
                          "/dev", "/proc", "/sys", "/usr/bin", "/bin", "/sbin"})
        EXPECT_TRUE(is_dir(root + f)) << f;
    // The processor information the identity readers take the device from.
    const std::string cpuinfo = read_file(root + "/proc/cpuinfo");
    for (const char *line : {"Hardware\t: ", "Serial\t\t: ", "Software\t: "})
        EXPECT_NE(cpuinfo.find(line), std::string::npos) << line;
    EXPECT_EQ(root.back() == '/', false);
    EXPECT_EQ(sim_root_remove(root), 0);
    EXPECT_FALSE(exists(root));
}

// The certificate in a PEM file, or nullptr.
X509 *read_cert(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

// Every fresh root holds the maker's whole chain: a self-signed CA, and the
// product-signing and key-signing certificates it signed, each a file of its
// own, and the key-signing one of the maker's organisation.
TEST(SimRoot, HoldsTheMakersChain)
{
    for (int made = 0; made < 2; made++) { // the first root may make the chain, the next copies it
        SCOPED_TRACE(made);
        std::string root;
        ASSERT_EQ(sim_root_create(&root), 0);
        X509 *ca = read_cert(root + "/usr/ssl/cert.pem");
        ASSERT_NE(ca, nullptr);
        EVP_PKEY *ca_key = X509_get0_pubkey(ca);
        EXPECT_EQ(X509_verify(ca, ca_key), 1);
        std::vector<std::string> subjects;
        for (const char *file : {"/usr/local/share/certs/prod-sign.crt",
                                 "/usr/local/share/certs/keysign-zazu-zavu.crt"}) {
            X509 *x = read_cert(root + file);
            ASSERT_NE(x, nullptr) << file;
            EXPECT_EQ(X509_verify(x, ca_key), 1) << file;
            EXPECT_EQ(X509_check_issued(ca, x), X509_V_OK) << file;
            char name[256] = "";
            X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name);
            subjects.push_back(name);
            X509_free(x);
        }
        EXPECT_EQ(subjects, (std::vector<std::string>{"/O=Tavix Systems Ltd/CN=Tavix Product Signing",
                                                      "/O=Tavix Systems Ltd/CN=zazu-zavu Key Signing"}));
        X509_free(ca);
        EXPECT_EQ(sim_root_remove(root), 0);
    }
}

// The chain the roots copy is made whole in the folder given, kept while it
// is complete, and made anew (all of it, so that its certificates still
// verify under its CA) when a file of it is missing or empty.
TEST(SimRoot, MakersChainIsRemadeWhenIncomplete)
{
    char dir[] = "/tmp/vqx-chain-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string made = std::string(dir) + "/maker-chain";
    const std::string ca = made + "/usr/ssl/cert.pem";
    const std::string sign = made + "/usr/local/share/certs/prod-sign.crt";
    const std::string keysign = made + "/usr/local/share/certs/keysign-zazu-zavu.crt";
    auto consistent = [&] {
        X509 *root = read_cert(ca), *a = read_cert(sign), *b = read_cert(keysign);
        bool ok = root && a && b && X509_verify(a, X509_get0_pubkey(root)) == 1 &&
                  X509_verify(b, X509_get0_pubkey(root)) == 1;
        X509_free(root);
        X509_free(a);
        X509_free(b);
        return ok;
    };
    ASSERT_EQ(sim_maker_chain_make(made), 0);
    EXPECT_TRUE(consistent());
    const std::string first = read_file(ca);
    ASSERT_EQ(sim_maker_chain_make(made), 0);
    EXPECT_EQ(read_file(ca), first) << "a complete chain is kept";
    struct Case {
        const char *name;
        std::function<void()> spoil;
    } cases[] = {
        {"a certificate removed", [&] { unlink(keysign.c_str()); }},
        {"a certificate emptied", [&] { truncate(sign.c_str(), 0); }},
        {"the CA removed", [&] { unlink(ca.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = read_file(ca);
        c.spoil();
        ASSERT_EQ(sim_maker_chain_make(made), 0);
        EXPECT_TRUE(consistent());
        EXPECT_NE(read_file(ca), before) << "made anew, all of it";
    }
    nftw(dir, [](const char *p, const struct stat *, int type, struct FTW *) {
        return type == FTW_DP ? rmdir(p) : unlink(p);
    }, 16, FTW_DEPTH | FTW_PHYS);
}

TEST(SimRoot, LinksTheMachinesToolsInBothBinFolders)
{
    std::string root;
    ASSERT_EQ(sim_root_create(&root), 0);
    for (const char *tool : {"sh", "rm", "cat", "mkdir", "true", "false"}) {
        for (const char *dir : {"/bin/", "/usr/bin/"}) {
            std::string link = root + dir + tool;
            char target[PATH_MAX];
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            ASSERT_GT(n, 0) << link;
            target[n] = '\0';
            EXPECT_EQ(target[0], '/') << link;
            EXPECT_EQ(access(link.c_str(), X_OK), 0) << link;
        }
    }
    // A tool run from inside the root works: the link reaches the real program.
    std::string cmd = root + "/bin/sh -c '" + root + "/bin/true'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(sim_root_remove(root), 0);
}

// The mass-storage volume is a real FAT volume: its boot sector carries the
// file-system type and the label field where the terminal's tools look.
TEST(SimRoot, LaysOutARealFatVolume)
{
    std::string root;
    ASSERT_EQ(sim_root_create(&root), 0);
    std::string image = read_file(root + "/home/fat32/vfat.img");
    ASSERT_GE(image.size(), 512u);
    EXPECT_EQ(image.substr(43, 11), "NO NAME    ");
    EXPECT_EQ(image.substr(54, 5), "FAT12");
    EXPECT_EQ((unsigned char)image[510], 0x55);
    EXPECT_EQ((unsigned char)image[511], 0xAA);
    EXPECT_EQ(sim_root_remove(root), 0);
}

// Every file of sim/standins/ lands at the same absolute path in the root, with
// the same content and mode (the executable bit above all), replacing a link.
std::vector<std::string> g_standins;

int collect(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_F)
        g_standins.push_back(path);
    return 0;
}

TEST(SimRoot, CopiesTheStandInTreeKeepingModes)
{
    std::string src = std::string(VQX_SOURCE_DIR) + "/sim/standins";
    g_standins.clear();
    if (is_dir(src)) {
        ASSERT_EQ(nftw(src.c_str(), collect, 16, FTW_PHYS), 0);
    }
    std::string root;
    ASSERT_EQ(sim_root_create(&root), 0);
    for (const std::string &from : g_standins) {
        std::string to = root + from.substr(src.size());
        struct stat a, b;
        ASSERT_EQ(stat(from.c_str(), &a), 0);
        ASSERT_EQ(lstat(to.c_str(), &b), 0) << to;
        EXPECT_TRUE(S_ISREG(b.st_mode)) << to;
        EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777) << to;
        EXPECT_EQ(read_file(from), read_file(to)) << to;
    }
    EXPECT_EQ(sim_root_remove(root), 0);
}

TEST(SimRoot, FollowsTmpdir)
{
    char tmpl[] = "/tmp/vqx-tmpdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("TMPDIR", tmpl, 1);
    std::string root;
    ASSERT_EQ(sim_root_create(&root), 0);
    EXPECT_EQ(root.rfind(std::string(tmpl) + "/", 0), 0u) << root;
    EXPECT_EQ(sim_root_remove(root), 0);
    EXPECT_EQ(rmdir(tmpl), 0);

    setenv("TMPDIR", "/nonexistent-vqx-folder", 1);
    std::string none = "unchanged";
    EXPECT_EQ(sim_root_create(&none), -1);
    EXPECT_EQ(none, "unchanged");
    unsetenv("TMPDIR");
}

TEST(SimRoot, RemovalNeverFollowsLinksOutOfTheRoot)
{
    char outside[] = "/tmp/vqx-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    std::string kept = std::string(outside) + "/kept";
    int fd = open(kept.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);

    std::string root;
    ASSERT_EQ(sim_root_create(&root), 0);
    ASSERT_EQ(symlink(outside, (root + "/home/zazu-zavu/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(kept.c_str(), (root + "/tmp/filelink").c_str()), 0);
    // A folder left without write or search permission is still removed.
    ASSERT_EQ(mkdir((root + "/home/zazu-zavu/deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/home/zazu-zavu/deep/er").c_str(), 0755), 0);
    int f = open((root + "/home/zazu-zavu/deep/er/file").c_str(), O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(f, 0);
    close(f);
    ASSERT_EQ(chmod((root + "/home/zazu-zavu/deep/er").c_str(), 0500), 0);
    ASSERT_EQ(chmod((root + "/home/zazu-zavu/deep").c_str(), 0), 0);
    EXPECT_EQ(sim_root_remove(root), 0);
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(kept));
    unlink(kept.c_str());
    rmdir(outside);
}

TEST(SimRoot, RemovalRefusesWhatItDidNotMake)
{
    char other[] = "/tmp/vqx-other-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    for (const std::string &p : {std::string(), std::string("/"), std::string("tmp"),
                                 std::string(other), std::string("/nonexistent-vqx")})
        EXPECT_EQ(sim_root_remove(p), -1) << p;
    EXPECT_TRUE(is_dir(other));
    rmdir(other);
}

TEST(SimRoot, ObjectSetsVqxRootForItsLifetime)
{
    unsetenv("VQX_ROOT");
    std::string path;
    {
        SimRoot root;
        ASSERT_TRUE(root.ok());
        path = root.path();
        ASSERT_NE(getenv("VQX_ROOT"), nullptr);
        EXPECT_EQ(path, getenv("VQX_ROOT"));
        EXPECT_TRUE(is_dir(path + "/home/zazu-zavu"));
    }
    EXPECT_FALSE(exists(path));
    // Still named, so a thread that outlives the root runs none of the
    // machine's programs (a stand-in's killall must never become the real one).
    ASSERT_NE(getenv("VQX_ROOT"), nullptr);
    EXPECT_EQ(path, getenv("VQX_ROOT"));
    EXPECT_NE(tavix_system("/bin/true", "true", nullptr), 0);
}

} // namespace
