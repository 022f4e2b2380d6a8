/*
 * Key-block protection keys (see kbpks.h).
 */
#include "src/kbpks.h"

#include "platform/root.h"
#include "src/key_manager.h"
#include "src/logging.h"
#include "src/sapiwrapper.h"
#include "src/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Installs, removes and upgrades key-block protection keys, keeping the key files in a folder in
// step with what the device tool has put into the processor. Installation pairs each KBPK with its
// signature, has the tool accept it, clears the acquirer's old files, moves the new pair in and
// finally sets a PIN marker if the HSM certificate calls for one. Removal shares the clearing step
// but has the tool drop the KBPK as well. The upgrade works separately on a folder of PIN keys and
// deletes that folder once the tool has succeeded. Folder arguments are joined directly to file
// names, so they must end with a slash.
const char *base_name(const std::string &path)
{
    const char *slash = strrchr(path.c_str(), '/');
    // The result points into the caller's string and is valid only while that string lives
    // unchanged.
    return slash ? slash + 1 : path.c_str();
}

/* The acquirer's four digits of a KBPK file name ("" when there are none). */
std::string acquirer_digits(const std::string &path)
{
    std::string base = base_name(path);
    // The length test keeps substr from throwing on a short name. The four characters are not
    // checked to be digits; the text is used for log lines, while key_file_acquirer supplies the
    // number.
    return base.size() >= KBPK_DIGIT_OFFSET + 4 ? base.substr(KBPK_DIGIT_OFFSET, 4) : "";
}

/* A KBPK file (not its signature), which the processor holds too. */
bool is_kbpk(const std::string &path)
{
    const char *name = base_name(path);
    // Looks at the base name alone, so a folder with "kbpk" or "sig" in its name does not affect
    // the answer.
    return strstr(name, "kbpk") != nullptr && strstr(name, "sig") == nullptr;
}

/* Moves a supplied file into folder: copied (private), then deleted. */
bool move_into(const std::string &path, const char *folder)
{
    std::string to = std::string(folder) + base_name(path);
    // The tests run left to right, so the source is deleted only after the copy succeeded. If the
    // deletion fails, both copies remain and the result is false.
    return to.size() < KEY_PATH_MAX && file_copy(path.c_str(), to.c_str(), 0600) == 0 &&
           vqx_unlink(path.c_str()) == 0;
}

// Declared early because install_one_kbpk needs it; the definition follows further down, in the
// same unnamed namespace.
int remove_acquirer_keys(int acquirer, const char *folder, bool drop_kbpk);

/* Installs one KBPK with its signature: the step results of install_kbpks. */
int install_one_kbpk(const std::string &kbpk, const std::vector<std::string> &signatures,
                     const char *installed)
{
    const int acquirer = key_file_acquirer(kbpk.c_str(), KBPK_DIGIT_OFFSET);
    if (acquirer < 0) {
        VQX_LOG("%s%s(): Invalid Aquirer ID\n", "install_kbpks");
        return KEY_KBPK_REFUSED;
    }
    VQX_LOG("%s%s(): Found file %s. Acquirer ID %s.\n", "install_kbpks", kbpk.c_str(),
            acquirer_digits(kbpk).c_str());
    const std::string *signature = nullptr;
    for (const std::string &s : signatures) {
        // A signature belongs to a KBPK when its path starts with the KBPK's full path, as in P
        // and P plus a suffix. The first match is taken.
        if (s.compare(0, kbpk.size(), kbpk) == 0) {
            signature = &s;
            break;
        }
    }
    if (signature == nullptr) {
        VQX_LOG("%s%s(): Failed to find matching signature for KBPK %s\n", "install_kbpks",
                kbpk.c_str());
        return KEY_NO_KBPK_SIGNATURE;
    }
    /* The device tool checks the new KBPK (its signature under the HSM
     * certificate) and replaces the acquirer's KBPK in the processor: only
     * once it is accepted is anything of the acquirer removed, so a refused
     * KBPK leaves every key of the acquirer working. */
    const std::string number = std::to_string(acquirer);
    int rc = sys_tavix_auth("--install-kbpk", number.c_str(), kbpk.c_str(), nullptr);
    if (rc != 0) {
        VQX_LOG("%s%s(): Call to tavix-auth failed with code %d. Key file %s\n",
                "install_kbpks", rc, kbpk.c_str());
        return KEY_KBPK_REFUSED;
    }
    // This has to come before the move: the removal matches files by the acquirer's digits and
    // would otherwise delete the new pair too. Passing false keeps the tool from dropping the KBPK
    // it has just accepted.
    if (remove_acquirer_keys(acquirer, installed, false) != 0) {
        VQX_LOG("%s%s(): Error uninstalling KBPK %i.\n", "install_kbpks", acquirer);
        return KEY_KBPK_REMOVE_FAILED;
    }
    // From here on the processor holds the new KBPK and the old files are gone, so a failure does
    // not mean that nothing changed.
    if (!move_into(kbpk, installed) || !move_into(*signature, installed)) {
        VQX_LOG("%s%s(): Error: Failed to move %s into %s\n", "install_kbpks", kbpk.c_str(),
                installed);
        return KEY_FAILED;
    }
    // The clearing above also deleted the acquirer's old PIN marker, so it is decided afresh from
    // the HSM certificate now installed.
    return kbpk_check_pin_key_use(acquirer, installed) == 0 ? KEY_OK : KEY_FAILED;
}

} // namespace

// Works through the KBPKs one at a time and returns the first failure. Those installed before it
// stay installed, and the rest are not tried.
int install_kbpks(const char *key_store, const char *installed)
{
    if (key_store == nullptr || installed == nullptr) {
        VQX_LOG("%s%s(): Error invalid arguments\n", __func__);
        return KEY_FAILED;
    }
    VQX_LOG("%s%s(): Searching for KBPKs...\n", __func__);
    std::vector<std::string> kbpks, signatures;
    int found = key_files(key_store, KBPK_FILE_PATTERN, &kbpks);
    int signed_found = found == KEY_FAILED
                           ? KEY_FAILED
                           : key_files(key_store, KBPK_SIG_FILE_PATTERN, &signatures);
    if (found == KEY_FAILED || signed_found == KEY_FAILED)
        return KEY_FAILED;
    // The test is on signatures, not KBPKs: with no signature at all the result is KEY_NO_KBPK,
    // even if an unsigned KBPK is there. If only some lack one, install_one_kbpk returns
    // KEY_NO_KBPK_SIGNATURE.
    if (signatures.empty()) {
        VQX_LOG("%s%s(): No KBPK files found.\n", __func__);
        return KEY_NO_KBPK;
    }
    VQX_LOG("%s%s(): Installing KBPKs...\n", __func__);
    for (const std::string &kbpk : kbpks) {
        int rc = install_one_kbpk(kbpk, signatures, installed);
        if (rc != 0)
            return rc;
    }
    return KEY_OK;
}

namespace {

/* Removes every installed file of acquirer from folder (the steps and the
 * results of uninstall_kbpk, whose name the log lines carry). With drop_kbpk
 * the processor drops the acquirer's KBPK first; without it, the processor
 * already holds the acquirer's new KBPK. */
int remove_acquirer_keys(int acquirer, const char *folder, bool drop_kbpk)
{
    const char *fn = "uninstall_kbpk";
    if (acquirer < 1 || acquirer > 99) {
        VQX_LOG("%s%s(): Invalid Acquirer ID\n", fn);
        return KEY_FAILED;
    }
    if (folder == nullptr) {
        VQX_LOG("%s%s(): Invalid argument\n", fn);
        return KEY_FAILED;
    }
    char pattern[16];
    // Acquirer 7 gives "*0007*", which covers the KBPK, its signature and the marker PIN-0007
    // alike. The range check above keeps the number to two digits, so the pattern fits its buffer.
    snprintf(pattern, sizeof pattern, "*%04i*", acquirer);
    if (strlen(folder) + strlen(pattern) >= KEY_PATH_MAX) {
        VQX_LOG("%s%s(): Input string too long\n", fn);
        return KEY_FAILED;
    }
    VQX_LOG("%s%s(): %s\n", fn, (std::string(folder) + pattern).c_str());
    std::vector<std::string> files;
    int rc = key_files(folder, pattern, &files);
    // Only KEY_FAILED ends the removal. Finding no files is logged and still ends in KEY_OK,
    // without a call to the tool.
    if (rc == KEY_FAILED)
        return KEY_FAILED;
    if (files.empty())
        VQX_LOG("%s%s(): No installed keys for Acquirer ID %i found\n", fn, acquirer);
    /* The KBPK leaves the processor first: when the device tool refuses,
     * nothing of the acquirer has been deleted yet. */
    std::stable_partition(files.begin(), files.end(),
                          [](const std::string &f) { return is_kbpk(f); });
    const std::string number = std::to_string(acquirer);
    for (const std::string &f : files) {
        VQX_LOG("%s%s(): Key file found: %s\n", fn, f.c_str());
        // The tool is called just before the KBPK file is deleted, so a refusal leaves that file
        // in place. It takes the plain number, "7" where the file name has "0007".
        if (drop_kbpk && is_kbpk(f)) {
            int tool = sys_tavix_auth("--remove-kbpk", number.c_str(), nullptr, nullptr);
            if (tool != 0) {
                VQX_LOG("%s%s(): Call to tavix-auth failed, Error %i\n", fn, tool);
                return KEY_FAILED;
            }
        }
        // The first file that cannot be deleted stops the loop; those after it stay in the folder.
        if (vqx_unlink(f.c_str()) != 0) {
            VQX_LOG("%s%s(): Failed to delete file %s, Error %i\n", fn, f.c_str(), errno);
            return KEY_FAILED;
        }
    }
    VQX_LOG("%s%s(): All keys installed under Acquirer ID %i removed. \n", fn, acquirer);
    return KEY_OK;
}

} // namespace

// Argument checks are left to remove_acquirer_keys, which refuses a null folder and numbers
// outside 1 to 99.
int uninstall_kbpk(int acquirer, const char *folder)
{
    return remove_acquirer_keys(acquirer, folder, true);
}

// Creates the marker only when the installed HSM certificate carries the PCI PIN common name. With
// another name it returns KEY_OK and leaves an existing marker alone.
int kbpk_check_pin_key_use(int acquirer, const char *folder)
{
    if (acquirer < 1 || acquirer > 99) {
        VQX_LOG("%s%s(): Invalid Acquirer ID\n", __func__);
        return KEY_FAILED;
    }
    if (folder == nullptr) {
        VQX_LOG("%s%s(): Invalid input parameter\n", __func__);
        return KEY_FAILED;
    }
    char name[KEY_PATH_MAX];
    if (get_cert_common_name(INSTALLED_HSM_CERT_PATH, name, sizeof name) != 0) {
        VQX_LOG("%s%s(): Error: Failed to get certificate common name\n", __func__);
        return KEY_FAILED;
    }
    if (strcmp(name, KBPK_PCI_PIN_COMMON_NAME) != 0)
        return KEY_OK;
    char marker[KEY_PATH_MAX];
    int n = snprintf(marker, sizeof marker, "%sPIN-%04i", folder, acquirer);
    // snprintf returns the length it needed, so a value of at least the buffer size means the path
    // was cut.
    if (n < 0 || (size_t)n >= sizeof marker) {
        VQX_LOG("%s%s(): Input string length too long.\n", __func__);
        return KEY_FAILED;
    }
    /* The marker is an empty file; an existing one is kept as it is. */
    int fd = vqx_open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        VQX_LOG("%s%s(): Error: Sys call failed: touch %s\n", __func__, marker);
        return KEY_FAILED;
    }
    close(fd);
    return KEY_OK;
}

int upgrade_pin_kbpks(const char *folder)
{
    if (folder == nullptr) {
        VQX_LOG("%s%s(): Invaid input parameters.\n", __func__);
        return KEY_FAILED;
    }
    const std::string key = std::string(folder) + TEMP_RSA_KEYLOAD_KEY_NAME;
    if (key.size() >= KEY_PATH_MAX || strlen(folder) + strlen(KBPK_FILE_PATTERN) >= KEY_PATH_MAX) {
        VQX_LOG("%s%s(): Input string length too long.\n", __func__);
        return KEY_FAILED;
    }
    VQX_LOG("%s%s(): Loading the temporary RSA key pair into the working key register...\n",
            __func__);
    sred_key_register_loaded(0);
    // Loading comes before the search and the tool call, so a key that cannot be loaded ends the
    // upgrade with the KBPK untouched.
    if (sapi_op_key_load_file(key.c_str(), 0, 0, nullptr) != 0)
        return KEY_FAILED;
    std::vector<std::string> kbpks;
    int rc = key_files(folder, KBPK_FILE_PATTERN, &kbpks);
    if (rc != 0) {
        VQX_LOG("%s%s(): Error: File find failed: %i\n", __func__, rc);
        return KEY_FAILED;
    }
    if (kbpks.size() > 1) {
        VQX_LOG("%s%s(): Error: More than 1 kbpk found.\n", __func__);
        return KEY_FAILED;
    }
    // front() needs a non-empty list, which rests on key_files returning non-zero when nothing
    // matches.
    const std::string &kbpk = kbpks.front();
    const int acquirer = key_file_acquirer(kbpk.c_str(), KBPK_DIGIT_OFFSET);
    if (acquirer < 0) {
        VQX_LOG("%s%s(): Invalid Aquirer ID\n", __func__);
        return KEY_FAILED;
    }
    VQX_LOG("%s%s(): Found file %s. Acquirer ID %s to upgrade.\n", __func__, kbpk.c_str(),
            acquirer_digits(kbpk).c_str());
    const std::string number = std::to_string(acquirer);
    // Result 1 counts as success but keeps the folder, so the next check_kbpk_pin tries again.
    // Result 0 deletes the folder, and later checks then find nothing to upgrade. Other results
    // fail and keep it.
    switch (sys_tavix_auth("--update-kbpk-pci-pin", number.c_str(), kbpk.c_str(), nullptr)) {
    case 1:
        VQX_LOG("%s%s(): VQX only support for enforcing PCI PIN\n", __func__);
        return KEY_OK;
    case 0:
        if (remove_tree(folder) != 0) {
            VQX_LOG("%s%s(): Failed to remove unneeded kbpk files\n", __func__);
            return KEY_FAILED;
        }
        return KEY_OK;
    default:
        return KEY_FAILED;
    }
}

int check_kbpk_pin(void)
{
    if (check_key_store_dir() != 0)
        return KEY_FAILED;
    const std::string folder = std::string(installed_keys_path) + PIN_KEY_DIR;
    // Opened just to learn whether the folder is there, and closed before the upgrade, which may
    // delete it. A folder that cannot be opened counts as nothing to do.
    DIR *d = vqx_opendir(folder.c_str());
    if (d == nullptr) {
        VQX_LOG("%s%s(): No keys to upgrade\n", __func__);
        return KEY_OK;
    }
    closedir(d);
    return upgrade_pin_kbpks(folder.c_str());
}
