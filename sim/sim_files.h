/*
 * Whole-file reads and writes of the simulators and their tools, on paths of
 * this machine (already under the root where they belong to it).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Reads the whole file; false when it cannot be read (*out unchanged). */
bool sim_file_read(const std::string &path, std::vector<uint8_t> *out);

/* Writes the file whole or not at all: a partial file beside it, synced and
 * renamed over path. mode applies to a new file. False on failure, when
 * nothing of the new content is left behind. */
bool sim_file_write(const std::string &path, const void *data, size_t length,
                    unsigned mode = 0600);

/* Reads a key of size bytes written as hex digits (either case, surrounding
 * white space allowed) from the file at path, or from standard input when
 * path is "-": a key is never put on a command line, where any process can
 * read it. Nothing read stays in memory but out. False with *error set when
 * the file cannot be read or holds anything else. */
bool sim_key_file_read(const char *path, uint8_t *out, size_t size, std::string *error);
