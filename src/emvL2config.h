/*
 * The contact kernel's configuration records: construction of the parameter
 * block PARAMS and its terminal property record from the live configuration
 * folder, the functions that set object values from configuration text, their
 * release and debug listing, the per-transaction change journals, and the
 * tag-name table used by every EMV log line.
 *
 * Ownership: every value buffer belongs to its object and releasePARAMS frees
 * it. A journal entry owns the new value it put in place and keeps the previous
 * value until it is put back; releasePARAMS first puts back every entry that
 * targets the record it frees, so nothing is freed twice or lost.
 *
 * One count, new_elements, serves both journals: a contact transaction
 * (new_config) and a contactless configuration load (new_ctls_config) never
 * hold entries at the same time.
 *
 * Main thread only; tag_lookup's result stays valid until its next call.
 */
#pragma once

#include "platform/emv_ctls.h"
#include "platform/emv_kernel.h"

#include <cstdint>

#define CONFIG_UPDATES 1024

/* One journalled change of a contact object. */
struct ConfigUpdate {
    OBJECT *target;
    unsigned char *previous;
    int previous_length;
    unsigned char *value; /* owned by the entry */
};

/* One journalled change of a contactless object. */
struct CtlsConfigUpdate {
    CTLS_OBJECT *target;
    unsigned char *previous;
    int previous_length;
    uint32_t previous_set;
    unsigned char *value; /* owned by the entry */
};

extern ConfigUpdate new_config[CONFIG_UPDATES];
extern CtlsConfigUpdate new_ctls_config[CONFIG_UPDATES];
extern int new_elements;

/* The parameter block of the current contact transaction. */
extern PARAMS params;
/* The terminal identifier of the start command (8 characters and a NUL). */
extern char strTID[9];
/* Cleared by the first debugPARAMS: the configuration is listed once. */
extern unsigned char spamme;
/* The eight callbacks createPARAMS puts in a new block, set by the kernel
 * driver's callbacks (property and key slots unused). */
extern PARAMS emv_callbacks;

int createPARAMS(PARAMS *block);
Property *initProperty(void);
void releasePARAMS(PARAMS *block);

void configOBJECT(OBJECT *object, const char *hex);
void configOBJECTstr(OBJECT *object, const char *text);
void configOBJECTint(OBJECT *object, const char *text);

/* Journals a change of one object: 0 stored, 1 not. */
int update_object(Property *property, const unsigned char *aid, int aid_length, uint32_t tag,
                  const unsigned char *value, int length);
void resetConfigUpdate(Property *property);
int resetContactlessConfigUpdate(void);

void debugPARAMS(PARAMS *block);
const char *tag_lookup(uint32_t tag);

/* Frees an object's value and clears its length (the tag stays). */
void releaseOBJECT(OBJECT *object);
