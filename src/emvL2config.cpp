/*
 * The contact kernel's configuration records (see emvL2config.h).
 */
#include "src/emvL2config.h"

#include "platform/root.h"
#include "src/CONF-Import.h"
#include "src/convert.h"
#include "src/emvL2callbacks.h"
#include "src/logging.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

// Builds the parameter block handed to the contact kernel and keeps the journals that let
// temporary changes be taken back. createPARAMS copies the callbacks and has initProperty assemble
// the record: built-in values first, then one application per matching name in the live folder,
// then the imported configuration. update_object later swaps single values and notes the old ones
// in new_config, with new_elements as the fill level shared with the contactless journal. Changes
// are undone newest first, by resetConfigUpdate or by releasePARAMS, which does so before it frees
// the record the entries point into.
ConfigUpdate new_config[CONFIG_UPDATES];
CtlsConfigUpdate new_ctls_config[CONFIG_UPDATES];
int new_elements = 0;
PARAMS params;
char strTID[9];
unsigned char spamme = 1;
// The initialiser is positional, so its order must follow the members of PARAMS. The three leading
// slots stay empty because createPARAMS copies only the callback members from here.
PARAMS emv_callbacks = {nullptr,           nullptr,
                         0,                 callback_auth,
                         callback_reversal, callback_referral,
                         callback_completion, callback_store_proprietary_tlv,
                         callback_get_pin,  callback_set_status,
                         callback_log_info};

namespace {

/* The terminal slots, in order; 0 marks a spare slot (never set, listed or
 * freed). */
const uint32_t kPropertyTags[PROPERTY_OBJECTS] = {
    0xDFDF09, 0x5F2A, 0x9C00, 0x9C01, 0x9C09, 0, 0, 0, 0x9F1A, 0x9F1C, 0, 0xDFDF01, 0xDFDF02,
    0xDFDF03, 0xDFDF04, 0xDFDF05, 0xDFDF06, 0xFF0D, 0xFF0E, 0xFF0F, 0xDFDF10, 0xDFDF11,
    0xDFDF12, 0xDFDF13, 0xDFDF16, 0xDFDF17,
};
// The position in this table is the slot number used elsewhere: slot 0 (84) is what update_object
// compares with an AID, and slots 0 and 3 (9F06) both receive the file name in add_applications.
// Reordering the table means changing those indexes and kApplIntegerSlot too.
const uint32_t kApplTags[APPL_OBJECTS] = {0x84, 0x97, 0x9F01, 0x9F06, 0x9F09, 0x9F1B, 0x9F49,
                                          0xE001};
// These objects live in the separate KernelInfo block, which update_object does not search; a
// change asked for 9F33, for example, ends in "Tag not found".
const uint32_t kKernelInfoTags[KERNELINFO_OBJECTS] = {0x9F33, 0x9F35, 0x9F40};
// Slot 7 (E001) is configured as a plain number, not as a buffer. free_property therefore must not
// pass it to free, and debugPARAMS prints it as an integer.
const int kApplIntegerSlot = 7;

struct TagName {
    uint32_t tag;
    const char *name;
};

// tag_lookup scans this table from the top, so the order does not matter and the first match wins.
// A tag added to one of the slot tables above needs an entry here too, or its log lines will call
// it unknown.
const TagName kTagNames[] = {
    {0x42, "Issuer Identification Number (IIN)"},
    {0x4F, "Application Identifier (AID) - card"},
    {0x50, "Application Label"},
    {0x56, "Track 1 Data"},
    {0x57, "Track 2 Equivalent Data"},
    {0x5A, "Application Primary Account Number (PAN)"},
    {0x61, "Application Template"},
    {0x6F, "File Control Information (FCI) Template"},
    {0x70, "READ RECORD Response Message Template"},
    {0x77, "Response Message Template Format 2"},
    {0x80, "Response Message Template Format 1"},
    {0x81, "Amount, Authorised (Binary)"},
    {0x82, "Application Interchange Profile"},
    {0x84, "DF Name"},
    {0x86, "Issuer Script Command"},
    {0x87, "Application Priority Indicator"},
    {0x88, "Short File Identifier (SFI)"},
    {0x8A, "Authorisation Response Code"},
    {0x8C, "Card Risk Management Data Object List 1 (CDOL1)"},
    {0x8D, "Card Risk Management Data Object List 2 (CDOL2)"},
    {0x8E, "Cardholder Verification Method (CVM) List"},
    {0x8F, "Certification Authority Public Key Index"},
    {0x90, "Issuer Public Key Certificate"},
    {0x92, "Issuer Public Key Remainder"},
    {0x93, "Signed Static Application Data"},
    {0x94, "Application File Locator (AFL)"},
    {0x95, "Terminal Verification Results"},
    {0x97, "TDOL"},
    {0x9B, "Transaction Status Information"},
    {0x9C, "Transaction Type"},
    {0xA5, "File Control Information (FCI) Proprietary Template"},
    {0x5F20, "Cardholder Name"},
    {0x5F24, "Application Expiration Date"},
    {0x5F25, "Application Effective Date"},
    {0x5F28, "Issuer Country Code"},
    {0x5F2A, "Transaction Currency Code"},
    {0x5F2D, "Language Preference"},
    {0x5F30, "Service Code"},
    {0x5F34, "Application Primary Account Number (PAN) Sequence Number"},
    {0x5F36, "Transaction Currency Exponent"},
    {0x5F50, "Issuer URL"},
    {0x5F55, "Issuer Country Code (alpha2 format)"},
    {0x9C00, "Transaction Information Status sale"},
    {0x9C01, "Transaction Information Status cash"},
    {0x9C09, "Transaction Information Status cashback"},
    {0x9F01, "Acquirer Identifier"},
    {0x9F02, "Amount, Authorised (Numeric)"},
    {0x9F03, "Amount, Other (Numeric)"},
    {0x9F04, "Amount, Other (Binary)"},
    {0x9F05, "Application Discretionary Data"},
    {0x9F06, "Application Identifier (AID) - terminal"},
    {0x9F07, "Application Usage Control"},
    {0x9F08, "Application Version Number"},
    {0x9F09, "Term Application Version Number"},
    {0x9F0B, "Cardholder Name Extended"},
    {0x9F0D, "Issuer Action Code - Default"},
    {0x9F0E, "Issuer Action Code - Denial"},
    {0x9F0F, "Issuer Action Code - Online"},
    {0x9F10, "Issuer Application Data"},
    {0x9F11, "Issuer Code Table Index"},
    {0x9F12, "Application Preferred Name"},
    {0x9F13, "Last Online Application Transaction Counter (ATC) Register"},
    {0x9F14, "Lower Consecutive Offline Limit"},
    {0x9F17, "Personal Identification Number (PIN) Try Counter"},
    {0x9F1A, "Terminal Country Code"},
    {0x9F1B, "Terminal Floor Limit"},
    {0x9F1C, "Terminal ID"},
    {0x9F1F, "Track 1 Discretionary Data"},
    {0x9F20, "Track 2 Discretionary Data"},
    {0x9F23, "Upper Consecutive Offline Limit"},
    {0x9F26, "Application Cryptogram"},
    {0x9F27, "Cryptogram Information Data"},
    {0x9F2D, "ICC PIN Encipherment Public Key Certificate"},
    {0x9F2E, "ICC PIN Encipherment Public Key Exponent"},
    {0x9F2F, "ICC PIN Encipherment Public Key Remainder"},
    {0x9F32, "Issuer Public Key Exponent"},
    {0x9F33, "Terminal Capabilities"},
    {0x9F34, "Cardholder Verification Method (CVM) Results"},
    {0x9F35, "Terminal Type"},
    {0x9F36, "Application Transaction Counter (ATC)"},
    {0x9F37, "Unpredictable Number"},
    {0x9F38, "Processing Options Data Object List (PDOL)"},
    {0x9F3B, "Application Reference Currency"},
    {0x9F40, "Terminal Capabilities Add'l"},
    {0x9F42, "Application Currency Code"},
    {0x9F43, "Application Reference Currency Exponent"},
    {0x9F44, "Application Currency Exponent"},
    {0x9F46, "ICC Public Key Certificate"},
    {0x9F47, "ICC Public Key Exponent"},
    {0x9F48, "ICC Public Key Remainder"},
    {0x9F49, "DDOL"},
    {0x9F4A, "Static Data Authentication Tag List"},
    {0x9F4B, "Signed Dynamic Application Data"},
    {0x9F4C, "ICC Dynamic Number"},
    {0x9F4D, "Log Entry"},
    {0x9F50, "Offline Accumulator Balance"},
    {0x9F51, "Application Currency Code, Secondary"},
    {0x9F5A, "Application Program Identifier"},
    {0x9F5B, "Issuer Script Results"},
    {0x9F5D, "Available Offline Spending Amount"},
    {0x9F5E, "Data Storage Identifier"},
    {0x9F60, "CVC3 (Track1)"},
    {0x9F61, "CVC3 (Track2)"},
    {0x9F62, "PCVC3 (Track1)"},
    {0x9F63, "PUNATC (Track1)"},
    {0x9F64, "NATC (Track1)"},
    {0x9F65, "PCVC3 (Track2)"},
    {0x9F66, "Terminal Transaction Qualifiers"},
    {0x9F67, "NATC (Track2)"},
    {0x9F69, "Card Authentication Related Data"},
    {0x9F6B, "Track 2 Data"},
    {0x9F6C, "Card Transaction Qualifiers"},
    {0x9F6E, "Form Factor Indicator"},
    {0x9F71, "Mobile CVM Results"},
    {0x9F7C, "Customer Exclusive Data"},
    {0x9F7E, "Mobile Support Indicator"},
    {0xBF0C, "File Control Information (FCI) Issuer Discretionary Data"},
    {0xDF4B, "POS Cardholder Interaction Information"},
    {0xE001, "Partial AID Selection Allowed"},
    {0xFF0D, "Terminal Action Code DEFAULT"},
    {0xFF0E, "Terminal Action Code OFFLINE"},
    {0xFF0F, "Terminal Action Code ONLINE"},
    {0xDF8104, "Balance Before GenAC"},
    {0xDF8105, "Balance After GenAC"},
    {0xDFDF00, "Transaction Info Status bits"},
    {0xDFDF01, "Revoked certificates list"},
    {0xDFDF02, "Online DOL"},
    {0xDFDF03, "Referral DOL"},
    {0xDFDF04, "ARPC DOL"},
    {0xDFDF05, "Reversal DOL"},
    {0xDFDF06, "AuthResponse DOL"},
    {0xDFDF09, "PSE Directory"},
    {0xDFDF10, "Threshold Value for Biased Random Selection"},
    {0xDFDF11, "Target Percentage for Biased Random Selection"},
    {0xDFDF12, "Maximum Target Percentage for Biased Random Selection"},
    {0xDFDF13, "Default CVM"},
    {0xDFDF16, "Issuer script size limit"},
    {0xDFDF17, "Log DOL"},
};

/* Sets an object to a copy of n bytes; false (object unchanged) without memory. */
bool set_bytes(OBJECT *object, const void *bytes, size_t n)
{
    // Asking for at least one byte keeps realloc from being called with size 0, which may free the
    // old buffer and return null. The object's value must be null or a heap block, and bytes must
    // not point into that block, since realloc may move it before the copy.
    void *grown = realloc(object->value, n ? n : 1);
    if (grown == nullptr)
        return false;
    memcpy(grown, bytes, n);
    object->value = (unsigned char *)grown;
    object->length = (uint32_t)n;
    return true;
}

bool is_hex_text(const char *text, size_t n)
{
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 0x7F can give. With n of 0 the answer is true, so configOBJECT tests for empty text itself.
    for (size_t i = 0; i < n; i++)
        if (!isxdigit((unsigned char)text[i]))
            return false;
    return true;
}

/* True when object lies inside the record of property. */
bool inside(const Property *property, const OBJECT *object)
{
    // The upper bound is exclusive, so an object that starts right after the array does not count
    // as part of it.
    auto within = [object](const OBJECT *first, size_t n) {
        return object >= first && object < first + n;
    };
    if (within(property->object, PROPERTY_OBJECTS))
        return true;
    if (property->kernel_info && within(property->kernel_info->object, KERNELINFO_OBJECTS))
        return true;
    // The application array is treated as one run of appl_count * APPL_OBJECTS objects. That works
    // only while APPL holds nothing besides its object array; another member would shift the later
    // records out of the computed range.
    return property->appl && within(&property->appl[0].object[0],
                                    (size_t)property->appl_count * APPL_OBJECTS);
}

/* Puts back entry i: the target gets its previous value, the new one is freed. */
void undo(ConfigUpdate *entry)
{
    // The old pointer goes back before the new buffer is freed, so the target does not keep a
    // dangling value. Clearing the entry leaves its target null, which is the mark by which the
    // loops over the journal pass over it.
    entry->target->value = entry->previous;
    entry->target->length = (uint32_t)entry->previous_length;
    free(entry->value);
    *entry = ConfigUpdate{};
}

void undo(CtlsConfigUpdate *entry)
{
    entry->target->value = entry->previous;
    entry->target->length = (uint32_t)entry->previous_length;
    // Contactless objects also carry a set member, which has to return to its earlier state
    // together with the value and length.
    entry->target->set = entry->previous_set;
    free(entry->value);
    *entry = CtlsConfigUpdate{};
}

/* True for a folder of the live folder (the entry's type, else its status). */
bool is_folder(const struct dirent *entry)
{
    // Some file systems report DT_UNKNOWN instead of a type, and only then is the status read. If
    // that fails too, the entry counts as no folder and add_applications goes on to use it.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    std::string path = std::string(EMV_LIVE_FOLDER) + "/" + entry->d_name;
    struct stat st;
    return vqx_stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* Reads the live folder's applications into the record, in directory order. */
bool add_applications(Property *property)
{
    // False is returned only when the folder cannot be opened. A folder without matching names
    // still succeeds and leaves the record with no applications.
    DIR *dir = vqx_opendir(EMV_LIVE_FOLDER);
    if (dir == nullptr)
        return false;
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        // An application file is recognised by its name alone: at least 11 characters, "A00000"
        // somewhere in it and no dot. A name such as "A0000000031010" passes, while the same name
        // with an extension is left out.
        if (strlen(name) < 11 || strstr(name, "A00000") == nullptr || strchr(name, '.'))
            continue;
        if (is_folder(entry))
            continue;
        // The array grows by one record at a time and may move, so pointers to earlier
        // applications do not survive this call. The result goes into a separate variable because
        // on failure the old array is still valid and still owned by the record.
        APPL *grown = (APPL *)realloc(property->appl,
                                      sizeof(APPL) * (property->appl_count + 1));
        // Running out of memory ends the scan but not the load: the applications read so far are
        // kept and the function still reports success.
        if (grown == nullptr)
            break;
        property->appl = grown;
        APPL *appl = &grown[property->appl_count];
        *appl = APPL{};
        // The record was just zeroed, so a slot without configuration has its tag but length 0,
        // which is how log_object finds it missing.
        for (int s = 0; s < APPL_OBJECTS; s++)
            appl->object[s].tag = kApplTags[s];
        configOBJECT(&appl->object[0], name);
        configOBJECT(&appl->object[3], name);
        // The count goes up only after the new record is initialised, so free_property and the
        // lookups do not meet a half-filled one.
        property->appl_count++;
    }
    closedir(dir);
    return true;
}

void free_property(Property *property)
{
    // Also used on a partly built record: calloc left the unset pointers null, and free ignores
    // null. Journal entries aimed at this record must have been undone before, because they would
    // restore into freed memory and their previous values would be lost.
    for (uint32_t i = 0; property->appl && i < property->appl_count; i++)
        for (int s = 0; s < APPL_OBJECTS; s++)
            if (s != kApplIntegerSlot)
                releaseOBJECT(&property->appl[i].object[s]);
    free(property->appl);
    for (int s = 0; s < PROPERTY_OBJECTS; s++)
        if (kPropertyTags[s] != 0)
            releaseOBJECT(&property->object[s]);
    if (property->kernel_info) {
        for (OBJECT &o : property->kernel_info->object)
            releaseOBJECT(&o);
        free(property->kernel_info);
    }
    free(property);
}

void log_object(const OBJECT &o, std::string *missing)
{
    // A configured object is printed at once, while an empty one only adds its tag to missing, for
    // example "9F1A-", so that the caller can report the gaps in one line.
    if (o.length != 0) {
        char label[140];
        snprintf(label, sizeof label, "%s :: ", tag_lookup(o.tag));
        debug_buffer(label, o.value, (int)o.length);
        return;
    }
    char item[16];
    snprintf(item, sizeof item, "%02lX-", (unsigned long)o.tag);
    // The list is held below 512 characters. An item that would reach the limit is dropped with a
    // message, and the scan of the other objects goes on.
    if (missing->size() + strlen(item) >= 512)
        VQX_LOG("%sERROR missinglist too short!\n");
    else
        *missing += item;
}

void log_missing(const std::string &missing)
{
    if (!missing.empty())
        VQX_LOG("%sTags not configured: %s\n", missing.c_str());
}

} // namespace

void releaseOBJECT(OBJECT *object)
{
    // Since value is nulled, a second release of the same object does nothing. The value must come
    // from the heap, so a slot used as a number must not be passed in.
    free(object->value);
    object->value = nullptr;
    object->length = 0;
}

int createPARAMS(PARAMS *block)
{
    *block = PARAMS{};
    // The block was overwritten with zeros just before, without freeing what it held. A block
    // still in use has to go through releasePARAMS first, or its property record leaks.
    block->callback_auth = emv_callbacks.callback_auth;
    block->callback_reversal = emv_callbacks.callback_reversal;
    block->callback_referral = emv_callbacks.callback_referral;
    block->callback_completion = emv_callbacks.callback_completion;
    block->callback_store_proprietary_tlv = emv_callbacks.callback_store_proprietary_tlv;
    block->callback_get_pin = emv_callbacks.callback_get_pin;
    block->callback_set_status = emv_callbacks.callback_set_status;
    block->callback_log_info = emv_callbacks.callback_log_info;
    block->property = initProperty();
    // On failure the callbacks are in place but property is null, a state that releasePARAMS and
    // debugPARAMS both accept by returning early.
    return block->property ? 0 : -1;
}

Property *initProperty(void)
{
    processConfigFiles("emv.cfg");
    Property *property = (Property *)calloc(1, sizeof(Property));
    KernelInfo *kernel = (KernelInfo *)calloc(1, sizeof(KernelInfo));
    // Either allocation may have failed alone, so both are freed; free does nothing for the null
    // one.
    if (property == nullptr || kernel == nullptr) {
        free(property);
        free(kernel);
        return nullptr;
    }
    for (int s = 0; s < PROPERTY_OBJECTS; s++)
        property->object[s].tag = kPropertyTags[s];
    for (int s = 0; s < KERNELINFO_OBJECTS; s++)
        kernel->object[s].tag = kKernelInfoTags[s];
    // The fixed values go in before configProperty runs, so they are already present when the
    // imported configuration is applied. The indexes follow kPropertyTags: 0 is DFDF09, 2 to 4 are
    // 9C00, 9C01 and 9C09, and 24 is DFDF16, whose text "00000080" becomes the four bytes 00 00 00
    // 80.
    configOBJECTstr(&property->object[0], "1PAY.SYS.DDF01");
    configOBJECT(&property->object[2], "0C");
    configOBJECT(&property->object[3], "20");
    configOBJECT(&property->object[4], "02");
    configOBJECT(&property->object[24], "00000080");
    log_printf("L2config strTID: %s\n", strTID);
    // strTID must be filled before this call. If it is empty, configOBJECTstr ignores it and slot
    // 9 (9F1C) keeps length 0.
    configOBJECTstr(&property->object[9], strTID);

    // The kernel block is attached before the first step that can fail, so from here on
    // free_property releases both allocations. The applications are read before configProperty,
    // which thus receives a record that already contains them.
    property->kernel_info = kernel;
    if (!add_applications(property) || configProperty(property, kernel) != 0) {
        free_property(property);
        return nullptr;
    }
    return property;
}

void releasePARAMS(PARAMS *block)
{
    Property *property = block->property;
    if (property == nullptr)
        return;
    /* Entries that target this record give their objects the previous values
     * back first (newest first), so the record frees what it owns, and the
     * journal keeps only the entries of other records, in order. */
    int n = new_elements < 0 ? 0 : new_elements > CONFIG_UPDATES ? CONFIG_UPDATES : new_elements;
    for (int i = n - 1; i >= 0; i--)
        if (new_config[i].target && inside(property, new_config[i].target))
            undo(&new_config[i]);
    int kept = 0;
    // Undone entries have a null target and are squeezed out. With n = 4 and entries 1 and 3
    // undone, entries 0 and 2 move to places 0 and 1, and kept becomes 2.
    for (int i = 0; i < n; i++)
        if (new_config[i].target)
            new_config[kept++] = new_config[i];
    // The tail still holds copies of entries that moved down. It is cleared so that each value
    // buffer has a single owner in the journal.
    for (int i = kept; i < n; i++)
        new_config[i] = ConfigUpdate{};
    new_elements = kept;
    free_property(property);
    // The null pointer makes a second release of the same block return at the top.
    block->property = nullptr;
}

void configOBJECT(OBJECT *object, const char *hex)
{
    if (object == nullptr || hex == nullptr)
        return;
    size_t n = strlen(hex);
    // Text that is empty, odd in length, too long or not hexadecimal is ignored, and the object
    // keeps its earlier value. As odd lengths are refused, the longest accepted text has 64
    // digits, or 32 bytes, which fits the 33-byte buffer.
    if (n == 0 || n > 65 || n % 2 != 0 || !is_hex_text(hex, n))
        return;
    uint8_t bytes[33];
    int decoded = FromHEX(bytes, hex);
    if (decoded > 0)
        set_bytes(object, bytes, (size_t)decoded);
}

void configOBJECTstr(OBJECT *object, const char *text)
{
    if (object == nullptr || text == nullptr || text[0] == '\0')
        return;
    // The characters are stored without the closing NUL, so readers must go by length:
    // "1PAY.SYS.DDF01" gives 14 bytes. Empty text was turned away above and does not clear an
    // existing value.
    set_bytes(object, text, strlen(text));
}

void configOBJECTint(OBJECT *object, const char *text)
{
    // Only text containing "01" has an effect; "00" or "1" leave the number as it was. The
    // function cannot set a number back to 0.
    if (object && text && strstr(text, "01"))
        object->number = 1;
}

int update_object(Property *property, const unsigned char *aid, int aid_length, uint32_t tag,
                  const unsigned char *value, int length)
{
    // The journal is checked before anything else, because a change that cannot be recorded could
    // not be undone. At 1024 entries further changes are refused until a reset or release makes
    // room.
    if (new_elements >= CONFIG_UPDATES || new_elements < 0) {
        log_printf("Elements: array index ERROR %d\n", new_elements);
        return 1;
    }
    if (property == nullptr || length < 0 || (length > 0 && value == nullptr))
        return 1;
    // Without an AID the change goes to the terminal's own slots; with one, it goes only to the
    // slots of the matching application.
    OBJECT *slots = property->object;
    int count = PROPERTY_OBJECTS;
    if (aid_length > 0 && aid != nullptr) {
        APPL *found = nullptr;
        for (uint32_t i = 0; property->appl && i < property->appl_count && !found; i++) {
            const OBJECT &name = property->appl[i].object[0];
            // The match is exact in length and bytes, so a shorter, partial AID finds nothing. As
            // aid_length is above 0, an application with an empty name fails on length before
            // memcmp could see its null value.
            if (name.length == (uint32_t)aid_length && memcmp(name.value, aid, name.length) == 0)
                found = &property->appl[i];
        }
        if (found == nullptr) {
            log_printf("AID not found\n");
            return 1;
        }
        slots = found->object;
        count = APPL_OBJECTS;
    }
    OBJECT *target = nullptr;
    // Spare terminal slots carry tag 0, so a request for tag 0 must not match, or it would write
    // into a slot that free_property never releases.
    for (int s = 0; s < count && target == nullptr; s++)
        if (tag != 0 && slots[s].tag == tag)
            target = &slots[s];
    if (target == nullptr) {
        log_printf("Tag not found\n");
        return 1;
    }
    // A fresh buffer is needed rather than a realloc of the current one, since the old value has
    // to survive for the undo. Length 0 is allowed and still gets a one-byte block, so a null
    // result always means failure.
    unsigned char *copy = (unsigned char *)malloc(length ? (size_t)length : 1);
    if (copy == nullptr) {
        log_printf("update_object malloc failed for tag %ld length %d\n", (long)tag, length);
        return 1;
    }
    if (length)
        memcpy(copy, value, (size_t)length);
    // The entry takes over the old pointer and length before the target is redirected; in the
    // opposite order the previous value would be lost. From here the new buffer belongs to the
    // entry, which undo frees.
    new_config[new_elements] = ConfigUpdate{target, target->value, (int)target->length, copy};
    target->value = copy;
    target->length = (uint32_t)length;
    char two[12];
    snprintf(two, sizeof two, "%02X ", (unsigned)tag);
    std::string line = "New object       " + std::string(two);
    // Only the log line is cut short for values of 256 bytes or more; the value itself has already
    // been stored in full.
    if (length >= 256) {
        line += "DO WHAT?";
    } else {
        for (int i = 0; i < length; i++) {
            snprintf(two, sizeof two, "%02X", copy[i]);
            line += two;
        }
    }
    log_printf("%s\n", line.c_str());
    new_elements++;
    return 0;
}

void resetConfigUpdate(Property *property)
{
    (void)property;
    int n = new_elements < 0 ? 0 : new_elements > CONFIG_UPDATES ? CONFIG_UPDATES : new_elements;
    // Newest first matters when one object was changed twice. If A was replaced by B and then B by
    // C, the walk restores B and frees C, then restores A and frees B. The other way round, the
    // object would end up pointing at the freed B.
    for (int i = n - 1; i >= 0; i--)
        if (new_config[i].target)
            undo(&new_config[i]);
    // The count is shared, so this also drops it for new_ctls_config without undoing anything
    // there. Call it only while the contact journal is the one in use; the records its entries
    // target must still exist.
    new_elements = 0;
}

int resetContactlessConfigUpdate(void)
{
    /* The count is taken before it is cleared: the walk covers every entry. */
    int n = new_elements < 0 ? 0 : new_elements > CONFIG_UPDATES ? CONFIG_UPDATES : new_elements;
    new_elements = 0;
    // This runs backwards for the same reason as the contact reset and needs the contactless
    // objects to be still allocated. Entries of new_config are not touched, although the shared
    // count is now 0.
    for (int i = n - 1; i >= 0; i--)
        if (new_ctls_config[i].target)
            undo(&new_ctls_config[i]);
    return 0;
}

void debugPARAMS(PARAMS *block)
{
    // The flag is cleared even when there is no record to list. It is not tested here, so a caller
    // that wants a single listing has to check it first.
    spamme = 0;
    const Property *property = block ? block->property : nullptr;
    if (property == nullptr)
        return;
    VQX_LOG("%sKernel config\n");
    std::string missing;
    if (property->kernel_info)
        for (const OBJECT &o : property->kernel_info->object)
            log_object(o, &missing);
    VQX_LOG("%sTerminal config\n");
    for (int s = 0; s < PROPERTY_OBJECTS; s++)
        if (kPropertyTags[s] != 0)
            log_object(property->object[s], &missing);
    // Gaps in the kernel and terminal sections are gathered in one list and reported together,
    // whereas each application below starts with an empty list and gets its own line.
    log_missing(missing);
    for (uint32_t i = 0; i < property->appl_count; i++) {
        VQX_LOG("%sApplication config (%d/%d)\n", (int)i + 1, (int)property->appl_count);
        missing.clear();
        const APPL &a = property->appl[i];
        // The loop stops before slot 7, whose number has no buffer to dump and is printed
        // separately.
        for (int s = 0; s < kApplIntegerSlot; s++)
            log_object(a.object[s], &missing);
        VQX_LOG("%s%s :: value = %d\n", tag_lookup(a.object[kApplIntegerSlot].tag),
                (int)a.object[kApplIntegerSlot].number);
        log_missing(missing);
    }
}

const char *tag_lookup(uint32_t tag)
{
    // One static buffer serves each call, so two lookups in a single log statement would show the
    // same text twice. Copy the result, as log_object does with its label, if it must outlast the
    // next lookup.
    static char text[100];
    for (const TagName &t : kTagNames)
        if (t.tag == tag) {
            snprintf(text, sizeof text, "%s (0x%lx)", t.name, (unsigned long)tag);
            return text;
        }
    // An unknown tag still yields printable text, so callers can pass the result straight to a
    // format without testing for null.
    snprintf(text, sizeof text, "!!! Unknown Tag (0x%lx) !!!", (unsigned long)tag);
    return text;
}
