/*
 * Archive file search (see file-search.h).
 *
 * Two walks over the folder tree share one pattern: nftw with at most 16 open
 * descriptors, never following links nor leaving the file system, and a
 * callback that stops the walk at the first hit. The plain walk compares the
 * last component of each regular file's path with the wanted name; the archive
 * walk lists each archive it meets with tar. The walks' inputs and results live
 * in the module buffers because nftw has no user argument.
 */
#include "src/file-search.h"

#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/logging.h"
#include "src/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <ftw.h>
#include <string>
#include <string_view>

const char *const supported_archives[SUPPORTED_ARCHIVE_COUNT] = {"*.tar.gz", "*.tgz"};

namespace {

/* Module buffers: every path and name handled fits one of them with its NUL. */
constexpr size_t NAME_BUFFER = 512;
char target_file_name[NAME_BUFFER];
char final_path_to_file[NAME_BUFFER];
char path_to_archive_file[NAME_BUFFER];
char target_dir[NAME_BUFFER];
char archive_file_name[NAME_BUFFER];
int file_found;
int file_found_in_archive;

const char TAR_EXEC_PATH[] = "/bin/tar";
constexpr int WALK_DESCRIPTORS = 16;

bool too_long(const char *text)
{
    return strlen(text) >= NAME_BUFFER;
}

/* Copies text into a module buffer; false when it does not fit. */
bool keep(char (&buffer)[NAME_BUFFER], const char *text)
{
    if (too_long(text))
        return false;
    strcpy(buffer, text);
    return true;
}

/* The length and character checks of the archive steps: every text at most
 * 511 characters of letters, digits and "-_./". */
bool inputs_acceptable(std::initializer_list<const char *> texts)
{
    for (const char *t : texts)
        if (too_long(t)) {
            VQX_LOG("%sFILE SEARCH: Input name too long\n");
            return false;
        }
    for (const char *t : texts)
        if (check_disallowed_chars(t, DIR_WHITELIST) != 0) {
            VQX_LOG("%sFILE SEARCH: Input path contains illegal characters\n");
            return false;
        }
    return true;
}

/* Walks the tree below folder with fn; 1 when fn stopped it, 0 when it ran to
 * the end, -1 when it failed. */
int walk(const char *folder, int (*fn)(const char *, const struct stat *, int, struct FTW *))
{
    char rooted[4096];
    if (vqx_path(folder, rooted, sizeof rooted) != 0)
        return -1;
    int r = nftw(rooted, fn, WALK_DESCRIPTORS, FTW_PHYS | FTW_MOUNT);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int match_file(const char *path, const struct stat *st, int, struct FTW *ftw)
{
    if (!S_ISREG(st->st_mode) || strcmp(path + ftw->base, target_file_name) != 0)
        return 0;
    if (!keep(final_path_to_file, vqx_unrooted(path)))
        return 0;
    file_found = 1;
    return 1;
}

bool is_supported_archive(const char *path)
{
    for (const char *pattern : supported_archives)
        if (fnmatch(pattern, path, FNM_CASEFOLD) == 0)
            return true;
    return false;
}

int match_archive(const char *rooted, const struct stat *st, int, struct FTW *)
{
    const char *path = vqx_unrooted(rooted);
    if (!S_ISREG(st->st_mode) || !is_supported_archive(path) || too_long(path))
        return 0;
    const char *member = nullptr;
    if (check_archive_for_file(path, target_dir, target_file_name, &member) != 0 ||
        member == nullptr)
        return 0;
    keep(archive_file_name, path);
    file_found_in_archive = 1;
    return 1;
}

/* Runs tar with argv (argv[0] "tar") and hands each output line, its line end
 * taken off, to fn until fn answers false; the rest is read and dropped, so
 * tar ends normally. The reader's failures are logged with caller, as the
 * calling step names them. 1 when tar could not be started or closed, else 0. */
template <class Fn> int tar_lines(std::initializer_list<const char *> args, const char *caller,
                                  Fn fn)
{
    const char *argv[12];
    size_t n = 0;
    for (const char *a : args)
        argv[n++] = a;
    argv[n] = nullptr;
    FILE *p = tavix_popen_argv("r", TAR_EXEC_PATH, const_cast<char *const *>(argv));
    if (p == nullptr) {
        VQX_LOG("%sFILE SEARCH: Call to tavix_popen failed, error %i\n", errno);
        return 1;
    }
    char *line = nullptr;
    size_t size = 0;
    ssize_t len;
    bool wanted = true;
    while ((len = getline(&line, &size, p)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (wanted)
            wanted = fn(std::string_view(line, (size_t)len));
    }
    free(line);
    if (tavix_pclose(p) == -1) {
        VQX_LOG("%sFILE SEARCH: Error on tavix_pclose: %s. Error %i\n", caller, errno);
        return 1;
    }
    return 0;
}

/* ---- the member list's check before extraction ---- */

/* True when a relative path taken from the folder never leaves it: not
 * absolute, no ".." step. */
bool stays_inside(std::string_view path)
{
    if (path.empty() || path[0] == '/')
        return false;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        if (step == "..")
            return false;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return true;
}

/* The name and link target of one line of "tar -tv": type, owner, size, date
 * and time come first, separated by blanks, then one blank and the name; a
 * symbolic link ends in " -> target", a hard link in " link to target". A
 * line that does not have this form gives false. */
bool parse_listing(std::string_view line, std::string_view *name, std::string_view *target)
{
    size_t at = 0;
    for (int field = 0; field < 5; field++) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos)
            return false;
        at = line.find(' ', at);
        if (at == std::string_view::npos)
            return false;
    }
    std::string_view rest = line.substr(at + 1);
    const char *separator = line[0] == 'l' ? " -> " : line[0] == 'h' ? " link to " : nullptr;
    *target = std::string_view();
    if (separator != nullptr) {
        size_t s = rest.find(separator);
        if (s == std::string_view::npos)
            return false;
        *target = rest.substr(s + strlen(separator));
        rest = rest.substr(0, s);
    }
    *name = rest;
    return true;
}

/* Whether one listed member lands inside the folder: regular files and
 * folders by their name, which must not read as an option of tar either (a
 * leading '-'); symbolic links also by their target, which must not be
 * absolute nor climb (a target made of downward steps only can never lead
 * out, however links chain); hard links by the member they name. */
bool member_stays_inside(std::string_view line)
{
    std::string_view name, target;
    if (line.empty() || std::string_view("-dlh").find(line[0]) == std::string_view::npos ||
        !parse_listing(line, &name, &target) || !stays_inside(name) || name[0] == '-')
        return false;
    return line[0] != 'l' && line[0] != 'h' ? true : stays_inside(target);
}

/* 0 when every member of the archive lands inside folder when extracted; 1
 * (logged) when one does not or the list cannot be read. The list is taken
 * with the names as stored (-P), so that no name or link target is shown
 * cleaned up. */
int check_archive_members(const char *archive, const char *folder)
{
    std::string refused;
    int r = tar_lines({"tar", "-tvzPf", archive, "-C", folder}, "check_archive_members",
                      [&](std::string_view line) {
                          if (member_stays_inside(line))
                              return true;
                          refused = line;
                          return false;
                      });
    if (r != 0)
        return 1;
    if (!refused.empty()) {
        VQX_LOG("%sFILE SEARCH: Archive %s refused: member \"%s\" would land outside %s\n",
                archive, refused.c_str(), folder);
        return 1;
    }
    return 0;
}

/* A new heap copy of text; null after the given log line when memory is out. */
char *heap_copy(const std::string &text, const char *no_memory)
{
    char *copy = strdup(text.c_str());
    if (copy == nullptr)
        VQX_LOG(no_memory);
    return copy;
}

} // namespace

int check_dir_exists(const char *folder)
{
    DIR *d = vqx_opendir(folder);
    if (d == nullptr) {
        VQX_LOG("%sFILE SEARCH: Could not access dir %s. Error %i\n", folder, errno);
        return 1;
    }
    closedir(d);
    return 0;
}

int check_dir_for_file(const char *folder, const char *name, char **found)
{
    if (found != nullptr)
        *found = nullptr;
    file_found = 0;
    final_path_to_file[0] = '\0';
    target_file_name[0] = '\0';
    if (folder == nullptr || name == nullptr || found == nullptr)
        return 1;
    if (!keep(target_file_name, name)) {
        VQX_LOG("%sFILE SEARCH: Given file name is too long.\n");
        return 1;
    }
    if (check_dir_exists(folder) != 0 || walk(folder, match_file) < 0)
        return 1;
    if (file_found) {
        *found = heap_copy(final_path_to_file, "%sFILE SEARCH: Error: No memeory.\n");
        if (*found == nullptr)
            return 1;
    }
    return 0;
}

int check_archives_for_file(const char *folder, const char *name, const char **archive,
                            const char **member)
{
    if (folder == nullptr || name == nullptr || archive == nullptr || member == nullptr) {
        VQX_LOG("%sFILE SEARCH: Input check failed\n");
        return 1;
    }
    *archive = nullptr;
    *member = nullptr;
    file_found_in_archive = 0;
    archive_file_name[0] = '\0';
    path_to_archive_file[0] = '\0';
    if (!keep(target_file_name, name)) {
        VQX_LOG("%sFILE SEARCH: Given file name is too long.\n");
        return 1;
    }
    if (!keep(target_dir, folder)) {
        VQX_LOG("%sFILE SEARCH: Given directory name is too long.\n");
        return 1;
    }
    if (check_dir_exists(folder) != 0 || walk(folder, match_archive) < 0)
        return 1;
    if (file_found_in_archive) {
        *archive = archive_file_name;
        *member = path_to_archive_file;
    }
    return 0;
}

int check_archive_for_file(const char *archive, const char *folder, const char *name,
                           const char **member)
{
    if (member != nullptr)
        *member = nullptr;
    if (archive == nullptr || folder == nullptr || name == nullptr || member == nullptr ||
        !inputs_acceptable({archive, folder}))
        return 1;
    path_to_archive_file[0] = '\0';
    return tar_lines({"tar", "-tzf", archive, "-C", folder}, "check_archive_for_file",
                     [&](std::string_view line) {
                         size_t slash = line.rfind('/');
                         std::string_view own =
                             slash == std::string_view::npos ? line : line.substr(slash + 1);
                         std::string path(line);
                         if (own != name || is_file_regular(archive, folder, path.c_str()) != 0 ||
                             !keep(path_to_archive_file, path.c_str()))
                             return true;
                         *member = path_to_archive_file;
                         return false;
                     });
}

int is_file_regular(const char *archive, const char *folder, const char *member)
{
    if (archive == nullptr || folder == nullptr || member == nullptr ||
        !inputs_acceptable({archive, folder, member}))
        return 1;
    bool regular = false;
    int r = tar_lines({"tar", "-tvzf", archive, "-C", folder, "--", member}, "tar",
                      [&](std::string_view line) {
                          regular = regular || (!line.empty() && line[0] == '-');
                          return true;
                      });
    return r == 0 && regular ? 0 : 1;
}

int extract_file(const char *folder, const char *archive, const char *member)
{
    if (folder == nullptr || archive == nullptr || member == nullptr)
        return 0;
    if (!inputs_acceptable({folder, archive, member}) ||
        check_archive_members(archive, folder) != 0)
        return 1;
    /* The member stands after "--", so that tar never reads it as an option. */
    int status =
        tavix_system(TAR_EXEC_PATH, "tar", "-zxf", archive, "-C", folder, "--", member, nullptr);
    if (status != 0) {
        VQX_LOG("%sFILE SEARCH: Call to tavix_system failed, error %i\n", status);
        return 1;
    }
    return 0;
}

int search_for_file(const char *folder, const char *name, char **found)
{
    if (check_dir_for_file(folder, name, found) != 0)
        return 1;
    if (*found != nullptr)
        return 0;
    const char *archive = nullptr;
    const char *member = nullptr;
    if (check_archives_for_file(folder, name, &archive, &member) != 0)
        return 1;
    if (member == nullptr)
        return 0;
    std::string path = std::string(folder) + member;
    if (extract_file(folder, archive, member) != 0)
        return 1;
    *found = heap_copy(path, "%sFILE SEARCH: Error: No memory.\n");
    return *found == nullptr ? 1 : 0;
}

int file_present(const char *folder, const char *name)
{
    char *found = nullptr;
    if (check_dir_for_file(folder, name, &found) != 0)
        return 1;
    if (found != nullptr) {
        free(found);
        return 0;
    }
    const char *archive = nullptr;
    const char *member = nullptr;
    if (check_archives_for_file(folder, name, &archive, &member) != 0)
        return 1;
    return member != nullptr ? 0 : 1;
}
