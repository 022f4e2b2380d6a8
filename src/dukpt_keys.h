/*
 * DUKPT keys in the key store.
 *
 * The processor keeps no DUKPT state of its own: its data block for a key is
 * kept in the key's info file (KIND-info-NNNN.mpk beside the installed key) and
 * handed back with every key load, which answers with the KSN of the derived
 * key and the updated block. The initial key serial number of a key is kept as
 * text in its IKSN file (KIND-iksn-NNNN.txt: a line "IKSN: " and 20 hex
 * digits). The load count file counts the suggested serial numbers made.
 *
 * The info file and the load count are replaced whole (written beside,
 * synced, renamed), so a failed or interrupted save leaves the previous
 * content; a key loaded from a block that could not be saved is not used.
 *
 * Results are KeyResultCode values. Main thread only.
 */
#pragma once

#include "src/key_manager.h"

#include <cstddef>
#include <cstdint>

constexpr size_t DUKPT_KSN_SIZE = 10;
/* Largest data block sent back, and largest initial key file. */
constexpr size_t DUKPT_INFO_MAX = 4088;
constexpr size_t DUKPT_INITIAL_KEY_MAX = 4078;

/* Tests: the next saves of a data block or the load count (this many) stop
 * after half of the content, as a power cut would. */
extern int dukpt_save_faults;

/* Full path of the load count file, set by the store's start-up. */
extern char dukpt_load_count_file_name[KEY_PATH_MAX];

/* Names of a key's info and IKSN files (the key's name with its kind word
 * replaced: dukpt-sred-0001.mpk gives dukpt-sred-info-0001.mpk and
 * dukpt-sred-iksn-0001.txt), in out of size bytes. 0 or 1. */
int get_dukpt_info_file_name(const char *key_path, char *out, size_t size);
int get_dukpt_iksn_file_name(const char *key_path, char *out, size_t size);

/* Records path as the load count file and makes it with "0\n" when missing. */
int init_dukpt_load_count_file(const char *path);
int get_dukpt_load_count(int *count);

/* 0 when the IKSN line of the file is well formed, else KEY_BAD_IKSN. */
int validate_IKSN(const char *path);
/* The 10 bytes of the last "IKSN:" line of the key's IKSN file: 0, or
 * KEY_DUKPT_INIT_FAILED. */
int get_iksn_from_file(const char *key_path, uint8_t iksn[DUKPT_KSN_SIZE]);

/* The key's data block: save (0; 1 not created; 2 short write; 3 in place
 * but its folder not synced, so not durable), read into
 * buffer of size bytes (0 with *length, or 1), present (0 with *flag). */
int save_dukpt_info(const char *key_path, const uint8_t *data, size_t length);
int read_dukpt_info(const char *key_path, uint8_t *buffer, size_t size, size_t *length);
int check_for_dukpt_info(const char *key_path, int *flag);
/* Reads a whole file of at most size bytes: 0 with *length, or 1. */
int read_mpk_file(const char *path, uint8_t *buffer, size_t size, size_t *length);

/* The initial load of an installed key without data block: 0, KEY_BAD_ACQUIRER
 * or KEY_DUKPT_INIT_FAILED. */
int dukpt_initialise_key(const char *key_path, int acquirer);
/* Loads the next key of the block into register key_index: 0 with ksn, or
 * KEY_DUKPT_LOAD_FAILED. */
int load_dukpt_key(const char *key_path, uint8_t key_index, int acquirer,
                   uint8_t ksn[DUKPT_KSN_SIZE]);

/* The suggested IKSN text (20 upper-case hex digits) for a serial number text
 * and load count; 0, or 1 for a serial with more than 12 digits. */
int dukpt_create_iksn(char text[21], const char *serial, int load_count);
/* Writes "IKSN: <suggested IKSN>\n" to path and advances the load count. */
int export_dukpt_iksn(const char *path);

/* The IKSN file of a supplied TR-31 block, checked, copied into installed
 * and removed from the store: 0, KEY_NO_IKSN or KEY_BAD_IKSN. */
int install_dukpt_iksn(const char *tr31_path, const char *installed);
/* Removal with a key: the IKSN file must exist; the info file may. 0 or 1. */
int uninstall_dukpt_iksn(const char *key_path);
int uninstall_dukpt_info(const char *key_path);
