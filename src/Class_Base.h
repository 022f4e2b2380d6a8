/*
 * Host commands of class 00: the device's small file store and the TLV pool.
 *
 * Files live in two folders: the persistent folder (at most 64 files, 4096 KB)
 * and the temporary folder (at most 64 files, 16384 KB), which the installer
 * and the system commands also use. The host selects one file (select opens,
 * and creates or truncates it, and keeps it open), writes it in blocks at
 * offsets or as a raw byte stream that follows the command on the link, reads
 * it back, lists a folder and deletes files. Besides: reading and writing tag
 * values of the TLV pool (tags restricted under SRED are refused), a test-data
 * generator, and the contactless set-up command FE.
 *
 * Every write is pushed to the file before it is answered, so a write that
 * fails (a full disk, a file-size limit) is answered with an error, never with
 * success over a file that is short of what was acknowledged.
 *
 * The session loop calls Class_Base on the main thread with the parsed command
 * and the response to fill; the module state (the open selection) has no lock.
 */
#pragma once

#include "src/Retail_API.h"

#include <cstddef>

/* The two folders; paths are the folder followed by the file name. */
constexpr char STORAGE_FOLDER[] = "/home/zazu-zavu/VQXstoragefiles/";
constexpr char TEMP_FOLDER[] = "/home/zazu-zavu/VQXtempfiles/";
constexpr int STORAGE_MAX_FILES = 64;
constexpr long STORAGE_LIMIT_KB = 4096;
constexpr long TEMP_LIMIT_KB = 16384;

/* Set after every successful block write; the session loop then syncs the
 * file system when idle (FlushBaseFile) and clears it. */
extern int file_io;

/* Handler of class 00: dispatch on INS, status words in the response. */
void Class_Base(ResponseBlock *response, const CommandBlock *command);

/* Closes the selected file, if any; nothing is selected afterwards. */
void CloseBaseFile(void);

/* Closes the selected file when it lies in folder (one of the two folders). */
void CloseBaseFileIn(const char *folder);

/* Puts what was written to the selected file on the disk and clears file_io.
 * 0, or 1 when flushing failed (logged). */
int FlushBaseFile(void);

/* The size of folder in KB as du reports it. 0, or 1 (logged). */
int getDirSize(const char *folder, long *kb);

/* The number of entries of folder other than "." and "..". 0, or 1 (logged)
 * when the folder cannot be scanned. */
int getDirFileCount(const char *folder, long *count);
