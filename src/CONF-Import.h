/*
 * The EMV configuration files: the contact configuration emv.cfg with its
 * daily split into the live folder and the readers of the live files, the
 * fallback, PIN-bypass and response-code files, and the contactless
 * configuration contactless.cfg.
 *
 * The daily split builds the new live folder beside the old one and swaps it
 * in whole, in one rename, only when every line of emv.cfg was taken; a
 * refused or interrupted split leaves the previous folder and the date marker
 * as they were and logs the line and the reason. A section name is checked
 * before it names a file, so no line of the file writes outside the folder.
 *
 * A refused contactless line undoes what the reading stored before it: the
 * records hold their defaults only.
 *
 * The same readers check a file before installation (emv_config_check,
 * ctls_config_check).
 *
 * Main thread only.
 */
#pragma once

#include "platform/emv_ctls.h"
#include "platform/emv_kernel.h"

#include <cstdint>
#include <string>

#define EMV_CONFIG_FOLDER "/home/zazu-zavu/emvconfig"
#define EMV_LIVE_FOLDER "/home/zazu-zavu/emvconfig/live"
#define EMV_CONFIG_DATE "/home/zazu-zavu/emvl2config.date"
#define EMV_FALLBACK_FILE "/home/zazu-zavu/emvconfig/emv-fallback.cfg"
#define EMV_PINBYPASS_FILE "/usr/local/zazu-zavu/emv-pinbypass.cfg"
#define EMV_ARC_FILE "/usr/local/zazu-zavu/emv-arc.cfg"
#define CTLS_CONFIG_FILE "/home/zazu-zavu/emvconfig/contactless.cfg"

/* Where and why a configuration file was refused. */
struct ConfigFault {
    int line = 0; /* 1-based; 0 when the file as a whole was refused */
    std::string reason;
};

/* ---- Contact configuration ---- */

/* Rebuilds the live folder from emvconfig/<name> once a day: 0 done or not
 * needed, -1 refused (the previous folder stays in use). */
int processConfigFiles(const char *name);
/* Splits source into the files of a live folder, written into folder (which
 * must exist and be empty), as for today. strict also refuses tag keys and
 * values that do not decode. 0, or -1 with *fault set. */
int emv_config_split(const char *source, const char *folder, bool strict, ConfigFault *fault);
/* The installation check of an emv.cfg: split for today, strictly, into a
 * scratch folder that is removed afterwards. 0, or -1 with *fault set. */
int emv_config_check(const char *source, ConfigFault *fault);

int configProperty(Property *property, KernelInfo *kernel);
int configApplication(APPL *appl, const char *name);
int reconfigterminalInfo(Property *property, const char *name);
void configureSelectedApplication(PARAMS *block, const char *aid);
void reconfigtkernelInfo(EMV_HANDLE context, const char *aid);

int fallbackAllowed(const char *rid);
int bypassSupported(const char *rid, const char *country, const char *date);
void loadARCs(const char *rid);

/* Contact per-application overrides (APPLICATION=<AID>, TAG=VALUE lines),
 * journalled with update_object: 0, 1 invalid AID, 2 invalid tag, 3 invalid
 * value, 4 not stored. */
int processConfigInit(const char *path, Property *property);

/* ---- Contactless configuration ---- */

/* Reads path into a new property record (stored in *property before the file
 * is opened; the caller frees it with freeContactlessProperty) and the 32
 * combination records: 0 read (also for a missing file), 1 invalid or one too
 * many COMB, APP or DRL sections, 2 invalid tag, 3 invalid value, 4 an object
 * not stored, 5 no memory. On a refusal the values read are undone. */
int processContactlessConfigInit(const char *path, CTLS_COMBINATION *combinations,
                                 CTLS_PROPERTY **property);
/* The same with the refused line reported. */
int processContactlessConfig(const char *path, CTLS_COMBINATION *combinations,
                             CTLS_PROPERTY **property, ConfigFault *fault);
void releaseContactlessConfig(CTLS_COMBINATION *combinations);
/* Frees a property record made by processContactlessConfigInit with its default
 * values (undo the journal first: its values belong to the entries). */
void freeContactlessProperty(CTLS_PROPERTY *property);
int update_ctls_object(CTLS_PROPERTY *property, const unsigned char *aid, int aid_length,
                       int application, const unsigned char *drl, int drl_length, int drl_index,
                       uint32_t tag, const unsigned char *value, int length);
void configctlsOBJECT(CTLS_OBJECT *object, const char *hex);
/* The installation check of a contactless.cfg: read, then everything freed.
 * 0, or the reader's result with *fault set. */
int ctls_config_check(const char *path, ConfigFault *fault);
