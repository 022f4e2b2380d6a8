/*
 * Key-block protection keys (KBPKs).
 *
 * An acquirer's KBPK is the key under which its TR-31 key blocks are wrapped.
 * It arrives in a key-injection package as kbpk-NNNN.rsa with its detached
 * signature kbpk-NNNN.rsa.sig, is installed into the security processor by the
 * device tool and kept in installed-keys. Once the device tool has accepted
 * a new KBPK for an acquirer (and replaced the old one in the processor),
 * everything else installed for that acquirer is removed, so its working keys
 * must follow in the same package; a refused KBPK removes nothing.
 *
 * The KBPK also decides whether the acquirer may install a DUKPT PIN key: when
 * the installed certificate of the host security module has the common name
 * "HSM-PCI-PIN", the acquirer gets the empty marker file PIN-NNNN.
 *
 * The files that loaded a PIN acquirer's KBPK may be saved in
 * installed-keys/pin-keys/ (by key injection); each start-up of the key store
 * then asks the device tool to upgrade that KBPK until it succeeds.
 *
 * Results are KeyResultCode values. Main thread only; the device tool runs as
 * a child process that is waited for.
 */
#pragma once

/* The common name of the HSM certificate that grants the PCI-PIN marker. */
constexpr char KBPK_PCI_PIN_COMMON_NAME[] = "HSM-PCI-PIN";
/* KBPK files, and where the acquirer's digits start in their names. */
constexpr char KBPK_FILE_PATTERN[] = "kbpk-[0-9][0-9][0-9][0-9].rsa";
constexpr char KBPK_SIG_FILE_PATTERN[] = "kbpk-[0-9][0-9][0-9][0-9].rsa.sig";
constexpr int KBPK_DIGIT_OFFSET = 5;

/* Installs every KBPK of key_store (a folder path ending in '/') in sorted
 * order, each accepted by the device tool before what was installed for its
 * acquirer is removed, and moves its files into installed. 0; 1 bad argument, path too long, search, file or
 * marker failure; 14 no signature file at all; 15 a KBPK without signature;
 * 16 the acquirer's previous keys could not be removed; 17 acquirer outside
 * 1..99 or refused by the device tool. The first failure stops the loop. */
int install_kbpks(const char *key_store, const char *installed);

/* Removes every file of folder whose name holds the acquirer's four digits
 * (KBPKs through the device tool first). 0 or 1. */
int uninstall_kbpk(int acquirer, const char *folder);

/* Creates the PCI-PIN marker PIN-NNNN of acquirer in folder when the installed
 * HSM certificate grants it. 0 (also when it does not), or 1. */
int kbpk_check_pin_key_use(int acquirer, const char *folder);

/* Upgrades the one saved PIN KBPK of folder (pin-keys, ending in '/') through
 * the device tool; the folder is removed when the tool has upgraded it. 0 or
 * 1. */
int upgrade_pin_kbpks(const char *folder);

/* Start-up: upgrade_pin_kbpks on installed-keys/pin-keys/ when it exists. */
int check_kbpk_pin(void);
