/*
 * Host commands of class D0 (see Class_System.h).
 */
#include "src/Class_System.h"

#include "core/mbuf.h"
#include "core/mdebug.h"
#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/Class_Base.h"
#include "src/battery.h"
#include "src/card_status.h"
#include "src/console.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/installer.h"
#include "src/key_manager.h"
#include "src/logging.h"
#include "src/tlv.h"
#include "src/usb.h"
#include "src/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Wraps the caller's storage without taking ownership: the third field is the used size, which
// starts at 0, and the fourth is the capacity. The storage must outlive the returned mbuf. Some
// callers later append the storage itself, using mbuf_size for the number of bytes filled.
mbuf bytes_over(void *storage, size_t capacity)
{
    return mbuf{MBUF_ARRAY, 1, 0, static_cast<uint32_t>(capacity), storage};
}

/* The bytes of inner wrapped in tag as the response, 90 00; false (response
 * left empty) when it does not fit. */
bool respond_template(ResponseBlock *r, const char *tag, mbuf *inner)
{
    // On failure the status words are not set here, so a caller that has to report the failure
    // sets its own.
    if (TLV_Respond(r, tag, mbuf_begin(inner), static_cast<uint32_t>(mbuf_size(inner))) != 0)
        return false;
    set_sw(r, 0x90, 0x00);
    return true;
}

// The length comes from strlen, so the terminating NUL is not part of the element. TLV_Append
// signals failure with a negative result; zero and above count as success.
bool append_text(mbuf *b, const char *tag, const char *text)
{
    return TLV_Append(b, tag, text, static_cast<uint32_t>(strlen(text))) >= 0;
}

/* ------------------------------------------------------------------------- */
/* Reset and the mass-storage volume                                         */
/* ------------------------------------------------------------------------- */

constexpr char kProductionConfig[] = "/home/zazu-zavu/VQX-Production.cfg";
constexpr size_t kLabelMax = 16;
// A FAT volume label has at most 11 characters, which leaves one byte for the terminator.
constexpr size_t kConfigLabelSize = 12;
// 32 * 1048576 bytes, used when the host gives P2 as 0.
constexpr unsigned kDefaultVolumeBytes = 33554432;

// An empty label is refused as well, so a command without data falls through to the configured
// label.
bool label_allowed(const std::string &label)
{
    return !label.empty() && check_disallowed_chars(label.c_str(), FILE_WHITELIST) == 0;
}

/* The label asked for, or the configured one, or the one on the volume now. */
bool volume_label(const CommandBlock *c, std::string *label)
{
    // Longer data is cut, not refused: with Lc 20 the first 16 bytes become the label.
    size_t n = c->Lc < kLabelMax ? c->Lc : kLabelMax;
    label->assign(reinterpret_cast<const char *>(c->data), n);
    // The NUL test must come with the character check, since label_allowed looks at c_str() and
    // would judge just the part before an embedded NUL.
    if (label->find('\0') != std::string::npos || !label_allowed(*label)) {
        char configured[kConfigLabelSize] = "";
        // A positive result means a label was read; 0 or less moves on to the label of the present
        // volume.
        if (read_msd_label_config(kProductionConfig, configured, sizeof configured) > 0) {
            *label = configured;
            return true;
        }
        VQX_LOG("%sFailed to read volume label from %s file.\n", kProductionConfig);
        if (get_msd_volume_label(configured, sizeof configured) != 0) {
            VQX_LOG("%sFailed to read volume label from the MSD VFAT image.\n");
            return false;
        }
        *label = configured;
    }
    return true;
}

// Runs after BuildSysInfo has filled the response, so on success the system information and its
// status stand, and a failure here replaces the status words.
void MakeVolume(ResponseBlock *r, const CommandBlock *c)
{
    std::string label;
    // The label is settled before the folder is cleared, but the missing label is reported after
    // it: the temporary files go even when no volume is made.
    bool have_label = volume_label(c, &label);
    clearTempFolder();
    if (!have_label) {
        set_sw(r, 0x9F, 0xEC);
        return;
    }
    char size[16];
    // P2 counts units of 1048576 bytes: P2 64 gives "67108864". The largest, 255, gives 267386880,
    // which fits both an unsigned and the 16-byte text.
    snprintf(size, sizeof size, "%u", c->P2 != 0 ? c->P2 * 1048576u : kDefaultVolumeBytes);
    // A charge status other than 0 stops the command before the volume is touched, with the same
    // 9F EC as a missing label.
    if (Get_Battery_ChargeStatus(nullptr) != 0) {
        set_sw(r, 0x9F, 0xEC);
        return;
    }
    int status = tavix_system("/usr/bin/tavix-msd", "tavix-msd", "--make-msd", label.c_str(),
                              size, nullptr);
    // The division takes the second byte of the status, where a wait status keeps the exit code:
    // 768 gives 9F 03.
    if (status != 0)
        set_sw(r, 0x9F, static_cast<uint8_t>(status / 256));
}

void ResetDevice(ResponseBlock *r, const CommandBlock *c)
{
    // Built first for each P1, so an unknown P1 simply returns the system information. The steps
    // below may take long or change the status, but they do not build the body again.
    BuildSysInfo(r);
    switch (c->P1) {
    case 1:
        ProcessSoftwareUpdate(0);
        clearTempFolder();
        break;
    case 2:
        clearTempFolder();
        break;
    case 3:
        MakeVolume(r, c);
        break;
    default:
        break;
    }
}

/* ------------------------------------------------------------------------- */
/* Configuration files                                                       */
/* ------------------------------------------------------------------------- */

struct ConfigFolder {
    // Kept in the form that vqx_opendir and vqx_path take.
    const char *path;
    // Four-character endings, compared without regard to case; nullptr marks an unused slot.
    const char *endings[3];
    uint8_t sw2; /* when the folder cannot be listed */
};

// Folders are read in this order and not recursively, since directories are skipped. One folder
// that cannot be opened fails the whole command, and its sw2 tells the host which group it was in.
const ConfigFolder kConfigFolders[] = {
    {"/home/zazu-zavu/emvconfig", {".cfg", ".txt", nullptr}, 0xE0},
    {"/usr/local/zazu-zavu", {".cfg", ".txt", ".bdf"}, 0xE1},
    {"/home/zazu-zavu", {".cfg", ".txt", nullptr}, 0xE1},
};

// Together with kRevisionMax this bounds an item in BuildConfigInfo: 32 + 32 bytes of text plus
// two 3-byte tag and length headers make 70, within its 128-byte storage. Raise either limit only
// with that storage in mind.
constexpr size_t kConfigNameMax = 32;
constexpr size_t kRevisionMax = 32;
// Longer than kRevisionMax on purpose of the later length check: 40 unbroken characters are cut to
// 35, still exceed 32 and are rejected, instead of passing as a shortened revision.
constexpr size_t kRevisionCopy = 35;
// Room for the items of all folders together; an item that no longer fits is left out.
constexpr size_t kConfigInner = 2048;

// The name must have at least four characters, or name + n - 4 points before its start;
// GetConfiguration checks the length first. For "a.CFG" n is 5 and the comparison starts at
// ".CFG".
bool has_ending(const char *name, const char *const endings[3])
{
    size_t n = strlen(name);
    for (int i = 0; i < 3; i++)
        if (endings[i] != nullptr && strcasecmp(name + n - 4, endings[i]) == 0)
            return true;
    return false;
}

/* The revision of a configuration file: the text between ':' and '$' of its
 * first well-formed "Revision" line ("$Revision: 1.7 $" gives 1.7). */
bool GetConfigVer(const char *path, std::string *revision)
{
    // The "e" mode opens the file close-on-exec, so programs started later do not inherit it. A
    // null f skips the loop and ends as a file without a revision.
    FILE *f = vqx_fopen(path, "re");
    bool found = false;
    char line[255];
    // A line longer than 254 characters arrives in pieces, and each piece is examined as a line of
    // its own.
    while (f != nullptr && !found && fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, "Revision") == nullptr)
            continue;
        const char *colon = strchr(line, ':');
        // The search starts at the colon, so the '$' that opens "$Revision" is not taken for the
        // closing one.
        const char *dollar = colon != nullptr ? strchr(colon, '$') : nullptr;
        // The initialiser zeroes the whole array, so the text stays terminated even when memcpy
        // fills all 35 bytes.
        char text[kRevisionCopy + 1] = "";
        if (dollar != nullptr) {
            // Excludes both delimiters: in "$Revision: 1.7 $" the 5 characters " 1.7 " are copied
            // and then trimmed to "1.7".
            size_t n = static_cast<size_t>(dollar - colon - 1);
            memcpy(text, colon + 1, n < kRevisionCopy ? n : kRevisionCopy);
            trim_whitespace(text);
        }
        // A line lacking ':' or the later '$' leaves text empty and lands here too. The search
        // goes on, so a later well-formed line can still supply the revision.
        if (text[0] == '\0' || strlen(text) > kRevisionMax) {
            VQX_LOG("%smalformed version number in %s\nline frec: %s\n", path, line);
            continue;
        }
        *revision = text;
        found = true;
    }
    if (f != nullptr)
        fclose(f);
    if (!found)
        VQX_LOG("%sNo Revision string found in %s\n", path);
    return found;
}

void GetConfiguration(ResponseBlock *r)
{
    std::vector<uint8_t> storage(kConfigInner);
    mbuf inner = bytes_over(storage.data(), storage.size());
    // Appears in the log message alone: the number of the folder being read, counted from 1.
    int overflow_number = 1;
    for (const ConfigFolder &folder : kConfigFolders) {
        VQX_LOG("%sProcessing config directory: %s\n", folder.path);
        DIR *dir = vqx_opendir(folder.path);
        if (dir == nullptr) {
            VQX_LOG("%sFailed to open a directory listing of: %s\n", folder.path);
            // Drops the items gathered from earlier folders: the host gets the complete set of
            // folders or an error.
            r->len = 0;
            set_sw(r, 0x9F, folder.sw2);
            return;
        }
        // For the direct stat call below. GetConfigVer gets the path built from folder.path
        // instead, because it opens through vqx_fopen.
        std::string rooted = vqx_path(folder.path);
        while (struct dirent *e = readdir(dir)) {
            const char *name = e->d_name;
            struct stat st;
            // The order matters: the length test protects has_ending, and S_ISDIR reads st only
            // after stat has filled it.
            if (strlen(name) <= 4 || !has_ending(name, folder.endings) ||
                stat((rooted + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            if (strlen(name) > kConfigNameMax) {
                VQX_LOG("%sGetConfiguration() Buffer overflow %d prevented\n", overflow_number);
                continue;
            }
            std::string path = std::string(folder.path) + "/" + name;
            std::string revision;
            if (!GetConfigVer(path.c_str(), &revision)) {
                VQX_LOG("%sError processing %s\n", name);
                continue;
            }
            VQX_LOG("%sCONFIG FOUND %s %s\n", name, revision.c_str());
            // Remembered so that a failed append can be undone. The file is then missing from the
            // answer, while later, shorter items may still fit.
            int64_t before = mbuf_size(&inner);
            if (BuildConfigInfo(name, revision.c_str(), &inner) < 0) {
                mbuf_updatesize(&inner, static_cast<uint32_t>(before));
                VQX_LOG("%sBuild Config info failed for: %s\n", name);
            }
        }
        closedir(dir);
        overflow_number++;
    }
    if (!respond_template(r, "\xE1", &inner))
        set_sw(r, 0x9F, 0x0D);
}

/* ------------------------------------------------------------------------- */
/* Device information                                                        */
/* ------------------------------------------------------------------------- */

/* A translator writes the reported value of a kept key, or vetoes a key that
 * is reported without value (non-zero result). */
using Translator = int (*)(const std::string &value, std::string *out);

// The tool's value is ignored: a magnetic reader that is present is reported with this fixed text.
// "N/A" never gets here, as add_device_line drops it first.
int translate_Mag(const std::string &, std::string *out)
{
    *out = "1,2,3";
    return 0;
}

// Takes the size from Environment rather than from the tool: a width of 320 and a height of 240
// give "320x240".
int translate_Display(const std::string &, std::string *out)
{
    char text[32];
    snprintf(text, sizeof text, "%ux%u", static_cast<unsigned>(Environment.screen_width),
             static_cast<unsigned>(Environment.screen_height));
    *out = text;
    return 0;
}

// A veto for a key reported by name alone: non-zero leaves USB_OTG out. It must not write through
// its second argument, which add_device_line passes as nullptr.
int translate_USB_OTG(const std::string &value, std::string *)
{
    return value == "Device-only" ? 1 : 0;
}

// Any module other than the two named ones is reported as V2.0.
int translate_USB_Bluetooth(const std::string &value, std::string *out)
{
    *out = value == "LM505-0513" ? "V2.1" : value == "LM506-0516" ? "V4.0" : "V2.0";
    return 0;
}

// With keep set, the key is reported with its value, which translate may replace. Without it just
// the name is reported, and translate can suppress even that.
struct DeviceKey {
    const char *key;
    bool keep;
    Translator translate;
};

const DeviceKey kDeviceKeys[] = {
    {"Charge_cradle", false, nullptr},
    {"Hardware", true, nullptr},
    {"Smartcard", false, nullptr},
    {"Contactless", false, nullptr},
    {"Mag", true, translate_Mag},
    {"Keyboard", false, nullptr},
    {"Display", true, translate_Display},
    {"Backlight", false, nullptr},
    {"Printer", false, nullptr},
    {"Sound", false, nullptr},
    {"USB_OTG", false, translate_USB_OTG},
    {"USB_Bluetooth", true, translate_USB_Bluetooth},
    {"USB_WiFi", false, nullptr},
    {"MFi", false, nullptr},
    {"KB_backlight", false, nullptr},
    {"Serial", true, nullptr},
    {"LEDs", true, nullptr},
};

// The match is exact and case-sensitive. The result points into the static table; nullptr means
// the key is not reported.
const DeviceKey *find_device_key(const std::string &key)
{
    for (const DeviceKey &k : kDeviceKeys)
        if (key == k.key)
            return &k;
    return nullptr;
}

/* One line of the configuration tool into the items. */
void add_device_line(mbuf *inner, char *line)
{
    // Also removes the newline that fgets leaves, which would otherwise become part of the value.
    trim_whitespace(line);
    char *eq = strchr(line, '=');
    if (eq == nullptr) {
        mdebug_fn_impl(__FILE__, __func__, "Bad config line format: %s", line);
        return;
    }
    // Splits at the first '=', so "Serial=A=B" gives the key "Serial" and the value "A=B".
    std::string key(line, static_cast<size_t>(eq - line));
    std::string value(eq + 1);
    const DeviceKey *k = find_device_key(key);
    // "N/A" drops the key entirely, including keys that are reported without a value.
    if (k == nullptr || value == "N/A")
        return;
    int64_t before = mbuf_size(inner);
    int rc = 0;
    if (k->keep) {
        // Starts as the raw value, which is what a kept key without a translator reports.
        std::string shown = value;
        if (k->translate != nullptr)
            k->translate(value, &shown);
        rc = AppendDeviceInfo(inner, key.c_str(), shown.c_str());
    } else if (k->translate == nullptr || k->translate(value, nullptr) == 0) {
        rc = AppendDeviceInfo(inner, key.c_str(), nullptr);
    }
    // Restores the earlier size, so a failed item leaves no partial bytes; the remaining lines are
    // still processed.
    if (rc != 0)
        mbuf_updatesize(inner, static_cast<uint32_t>(before));
}

void GetDeviceInfo(ResponseBlock *r)
{
    FILE *in = tavix_popen("/usr/bin/tavix-conf", "tavix-conf", "--show", nullptr);
    if (in == nullptr) {
        set_sw(r, 0x9F, 0x0D);
        return;
    }
    std::vector<uint8_t> storage(HOST_DATA_SIZE);
    mbuf inner = bytes_over(storage.data(), storage.size());
    char line[256];
    int lines = 0;
    while (fgets(line, sizeof line, in) != nullptr) {
        // Counts unusable lines too: what matters after the loop is whether the tool wrote
        // anything. A failed status after some output still gives an answer.
        lines++;
        add_device_line(&inner, line);
    }
    /* A tool that could not be run at all gives a failed status and no line. */
    if (tavix_pclose(in) != 0 && lines == 0) {
        set_sw(r, 0x9F, 0x0D);
        return;
    }
    if (!respond_template(r, "\xE1", &inner))
        set_sw(r, 0x9F, 0x0D);
}

/* ------------------------------------------------------------------------- */
/* Clock                                                                     */
/* ------------------------------------------------------------------------- */

void GetClock(ResponseBlock *r)
{
    VQX_LOG("%sSystemClock: Get\n");
    uint8_t date[3], time[3];
    // 1 is success here, unlike the calls in this module that return 0.
    if (get_datetime(date, time) != 1) {
        VQX_LOG("%sError %d getting datetime\n", 0);
        set_sw(r, 0x9F, 0x0D);
        return;
    }
    // Needs 11 bytes: 5 for 9A with its 3-byte date and 6 for 9F21 with its 3-byte time.
    uint8_t storage[32];
    mbuf inner = bytes_over(storage, sizeof storage);
    if (TLV_Append(&inner, "\x9A", date, 3) < 0 || TLV_Append(&inner, "\x9F\x21", time, 3) < 0 ||
        !respond_template(r, "\xE1", &inner)) {
        VQX_LOG("%sError getting datetime, tlv append error\n");
        set_sw(r, 0x9F, 0x0D);
    }
}

/* Whether the clock may be set from these data: with a MAC, when the MAC
 * verifies; without one, when no date-signing key asks for it. */
bool clock_authorised(const CommandBlock *c, uint8_t datetime[6])
{
    uint8_t mac[8];
    char tag[5] = "\xDF\xAE\x06";
    uint32_t len = 0;
    // Just an element of exactly 8 bytes counts as a MAC; otherwise the decision falls to the key
    // status below.
    if (TLV_Extract(c->data, c->Lc, 0, tag, mac, sizeof mac, &len) == 0 && len == 8) {
        // The MAC covers the six value bytes, date then time, without their tags and lengths.
        mbuf data = {MBUF_BUFFER, 1, 6, 6, datetime};
        mbuf m = {MBUF_BUFFER, 1, 8, 8, mac};
        uint8_t valid = 0;
        // The result code and the verdict are separate: rc tells whether the check ran, valid
        // whether the MAC matched. Either one refuses the change, even when no date-signing key is
        // installed.
        int rc = verify_mac_data(&data, &m, &valid);
        if (rc != 0) {
            VQX_LOG("%sERROR %d from verify_mac_data\n", rc);
            return false;
        }
        if (!valid) {
            VQX_LOG("%sClock Data has an invalid MAC\n");
            return false;
        }
        VQX_LOG("%sClock Data has a valid MAC\n");
        return true;
    }
    KeyStatus status;
    int rc = get_key_status(&status, nullptr, nullptr);
    // When the key status is unknown the clock is not changed, since a MAC might be required.
    if (rc != 0) {
        VQX_LOG("%sError %d getting key status\n", rc);
        return false;
    }
    if (status.rsa_date_sign_key) {
        VQX_LOG("%sDate sign key installed, MAC required!\n");
        return false;
    }
    return true;
}

void SetClock(ResponseBlock *r, const CommandBlock *c)
{
    VQX_LOG("%sSystemClock: Set\n");
    // Set in advance so that every early return below reports 9F 21; just the last line replaces
    // it.
    set_sw(r, 0x9F, 0x21);
    uint8_t datetime[6];
    struct Part {
        const char *tag;
        uint8_t *out;
        const char *error;
    };
    // Date goes to bytes 0 to 2 and time to bytes 3 to 5, the layout that clock_authorised and
    // set_datetime rely on.
    const Part parts[] = {
        {"\x9A", datetime, "%sError %d extracting Date, bufflen %d\n"},
        {"\x9F\x21", datetime + 3, "%sError %d extracting Time, bufflen %d\n"},
    };
    for (const Part &p : parts) {
        char tag[5] = {};
        strcpy(tag, p.tag);
        uint8_t value[HOST_DATA_SIZE];
        uint32_t len = 0;
        int rc = TLV_Extract(c->data, c->Lc, 0, tag, value, sizeof value, &len);
        if (rc != 0 || len != 3) {
            // Calls log_printf directly because the format comes from the table, so the prefix for
            // its leading %s is passed explicitly.
            log_printf(p.error, log_prefix().text, rc, static_cast<int>(len));
            return;
        }
        memcpy(p.out, value, 3);
    }
    // Comes after both parts are extracted, as the MAC covers both, and before the clock is
    // touched.
    if (!clock_authorised(c, datetime))
        return;
    if (set_datetime(datetime, datetime + 3) != 1) {
        VQX_LOG("%sError %d setting datetime\n", 0);
        return;
    }
    set_sw(r, 0x90, 0x00);
}

void SystemClock(ResponseBlock *r, const CommandBlock *c)
{
    if (c->Lc == 0)
        GetClock(r);
    else
        SetClock(r, c);
}

/* ------------------------------------------------------------------------- */
/* Reporting switches                                                        */
/* ------------------------------------------------------------------------- */

void CardStatusReporting(ResponseBlock *r, const CommandBlock *c)
{
    // Bit 0 switches card and stripe events together. The assignments also clear the mode bits of
    // an earlier command before new ones are merged in below.
    if (c->P1 & 0x01) {
        ICC_Event_Reporting = 1;
        MAG_Event_Reporting = 1;
        UpdateMAGStatus(0);
        ForgetMAGData(); /* a swipe made before reporting was on is dropped */
    } else {
        ICC_Event_Reporting = 0;
        MAG_Event_Reporting = 0;
    }
    ICC_ATR_Reporting = (c->P1 >> 1) & 0x01;
    // Bits 2 to 4 are merged whatever bit 0 says. P1 07 gives ICC events 1, ATR reporting 1 and
    // MAG_Event_Reporting 05.
    MAG_Event_Reporting |= c->P1 & 0x1C;
    // Applies when bit 5 is set and bits 2 to 4 are clear. The mask C3 clears bits 2 to 5 before
    // bit 5 is set, so P1 21 gives 21.
    if (GetJMupsSupport() && (c->P1 & 0x3C) == 0x20)
        MAG_Event_Reporting = static_cast<uint8_t>((MAG_Event_Reporting & 0xC3) | 0x20);
    // Refreshes the card state before BuildCardStatus builds the answer.
    UpdateICCStatus();
    BuildCardStatus(r);
    r->PCB = 0x40;
}

void KeyboardReporting(ResponseBlock *r, const CommandBlock *c)
{
    // FF in P1 or P2 leaves that setting as it is, so the host can change one without knowing the
    // other.
    if (c->P1 != 0xFF)
        KeyBoardStatusReporting = c->P1;
    if (c->P2 != 0xFF)
        Keyboard_Backlight(c->P2 != 0 ? 1 : 0);
    set_sw(r, 0x90, 0x00);
}

// Sleep and power-off are just requested through flags, so the battery status is still built as
// the answer. Other P1 values report without requesting anything.
void Battery(ResponseBlock *r, const CommandBlock *c)
{
    if (c->P1 == 1)
        SleepRequested = 1;
    else if (c->P1 == 2)
        PoweroffRequested = 1;
    BuildBatteryStatus(r);
}

// Folds the driver's status into the codes sent to the host: 1, 2, 3 and 7 share 01, and anything
// not listed, negative values included, becomes F2.
uint8_t charge_state(int status)
{
    switch (status) {
    case 0:
        return 0x00;
    case 1:
    case 2:
    case 3:
    case 7:
        return 0x01;
    case 5:
        return 0x02;
    case 4:
        return 0xF0;
    case 6:
        return 0xF1;
    default:
        return 0xF2;
    }
}

} // namespace

/* --------------------------------------------------------------------------- */
/* Builders                                                                    */
/* --------------------------------------------------------------------------- */

int AppendDeviceInfo(mbuf *buffer, const char *key, const char *value)
{
    uint8_t storage[HOST_DATA_SIZE];
    // The item is completed in local storage first, because ED needs the length of its contents.
    // Until the last append the caller's buffer is unchanged.
    mbuf item = bytes_over(storage, sizeof storage);
    if (!append_text(&item, "\xDF\x0D", key)) {
        mdebug_fn_impl(__FILE__, __func__, "Failed to append tag DF0D");
        return -1;
    }
    if (value != nullptr && !append_text(&item, "\xDF\x7F", value)) {
        mdebug_fn_impl(__FILE__, __func__, "Failed to append tag DF7F");
        return -2;
    }
    if (TLV_Append(buffer, "\xED", storage, static_cast<uint32_t>(mbuf_size(&item))) < 0) {
        mdebug_fn_impl(__FILE__, __func__, "Failed to append tag ED");
        return -3;
    }
    return 0;
}

int BuildConfigInfo(const char *name, const char *revision, mbuf *buffer)
{
    uint8_t storage[128];
    mbuf item = bytes_over(storage, sizeof storage);
    int rc = TLV_Append(&item, "\xDF\x0D", name, static_cast<uint32_t>(strlen(name)));
    if (rc >= 0)
        rc = TLV_Append(&item, "\xDF\x7F", revision, static_cast<uint32_t>(strlen(revision)));
    if (rc >= 0)
        rc = TLV_Append(buffer, "\xED", storage, static_cast<uint32_t>(mbuf_size(&item)));
    if (rc < 0) {
        VQX_LOG("%s%s: Error appending TVL data\n", "BuildConfigInfo");
        return rc;
    }
    // The size of the whole buffer, earlier items included, not the bytes added by this call.
    return static_cast<int>(mbuf_size(buffer));
}

void BuildSysInfo(ResponseBlock *r)
{
    char name[16] = {}, version[16] = {};
    GetOSNameVersion(name, version, sizeof name, sizeof version);
    uint8_t storage[256];
    mbuf inner = bytes_over(storage, sizeof storage);
    // strnlen stops at 8 characters, so the serial number needs no terminator within them. The
    // chain ends at the first failure, and respond_template runs only when every item is in.
    bool ok = TLV_Append(&inner, "\x9F\x1E", SerialNumber,
                         static_cast<uint32_t>(strnlen(SerialNumber, 8))) >= 0 &&
              AppendDeviceInfo(&inner, APP_NAME, APP_VERSION) == 0 &&
              AppendDeviceInfo(&inner, name, version) == 0 && respond_template(r, "\xE1", &inner);
    if (!ok) {
        VQX_LOG("%s%s: Error appending TVL data\n", "BuildSysInfo");
        // Clears the body so that the error status does not go out with data.
        r->len = 0;
        set_sw(r, 0x9F, 0x0D);
    }
}

void BuildBatteryStatus(ResponseBlock *r)
{
    int percent = Get_Battery_Percentage();
    const uint8_t state = charge_state(Get_Battery_ChargeStatus(nullptr));
    // Zero and negative readings are reported as 1, so the host never sees a level of 0. A reading
    // of 85 goes out as the binary byte 55.
    const uint8_t level = static_cast<uint8_t>(percent > 0 ? percent : 1);
    // Two elements of 5 bytes each, 3 for the tag and 1 each for length and value, take 10 of the
    // 16 bytes.
    uint8_t storage[16];
    mbuf inner = bytes_over(storage, sizeof storage);
    TLV_Append(&inner, "\xDF\xA2\x09", &state, 1);
    TLV_Append(&inner, "\xDF\xA2\x0A", &level, 1);
    respond_template(r, "\xE1", &inner);
}

void BuildPrinterStatus(ResponseBlock *r, int unsolicited)
{
    const uint8_t status = get_printer_status();
    uint8_t storage[8];
    mbuf inner = bytes_over(storage, sizeof storage);
    if (TLV_Append(&inner, "\xDF\xA4\x01", &status, 1) < 0 ||
        !respond_template(r, unsolicited ? "\xE6" : "\xE1", &inner)) {
        VQX_LOG("%s%s: Error with TLV Append\n", "BuildPrinterStatus");
        r->len = 0;
        set_sw(r, 0x9F, 0x0D);
    }
}

int BuildKeyboardStatus(ResponseBlock *r, int key)
{
    // Returns before the response is touched, so 0 here means there is nothing to send.
    if (!KeyBoardStatusReporting)
        return 0;
    struct KeyMap {
        int code;
        uint8_t reported;
    };
    // Linux input codes: Enter becomes carriage return, Cancel becomes escape, and Up, Down and
    // Clear become 80, 81 and 82. Any other key is still reported, as 00.
    static const KeyMap kKeys[] = {{28, 0x0D}, {103, 0x80}, {108, 0x81}, {223, 0x1B}, {355, 0x82}};
    uint8_t reported = 0x00;
    for (const KeyMap &k : kKeys)
        if (k.code == key)
            reported = k.reported;
    uint8_t storage[8];
    mbuf inner = bytes_over(storage, sizeof storage);
    if (TLV_Append(&inner, "\xDF\xA2\x05", &reported, 1) < 0 ||
        !respond_template(r, "\xE1", &inner)) {
        VQX_LOG("%s%s: Error with TLV append\n", "BuildKeyboardStatus");
        return 0;
    }
    r->PCB = 0x40;
    return 1;
}

void clearTempFolder(void)
{
    if (vqx_access("/tmp/os-update-in-progress", F_OK) != 0)
        tavix_system("/bin/rm", "rm", "-rf", "--", "/home/zazu-zavu/tmp", nullptr);
    /* A selected temporary file would otherwise take writes into a file that
     * is no longer in the folder, answered as if they were kept. */
    CloseBaseFileIn(TEMP_FOLDER);
    // Removes the folder itself, hidden files included, so the mkdir that follows must recreate
    // it. The null pointer ends each argument list.
    tavix_system("/bin/rm", "rm", "-rf", "--", TEMP_FOLDER, nullptr);
    tavix_system("/bin/mkdir", "mkdir", "-p", TEMP_FOLDER, nullptr);
}

void Class_System_Init(void)
{
    ICC_Event_Reporting = 0;
    ICC_ATR_Reporting = 0;
    MAG_Event_Reporting = 0;
    KeyBoardStatusReporting = 0;
    ICC_Status = 0;
    ICC_ATR_Len = 0;
    MAG_Status = 0;
    // explicit_bzero is not optimised away, so track data of an earlier session does not stay in
    // memory.
    explicit_bzero(OP_Track2, sizeof OP_Track2);
    explicit_bzero(MAG_Track2, sizeof MAG_Track2);
}

void Class_System(ResponseBlock *response, const CommandBlock *command)
{
    ResponseBlock *r = response;
    const CommandBlock *c = command;
    switch (c->INS) {
    case 0x00:
        ResetDevice(r, c);
        break;
    case 0x01:
        GetConfiguration(r);
        break;
    case 0x02:
        GetDeviceInfo(r);
        break;
    case 0x03:
        VQX_LOG("%sSleep requested!\n");
        // Just sets the request flag, so the 90 00 can still be returned to the host.
        SleepRequested = 1;
        set_sw(r, 0x90, 0x00);
        break;
    case 0x10:
        SystemClock(r, c);
        break;
    case 0x60:
        CardStatusReporting(r, c);
        break;
    case 0x61:
        KeyboardReporting(r, c);
        break;
    case 0x62:
        Battery(r, c);
        break;
    case 0x63:
        // P1 1 turns reporting on and every other value turns it off. The present status is the
        // answer either way, in the solicited form E1.
        set_printer_status_reporting(c->P1 == 1 ? 1 : 0);
        BuildPrinterStatus(r, 0);
        break;
    case 0xC0:
        Keyboard_Backlight(0);
        usb_serial_comms_end = 1;
        set_sw(r, 0x90, 0x00);
        break;
    case 0xE1:
        // P1 1 deletes the log; any other value archives it. Neither outcome affects the 90 00.
        if (c->P1 == 1)
            removelogfile();
        else
            archivelogfile();
        set_sw(r, 0x90, 0x00);
        break;
    case 0xFF:
        // Raises a flag and answers at once; 90 00 confirms the request, not that a transaction
        // has ended.
        TxnAbort = 1;
        set_sw(r, 0x90, 0x00);
        break;
    default:
        VQX_LOG("%sUNKNOWN INS %02X\n", c->INS);
        set_sw(r, 0x9F, 0x0F);
        break;
    }
}
