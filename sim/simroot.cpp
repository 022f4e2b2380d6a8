/*
 * The simulated-root builder (see simroot.h). Used by tests, benchmarks and the
 * simulator's start-up, on one thread, before the application's threads run.
 */
#include "sim/simroot.h"
#include "vqx_build_paths.h"

#include "sim/sim_certs.h"
#include "sim/sim_icons.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VQX_SIM_DIR
#error "VQX_SIM_DIR (the sim/ folder of the source tree) must be defined by the build"
#endif
#ifndef VQX_SIM_BIN_DIR
#error "VQX_SIM_BIN_DIR (where the build puts the simulator's programs) must be defined"
#endif
#ifndef VQX_FONT_DIR
#error "VQX_FONT_DIR (the fonts made by the build) must be defined by the build"
#endif

namespace {

/* Marks a folder as made by sim_root_create; sim_root_remove wants it. */
const char kMarker[] = "/.vqx-simroot";

/* The terminal's folders, parents before children. Folders that only hold
 * stand-ins or fixtures come with the stand-in tree. */
const char *const kFolders[] = {
    "/bin", "/sbin", "/etc", "/usr", "/usr/bin", "/usr/sbin", "/usr/local",
    "/usr/local/zazu-zavu", "/usr/local/share", "/usr/local/share/certs", "/usr/ssl",
    "/usr/local/share/lib", "/home", "/home/zazu-zavu", "/home/zazu-zavu/emvconfig",
    "/home/zazu-zavu/.ip_config",
    "/home/fat32", "/home/tavix", "/home/tavix/lib", "/home/tavix/lib/bluetooth", "/mnt",
    "/mnt/vfat", "/tmp", "/var", "/var/run", "/dev", "/dev/input", "/proc",
    "/proc/net", "/sys", "/sys/power", "/sys/class", "/sys/class/leds",
};

/* The machine's standard tools linked into the root's /bin and /usr/bin. */
const char *const kTools[] = {
    "sh", "bash", "rm", "tar", "find", "du", "cp", "mv", "cat", "touch", "mkdir",
    "rmdir", "ln", "chmod", "md5sum", "sha256sum", "gzip", "gunzip", "zcat",
    "sleep", "true", "false", "echo", "printf", "test", "[", "ls", "grep", "sed",
    "awk", "head", "tail", "wc", "sort", "uniq", "tr", "cut", "od", "xxd", "cmp",
    "diff", "dd", "sync", "stat", "readlink", "basename", "dirname", "env",
    "xargs", "tee", "expr", "seq", "date", "kill", "df", "uname", "id", "mktemp",
};

/* Where the machine keeps its tools. */
const char *const kToolDirs[] = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

int make_folders(const std::string &root)
{
    for (const char *f : kFolders)
        if (mkdir((root + f).c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    return 0;
}

int link_tools(const std::string &root)
{
    for (const char *tool : kTools) {
        for (const char *dir : kToolDirs) {
            std::string real = std::string(dir) + "/" + tool;
            if (access(real.c_str(), X_OK) != 0)
                continue;
            for (const char *into : {"/bin/", "/usr/bin/"})
                if (symlink(real.c_str(), (root + into + tool).c_str()) != 0)
                    return -1;
            break;
        }
    }
    return 0;
}

/* The display and printer fonts made by the build (scripts/make-fonts), linked
 * into the root's /usr/local/zazu-zavu/ when they exist. They are read only. */
const char *const kFonts[] = {
    "lcd-std.bdf", "6x12.bdf", "9x18.bdf", "14x28.bdf", "12x32.bdf",
    "Sazanami-Mincho-Regular-10.bdf", "Sazanami-Mincho-Regular-20.bdf",
};

int link_fonts(const std::string &root)
{
    for (const char *font : kFonts) {
        std::string made = std::string(VQX_FONT_DIR) + "/" + font;
        if (access(made.c_str(), R_OK) != 0)
            continue;
        if (symlink(made.c_str(), (root + "/usr/local/zazu-zavu/" + font).c_str()) != 0)
            return -1;
    }
    return 0;
}

/* The simulator's own programs, linked into the root (the link dangles until
 * the build has made them): those that stand-in scripts run, in
 * /usr/lib/vqx-sim/, and the stand-ins that are programs themselves, where the
 * terminal has the tool. */
const struct {
    const char *program, *folder;
} kSimPrograms[] = {
    {"tavix-auth-keys", "/usr/lib/vqx-sim/"},
    {"dbus-pinagent", "/usr/lib/vqx-sim/"},
    {"tavix-conf", "/usr/bin/"},
};

int link_sim_programs(const std::string &root)
{
    for (const auto &[program, folder] : kSimPrograms) {
        std::string made = std::string(VQX_SIM_BIN_DIR) + "/" + program;
        std::string link = root + folder + program;
        unlink(link.c_str());
        if (symlink(made.c_str(), link.c_str()) != 0)
            return -1;
    }
    return 0;
}

/* Copies one regular file, keeping its mode; an existing entry is replaced. */
int copy_file(const char *from, const std::string &to, mode_t mode)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    unlink(to.c_str());
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    int rc = out < 0 ? -1 : 0;
    char buf[8192];
    while (rc == 0) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 || write(out, buf, (size_t)n) != n)
            rc = -1;
    }
    /* the umask may have cut the mode at creation */
    if (rc == 0 && fchmod(out, mode & 07777) != 0)
        rc = -1;
    if (out >= 0 && close(out) != 0)
        rc = -1;
    close(in);
    return rc;
}

/* nftw has no user argument: the copy's source and destination live here. */
std::string g_copy_from;
std::string g_copy_to;

int copy_entry(const char *path, const struct stat *st, int type, struct FTW *)
{
    std::string to = g_copy_to + (path + g_copy_from.size());
    switch (type) {
    case FTW_D:
        return (mkdir(to.c_str(), 0755) == 0 || errno == EEXIST) ? 0 : -1;
    case FTW_F:
        return copy_file(path, to, st->st_mode);
    case FTW_SL: {
        char target[4096];
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0)
            return -1;
        target[n] = '\0';
        unlink(to.c_str());
        return symlink(target, to.c_str());
    }
    default:
        return -1;
    }
}

int copy_standins(const std::string &root)
{
    g_copy_from = std::string(VQX_SIM_DIR) + "/standins";
    g_copy_to = root;
    struct stat st;
    if (stat(g_copy_from.c_str(), &st) != 0)
        return 0; /* no stand-ins yet */
    return nftw(g_copy_from.c_str(), copy_entry, 16, FTW_PHYS);
}

/* The mass-storage volume: a real FAT image made by the machine's mkfs.vfat
 * (dosfstools), small enough to be made for every root, with the label field of
 * its boot sector where the terminal's tools read and write it. */
const char kVolumeImage[] = "/home/fat32/vfat.img";
const char kVolumeKiB[] = "256";

int make_volume_image(const std::string &root)
{
    std::string mkfs;
    for (const char *dir : kToolDirs) {
        mkfs = std::string(dir) + "/mkfs.vfat";
        if (access(mkfs.c_str(), X_OK) == 0)
            break;
        mkfs.clear();
    }
    if (mkfs.empty())
        return -1;
    std::string image = root + kVolumeImage;
    /* Spawned rather than forked: the builder runs in large (sanitized)
     * processes, whose page tables a fork would copy. */
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    pid_t pid = -1;
    char *const argv[] = {const_cast<char *>("mkfs.vfat"), const_cast<char *>("-C"),
                          image.data(), const_cast<char *>(kVolumeKiB), nullptr};
    int spawned = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                   O_WRONLY, 0);
    if (spawned == 0)
        spawned = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (spawned == 0)
        spawned = posix_spawn(&pid, mkfs.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

/* Folders are opened up before they are entered, so that what a test or a tool
 * left read-only can still be removed. */
int open_folder(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D && (st->st_mode & 0700) != 0700)
        chmod(path, st->st_mode | 0700);
    return 0;
}

int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

/* The simulated maker's chain (sim_certs.h) is made once for the build, under
 * <build>/maker-chain, and copied into each fresh root: its three key
 * generations and signatures were most of the time a root took to make, and
 * the tests make thousands. Its keys are thrown away, so a root can tell its
 * chain from another's only by comparing the files. The build removes the
 * folder whenever it rebuilds the simulator, so a chain is never older than
 * the code that made it. */
const char *const kMakerChain[] = {"/usr/ssl/cert.pem", "/usr/local/share/certs/prod-sign.crt",
                                   "/usr/local/share/certs/keysign-zazu-zavu.crt"};

bool chain_complete(const std::string &dir)
{
    struct stat st;
    for (const char *file : kMakerChain)
        if (stat((dir + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            return false;
    return true;
}

int copy_maker_chain(const std::string &root)
{
    const std::string made = std::string(VQX_SIM_BIN_DIR) + "/maker-chain";
    if (sim_maker_chain_make(made) != 0)
        return -1;
    for (const char *file : kMakerChain) {
        struct stat st;
        const std::string from = made + file;
        if (stat(from.c_str(), &st) != 0 || copy_file(from.c_str(), root + file, st.st_mode) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int sim_root_create(std::string *path)
{
    if (path == nullptr)
        return -1;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vqx-root-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return -1;
    if (sim_root_create_at(tmpl) != 0) {
        if (sim_root_remove(tmpl) != 0)
            rmdir(tmpl.c_str());
        return -1;
    }
    *path = tmpl;
    return 0;
}

int sim_root_create_at(const std::string &path)
{
    if (path.empty() || (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST))
        return -1;
    int fd = open((path + kMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return make_folders(path) == 0 && link_tools(path) == 0 && link_fonts(path) == 0 &&
                   sim_pictures_write(path) == 0 && copy_standins(path) == 0 &&
                   link_sim_programs(path) == 0 && make_volume_image(path) == 0 &&
                   copy_maker_chain(path) == 0
               ? 0
               : -1;
}

int sim_maker_chain_make(const std::string &made)
{
    if (chain_complete(made))
        return 0;
    std::string partial = made + ".XXXXXX";
    if (mkdtemp(partial.data()) == nullptr)
        return -1;
    bool ok = chmod(partial.c_str(), 0755) == 0;
    for (const char *f : {"/usr", "/usr/ssl", "/usr/local", "/usr/local/share",
                          "/usr/local/share/certs"})
        ok = ok && mkdir((partial + f).c_str(), 0755) == 0;
    ok = ok && sim_maker_certs_write(partial) == 0;
    /* A process that lost the race finds a complete chain in place and keeps
     * it; an incomplete one in place is no one's to keep. */
    if (ok && rename(partial.c_str(), made.c_str()) != 0 && !chain_complete(made)) {
        nftw(made.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        rename(partial.c_str(), made.c_str());
    }
    nftw(partial.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); /* what is left of it */
    return chain_complete(made) ? 0 : -1;
}

int sim_root_remove(const std::string &path)
{
    struct stat st;
    if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || access((path + kMarker).c_str(), F_OK) != 0)
        return -1;
    nftw(path.c_str(), open_folder, 16, FTW_PHYS);
    return nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}

SimRoot::SimRoot()
{
    std::string p;
    if (sim_root_create(&p) == 0 && setenv("VQX_ROOT", p.c_str(), 1) == 0)
        path_ = p;
    else if (!p.empty())
        sim_root_remove(p);
}

SimRoot::~SimRoot()
{
    if (path_.empty())
        return;
    sim_root_remove(path_);
}
