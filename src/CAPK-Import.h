/*
 * The certification authorities' public keys of offline data authentication,
 * read from /usr/local/zazu-zavu/capkeys.cfg before every transaction.
 *
 * Every key is compared with its SHA-1 check value as it is loaded; one key
 * that does not match makes the whole load fail, so a transaction never runs
 * with a partly trusted key set. Keys outside their ACTIVE date range are not
 * loaded.
 *
 * Main thread only.
 */
#pragma once

#include "platform/emv_kernel.h"

#include <string>

#define CAPKEYS_FILE "/usr/local/zazu-zavu/capkeys.cfg"

/* 0 after a complete or partial read (also for a missing file: no keys), with
 * the array and count handed out; otherwise the 1-based number of the key whose
 * check value failed, with nothing handed out. */
int createCAPKeys(const char *path, CAPKEntry **keys, int *count);
void releaseCAPKeys(CAPKEntry *keys, int count);

/* Logs a non-zero result of createCAPKeys for path as the transactions report
 * it: the key whose check failed, and, when it was the first (no key at all
 * had been loaded), the hint that a wrong clock hides date-bound keys. */
void capkeys_log_failure(const char *path, int result);

/* The installation check of a capkeys.cfg: every line must be taken (date
 * ranges are ignored, every key is checked) and every check value must match.
 * 0, or -1 with *line (1-based) and *reason set. */
int capkeys_check(const char *path, int *line, std::string *reason);
