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
#include <string>
#include <vector>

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

/* The files of a key-injection package, in the order they are imported and
 * cleaned up. */
constexpr int RKI_FILE_PATTERN_COUNT = 10;
extern const char *const rki_file_patterns[RKI_FILE_PATTERN_COUNT];

/* Names of older packages, changed on import. */
constexpr char DUKPT_IKSN_LEGACY_FILE_NAME[] = "dukpt-iksn.txt";
constexpr char DUKPT_IKSN_NEW_FILE_NAME[] = "dukpt-sred-iksn-0001.txt";
constexpr char DUKPT_IPEK_LEGACY_FILE_NAME[] = "dukpt_ipek.tr31";
constexpr char DUKPT_IPEK_NEW_FILE_NAME[] = "dukpt-sred-0001.tr31";
constexpr char KBPK_LEGACY_FILE_NAME[] = "kbpk0001.rsa";
constexpr char KBPK_NEW_FILE_NAME[] = "kbpk-0001.rsa";
constexpr char KBPK_SIG_LEGACY_FILE_NAME[] = "kbpk0001.rsa.sig";
constexpr char KBPK_SIG_NEW_FILE_NAME[] = "kbpk-0001.rsa.sig";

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
/* The files of folder (ending in '/') that match pattern, sorted, into out:
 * 0 files found, GLOB_NOMATCH none (out empty), 1 path too long or search
 * error. */
int key_files(const char *folder, const char *pattern, std::vector<std::string> *out);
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
 * KeyResultCode; a bad argument (capacity under 32, a format or PAN the block
 * request would refuse) gives 1 before any key is loaded. */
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

/* ---- Remote key injection ----
 *
 * Keys reach the terminal in two phases through a folder. First the terminal
 * has the processor make a temporary RSA key pair and its certificate
 * (temp-keyload.mpk, temp-keyload.crt in installed-keys) and exports that
 * certificate, the device's own certificates and a suggested IKSN. The
 * key-injection system answers with a package: the certificate of its host
 * security module, KBPKs with signatures, TR-31 key blocks and the IKSNs of
 * DUKPT keys. The second phase imports the package into the key store and
 * installs it through the device tool and the processor; the package files
 * are removed from the folder and the store on every way out.
 *
 * A supplied key replaces the installed key of its kind only once it has been
 * checked and installed by the device tool: a refused package leaves the
 * previous key working.
 */

/* First phase: 0; 1 store not set or path too long; 2..5 certificate chain
 * incomplete; 6, 7, 8 temporary key or certificate not made; 11 the folder is
 * not a directory or an export failed. */
int initialise_key_injection(const char *folder);
/* Second phase: 0 installed; 18 neither a DUKPT SRED nor a DUKPT PIN key was
 * supplied (others may have been installed, the temporary key pair is kept);
 * otherwise the code of the first failing step. */
int install_keys_from_dir(const char *folder);

/* Installs the single TR-31 key block of a kind (its pattern and digit offset)
 * from the key store directory: 0; 1 search failure or acquirer outside
 * 1..99; 18 none; 19 more than one; 20, 21 IKSN file missing or invalid; 23
 * the previous key could not be removed; 24 the device tool refused the block;
 * 28 PIN key of an acquirer that is not PCI-PIN approved. */
int install_keys(const char *pattern, int offset);
int install_dukpt_sred_keys(void);
int install_dukpt_pin_keys(void);
/* Installs HSM.crt of the key store directory in place of the installed
 * certificate (kept when the new one is refused): 0, 9 or 13. */
int install_hsm_certificate(void);

/* Steps of the phases. */
int import_key_files(const char *folder);
int rename_legacy_rki_files(void);
int legacy_key_file_rename(const char *old_name, const char *new_name);
int clean_key_dir(const char *folder);
int check_and_remove_existing_keys(const char *pattern);
int check_acq_id_pin_use(int acquirer);
int save_pin_key_load_files(int acquirer);
int remove_temp_keyload_certifcate(const char *key_path, const char *cert_path);

/* ---- RSA date signing and PAN tokens ---- */

/* Acquirer of the RSA date-signing key loaded into register 0; 0 until a load
 * has succeeded (and again after a load that failed). */
extern int32_t date_sign_rsa_key_acq_id;

/* Loads the single installed RSA date-signing key into register 0;
 * *key_length gets its length in bytes. 0; 1 store not set, path or search
 * failure; 18 none; 19 more than one; 31 acquirer outside 1..99; 7 the load
 * failed. */
int load_date_sign_rsa_key(int *key_length);
/* The raw RSA private-key operation of the loaded date-signing key on the
 * whole input (as long as the key, padding and hash included); the result
 * replaces output's content. 0; 1 invalid buffers; 18 no key loaded (no
 * request is made); 27 refused, or input over 4088 bytes. */
int rsa_date_sign(mbuf *input, mbuf *output);
/* TDES ECB of input (a multiple of 8 bytes, at most 1016) with the single
 * installed PAN-token key, loaded into register 2 for each call; the cipher
 * text replaces output's content. 0; 1 invalid buffers, store, path or search
 * failure, acquirer outside 1..99, output not updated; 18 none; 19 more than
 * one; 7 the load failed; 27 the encryption failed. */
int data_encrypt_3des_static_ecb(mbuf *input, mbuf *output);
