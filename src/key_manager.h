/*
 * The key store and the key operations of the security processor's keys.
 *
 * The key store is the folder tree in which the application keeps what it
 * needs to use the processor's keys: protected key files the processor
 * issued, DUKPT data blocks, initial key serial numbers, markers and counters.
 * Its root is key_store_dir ("/home/zazu-zavu/key-store/", set once at start-up
 * by set_key_store_dir); installed keys live in installed_keys_path below it.
 * Folders are private to the application (0700), files too (0600). Key file
 * names carry the acquirer 1..99 in four digits (see the patterns below).
 *
 * Every key operation returns a KeyResultCode. MAC verification hands the
 * processor the data and the 8-byte MAC; a MAC that does not verify is a valid
 * outcome (flag 0, result 0), not an error.
 *
 * Main thread only: the paths and the key state are plain globals.
 */
#pragma once

#include "core/mbuf.h"
#include "core/mstr.h"

#include <cstddef>
#include <cstdint>
#include <glob.h>

/* The result of every key operation. */
enum KeyResultCode {
    KEY_OK = 0,
    KEY_FAILED = 1, /* bad argument, path too long, store not set, file failure */
    KEY_NO_TAVIX_CERT = 2,
    KEY_NO_PROD_CERT = 3,
    KEY_NO_TERMINAL_CERT = 4,
    KEY_NO_KEYSIGN_CERT = 5,
    KEY_NO_TEMP_RSA_KEY = 6,
    KEY_REGISTER_LOAD_FAILED = 7,
    KEY_NO_TEMP_CERT = 8,
    KEY_NO_HSM_CERT = 9,
    KEY_EXPORT_FAILED = 11,
    KEY_HSM_REMOVE_FAILED = 12,
    KEY_HSM_INSTALL_FAILED = 13,
    KEY_NO_KBPK = 14,
    KEY_NO_KBPK_SIGNATURE = 15,
    KEY_KBPK_REMOVE_FAILED = 16,
    KEY_KBPK_REFUSED = 17,
    KEY_NONE = 18,
    KEY_TOO_MANY = 19,
    KEY_NO_IKSN = 20,
    KEY_BAD_IKSN = 21,
    KEY_REMOVE_FAILED = 23,
    KEY_TR31_FAILED = 24,
    KEY_DUKPT_INIT_FAILED = 25,
    KEY_DUKPT_LOAD_FAILED = 26,
    KEY_CRYPT_FAILED = 27,
    KEY_NOT_PCI_PIN = 28,
    KEY_MAC_FAILED = 29,
    KEY_NO_MAC_SUPPORT = 30,
    KEY_BAD_ACQUIRER = 31,
};

/* What get_key_status finds, one byte each (0 or 1). */
struct KeyStatus {
    uint8_t temp_keyload_cert; /* key injection initialised */
    uint8_t pin_key;           /* a DUKPT PIN key is installed */
    uint8_t pin_key_info;      /* ... and its DUKPT data block exists */
    uint8_t sred_key;          /* the DUKPT SRED key is installed */
    uint8_t sred_key_info;     /* ... and its DUKPT data block exists */
    uint8_t rsa_date_sign_key; /* the RSA date-signing key is installed */
};

/* Every path of the store is built in a buffer of this size. */
constexpr size_t KEY_PATH_MAX = 256;

constexpr char KEY_STORE_DIR[] = "/home/zazu-zavu/key-store/";
constexpr char INSTALLED_KEYS_DIR[] = "installed-keys/";
constexpr char PIN_KEY_DIR[] = "pin-keys/";
constexpr char OS_MAC_SUPPORT_FLAG_FILE[] = "OS_MAC_SUPPORT";
constexpr char HSM_CERT_NAME[] = "HSM.crt";
constexpr char TEMP_RSA_KEYLOAD_KEY_NAME[] = "temp-keyload.mpk";
constexpr char TEMP_RSA_KEYLOAD_CERT_NAME[] = "temp-keyload.crt";
constexpr char SAPI_WORKAROUND_KEY_NAME[] = "sapi-workaround-key.mpk";
constexpr char DUKPT_LOAD_COUNT_FILE_NAME[] = "dukpt-load-count";
constexpr char DUKPT_IKSN_FILE_NAME[] = "suggested-iksn.txt";
constexpr char TAVIX_CERT_PATH[] = "/usr/ssl/cert.pem";
constexpr char PROD_CERT_PATH[] = "/usr/local/share/certs/prod-sign.crt";
constexpr char TERMINAL_CERT_PATH[] = "/usr/local/share/certs/terminal.crt";
constexpr char KEYSIGN_CERT_PATH[] = "/usr/local/share/certs/keysign-zazu-zavu.crt";
constexpr char INSTALLED_HSM_CERT_PATH[] = "/usr/local/share/certs/HSM.crt";

/* A key kind's file pattern and the offset of the acquirer digits in it. */
struct KeyFilePattern {
    const char *pattern;
    int offset;
};
extern const KeyFilePattern dukpt_pin_key_tr31_file_pattern;
extern const KeyFilePattern dukpt_sred_key_tr31_file_pattern;
extern const KeyFilePattern tdes_pan_token_key_tr31_file_pattern;
extern const KeyFilePattern rsa_date_sign_key_tr31_file_pattern;
extern const KeyFilePattern dukpt_pin_key_file_pattern;
extern const KeyFilePattern dukpt_sred_key_file_pattern;
extern const KeyFilePattern tdes_pan_token_key_file_pattern;
extern const KeyFilePattern rsa_date_sign_key_file_pattern;

/* The store's folders (with the trailing '/'); empty until set. */
extern char key_store_dir[KEY_PATH_MAX];
extern char installed_keys_path[KEY_PATH_MAX];

/* Start-up of the store: folders, the load count file, the MAC support flag,
 * the SRED key state and the processor's workaround key. 0 or 1. */
int set_key_store_dir(const char *path);
/* 0 when the store is set, else 1 (logged). */
int check_key_store_dir(void);
/* glob(3) of a full path pattern into result (the caller frees it): 0 files
 * found, GLOB_NOMATCH none, other glob codes logged. */
int key_file_find(const char *pattern, glob_t *result);
/* 0 when the device's four certificates are readable, else 2..5. */
int check_installed_key_chain(void);
/* Fills status; the installed SRED and PIN key paths go to the strings that
 * are given. 0, 1, 2..5 or 19. */
int get_key_status(KeyStatus *status, mstr *sred_key_path, mstr *pin_key_path);

/* The operating system's MAC support, probed from its version: 0 with *flag
 * set to 1 or 0, or 1 when the version cannot be read. */
int get_os_mac_support(int *flag);
/* Records the support as the flag file in the store: 0 or 1. */
int set_mac_support(int flag);
/* 1 when the flag file exists, else 0. */
int get_mac_support(void);

/* The acquirer number at offset in the base name of path: 1..99, or -1. */
int key_file_acquirer(const char *path, int offset);

/* The SRED key state: whether a SRED key is loaded in the processor since the
 * last reset, whether an encryption used it, and its KSN. */
struct SredKeyStatus {
    uint8_t loaded;
    uint8_t used;
    uint8_t ksn[10];
};
extern SredKeyStatus sred_key_status;
void init_sred_key_status(void);

/* Encrypts length bytes (a multiple of 8) with the SRED key in CBC with a zero
 * IV; output may be data. *out_length gets the cipher text's length, ksn the
 * 10-byte KSN of the key used. 0, or a KeyResultCode. */
int encrypt_sred_data(const uint8_t *data, int length, uint8_t *output, int *out_length,
                      uint8_t *ksn);
/* The retail MAC of data under the SRED key; ksn is written when this call
 * loaded the key. 0, or a KeyResultCode. */
int generate_mac(mbuf *data, mbuf *mac, uint8_t *ksn);
/* The KSN of the SRED key the next MAC operation uses (loading one when none is
 * loaded). 0, or a KeyResultCode. */
int get_ksn_for_mac(uint8_t *ksn);
/* The online PIN block of the PIN the processor holds, with the one installed
 * DUKPT PIN key; output and length as sapi_online_pin_encrypt. 0, or a
 * KeyResultCode. */
int get_encrypted_pin_block(uint8_t *output, int *length, uint8_t format, const char *pan,
                            uint8_t *ksn);

/* Loading a key into register key_index: when it is the SRED key's register,
 * the SRED key state no longer names what the register holds, and the next
 * SRED or MAC operation loads a fresh key. Every load of another key into a
 * working register goes through here first. */
void sred_key_register_loaded(uint8_t key_index);

/* The MAC checked by verify_mac_data, and the largest file verify_mac_file
 * checks: what a verification request carries beside an 8-byte MAC. */
constexpr int KM_MAC_SIZE = 8;
constexpr long KM_MAC_FILE_MAX = 4096 - 9 - KM_MAC_SIZE;

/* data: byte buffer; mac: byte buffer of exactly 8 bytes. The processor checks
 * the MAC with the SRED key (loading one when none is loaded): *valid is 1
 * when it accepts the MAC, 0 when it refuses it, both with result 0. Otherwise
 * *valid is left alone and the result is KEY_MAC_FAILED (bad buffers, or the
 * check could not be made), or the preparation and load codes. */
int verify_mac_data(mbuf *data, mbuf *mac, uint8_t *valid);

/* As verify_mac_data over the whole content of the file at path (at most
 * KM_MAC_FILE_MAX bytes): KEY_MAC_FAILED also when the file cannot be opened
 * or examined or is larger, KEY_FAILED when it cannot be read. */
int verify_mac_file(const char *path, mbuf *mac, uint8_t *valid);
/* As generate_mac over the whole content of the file at path, with the file
 * results of verify_mac_file. */
int generate_mac_file(const char *path, mbuf *mac, uint8_t *ksn);
