/*
 * The application's configuration files and their MAC checks.
 *
 * Reads the display settings of the two application INI files (the production
 * file, then the dynamic file), keeps the MAC settings of MAC.cfg, decides
 * whether a file that arrives for installation carries a valid MAC, remembers
 * the SHA-256 digest of every file accepted with a MAC, and installs
 * configuration files, EMV configuration, signed files, fonts, prompts and
 * bitmaps from the USB volume or the temporary files folder.
 *
 * MAC companions of a protected file (the file's path followed by the suffix):
 *   ".mac"   8 bytes: the MAC over the file's whole content (at most 4096 bytes)
 *   ".smac"  8 bytes: the MAC over SHA-256(base name bytes + content), any size
 * A companion is consumed (deleted) by the first check of its file. The digest
 * store /home/zazu-zavu/MACedfiles/ holds "<base name>.sha256", the 32 raw bytes
 * of SHA-256 over the accepted file's content; once a file has a digest it must
 * always come with a companion.
 *
 * INI access: keys are "section:key", case-insensitive (iniparser). Every INI
 * file of the application is loaded through config_load, which takes the path
 * inside the root folder.
 *
 * Main thread only: start-up, shutdown and software installation.
 */
#pragma once

#include <cstdint>
#include <iniparser.h>

/* ---- INI access shared by the modules that read configuration ---- */

/* Loads the INI file at the (unrooted) path; nullptr when it does not load.
 * Free with iniparser_freedict. */
dictionary *config_load(const char *path);

/* The integer at key, or def when the key is missing; a value that is not a
 * whole number is logged and counts as missing. */
int config_getint(const dictionary *ini, const char *key, int def);

/* ---- Display settings ---- */

struct VQXConfigRecord {
    uint8_t displayinit;   /* boolean, 1 before any read */
    uint8_t displaysplash; /* boolean, 1 before any read */
    const char *init_format;
    const char *init_text;
    const char *init_file;
    const char *shutdown_format;
    const char *shutdown_text;
    const char *shutdown_file;
};
extern VQXConfigRecord VQXConfig;

/* Reads the "VQX" section from the first of the two files that holds
 * "VQX:displaysplash"; keys of the other file are never read. */
void VQXConfig_readConfig(const char *first, const char *second);

/* ---- Screens of start-up and shutdown ---- */

/* When the splash screen is configured: switches the backlight on, shows the
 * splash screen and returns 1; else 0. */
int VQXConfig_displaySplashScreen(void);

/* Shows the configured initialisation screen when it is enabled. */
void VQXConfig_displayInitScreen(void);

/* Shows the configured shutdown screen: 1 when something was shown, else 0. */
int VQXConfig_displayShutdownScreen(void);

/* Shows the text (format "text", variables expanded when the session asks for
 * it) or the bitmap file (format "bitmap"): 1 when something was shown, 0 for
 * any other format or when its text or file is missing or empty. */
int updateDisplay(const char *format, const char *text, const char *file);

/* ---- Workarounds ---- */

/* For issue 1657: whether "ISSUE_1657:enabled" of the dynamic file is non-zero
 * (default 1, also 1 when the file does not load). Any other issue: 0. */
int CheckWorkaroundEnabled(int issue);

/* ---- MAC settings of MAC.cfg ---- */

/* Loads the MAC settings from path; values below 0 keep the stored byte. Marks
 * the settings loaded even when the file is missing. */
void read_MAC_config(const char *path);

/* The settings, read from /home/zazu-zavu/MAC.cfg first when not loaded yet;
 * 0 when never configured. */
uint8_t getMAC_Host_Data(void);
uint8_t getMAC_Lock_Display(void);
/* Forgets the MAC.cfg settings read so far: the next getter reads the file
 * anew. Used by tests that run one after the other in one process. */
void VQXConfig_forgetMACConfig(void);

/* ---- MAC checks and the digest store ---- */

/* 1 when the file at path may be installed, 0 when it must not. */
int VQXConfig_checkMAC(const char *path);

/* Stores SHA-256 of the file's content as its digest file. */
void SetMACedFileSHA256(const char *path);

/* 1 when a digest is stored for the base name, else 0. */
int MACedFileSHA256exists(const char *basename);

/* 1 when the file's SHA-256 equals its stored digest, else 0. */
int CheckMACedFileSHA256(const char *path);

/* ---- Installation ---- */

/* 1 when an installable file lies below the USB volume (where 1) or the
 * temporary files folder (otherwise), else 0. */
int VQXConfig_file_present(int where);

/* Installs what lies in the temporary files folder (first copied there from the
 * USB volume when source is on it). 98 when the application must be reset,
 * 99 when not. */
int VQXConfig_install(const char *source);

/* Installation results. */
constexpr int VQX_INSTALL_RESET = 98;
constexpr int VQX_INSTALL_NO_RESET = 99;
