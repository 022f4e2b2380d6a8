/*
 * Archive file search.
 *
 * Finds a file by its exact name below a folder, either as a regular file in
 * the folder tree or as a regular member of a gzip-compressed tar archive
 * (a file named "*.tar.gz" or "*.tgz", any case) lying in that tree, and
 * extracts such a member into the folder. The installer finds the install
 * script and its signature with it.
 *
 * Archives are read by /bin/tar. Folders, archive paths and member paths are
 * made of letters, digits and "-_./" only, and every path and name handled is
 * at most 511 characters. Before a member is extracted the whole member list of
 * its archive is inspected: an archive with a member that would land outside
 * the folder (an absolute path, a ".." step, a symbolic or hard link pointing
 * out), with a member whose name starts with '-' (tar would read it as an
 * option) or with a member that is not a file, folder or link is refused
 * whole, and nothing of it is extracted.
 *
 * Paths are the terminal's; the walks and the tools take them inside the root
 * folder, and the paths answered are the terminal's.
 *
 * Main thread only: results are kept in module buffers, so nothing here is
 * reentrant. Every failure is logged and answered with 1.
 */
#pragma once

/* The archive name patterns, tried in this order. */
extern const char *const supported_archives[];
constexpr int SUPPORTED_ARCHIVE_COUNT = 2;

/* Finds name below folder; an archive member is extracted into the folder
 * first (folder must end with '/'). *found is a new heap string with the file's
 * path (free it), or null when the name is nowhere. 1 on error, else 0. */
int search_for_file(const char *folder, const char *name, char **found);

/* 0 when name lies in the tree or inside an archive of it (nothing is
 * extracted); 1 when it is not found or on error. */
int file_present(const char *folder, const char *name);

/* The plain search: *found is a new heap string with the path of the first
 * regular file called name in the tree, or null. 1 on error, else 0. */
int check_dir_for_file(const char *folder, const char *name, char **found);

/* The archive search: *archive and *member point into the module buffers (the
 * first archive holding name as a regular member, and the member's path in
 * it), or are null. 1 on error, else 0. */
int check_archives_for_file(const char *folder, const char *name, const char **archive,
                            const char **member);

/* Lists one archive: *member points into the module buffers (the path of the
 * first regular member called name) or is null. 1 on error, else 0. */
int check_archive_for_file(const char *archive, const char *folder, const char *name,
                           const char **member);

/* 0 when member is a regular file of the archive, 1 when not or on error. */
int is_file_regular(const char *archive, const char *folder, const char *member);

/* Extracts member of the archive into folder, once the archive's member list
 * holds nothing that would land outside it. Null arguments do nothing and
 * answer 0; 1 on error or refusal. */
int extract_file(const char *folder, const char *archive, const char *member);

/* 0 when folder opens as a directory, else 1 (logged). */
int check_dir_exists(const char *folder);
