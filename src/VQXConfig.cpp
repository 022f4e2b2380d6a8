/*
 * The application's configuration files and their MAC checks (see VQXConfig.h).
 *
 * Paths are the terminal's; every file call and every child process takes them
 * inside the root folder. Paths printed by find come back rooted and are turned
 * into terminal paths before use.
 */
#include "src/VQXConfig.h"

#include "core/mstr.h"
#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/CAPK-Import.h"
#include "src/CONF-Import.h"
#include "src/Retail_API.h"
#include "src/console.h"
#include "src/key_manager.h"
#include "src/logging.h"
#include "src/utils.h"
#include "src/variable_expansion.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// Installs delivered configuration files, checks their MACs, and reads the display and MAC
// settings. VQXConfig_install drives the installation through one temporary folder: each step
// takes out the files it knows, and the later, more general steps work on what is left, so the
// order of the steps decides where a file ends up. VQXConfig_checkMAC decides which files may stay
// and records a digest for each one that passes with a companion; that digest makes a companion
// compulsory for the same name from then on. The settings live in this record and in MAC_Config,
// which is filled on first use.
VQXConfigRecord VQXConfig = {1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

const char HOME[] = "/home/zazu-zavu/";
const char DYNAMIC_CFG[] = "/home/zazu-zavu/VQX-Dynamic.cfg";
const char MAC_CFG[] = "/home/zazu-zavu/MAC.cfg";
const char DIGEST_STORE[] = "/home/zazu-zavu/MACedfiles/";
const char TEMP_FOLDER[] = "/home/zazu-zavu/VQXtempfiles/";
const char USB_VOLUME[] = "/mnt/vfat/";
const char EMV_FOLDER[] = "/home/zazu-zavu/emvconfig/";
const char SIGNED_FOLDER[] = "/usr/local/zazu-zavu/";
const char EMV_DATE_MARKER[] = "/home/zazu-zavu/emvl2config.date";
const char TAVIX_AUTH[] = "/usr/bin/tavix-auth";

/* Name patterns of installable files, in the order of the copy step. */
const char *const INSTALL_PATTERNS[] = {"*.cfg*", "*DOL.CFG", "*.bmp*", "*.bdf*",
                                        "*prompts.txt*"};

// Bytes of a SHA-256 digest, and also the exact size of a file in the digest store.
constexpr int DIGEST_SIZE = 32;
constexpr int MAC_SIZE = KM_MAC_SIZE;

/* MAC_Config: the settings of MAC.cfg. */
struct {
    // While 0, the next getter reads MAC.cfg again; the two settings below keep their values until
    // then.
    uint8_t loaded;
    uint8_t host_data;
    uint8_t lock_display;
} MAC_Config;

/* Heap copies behind the text pointers of VQXConfig. */
std::string config_text[6];

/* ---- small helpers ---- */

std::string base_name(const std::string &path)
{
    // A path without a slash is its own base name; one that ends in a slash gives an empty name.
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string &path)
{
    return vqx_access(path.c_str(), F_OK) == 0;
}

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    // The size is compared first because s.size() - n would wrap for a string shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

/* The SHA-256 of prefix and the file's content, the file read as a stream;
 * failures are logged, a file that cannot be opened with the caller's name
 * (none: in words of its own). */
bool hash_file(const std::string &path, const char *caller, uint8_t digest[DIGEST_SIZE],
               const std::string &prefix = std::string())
{
    long got = 0;
    switch (sha256_host_file(path.c_str(), prefix.data(), prefix.size(), digest, &got)) {
    case 0:
        return true;
    case SHA256_FILE_UNOPENED:
        // Without a caller name only a short line is logged, and neither the path nor the system's
        // reason is printed.
        if (caller == nullptr) {
            VQX_LOG("%sfile open failed\n");
            return false;
        }
        perror("fopen failed ");
        VQX_LOG("%s%s: %s\n", caller, path.c_str());
        return false;
    case SHA256_FILE_UNREAD:
        VQX_LOG("%sError Failed to read file data. Read %i bytes. Error %i\n", (int)got, errno);
        return false;
    default:
        VQX_LOG("%sSHA256 error\n");
        return false;
    }
}

bool ensure_digest_store(void)
{
    // Opening the folder is the test for its existence. If it exists but cannot be opened, mkdir
    // fails too and the answer is false.
    DIR *d = vqx_opendir(DIGEST_STORE);
    if (d != nullptr) {
        closedir(d);
        return true;
    }
    if (vqx_mkdir(DIGEST_STORE, 0777) != 0) {
        VQX_LOG("%sFailed to create directory %s. Error %i\n", DIGEST_STORE, errno);
        return false;
    }
    return true;
}

std::string digest_path(const std::string &base)
{
    // Only the base name counts: "MAC.cfg" gives /home/zazu-zavu/MACedfiles/MAC.cfg.sha256 from
    // whatever folder it comes. A digest recorded in the temporary folder therefore still serves
    // after the file has been moved to its final place.
    return std::string(DIGEST_STORE) + base + ".sha256";
}

/* Reads the first 8 bytes of a MAC companion, then deletes it: a companion is
 * used once, whether or not the check succeeds. */
bool take_companion(const std::string &path, uint8_t mac[MAC_SIZE])
{
    // Stays 0 when the companion opens and reads without error but is too short, so the log tells
    // a short file from a failed read.
    int err = 0;
    size_t n = 0;
    FILE *f = vqx_fopen(path.c_str(), "rb");
    if (f == nullptr) {
        err = errno;
    } else {
        n = fread(mac, 1, MAC_SIZE, f);
        if (ferror(f))
            err = errno;
        fclose(f);
    }
    // Done before the length is judged, so that a short or unreadable companion is used up as
    // well.
    vqx_unlink(path.c_str());
    if (n != MAC_SIZE) {
        VQX_LOG("%sReading .mac returned error %d and %d bytes\n", err, (int)n);
        return false;
    }
    return true;
}

/* Checks a .mac companion: the MAC over the whole file. */
int check_mac_companion(const std::string &path, const std::string &base)
{
    uint8_t mac[MAC_SIZE];
    if (!take_companion(path + ".mac", mac))
        return 0;
    debug_buffer(".mac: ", mac, MAC_SIZE);
    mbuf macbuf = {MBUF_BUFFER, 1, MAC_SIZE, MAC_SIZE, mac};
    // Two answers have to be good: r tells whether the verification could run at all, valid
    // whether the MAC matched. It starts at 0 so that nothing passes by default.
    uint8_t valid = 0;
    int r = verify_mac_file(path.c_str(), &macbuf, &valid);
    if (r != 0) {
        VQX_LOG("%sERROR %d from verify_mac_file\n", r);
        return 0;
    }
    if (!valid) {
        VQX_LOG("%sVQXConfig_checkMAC: %s has an invalid .mac\n", base.c_str());
        return 0;
    }
    VQX_LOG("%sVQXConfig_checkMAC: %s has a valid .mac\n", base.c_str());
    // From here on this base name needs a companion with every delivery. A failure to store the
    // digest is only logged and does not change the result.
    SetMACedFileSHA256(path.c_str());
    return 1;
}

/* Checks a .smac companion: the MAC over SHA-256 of the base name followed by
 * the content, so that the same content under another name fails. */
int check_smac_companion(const std::string &path, const std::string &base)
{
    uint8_t mac[MAC_SIZE];
    if (!take_companion(path + ".smac", mac))
        return 0;
    debug_buffer(".mac: ", mac, MAC_SIZE);
    uint8_t digest[DIGEST_SIZE];
    // For a file named emv.cfg the hash runs over the seven characters "emv.cfg" and then the
    // content; the folder is not part of it.
    if (!hash_file(path, nullptr, digest, base))
        return 0;
    mbuf data = {MBUF_BUFFER, 1, DIGEST_SIZE, DIGEST_SIZE, digest};
    mbuf macbuf = {MBUF_BUFFER, 1, MAC_SIZE, MAC_SIZE, mac};
    uint8_t valid = 0;
    // The MAC is checked over the 32 digest bytes, not over the file itself as for a .mac
    // companion.
    int r = verify_mac_data(&data, &macbuf, &valid);
    if (r != 0) {
        VQX_LOG("%sERROR %d from verify_mac_data\n", r);
        return 0;
    }
    if (!valid) {
        VQX_LOG("%sVQXConfig_checkMAC: %s has an invalid MAC\n", base.c_str());
        return 0;
    }
    VQX_LOG("%sVQXConfig_checkMAC: %s has a valid MAC\n", base.c_str());
    // The stored digest is taken anew over the content alone. The one above includes the name and
    // would not match in CheckMACedFileSHA256.
    SetMACedFileSHA256(path.c_str());
    return 1;
}

/* ---- child processes ---- */

int run_tool(const char *path, std::vector<const char *> argv)
{
    // The list needs a null pointer at its end. argv is the function's own copy, but the strings
    // still belong to the caller and must live until the tool has ended.
    argv.push_back(nullptr);
    // Text still buffered here would otherwise appear after the output of the child.
    fflush(stdout);
    return tavix_system_argv(path, const_cast<char *const *>(argv.data()));
}

int move_to(const std::string &file, const char *folder)
{
    // Unlike rename, mv also works across file systems. The callers in this file do not look at
    // the result, so a file that could not be moved simply stays in the temporary folder for the
    // later steps.
    return run_tool("/bin/mv", {"mv", file.c_str(), folder});
}

/* Installs a file of the temporary folder by rename over its destination. */
bool install_by_rename(const char *name, const char *folder)
{
    std::string from = std::string(TEMP_FOLDER) + name;
    // A file that was not delivered gives the same false as a failed rename, but without a log
    // line; callers read true as "a new file is in place".
    if (!exists(from))
        return false;
    std::string to = std::string(folder) + name;
    // rename replaces the destination in one step, so a reader finds either the old file or the
    // new one. It works only within one file system.
    if (vqx_rename(from.c_str(), to.c_str()) != 0) {
        VQX_LOG("%sFailed to install %s. Error %i\n", name, errno);
        return false;
    }
    VQX_LOG("%sInstalled %s\n", name);
    return true;
}

/* tavix-auth install-check, remove and install of one signed file; each step
 * runs only when the one before succeeded. Logs the failing step with its own
 * message and answers false. */
bool install_signed(const std::string &payload, const std::string &target,
                    const std::string &test_target, const char *check_failed,
                    const char *remove_failed, const char *install_failed)
{
    // The check has to come before the remove: a payload refused here leaves the installed file
    // where it is.
    if (run_tool(TAVIX_AUTH, {"tavix-auth", "--install-check", payload.c_str(),
                              test_target.c_str()}) != 0) {
        VQX_LOG("%s%s", check_failed);
        return false;
    }
    if (run_tool(TAVIX_AUTH, {"tavix-auth", "--remove", target.c_str()}) != 0) {
        VQX_LOG("%s%s", remove_failed);
        return false;
    }
    if (run_tool(TAVIX_AUTH, {"tavix-auth", "--install", payload.c_str(),
                              target.c_str()}) != 0) {
        VQX_LOG("%s%s", install_failed);
        return false;
    }
    return true;
}

/* ---- the steps of VQXConfig_install ---- */

/* Calls fn on the installable files of folder, pattern by pattern in the order
 * of INSTALL_PATTERNS, until fn answers false. false when find cannot start. */
template <class Fn> bool each_installable(const char *folder, Fn fn)
{
    std::vector<std::string> files;
    for (const char *pattern : INSTALL_PATTERNS) {
        // False is kept for a search that failed. Stopping early and finding nothing both answer
        // true, so a caller that wants to know whether a file was there must note it in fn.
        if (!find_named(folder, pattern, files))
            return false;
        for (const std::string &f : files)
            if (!fn(f))
                return true;
    }
    return true;
}

/* Copies the installable files of the USB volume into the temporary folder.
 * A file leaves the volume only when its copy succeeded. */
bool copy_from_volume(void)
{
    // The open end of a pattern brings companions along: "*.cfg*" also matches emv.cfg.mac and
    // capkeys.cfg.sig. The answer is true even after a failed copy, so one bad file does not hold
    // up the rest.
    return each_installable(USB_VOLUME, [](const std::string &f) {
        if (run_tool("/bin/cp", {"cp", f.c_str(), TEMP_FOLDER}) == 0)
            vqx_unlink(f.c_str());
        else
            VQX_LOG("%sFailed to copy %s, left on the volume\n", f.c_str());
        return true;
    });
}

bool log_checksums(void)
{
    return each_installable(TEMP_FOLDER, [](const std::string &f) {
        // The tool's result is not looked at: a checksum that fails does not stop the
        // installation, only a failed search does.
        run_tool("/usr/bin/md5sum", {"md5sum", f.c_str()});
        return true;
    });
}

void install_mac_config(void)
{
    // This has to run before mac_gate. The check uses up the companion, so a MAC.cfg still in the
    // folder at the gate would be found without one and deleted.
    std::string path = std::string(TEMP_FOLDER) + "MAC.cfg";
    if (!exists(path))
        return;
    VQX_LOG("%sMAC.cfg found\n");
    // Makes the next getter read the file again. It is cleared even if the delivered file is then
    // refused, which costs only one more read of the old file.
    MAC_Config.loaded = 0;
    if (VQXConfig_checkMAC(path.c_str())) {
        VQX_LOG("%sMAC.cfg has a valid MAC\n");
        move_to(path, HOME);
    } else {
        VQX_LOG("%sMAC Required, Removing file: MAC.cfg\n");
        vqx_unlink(path.c_str());
    }
}

bool mac_gate(void)
{
    std::vector<std::string> files;
    // The search also returns the companions. They count as files of their own and pass as
    // unprotected unless a digest is stored under their name, and that also holds for one already
    // deleted by the check of its file.
    if (!find_named(TEMP_FOLDER, "*", files))
        return false;
    for (const std::string &f : files) {
        if (!VQXConfig_checkMAC(f.c_str())) {
            VQX_LOG("%sMAC Required, Removing file: %s\n", base_name(f).c_str());
            vqx_unlink(f.c_str());
        }
    }
    return true;
}

/* Deletes a delivered file that its reader refused, naming the line and the
 * reason; the installed file stays in use. */
void refuse_delivered(const std::string &path, const char *name, const ConfigFault &fault)
{
    VQX_LOG("%sRefused %s at line %d: %s\n", name, fault.line, fault.reason.c_str());
    // The deletion also keeps install_unsigned_files from finding the refused file later and
    // moving it to the home folder.
    vqx_unlink(path.c_str());
}

/* A delivered EMV file is read by its own reader first; true when it may be
 * installed (also when it is not there: install_by_rename then does nothing). */
bool delivered_file_reads(const char *name)
{
    std::string path = std::string(TEMP_FOLDER) + name;
    if (!exists(path))
        return true;
    ConfigFault fault;
    // Stays 0 for a name without a reader of its own, such as entrypoint.cfg, so that file is
    // installed unread.
    int rc = 0;
    if (strcmp(name, "emv.cfg") == 0)
        rc = emv_config_check(path.c_str(), &fault);
    else if (strcmp(name, "contactless.cfg") == 0)
        rc = ctls_config_check(path.c_str(), &fault);
    else if (strcmp(name, "capkeys.cfg") == 0)
        rc = capkeys_check(path.c_str(), &fault.line, &fault.reason);
    if (rc == 0)
        return true;
    refuse_delivered(path, name, fault);
    return false;
}

void install_emv_files(void)
{
    // The marker goes only once the new emv.cfg is in place. The files in the loop below leave it
    // alone; install_capkeys removes it as well.
    if (delivered_file_reads("emv.cfg") && install_by_rename("emv.cfg", EMV_FOLDER))
        vqx_unlink(EMV_DATE_MARKER);
    for (const char *name : {"emv-fallback.cfg", "emv-common-aid.cfg", "contactless.cfg",
                             "entrypoint.cfg"})
        if (delivered_file_reads(name))
            install_by_rename(name, EMV_FOLDER);
}

/* Installs the CA keys through the signing tool; sets *failure when it fails. */
void install_capkeys(bool *failure)
{
    std::string payload = std::string(TEMP_FOLDER) + "capkeys.cfg";
    std::string sig = payload + ".sig";
    // A signature delivered alone is left in the folder; install_signed_files finds it later,
    // skips it because its payload is missing, and deletes it.
    if (!exists(payload))
        return;
    if (!exists(sig)) {
        VQX_LOG("%scapkeys.cfg requires capkeys.cfg.sig, ignoring.\n");
        *failure = true;
    } else if (!delivered_file_reads("capkeys.cfg")) {
        *failure = true;
    } else if (install_signed(payload, std::string(SIGNED_FOLDER) + "capkeys.cfg",
                              std::string(SIGNED_FOLDER) + "_capkeys.cfg",
                              "install-check failed on capkeys.cfg\n",
                              "Error removing existing capkeys.cfg\n",
                              "install failed on capkeys.cfg\n")) {
        VQX_LOG("%sInstalled capkeys.cfg\n");
        vqx_unlink(EMV_DATE_MARKER);
    } else {
        *failure = true;
    }
    // Both files go whatever the outcome. Otherwise install_signed_files would try the pair a
    // second time, or install_unsigned_files would come across a payload that was refused here.
    vqx_unlink(payload.c_str());
    vqx_unlink(sig.c_str());
}

bool install_dol_files(void)
{
    std::vector<std::string> files;
    // The search for "*.cfg" in install_unsigned_files is case-sensitive and does not match these
    // upper-case names, so a file not moved here would only be logged as ignored.
    if (!find_named(TEMP_FOLDER, "*DOL.CFG", files))
        return false;
    for (const std::string &f : files) {
        VQX_LOG("%sInstalling %s\n", base_name(f).c_str());
        move_to(f, EMV_FOLDER);
    }
    return true;
}

// Skipped means that the signing tool was not run, because the target is not installed or the
// payload is missing. Failed means that one of the tool's three steps went wrong.
enum class SignedOutcome { Installed, Skipped, Failed };

SignedOutcome install_one_signed(const std::string &sigfile)
{
    std::string sig = base_name(sigfile);
    // Cuts off ".sig", which the caller's search pattern guarantees. "menu.bdf.sig" gives the
    // payload menu.bdf, the target /usr/local/zazu-zavu/menu.bdf and the test target
    // /usr/local/zazu-zavu/_menu.bdf.
    std::string base = sig.substr(0, sig.size() - 4);
    std::string payload = std::string(TEMP_FOLDER) + base;
    std::string target = std::string(SIGNED_FOLDER) + base;
    std::string test_target = std::string(SIGNED_FOLDER) + "_" + base;
    VQX_LOG("%ssigbasefilename: %s \n", sig.c_str());
    VQX_LOG("%sbasefilename: %s \n", base.c_str());
    VQX_LOG("%sfilename: %s \n", payload.c_str());
    VQX_LOG("%sexecfilename: %s \n", target.c_str());
    VQX_LOG("%stestexecfilename: %s \n", test_target.c_str());
    SignedOutcome outcome;
    // Signed files only replace what is already installed: one with a new name is skipped, and
    // deleted below like the others.
    if (!exists(target)) {
        VQX_LOG("%sERROR %s is not currently installed\n", base.c_str());
        outcome = SignedOutcome::Skipped;
    } else if (!exists(payload)) {
        VQX_LOG("%sERROR Found %s but no %s\n", sig.c_str(), base.c_str());
        outcome = SignedOutcome::Skipped;
    } else {
        VQX_LOG("%sInstalling %s\n", base.c_str());
        if (install_signed(payload, target, test_target, "install-check failed\n",
                           "Error removing existing file\n", "install failed\n")) {
            VQX_LOG("%sInstalled %s\n", payload.c_str());
            outcome = SignedOutcome::Installed;
        } else {
            outcome = SignedOutcome::Failed;
        }
    }
    // Every outcome ends here, so a payload that failed or was skipped cannot reach
    // install_unsigned_files.
    vqx_unlink(payload.c_str());
    vqx_unlink(sigfile.c_str());
    return outcome;
}

/* Installs the signed files; a font among them asks for a reset. The failure
 * mark (which may come from the CA keys) decides whether a skipped entry is
 * tested for a font; it is cleared after every test. */
bool install_signed_files(bool *failure, int *result)
{
    std::vector<std::string> files;
    if (!find_named(TEMP_FOLDER, "*.sig", files))
        return false;
    for (const std::string &f : files) {
        SignedOutcome outcome = install_one_signed(f);
        if (outcome == SignedOutcome::Failed)
            *failure = true;
        // For the outcomes Failed, Skipped, Installed, Skipped: the first sets the mark, the
        // second is not tested because of it, the third is tested and clears it, and so the fourth
        // is tested again.
        bool tested = outcome == SignedOutcome::Installed ||
                      (outcome == SignedOutcome::Skipped && !*failure);
        if (tested) {
            std::string base = base_name(f).substr(0, base_name(f).size() - 4);
            if (ends_with(base, ".bdf") || ends_with(base, ".ttf"))
                *result = VQX_INSTALL_RESET;
            *failure = false;
        }
    }
    return true;
}

void install_application_files(int *result)
{
    // These names must be taken before install_unsigned_files runs: its "*.cfg" search would move
    // them to the same folder but would not ask for a reset.
    for (const char *name : {"VQX-Production.cfg", "VQX-Dynamic.cfg", "wifi.cfg"})
        if (install_by_rename(name, HOME))
            *result = VQX_INSTALL_RESET;
    // New prompts alone do not ask for a reset.
    install_by_rename("ctls-prompts.txt", HOME);
}

bool install_language_prompts(void)
{
    std::vector<std::string> files;
    // The two question marks stand for exactly two characters, as in ctls-prompts.txt.fr; the
    // plain ctls-prompts.txt does not match.
    if (!find_named(TEMP_FOLDER, "ctls-prompts.txt.??", files))
        return false;
    for (const std::string &f : files) {
        std::string base = base_name(f);
        // True only for a file directly in the temporary folder. One found in a subfolder has a
        // longer path and is left where it is.
        if (f == std::string(TEMP_FOLDER) + base) {
            VQX_LOG("%sInstalled %s\n", base.c_str());
            move_to(f, HOME);
        } else {
            VQX_LOG("%sIgnoring %s\n", f.c_str());
        }
    }
    return true;
}

/* Unsigned settings and bitmaps; a setting that has a signed namesake must
 * come signed. */
bool install_unsigned_files(void)
{
    std::vector<std::string> files;
    // The parentheses make "-type f" hold for both names; without them it would bind to "*.cfg"
    // only, and a folder named x.bmp would be returned too.
    if (!find_files({"find", TEMP_FOLDER, "-type", "f", "(", "-name", "*.cfg", "-o",
                     "-name", "*.bmp", ")"},
                    files))
        return false;
    for (const std::string &f : files) {
        std::string base = base_name(f);
        // Bitmaps are exempt from the signature rule. A .cfg with a namesake in the signed folder
        // is deleted here, since it would have been taken out earlier had it come with its
        // signature.
        if (!ends_with(base, "bmp") && exists(std::string(SIGNED_FOLDER) + base)) {
            VQX_LOG("%sSignature required for %s, ignoring.\n", base.c_str());
            vqx_unlink(f.c_str());
        } else {
            VQX_LOG("%sInstalling %s\n", base.c_str());
            move_to(f, HOME);
        }
    }
    return true;
}

bool log_ignored_files(void)
{
    // Whatever is still here was taken by no step, for example a .bdf font without a signature. It
    // is only logged and stays in the folder, so the next installation meets it again.
    std::vector<std::string> files;
    if (!find_named(TEMP_FOLDER, "*", files))
        return false;
    for (const std::string &f : files)
        VQX_LOG("%sIgnoring file: %s\n", base_name(f).c_str());
    return true;
}

} // namespace

/* ---- INI access ---- */

dictionary *config_load(const char *path)
{
    if (path == nullptr)
        return nullptr;
    // iniparser opens the file by itself, so it has to be given the rooted path. The caller owns
    // the dictionary and releases it with iniparser_freedict.
    std::string rooted = vqx_path(path);
    if (access(rooted.c_str(), R_OK) != 0)
        return nullptr; /* missing: defaults, without iniparser's complaint */
    return iniparser_load(rooted.c_str());
}

int config_getint(const dictionary *ini, const char *key, int def)
{
    const char *text = iniparser_getstring(ini, key, nullptr);
    if (text == nullptr)
        return def;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a fault.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The whole text has to be one decimal number that fits 32 bits. "30" gives 30; an empty text,
    // "0x1F" (which stops at the x) and "3000000000" all give the default.
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        VQX_LOG("%sConfiguration %s = \"%s\" is not a number, using %d\n", key, text, def);
        return def;
    }
    return static_cast<int>(v);
}

/* ---- Display settings ---- */

void VQXConfig_readConfig(const char *first, const char *second)
{
    // Only the two switches go back to their defaults. The six texts keep what an earlier call set
    // if no file is chosen this time.
    VQXConfig.displayinit = 1;
    VQXConfig.displaysplash = 1;
    /* The first file that sets displaysplash is the one read; it is kept
     * loaded from the search. */
    const char *chosen = nullptr;
    dictionary *ini = nullptr;
    for (const char *path : {first, second}) {
        // Either path may be null or missing: config_load then answers null, and the search goes
        // on.
        ini = config_load(path);
        if (ini != nullptr &&
            iniparser_getstring(ini, "VQX:displaysplash", nullptr) != nullptr) {
            chosen = path;
            break;
        }
        // A file without the key is of no use even if it holds other settings; the settings of two
        // files are not merged.
        iniparser_freedict(ini);
        ini = nullptr;
    }

    // This order is shared by keys, builtin and config_text, which are all read with the same
    // index; an entry moved in one has to move in the others.
    const char **texts[6] = {&VQXConfig.init_format,     &VQXConfig.init_text,
                             &VQXConfig.init_file,       &VQXConfig.shutdown_format,
                             &VQXConfig.shutdown_text,   &VQXConfig.shutdown_file};
    if (chosen == nullptr) {
        VQX_LOG("%sVQXConfig_readConfig() - No entries found!\n");
    } else {
        VQX_LOG("%sVQXConfig_readConfig() - Reading from %s\n", chosen);
        static const struct {
            const char *key;
            const char *def;
        } keys[6] = {
            {"VQX:init_format", "text"},
            {"VQX:init_text", "Initialising"},
            {"VQX:init_file", ""},
            {"VQX:shutdown_format", "text"},
            {"VQX:shutdown_text", "*** SHUTTING DOWN ***"},
            {"VQX:shutdown_file", ""},
        };
        VQXConfig.displayinit = iniparser_getboolean(ini, "VQX:displayinit", 1) != 0;
        VQXConfig.displaysplash = iniparser_getboolean(ini, "VQX:displaysplash", 1) != 0;
        for (int i = 0; i < 6; i++) {
            // The string belongs to the dictionary, which is freed below, so it is copied first.
            // The next call overwrites these copies, and a pointer taken from VQXConfig should not
            // be kept across it.
            config_text[i] = iniparser_getstring(ini, keys[i].key, keys[i].def);
            *texts[i] = config_text[i].c_str();
        }
        iniparser_freedict(ini);
    }

    // Used only for texts that are still null, that is, when no file has ever been chosen. The
    // wording then differs from the defaults above: "VQX Initialising..." instead of
    // "Initialising".
    static const char *const builtin[6] = {"text", "VQX Initialising...", "",
                                           "text", "*** SHUTTING DOWN ***", ""};
    for (int i = 0; i < 6; i++)
        if (*texts[i] == nullptr)
            *texts[i] = builtin[i];

    VQX_LOG("%sVQXConfig_readConfig() - VQX:displayinit = %d\n", VQXConfig.displayinit);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:displaysplash = %d\n", VQXConfig.displaysplash);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:init_format = %s\n", VQXConfig.init_format);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:init_text = %s\n", VQXConfig.init_text);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:init_file = %s\n", VQXConfig.init_file);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:shutdown_format = %s\n", VQXConfig.shutdown_format);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:shutdown_text = %s\n", VQXConfig.shutdown_text);
    VQX_LOG("%sVQXConfig_readConfig() - VQX:shutdown_file = %s\n", VQXConfig.shutdown_file);
}

/* ---- Screens of start-up and shutdown ---- */

int VQXConfig_displaySplashScreen(void)
{
    // The answer 1 says that the splash screen was asked for, 0 that the configuration switches it
    // off.
    if (!VQXConfig.displaysplash)
        return 0;
    Display_Backlight(1);
    Display_Splash();
    return 1;
}

void VQXConfig_displayInitScreen(void)
{
    // The format is null until VQXConfig_readConfig has run, and nothing is shown before that.
    if (VQXConfig.displayinit && VQXConfig.init_format != nullptr)
        updateDisplay(VQXConfig.init_format, VQXConfig.init_text, VQXConfig.init_file);
}

int VQXConfig_displayShutdownScreen(void)
{
    // No switch guards this screen as displayinit guards the first one; a format other than "text"
    // or "bitmap" keeps it from being shown.
    if (VQXConfig.shutdown_format == nullptr)
        return 0;
    return updateDisplay(VQXConfig.shutdown_format, VQXConfig.shutdown_text,
                         VQXConfig.shutdown_file);
}

int updateDisplay(const char *format, const char *text, const char *file)
{
    if (format == nullptr)
        return 0;
    // The comparison is exact, so "Text" is not accepted. An empty text falls through to the end
    // and answers 0, as an unknown format does.
    if (strcmp(format, "text") == 0 && text != nullptr && text[0] != '\0') {
        // Expansion changes the string, so it works on a copy. The configured text keeps its
        // variables and is expanded afresh each time it is shown.
        mstr shown = {MSTR_HEAP, 0, 0, nullptr};
        if (mstr_strcpy(&shown, text) != 0)
            return 0;
        if (variable_expansion)
            expand_variables(&shown);
        Display_String(mstr_get(&shown));
        mstr_destroy(&shown);
        return 1;
    }
    if (strcmp(format, "bitmap") == 0 && file != nullptr && file[0] != '\0') {
        Display_Image(file);
        return 1;
    }
    return 0;
}

/* ---- Workarounds ---- */

int CheckWorkaroundEnabled(int issue)
{
    if (issue != 1657)
        return 0;
    // The workaround is on unless the file says 0: a missing file, a missing key and a value that
    // is not a number all leave it at 1. The file is read again on each call.
    int enabled = 1;
    dictionary *ini = config_load(DYNAMIC_CFG);
    if (ini != nullptr) {
        enabled = config_getint(ini, "ISSUE_1657:enabled", 1) != 0;
        iniparser_freedict(ini);
    }
    VQX_LOG("%sCheckCodeEnabled() - 1657 = %d\n", enabled);
    return enabled;
}

/* ---- MAC settings ---- */

void read_MAC_config(const char *path)
{
    // -1 stands for "not set" and leaves the stored setting as it is. Negative numbers from the
    // file have the same effect.
    int host_data = -1;
    int lock_display = -1;
    dictionary *ini = config_load(path);
    if (ini != nullptr) {
        host_data = config_getint(ini, "MAC_Config:MAC_Host_Data", -1);
        lock_display = config_getint(ini, "MAC_Config:MAC_Lock_Display", -1);
        iniparser_freedict(ini);
    }
    /* A byte holds 0 to 255; a larger value would wrap (256 would switch the host
     * MAC off), so it keeps the stored setting like a missing one. */
    for (int *v : {&host_data, &lock_display}) {
        if (*v > 255) {
            VQX_LOG("%sread_MAC_config() - value %d out of range, ignored\n", *v);
            *v = -1;
        }
    }
    if (host_data >= 0)
        MAC_Config.host_data = static_cast<uint8_t>(host_data);
    if (lock_display >= 0)
        MAC_Config.lock_display = static_cast<uint8_t>(lock_display);
    VQX_LOG("%sread_MAC_config() -  Host_Data = %i\n", host_data);
    VQX_LOG("%sread_MAC_config() -  Lock_Display = %i\n", lock_display);
    // Set even when the file is missing or holds neither setting, so that the getters do not try
    // to read it on every call.
    MAC_Config.loaded = 1;
}

uint8_t getMAC_Host_Data(void)
{
    // One read fills both settings, so whichever getter is called first does the work for the
    // other.
    if (!MAC_Config.loaded)
        read_MAC_config(MAC_CFG);
    return MAC_Config.host_data;
}

uint8_t getMAC_Lock_Display(void)
{
    if (!MAC_Config.loaded)
        read_MAC_config(MAC_CFG);
    return MAC_Config.lock_display;
}

void VQXConfig_forgetMACConfig(void)
{
    // Goes further than install_mac_config, which clears only this mark. Here a setting missing
    // from the file becomes 0 at the next read; there it keeps its earlier value.
    MAC_Config.loaded = 0;
    MAC_Config.host_data = 0;
    MAC_Config.lock_display = 0;
}

/* ---- MAC checks and the digest store ---- */

int VQXConfig_checkMAC(const char *path)
{
    if (path == nullptr)
        return 0;
    std::string file(path);
    std::string base = base_name(file);
    VQX_LOG("%sVQXConfig_checkMAC: %s\n", base.c_str());
    bool mac = exists(file + ".mac");
    // Looked for only when there is no .mac. If both are delivered, the .mac alone decides and the
    // .smac stays in the folder.
    bool smac = !mac && exists(file + ".smac");
    // MAC.cfg needs a companion even on its first delivery, when no digest of it is stored yet.
    if (base == "MAC.cfg") {
        VQX_LOG("%sVQX.cfg, forced mac check\n");
    } else if (MACedFileSHA256exists(base.c_str())) {
        VQX_LOG("%s%s.sha256 found\n", base.c_str());
    } else {
        VQX_LOG("%s%s.sha256 not found\n", base.c_str());
        if (mac)
            VQX_LOG("%s%s.mac found\n", base.c_str());
        else if (smac)
            VQX_LOG("%s%s.smac found\n", base.c_str());
        else
            return 1; /* an unprotected file passes */
    }
    // A file gets this far if it is MAC.cfg, has a stored digest or came with a companion. A name
    // such as wifi.cfg that once passed with a .mac is therefore refused below when it comes
    // without one.
    if (mac)
        return check_mac_companion(file, base);
    if (smac)
        return check_smac_companion(file, base);
    VQX_LOG("%sVQXConfig_checkMAC: %s .mac and .smac missing\n", base.c_str());
    return 0;
}

void SetMACedFileSHA256(const char *path)
{
    if (path == nullptr)
        return;
    uint8_t digest[DIGEST_SIZE];
    // Hashing comes first, so a file that cannot be read leaves the store untouched. The caller is
    // not told of a failure; it is only logged.
    if (!hash_file(path, "SetMACedFileSHA256", digest) || !ensure_digest_store())
        return;
    /* A failed write leaves the earlier digest, never a short one. */
    std::string store = digest_path(base_name(path));
    ReplaceResult r = file_replace(store.c_str(), [&](int fd) {
        // A short write counts as a failure, since CheckMACedFileSHA256 accepts only a full
        // digest.
        return write(fd, digest, DIGEST_SIZE) == (ssize_t)DIGEST_SIZE;
    });
    if (r != REPLACE_DONE) {
        VQX_LOG("%sSetMACedFileSHA256: ERROR failed to write to file\n");
        return;
    }
    VQX_LOG("%sCreated %s\n", store.c_str());
    debug_buffer("stored  ", digest, DIGEST_SIZE);
}

int MACedFileSHA256exists(const char *basename)
{
    if (basename == nullptr)
        return 0;
    std::string store = digest_path(basename);
    VQX_LOG("%sMACedFileSHA256exists: checking for %s\n", store.c_str());
    // Only the presence of the digest is tested. Whether the file still matches it is the work of
    // CheckMACedFileSHA256.
    if (exists(store)) {
        VQX_LOG("%sfile found\n");
        return 1;
    }
    VQX_LOG("%sfile not found\n");
    return 0;
}

int CheckMACedFileSHA256(const char *path)
{
    if (path == nullptr) {
        VQX_LOG("%sCheckMACedFileSHA256 filepath NULL\n");
        return 0;
    }
    uint8_t current[DIGEST_SIZE];
    if (!hash_file(path, "CheckMACedFileSHA256", current) || !ensure_digest_store())
        return 0;
    // Zeroed so that the log below prints defined bytes when the digest cannot be read.
    uint8_t stored[DIGEST_SIZE] = {};
    bool complete = false;
    FILE *f = vqx_fopen(digest_path(base_name(path)).c_str(), "rb");
    if (f != nullptr) {
        complete = fread(stored, 1, DIGEST_SIZE, f) == DIGEST_SIZE;
        fclose(f);
    }
    if (!complete)
        VQX_LOG("%sCheckMACedFileSHA256: ERROR read failed\n");
    debug_buffer("current ", current, DIGEST_SIZE);
    debug_buffer("stored  ", stored, DIGEST_SIZE);
    // Without the test of complete, the zeros or a partly read digest would take part in the
    // comparison. A file with no stored digest thus answers 0, just like a modified one.
    if (complete && memcmp(current, stored, DIGEST_SIZE) == 0)
        return 1;
    VQX_LOG("%sCheckMACedFileSHA256: %s has been modified!!!\n", base_name(path).c_str());
    return 0;
}

/* ---- Installation ---- */

int VQXConfig_file_present(int where)
{
    // 1 asks about the USB volume, and any other value about the temporary folder.
    const char *folder = where == 1 ? USB_VOLUME : TEMP_FOLDER;
    bool found = false;
    bool searched = each_installable(folder, [&found](const std::string &) {
        found = true;
        return false; /* one file is enough */
    });
    // Both are needed: the search also answers true when it found nothing, and a failed search
    // counts as no file.
    return searched && found ? 1 : 0;
}

int VQXConfig_install(const char *source)
{
    VQX_LOG("%sVQXConfig_install\n");
    // The volume is read only if source contains "/mnt/vfat/". For any other source, null
    // included, the files must already be in the temporary folder.
    if (source != nullptr && strstr(source, USB_VOLUME) != nullptr && !copy_from_volume())
        return VQX_INSTALL_RESET;
    if (!log_checksums())
        return VQX_INSTALL_RESET;
    install_mac_config();
    // Every install step after this relies on the gate having removed the files that failed their
    // check. If its search cannot start, the installation ends here.
    if (!mac_gate())
        return VQX_INSTALL_RESET;
    // The EMV files go first because install_unsigned_files would otherwise move emv.cfg to the
    // home folder instead of the EMV folder.
    install_emv_files();
    // Passed on from the CA keys to the signed files, where it decides whether a skipped entry is
    // tested for a font.
    bool failure = false;
    install_capkeys(&failure);
    if (!install_dol_files())
        return VQX_INSTALL_RESET;
    // Becomes VQX_INSTALL_RESET through a font among the signed files or one of the three
    // application settings. The earlier steps, CA keys included, do not change it.
    int result = VQX_INSTALL_NO_RESET;
    if (!install_signed_files(&failure, &result))
        return VQX_INSTALL_RESET;
    install_application_files(&result);
    // The order matters here too: prompts, then the remaining settings and bitmaps, then the log
    // of what is left. The first search that fails skips the rest, and what was installed before
    // stays installed.
    if (!install_language_prompts() || !install_unsigned_files() || !log_ignored_files())
        return VQX_INSTALL_RESET;
    return result;
}
