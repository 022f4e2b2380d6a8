/*
 * The key store and the key operations (see key_manager.h). The processor is
 * reached through sapiwrapper.
 */
#include "src/key_manager.h"

#include "platform/root.h"
#include "src/dukpt_keys.h"
#include "src/kbpks.h"
#include "src/logging.h"
#include "src/sapiwrapper.h"
#include "src/startup.h"
#include "src/utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Each pair holds a glob pattern and the position in the file name where the four acquirer digits
// start. "dukpt-pin-" has 10 characters, so key_file_acquirer reads dukpt-pin-0042.tr31 from index
// 10 and gets 42. A changed prefix needs a changed offset.
const KeyFilePattern dukpt_pin_key_tr31_file_pattern = {
    "dukpt-pin-[0-9][0-9][0-9][0-9].tr31", 10};
const KeyFilePattern dukpt_sred_key_tr31_file_pattern = {
    "dukpt-sred-[0-9][0-9][0-9][0-9].tr31", 11};
const KeyFilePattern tdes_pan_token_key_tr31_file_pattern = {
    "3des-pan-token-[0-9][0-9][0-9][0-9].tr31", 15};
const KeyFilePattern rsa_date_sign_key_tr31_file_pattern = {
    "rsa-date-sign-[0-9][0-9][0-9][0-9].tr31", 14};
// The .mpk patterns repeat the .tr31 names with another extension. with_extension turns one form
// into the other when keys are installed and removed, so the two patterns of a kind must differ in
// nothing else.
const KeyFilePattern dukpt_pin_key_file_pattern = {"dukpt-pin-[0-9][0-9][0-9][0-9].mpk", 10};
const KeyFilePattern dukpt_sred_key_file_pattern = {"dukpt-sred-[0-9][0-9][0-9][0-9].mpk",
                                                    11};
const KeyFilePattern tdes_pan_token_key_file_pattern = {
    "3des-pan-token-[0-9][0-9][0-9][0-9].mpk", 15};
const KeyFilePattern rsa_date_sign_key_file_pattern = {
    "rsa-date-sign-[0-9][0-9][0-9][0-9].mpk", 14};

// Ends in '/' once set, because join_path adds no separator of its own. The empty string means
// that no store has been chosen, which is what check_key_store_dir and get_mac_support test.
char key_store_dir[KEY_PATH_MAX] = "";
// Derived from key_store_dir by set_key_store_dir, and used as a plain prefix for file names in
// the same way.
char installed_keys_path[KEY_PATH_MAX] = "";

namespace {

/* dir + name in out (KEY_PATH_MAX bytes): false when it does not fit. */
bool join_path(char *out, const char *dir, const char *name)
{
    int n = snprintf(out, KEY_PATH_MAX, "%s%s", dir, name);
    // snprintf returns the length the full text needs without its terminator. A result of
    // KEY_PATH_MAX - 1 still fits, while KEY_PATH_MAX would lose the last character and so is
    // refused.
    return n >= 0 && (size_t)n < KEY_PATH_MAX;
}

/* Opens or makes a folder of the store, private to the application. */
bool ensure_folder(const char *fn, const char *path)
{
    DIR *d = vqx_opendir(path);
    if (d != nullptr) {
        closedir(d);
        return true;
    }
    if (vqx_mkdir(path, 0700) != 0 && errno != EEXIST) {
        VQX_LOG("%s%s(): Failed to create directory %s. Error %i\n", fn, path, errno);
        return false;
    }
    return true;
}

bool exists(const char *path)
{
    return vqx_access(path, F_OK) == 0;
}

bool is_bytes(mbuf *b)
{
    // The null test has to come first, since the later calls are given the pointer. A unit size of
    // 1 is required because callers treat the content as plain bytes.
    return b != nullptr && mbuf_valid(b) == 0 && mbuf_unitsize(b) == 1;
}

/* The one installed file of a pattern: 0 with its path, GLOB_NOMATCH, or 19
 * for more than one (KEY_TOO_MANY), 1 on a search error. */
int find_single(const KeyFilePattern &p, std::string *path, bool first_of_many = false)
{
    char pattern[KEY_PATH_MAX];
    if (!join_path(pattern, installed_keys_path, p.pattern))
        return KEY_FAILED;
    glob_t g;
    int rc = key_file_find(pattern, &g);
    if (rc == GLOB_NOMATCH)
        return GLOB_NOMATCH;
    if (rc != 0)
        return KEY_FAILED;
    // Key kinds are normally limited to one installed file, so a second match is an error rather
    // than a choice. With first_of_many the first match is taken; glob sorts its results, so that
    // is the lowest number.
    if (g.gl_pathc > 1 && !first_of_many) {
        globfree(&g);
        return KEY_TOO_MANY;
    }
    *path = g.gl_pathv[0];
    globfree(&g);
    return 0;
}

/* Whether the DUKPT data block of an installed key exists: 0/1, or -1 when it
 * cannot be told. */
int info_exists(const std::string &key_path)
{
    // The flag and the failure share one int, so callers must test for a negative result before
    // storing it as a status bit.
    int flag = 0;
    return check_for_dukpt_info(key_path.c_str(), &flag) == 0 ? flag : -1;
}

/* The SRED key ready for use: 0 with its path and acquirer, or the code of
 * what is missing. The data block is made by the initial load when absent. */
int prepare_dukpt_sred_key(bool for_mac, std::string *key_path, int *acquirer)
{
    if (for_mac && !get_mac_support()) {
        VQX_LOG("%s%s(): Error no support for MAC on this OS.\n", __func__);
        return KEY_NO_MAC_SUPPORT;
    }
    KeyStatus st;
    mstr path = {MSTR_HEAP, 0, 0, nullptr};
    // get_key_status also checks the certificate chain, so a missing certificate stops SRED work
    // here with that certificate's own code. The path is filled only when a SRED key was found,
    // which is why st.sred_key is tested before the path is read.
    int rc = get_key_status(&st, &path, nullptr);
    if (rc == 0 && !st.sred_key) {
        VQX_LOG("%s%s(): Error: No SRED key installed\n", __func__);
        rc = KEY_NONE;
    }
    if (rc == 0) {
        *key_path = mstr_get(&path);
        *acquirer = key_file_acquirer(key_path->c_str(), dukpt_sred_key_file_pattern.offset);
        if (*acquirer < 0) {
            VQX_LOG("%s%s(): Error invalid acquired ID %i\n", __func__, *acquirer);
            rc = KEY_BAD_ACQUIRER;
        }
    }
    // A freshly installed key has no data block yet, because install_keys removes any block of
    // that name. The first use of the key therefore makes it here, before load_dukpt_key is asked
    // for a key.
    if (rc == 0 && !st.sred_key_info)
        rc = dukpt_initialise_key(key_path->c_str(), *acquirer);
    // path may own heap memory from get_key_status. The steps above pass their result on in rc
    // instead of returning, so that this line is reached after both success and failure.
    mstr_destroy(&path);
    return rc;
}

/* Loads the next SRED key into register index and records it as loaded. */
int load_sred_key(const std::string &key_path, int acquirer, uint8_t index)
{
    uint8_t ksn[DUKPT_KSN_SIZE];
    // The KSN goes to a local buffer first, and the recorded one is replaced only after the load
    // has succeeded.
    int rc = load_dukpt_key(key_path.c_str(), index, acquirer, ksn);
    if (rc != 0) {
        /* The register may hold a key whose block could not be saved: the
         * recorded KSN no longer names what the register holds. */
        sred_key_status.loaded = 0;
        return rc;
    }
    // A new key starts unused, so encrypt_sred_data may use it once without loading another.
    sred_key_status.loaded = 1;
    sred_key_status.used = 0;
    memcpy(sred_key_status.ksn, ksn, sizeof ksn);
    return 0;
}

/* The SRED key loaded for a MAC operation: 0 with its acquirer, or the
 * preparation and load codes. */
int sred_key_for_mac(int *acquirer, uint8_t *ksn)
{
    std::string path;
    int rc = prepare_dukpt_sred_key(true, &path, acquirer);
    if (rc != 0)
        return rc;
    // Only loaded is tested, not used: a MAC made after an encryption works with the same key and
    // KSN as that encryption. Register 1 is right here because prepare_dukpt_sred_key has already
    // refused devices without MAC support.
    if (!sred_key_status.loaded) {
        if (load_sred_key(path, *acquirer, 1) != 0)
            return KEY_DUKPT_LOAD_FAILED;
        if (ksn != nullptr)
            memcpy(ksn, sred_key_status.ksn, DUKPT_KSN_SIZE);
    }
    return KEY_OK;
}

} // namespace

// Describes the SRED key now in its register: loaded says whether the register can be relied on,
// used whether an encryption has been made with it, and ksn which key it is. A clear loaded flag
// makes the next SRED operation load a key and spend a KSN.
SredKeyStatus sred_key_status = {};

void init_sred_key_status(void)
{
    memset(&sred_key_status, 0, sizeof sred_key_status);
}

// Must be called before any other key is loaded into a register. If the SRED key lives there, it
// is marked as gone and the next SRED operation loads a new one. A PIN key in register 0 thus
// displaces the SRED key on a device without MAC support, but leaves it alone in register 1 on a
// device with it.
void sred_key_register_loaded(uint8_t key_index)
{
    /* The SRED key lives in register 1 with MAC support, else in 0. */
    if (key_index == (get_mac_support() ? 1 : 0))
        sred_key_status.loaded = 0;
}

// Prepares the store in a fixed order: the paths first, then the folders, the load count file, the
// MAC support flag, the register status and the preparation key. Later steps build file names from
// the two paths, so these must be set before anything else runs.
int set_key_store_dir(const char *path)
{
    if (path == nullptr) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return KEY_FAILED;
    }
    size_t len = strlen(path);
    /* The folder is kept with a trailing '/': a path that leaves no room for
     * it is refused rather than cut. */
    size_t slash = len > 0 && path[len - 1] != '/' ? 1 : 0;
    // The sum leaves one byte for the terminator. For "/keys" the length is 5 and the slash adds
    // 1, so 6 must be below the buffer size. A refused path returns before the copy and leaves the
    // earlier store in place.
    if (len == 0 || len + slash >= sizeof key_store_dir) {
        VQX_LOG("%s%s(): Error: Failed to store key dir\n", __func__);
        return KEY_FAILED;
    }
    memcpy(key_store_dir, path, len);
    if (slash)
        key_store_dir[len++] = '/';
    key_store_dir[len] = '\0';
    if (!ensure_folder(__func__, key_store_dir))
        return KEY_FAILED;
    char count[KEY_PATH_MAX], longest[KEY_PATH_MAX];
    /* room for the installed folder and its longest file name */
    if (!join_path(installed_keys_path, key_store_dir, INSTALLED_KEYS_DIR) ||
        !join_path(longest, installed_keys_path, "3des-pan-token-info-0000.mpk")) {
        installed_keys_path[0] = '\0';
        VQX_LOG("%s%s(): Error: failed to create installed key path.\n", __func__);
        return KEY_FAILED;
    }
    if (!ensure_folder(__func__, installed_keys_path))
        return KEY_FAILED;
    if (!join_path(count, installed_keys_path, DUKPT_LOAD_COUNT_FILE_NAME) ||
        init_dukpt_load_count_file(count) != 0)
        return KEY_FAILED;
    // The flag file is rewritten at each start from the system version, so it follows a changed
    // system. It has to be settled before any SRED key is loaded, as it selects the register.
    int support = 0;
    if (get_os_mac_support(&support) != 0 || set_mac_support(support) != 0)
        return KEY_FAILED;
    // What the registers hold is not known at this point, so nothing may count as loaded and the
    // first SRED operation has to load its key.
    init_sred_key_status();
    char workaround[KEY_PATH_MAX];
    if (!join_path(workaround, installed_keys_path, SAPI_WORKAROUND_KEY_NAME))
        return KEY_FAILED;
    // Generated only when the file is absent and then kept. initialise_key_injection loads this
    // key before it generates the temporary RSA pair.
    if (!exists(workaround) && sapi_op_key_generate(SAPI_KEY_TDES, workaround, 0) != 0) {
        log_printf("Failed to generate SAPI Prep key\n");
        return KEY_FAILED;
    }
    /* A saved PIN KBPK that could not be upgraded is tried again next time. */
    check_kbpk_pin();
    return KEY_OK;
}

// Finds and prepares the SRED key, loads a fresh one when none is loaded or the loaded one was
// already used, and encrypts in CBC mode. The KSN handed back names the key that was used; the
// receiver needs it to derive the same key. On failure ksn is not written.
int encrypt_sred_data(const uint8_t *data, int length, uint8_t *output, int *out_length,
                      uint8_t *ksn)
{
    if (data == nullptr || output == nullptr || out_length == nullptr || ksn == nullptr) {
        VQX_LOG("%s%s(): Invalid argument\n.", __func__);
        return KEY_FAILED;
    }
    std::string path;
    int acquirer = 0;
    int rc = prepare_dukpt_sred_key(false, &path, &acquirer);
    if (rc != 0)
        return rc;
    // This choice must agree with sred_key_register_loaded, and with the MAC functions, which load
    // the key into register 1. A different rule here would leave the loaded flag describing the
    // wrong register.
    const uint8_t index = get_mac_support() ? 1 : 0;
    /* Every encryption after the first of a key takes a fresh key. */
    if (!sred_key_status.loaded || sred_key_status.used) {
        if (load_sred_key(path, acquirer, index) != 0)
            return KEY_DUKPT_LOAD_FAILED;
    }
    if (sapi_encrypt_buffer(data, length, output, out_length, index, (uint8_t)acquirer,
                            SAPI_MODE_CBC) != 0)
        return KEY_CRYPT_FAILED;
    // Set only after a successful encryption. A failed one leaves the loaded key unused, so a
    // retry does not spend another KSN.
    sred_key_status.used = 1;
    memcpy(ksn, sred_key_status.ksn, DUKPT_KSN_SIZE);
    return KEY_OK;
}

// Loads a SRED key if none is loaded and reports its KSN, so a caller can know the KSN before it
// makes the MAC. generate_mac then works with the same key, provided no encryption or other load
// replaces it in between.
int get_ksn_for_mac(uint8_t *ksn)
{
    if (ksn == nullptr)
        return KEY_FAILED;
    int acquirer = 0;
    int rc = sred_key_for_mac(&acquirer, nullptr);
    if (rc != 0)
        return rc;
    memcpy(ksn, sred_key_status.ksn, DUKPT_KSN_SIZE);
    return KEY_OK;
}

// Both buffers are checked before the key is fetched, because fetching may load a key and so spend
// a KSN. The MAC does not mark the key as used, so a following encryption may still take it.
int generate_mac(mbuf *data, mbuf *mac, uint8_t *ksn)
{
    if (!is_bytes(data)) {
        VQX_LOG("%s%s(): Error invalid paramter: data_to_mac", __func__);
        return KEY_MAC_FAILED;
    }
    if (!is_bytes(mac)) {
        VQX_LOG("%s%s(): Error invalid parameter: mac", __func__);
        return KEY_MAC_FAILED;
    }
    int acquirer = 0;
    int rc = sred_key_for_mac(&acquirer, ksn);
    if (rc != 0)
        return rc;
    return sapi_mac_generate(data, mac, (uint8_t)acquirer) == 0 ? KEY_OK : KEY_MAC_FAILED;
}

// Needs exactly one PIN key, a complete certificate chain and the acquirer's PIN-NNNN marker
// before it touches a register. Unlike the SRED key, a PIN key is loaded anew for each PIN block
// and never kept for the next, so every block has its own KSN.
int get_encrypted_pin_block(uint8_t *output, int *length, uint8_t format, const char *pan,
                            uint8_t *ksn)
{
    /* Every argument is checked before a key is loaded: a load spends a KSN. */
    size_t first = 0, digits = 0;
    // On entry *length is the room in output and must cover the largest PIN block. The strspn
    // comparison admits digits only: for "12a4" the digit run is 2 and the length 4, so the number
    // is refused.
    if (output == nullptr || length == nullptr || *length < SAPI_MAX_PIN_BLOCK ||
        ksn == nullptr || sapi_pin_block_pan_digits(format, pan, &first, &digits) != 0 ||
        strspn(pan, "0123456789") != strlen(pan)) {
        VQX_LOG("%s%s(): Error: Invalid argument\n", __func__);
        return KEY_FAILED;
    }
    if (check_key_store_dir() != 0)
        return KEY_FAILED;
    char pattern[KEY_PATH_MAX];
    if (!join_path(pattern, installed_keys_path, dukpt_pin_key_file_pattern.pattern))
        return KEY_FAILED;
    glob_t g;
    int found = key_file_find(pattern, &g);
    if (found != 0) {
        if (found != GLOB_NOMATCH)
            globfree(&g);
        VQX_LOG("%s%s(): Error: No PIN keys found\n", __func__);
        return KEY_NONE;
    }
    std::string path = g.gl_pathv[0];
    size_t count = g.gl_pathc;
    globfree(&g);
    // The count is taken here because get_key_status accepts several PIN keys and reports only the
    // first. Choosing one of them could encrypt the PIN for the wrong acquirer.
    if (count > 1) {
        VQX_LOG("%s%s(): Error: Too many PIN keys installed\n", __func__);
        return KEY_TOO_MANY;
    }
    KeyStatus st;
    // Called for two things: the check of the certificate chain, and pin_key_info, which tells
    // below whether the initial load is still to be done.
    int rc = get_key_status(&st, nullptr, nullptr);
    if (rc != 0)
        return rc;
    int acquirer = key_file_acquirer(path.c_str(), dukpt_pin_key_file_pattern.offset);
    if (acquirer < 0) {
        VQX_LOG("%s%s(): Error invalid acquired ID %i\n", __func__, acquirer);
        return KEY_BAD_ACQUIRER;
    }
    char marker_name[16], marker[KEY_PATH_MAX];
    // The name must match the marker made when the acquirer's KBPK was installed: acquirer 7 gives
    // PIN-0007. The marker is looked up again at each use, so removing it stops PIN entry at once.
    snprintf(marker_name, sizeof marker_name, "PIN-%04d", acquirer);
    if (!join_path(marker, installed_keys_path, marker_name) || !exists(marker)) {
        VQX_LOG("%s%s(): Error: The installed PIN key is not flagged as PCI PIN compliant\n",
                __func__);
        return KEY_NOT_PCI_PIN;
    }
    if (!st.pin_key_info && (rc = dukpt_initialise_key(path.c_str(), acquirer)) != 0)
        return rc;
    // Kept apart from the caller's buffer, so ksn is written only when a PIN block has really been
    // made with that key.
    uint8_t key_ksn[DUKPT_KSN_SIZE];
    sred_key_register_loaded(0); /* even a failed load may have replaced it */
    if (load_dukpt_key(path.c_str(), 0, acquirer, key_ksn) != 0)
        return KEY_DUKPT_LOAD_FAILED;
    if (sapi_online_pin_encrypt(format, pan, output, length, (uint8_t)acquirer, 0) != 0)
        return KEY_CRYPT_FAILED;
    memcpy(ksn, key_ksn, DUKPT_KSN_SIZE);
    return KEY_OK;
}

// Reads the number in the file name at offset. "dukpt-sred-0042.mpk" with offset 11 gives 42, as
// the conversion stops at the dot. 0000 and 0100 both give -1, being outside 1..99, so callers can
// treat any negative result as a bad name.
int key_file_acquirer(const char *path, int offset)
{
    if (path == nullptr || offset < 0)
        return -1;
    /* the base name, never the folders above it */
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    // strtol would skip blanks and accept a sign, so the first character must itself be a digit.
    // The length test keeps the index inside the name.
    if ((size_t)offset >= strlen(base) || !isdigit((unsigned char)base[offset]))
        return -1;
    // Base 10 is given explicitly: with automatic detection the leading zeros would make "0042" an
    // octal number, 34.
    long n = strtol(base + offset, nullptr, 10);
    return n >= 1 && n <= 99 ? (int)n : -1;
}

int check_key_store_dir(void)
{
    if (key_store_dir[0] == '\0') {
        VQX_LOG("%s%s(): Key storage directory not set\n", __func__);
        return KEY_FAILED;
    }
    return KEY_OK;
}

// Wraps glob for application paths. On 0 the caller owns the result and must call globfree. No
// match is an ordinary answer and is not logged, unlike the other failures.
int key_file_find(const char *pattern, glob_t *result)
{
    if (pattern == nullptr || result == nullptr)
        return GLOB_ABORTED;
    /* The pattern is an application path: searched inside the root, and the
     * matches given back without it. */
    std::string rooted = vqx_path(pattern);
    // Without GLOB_NOSORT the matches come back sorted, and the four fixed digits make that
    // numeric order within one kind.
    int rc = glob(rooted.c_str(), 0, nullptr, result);
    switch (rc) {
    case 0:
    case GLOB_NOMATCH:
        break;
    case GLOB_NOSPACE:
        VQX_LOG("%s%s(): Failed on glob no space, error %i\n", __func__, errno);
        break;
    case GLOB_ABORTED:
        VQX_LOG("%s%s(): Failed on glob Aborted, error %i\n", __func__, errno);
        break;
    default:
        VQX_LOG("%s%s(): Failed on glob result %i, error %i\n", __func__, rc, errno);
        break;
    }
    if (rc == 0) {
        // The root is whatever vqx_path put in front of the pattern. If "/keys/a*" (8 characters)
        // became "/base/keys/a*" (13), cut is 5 and "/base/keys/ab" turns into "/keys/ab". The
        // text is moved inside its own buffer, which overlaps, and the pointers stay as they are
        // so that globfree still works.
        size_t cut = strlen(pattern) < rooted.size() ? rooted.size() - strlen(pattern) : 0;
        for (size_t i = 0; i < result->gl_pathc && cut > 0; i++)
            memmove(result->gl_pathv[i], result->gl_pathv[i] + cut,
                    strlen(result->gl_pathv[i] + cut) + 1);
    }
    return rc;
}

// Tests only that the four certificate files can be read, not what they contain. The first missing
// one in table order decides the result, so with several missing the caller hears of the others
// only after that one is there.
int check_installed_key_chain(void)
{
    struct Cert {
        const char *path;
        int code;
    } chain[] = {{TAVIX_CERT_PATH, KEY_NO_TAVIX_CERT},
                 {PROD_CERT_PATH, KEY_NO_PROD_CERT},
                 {TERMINAL_CERT_PATH, KEY_NO_TERMINAL_CERT},
                 {KEYSIGN_CERT_PATH, KEY_NO_KEYSIGN_CERT}};
    for (const Cert &c : chain) {
        if (vqx_access(c.path, R_OK) == 0)
            continue;
        switch (c.code) {
        case KEY_NO_TAVIX_CERT:
            VQX_LOG("%s%s(): The Tavix certificate chain is not installed.\n", __func__);
            break;
        case KEY_NO_PROD_CERT:
            VQX_LOG("%s%s(): The Product Signing public key certificate is not installed "
                    "%s.\n",
                    __func__, c.path);
            break;
        case KEY_NO_TERMINAL_CERT:
            VQX_LOG("%s%s(): The Terminal public key certificate is not installed.\n",
                    __func__);
            break;
        default:
            VQX_LOG("%s%s(): The main user key signing certificate is not installed.\n",
                    __func__);
            break;
        }
        return c.code;
    }
    return KEY_OK;
}

// Collects the state of the store in a local copy and hands it over at the end, so a failed call
// leaves *status as it was. Finding no key of a kind is not a failure: its flag stays 0.
int get_key_status(KeyStatus *status, mstr *sred_key_path, mstr *pin_key_path)
{
    if (status == nullptr) {
        VQX_LOG("%s%s(): Invalid argument\n", __func__);
        return KEY_FAILED;
    }
    if (check_key_store_dir() != 0)
        return KEY_FAILED;
    int chain = check_installed_key_chain();
    if (chain != 0)
        return chain;
    KeyStatus st = {};
    char path[KEY_PATH_MAX];
    if (!join_path(path, installed_keys_path, TEMP_RSA_KEYLOAD_CERT_NAME))
        return KEY_FAILED;
    st.temp_keyload_cert = exists(path);

    std::string pin, sred, rsa;
    // Several PIN keys are let through here, since they must not block SRED work that only needs
    // its own key. get_encrypted_pin_block counts the PIN keys itself.
    int rc = find_single(dukpt_pin_key_file_pattern, &pin, true);
    if (rc == 0) {
        st.pin_key = 1;
        int info = info_exists(pin);
        if (info < 0)
            return KEY_FAILED;
        st.pin_key_info = (uint8_t)info;
    } else if (rc != GLOB_NOMATCH) {
        return KEY_FAILED;
    }
    rc = find_single(dukpt_sred_key_file_pattern, &sred);
    if (rc == 0) {
        st.sred_key = 1;
        int info = info_exists(sred);
        if (info < 0)
            return KEY_FAILED;
        st.sred_key_info = (uint8_t)info;
    } else if (rc != GLOB_NOMATCH) {
        // Two SRED keys get their own code, so the caller can tell a crowded folder from a failed
        // search.
        return rc == KEY_TOO_MANY ? KEY_TOO_MANY : KEY_FAILED;
    }
    rc = find_single(rsa_date_sign_key_file_pattern, &rsa);
    if (rc == 0)
        st.rsa_date_sign_key = 1;
    else if (rc != GLOB_NOMATCH)
        return rc == KEY_TOO_MANY ? KEY_TOO_MANY : KEY_FAILED;

    // The path outputs are optional and are written only when the key exists. A caller must look
    // at the flag in the status before it uses the path.
    if ((st.sred_key && sred_key_path && mstr_strcpy(sred_key_path, sred.c_str()) != 0) ||
        (st.pin_key && pin_key_path && mstr_strcpy(pin_key_path, pin.c_str()) != 0)) {
        VQX_LOG("%s%s(): Error failed to store SRED mpk file path.", __func__);
        return KEY_FAILED;
    }
    *status = st;
    return KEY_OK;
}

// Only the first character of the version decides. "B2" gives 0 and "C1" gives 1, as only letters
// above 'B' count; "6.3" gives 0 and "8.0" gives 1.
int get_os_mac_support(int *flag)
{
    /* A device without a Software line leaves the texts empty: no version read. */
    char name[32] = "", version[32] = "";
    if (flag == nullptr || GetOSNameVersion(name, version, sizeof name, sizeof version) != 0 ||
        version[0] == '\0') {
        VQX_LOG("%s%s(): Error: Failed to get OS version and Name\n", __func__);
        return KEY_FAILED;
    }
    /* Versions from C (and every lower-case letter) and from 7 to 9 have it. */
    const unsigned char c = (unsigned char)version[0];
    *flag = isalpha(c) ? c > 'B' : (c >= '7' && c <= '9');
    return KEY_OK;
}

// The setting is stored as the presence of a file whose content does not matter. Clearing it when
// the file is already absent therefore succeeds.
int set_mac_support(int flag)
{
    char path[KEY_PATH_MAX];
    if (check_key_store_dir() != 0 || !join_path(path, key_store_dir, OS_MAC_SUPPORT_FLAG_FILE))
        return KEY_FAILED;
    if (!flag) {
        if (vqx_unlink(path) != 0 && errno != ENOENT)
            return KEY_FAILED;
        return KEY_OK;
    }
    int fd = vqx_open(path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) {
        VQX_LOG("%sError: Failed to open file %s\n", path);
        return KEY_FAILED;
    }
    close(fd);
    return KEY_OK;
}

// Looks at the flag file on each call, so there is no cached copy to keep in step. Before a store
// is set the answer is 0.
int get_mac_support(void)
{
    char path[KEY_PATH_MAX];
    return key_store_dir[0] != '\0' && join_path(path, key_store_dir, OS_MAC_SUPPORT_FLAG_FILE) &&
           exists(path);
}


namespace {

/* Reads the whole file at path (at most KM_MAC_FILE_MAX bytes) into content:
 * 0, KEY_MAC_FAILED when it cannot be opened or examined or is too large,
 * KEY_FAILED when it cannot be read. */
int read_mac_file(const char *path, std::vector<uint8_t> *content)
{
    // The size is taken from the open descriptor rather than from the path, so it belongs to the
    // same file that is read below.
    int fd = path != nullptr ? open_host_file(path, O_RDONLY) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return KEY_MAC_FAILED;
    }
    if (st.st_size > KM_MAC_FILE_MAX) {
        VQX_LOG("%sError file size too large for MAC\n");
        close(fd);
        return KEY_MAC_FAILED;
    }
    // From here a successful fdopen owns the descriptor, and fclose closes both. Only when fdopen
    // fails must the descriptor be closed directly.
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return KEY_MAC_FAILED;
    }
    /* One byte more than the limit: a file that grew since stat is refused. */
    content->resize(KM_MAC_FILE_MAX + 1);
    size_t n = fread(content->data(), 1, content->size(), f);
    int err = ferror(f) ? errno : 0;
    fclose(f);
    // The number of bytes read must equal the size seen before. A file of 100 bytes that has grown
    // to 120 yields 120 and is refused, and one that has shrunk is refused as well, so a MAC never
    // covers a half-written state. An empty file passes with no content.
    if (err != 0 || n != static_cast<size_t>(st.st_size)) {
        VQX_LOG("%sError Failed to read file data. Read %i bytes. Error %i\n", (int)n, err);
        return KEY_FAILED;
    }
    content->resize(n);
    return KEY_OK;
}

/* Runs op over the whole content of the file at path, or returns the result
 * of read_mac_file. */
int with_mac_file(const char *path, const std::function<int(mbuf *)> &op)
{
    std::vector<uint8_t> content;
    int rc = read_mac_file(path, &content);
    if (rc != 0)
        return rc;
    // The buffer only borrows the vector's memory and is valid until op returns. op must not keep
    // a pointer to it.
    mbuf data = {MBUF_BUFFER, 1, (uint32_t)content.size(), (uint32_t)content.capacity(),
                 content.data()};
    return op(&data);
}

} // namespace

// A refused MAC is still a completed check and returns KEY_OK, so the caller must read *valid as
// well as the result. With any other result *valid has not been written and says nothing. The
// check uses the SRED key now loaded, or loads one.
int verify_mac_data(mbuf *data, mbuf *mac, uint8_t *valid)
{
    if (!is_bytes(data) || !is_bytes(mac) || mbuf_rawsize(mac) != KM_MAC_SIZE ||
        valid == nullptr)
        return KEY_MAC_FAILED;
    int acquirer = 0;
    int rc = sred_key_for_mac(&acquirer, nullptr);
    if (rc != 0)
        return rc;
    switch (sapi_mac_verify(mac, data, (uint8_t)acquirer)) {
    case SAPI_MAC_ACCEPTED:
        *valid = 1;
        return KEY_OK;
    case SAPI_MAC_REFUSED:
        *valid = 0;
        return KEY_OK;
    default: /* the check was not made: no verdict on the MAC */
        return KEY_MAC_FAILED;
    }
}

// Capturing by reference is sound because with_mac_file runs the operation before it returns. When
// the file cannot be read no key is touched, as reading comes first.
int verify_mac_file(const char *path, mbuf *mac, uint8_t *valid)
{
    return with_mac_file(path, [&](mbuf *data) { return verify_mac_data(data, mac, valid); });
}

int generate_mac_file(const char *path, mbuf *mac, uint8_t *ksn)
{
    return with_mac_file(path, [&](mbuf *data) { return generate_mac(data, mac, ksn); });
}

/* ---- Remote key injection ---- */

const char *const rki_file_patterns[RKI_FILE_PATTERN_COUNT] = {
    "HSM.crt", "kbpk*",    "dukpt*",   "pin-enc*", "master-key*",
    "sred-enc*", "sred-dec*", "mac-gen*", "rsa*",     "3des*"};

// folder must already end in '/'. The list is emptied first, so after no match or a failure it
// holds nothing from an earlier call. No match has its own result, which callers treat as an empty
// list, not as an error.
int key_files(const char *folder, const char *pattern, std::vector<std::string> *out)
{
    char full[KEY_PATH_MAX];
    out->clear();
    if (folder == nullptr || pattern == nullptr || !join_path(full, folder, pattern))
        return KEY_FAILED;
    glob_t g;
    int rc = key_file_find(full, &g);
    if (rc == GLOB_NOMATCH)
        return GLOB_NOMATCH;
    if (rc != 0)
        return KEY_FAILED;
    // The names are copied into strings here, before globfree releases the originals.
    out->assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    return 0;
}

namespace {

// The result points into path itself, so the string must outlive it and stay unchanged.
const char *base_of(const std::string &path)
{
    const char *slash = strrchr(path.c_str(), '/');
    return slash ? slash + 1 : path.c_str();
}

/* A folder path with its trailing '/'. */
std::string as_folder(const char *folder)
{
    std::string f = folder;
    if (f.empty() || f.back() != '/')
        f += '/';
    return f;
}

/* path with the text from its last '.' replaced by ext. */
std::string with_extension(const std::string &path, const char *ext)
{
    // "dukpt-sred-0042.tr31" with ".mpk" gives "dukpt-sred-0042.mpk". In "/a.b/key" the last dot
    // is at 2, before the last slash at 4, so it belongs to a folder and the extension is appended
    // instead. Patterns can be passed too, as their text before the dot is kept.
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + ext;
    return path.substr(0, dot) + ext;
}

/* Removes a file that should go: 0 when it is gone (also when it was not
 * there), else 1. */
int remove_gone(const std::string &path)
{
    return vqx_unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : 1;
}

/* Removes the data block and IKSN files of a DUKPT key: 0 when both are
 * gone (also when they were not there), else 1. */
int remove_dukpt_files(const std::string &key)
{
    char info[KEY_PATH_MAX], iksn[KEY_PATH_MAX];
    // Both names are worked out before anything is removed, so a name that does not fit leaves
    // both files in place.
    if (get_dukpt_info_file_name(key.c_str(), info, sizeof info) != 0 ||
        get_dukpt_iksn_file_name(key.c_str(), iksn, sizeof iksn) != 0)
        return 1;
    return remove_gone(info) != 0 || remove_gone(iksn) != 0 ? 1 : 0;
}

/* Loads a key file into register 0 for acquirer 0, the registers of the
 * system's own keys. */
int load_own_key(const char *path)
{
    // The mark is cleared before the load, because even a failed load may have replaced the SRED
    // key in register 0.
    sred_key_register_loaded(0);
    return sapi_op_key_load_file(path, 0, 0, nullptr);
}

/* Copies file into folder under its own name: 0 or 1. */
int export_file(const char *file, const std::string &folder)
{
    // folder must end in '/', since the file name is appended directly. A file of the same name in
    // the folder is the expected target of the copy, as when a fresh certificate is exported
    // again.
    std::string to = folder + get_file_name(file);
    return to.size() < KEY_PATH_MAX && file_copy(file, to.c_str(), 0600) == 0 ? 0 : 1;
}

} // namespace

// First phase of key injection: makes a temporary RSA pair and its certificate, then exports three
// certificates and the next IKSN for the key sender. The private key file stays in the installed
// folder, where install_package loads it to take in the package that comes back.
int initialise_key_injection(const char *folder)
{
    VQX_LOG("%s%s()\n", __func__);
    char key[KEY_PATH_MAX], cert[KEY_PATH_MAX], workaround[KEY_PATH_MAX];
    if (check_key_store_dir() != 0 || folder == nullptr ||
        !join_path(key, installed_keys_path, TEMP_RSA_KEYLOAD_KEY_NAME) ||
        !join_path(cert, installed_keys_path, TEMP_RSA_KEYLOAD_CERT_NAME) ||
        !join_path(workaround, installed_keys_path, SAPI_WORKAROUND_KEY_NAME))
        return KEY_FAILED;
    const std::string out = as_folder(folder);
    // Checked, like the folder below, before any key is generated, so a bad destination does not
    // replace the temporary pair of an injection already under way.
    if (out.size() + strlen(DUKPT_IKSN_FILE_NAME) >= KEY_PATH_MAX)
        return KEY_FAILED;
    DIR *d = vqx_opendir(folder);
    if (d == nullptr) {
        VQX_LOG("%s%s(): Error: %s is not a valid directory\n", __func__, folder);
        return KEY_EXPORT_FAILED;
    }
    closedir(d);
    int rc = check_installed_key_chain();
    if (rc != 0)
        return rc;
    if (load_own_key(workaround) != 0) {
        VQX_LOG("%s%s(): Failed to load sapi prep key\n", __func__);
        return KEY_REGISTER_LOAD_FAILED;
    }
    VQX_LOG("%s%s(): Generating a temporary RSA key pair %s...\n", __func__, key);
    if (sapi_op_key_generate(SAPI_KEY_RSA, key, 0) != 0)
        return KEY_NO_TEMP_RSA_KEY;
    VQX_LOG("%s%s(): Loading the temporary RSA key pair into the working key register...\n",
            __func__);
    // sapi_op_x509_generate is given no key, only the output path, so the new pair has to be in
    // the working register before the certificate is made.
    if (load_own_key(key) != 0)
        return KEY_REGISTER_LOAD_FAILED;
    VQX_LOG("%s%s(): Generating a temporary public key certificate...\n", __func__);
    if (sapi_op_x509_generate(cert) != 0)
        return KEY_NO_TEMP_CERT;
    VQX_LOG("%s%s(): Exporting certificates...\n", __func__);
    // Pairs each exported file with the message for its failure, so the loop can stop at the first
    // one that cannot be copied and still say which it was.
    const struct {
        const char *file, *failure;
    } exports[] = {
        {PROD_CERT_PATH, "%s%s(): Failed to copy the Product Signing public key certificate "
                         "to the Mass Storage Device.\n"},
        {TERMINAL_CERT_PATH, "%s%s(): Failed to copy the Terminal public key certificate to "
                             "the Mass Storage Device.\n"},
        {cert, "%s%s(): Failed to copy the Temporary public key certificate to the Mass "
               "Storage Device.\n"},
    };
    for (const auto &e : exports) {
        if (export_file(e.file, out) != 0) {
            VQX_LOG(e.failure, __func__);
            return KEY_EXPORT_FAILED;
        }
    }
    if (export_dukpt_iksn((out + DUKPT_IKSN_FILE_NAME).c_str()) != 0) {
        VQX_LOG("%s%s(): Failed to create the next KSN.\n", __func__);
        return KEY_EXPORT_FAILED;
    }
    // Pushes the copied files out to the storage device, which may be unplugged as soon as this
    // returns.
    sync();
    return KEY_OK;
}

// Copies only names that match rki_file_patterns into the key store and leaves the originals in
// place; install_keys_from_dir removes them later. Renaming comes last because the old names must
// have been copied before they can be changed.
int import_key_files(const char *folder)
{
    if (folder == nullptr || check_key_store_dir() != 0)
        return KEY_FAILED;
    const std::string from = as_folder(folder);
    for (const char *pattern : rki_file_patterns) {
        std::vector<std::string> files;
        if (key_files(from.c_str(), pattern, &files) == KEY_FAILED)
            return KEY_FAILED;
        for (const std::string &f : files) {
            VQX_LOG("%s%s(): File: %s\n", __func__, f.c_str());
            /* A file that cannot be copied is missed by the step that needs it. */
            export_file(f.c_str(), key_store_dir);
        }
    }
    return rename_legacy_rki_files();
}

// A missing old file counts as done, so packages with current names pass through unchanged. An
// existing new file is never overwritten: having both names means two candidates for one key, and
// the import stops.
int legacy_key_file_rename(const char *old_name, const char *new_name)
{
    char from[KEY_PATH_MAX], to[KEY_PATH_MAX];
    if (old_name == nullptr || new_name == nullptr ||
        !join_path(from, key_store_dir, old_name) || !join_path(to, key_store_dir, new_name))
        return KEY_FAILED;
    if (!exists(from))
        return KEY_OK;
    if (exists(to)) {
        VQX_LOG("%s%s(): %s rename failed: File already exists\n", __func__, to);
        return KEY_FAILED;
    }
    if (vqx_rename(from, to) != 0) {
        VQX_LOG("%s%s(): %s rename failed: %s\n", __func__, to, strerror(errno));
        return KEY_FAILED;
    }
    return KEY_OK;
}

int rename_legacy_rki_files(void)
{
    const char *const renames[][2] = {
        {DUKPT_IKSN_LEGACY_FILE_NAME, DUKPT_IKSN_NEW_FILE_NAME},
        {DUKPT_IPEK_LEGACY_FILE_NAME, DUKPT_IPEK_NEW_FILE_NAME},
        {KBPK_LEGACY_FILE_NAME, KBPK_NEW_FILE_NAME},
        {KBPK_SIG_LEGACY_FILE_NAME, KBPK_SIG_NEW_FILE_NAME},
    };
    for (const auto &r : renames)
        if (legacy_key_file_rename(r[0], r[1]) != 0)
            return KEY_FAILED;
    return KEY_OK;
}

// Removes only names that match rki_file_patterns; other files stay. The wildcard does not cross a
// '/', so cleaning the key store does not reach into the installed keys folder. A file that cannot
// be removed is logged and the rest still go; the result is a failure only for a bad argument or
// search.
int clean_key_dir(const char *folder)
{
    if (folder == nullptr)
        return KEY_FAILED;
    const std::string dir = as_folder(folder);
    for (const char *pattern : rki_file_patterns) {
        std::vector<std::string> files;
        int rc = key_files(dir.c_str(), pattern, &files);
        if (rc == KEY_FAILED)
            return KEY_FAILED;
        if (files.empty())
            VQX_LOG("%s%s(): No files match.\n", __func__);
        for (const std::string &f : files) {
            VQX_LOG("%s%s(): File to remove: %s\n", __func__, f.c_str());
            if (vqx_unlink(f.c_str()) != 0)
                VQX_LOG("%s%s(): Failed to remove %s, Error %i\n", __func__, f.c_str(), errno);
        }
    }
    return KEY_OK;
}

// Has to run before the KBPKs of the same package, because the common name of the installed HSM
// certificate decides whether an acquirer gets its PIN marker.
int install_hsm_certificate(void)
{
    char supplied[KEY_PATH_MAX];
    if (check_key_store_dir() != 0 || !join_path(supplied, key_store_dir, HSM_CERT_NAME))
        return KEY_FAILED;
    if (vqx_access(supplied, R_OK) != 0) {
        VQX_LOG("%s%s(): HSM.crt has not been supplied.\n", __func__);
        return KEY_NO_HSM_CERT;
    }
    /* The device tool checks the supplied certificate and puts it in place of
     * the installed one: the installed certificate is never removed first, so
     * a refused one leaves it, and every KBPK check that needs it, working. */
    int rc = sys_tavix_auth("--install-cert", supplied, nullptr, nullptr);
    if (rc != 0) {
        VQX_LOG("%s%s(): install HSM.crt call to tavix-auth failed, code %i.\n", __func__, rc);
        return KEY_HSM_INSTALL_FAILED;
    }
    SetJMupsSupport();
    return KEY_OK;
}

// Answers from the marker file alone: KEY_OK means that PIN-NNNN exists for the acquirer, and
// anything else, a number outside 1..99 included, is a refusal.
int check_acq_id_pin_use(int acquirer)
{
    char name[16], marker[KEY_PATH_MAX];
    if (acquirer < 1 || acquirer > 99)
        return KEY_FAILED;
    snprintf(name, sizeof name, "PIN-%04d", acquirer);
    return join_path(marker, installed_keys_path, name) && exists(marker) ? KEY_OK
                                                                          : KEY_FAILED;
}

// Keeps the acquirer's KBPK, its signature and the temporary RSA key together, so that a later
// start-up can repeat the KBPK upgrade. It must run before install_package deletes the temporary
// RSA key, which cannot be made again.
int save_pin_key_load_files(int acquirer)
{
    if (acquirer < 1 || acquirer > 99 || check_key_store_dir() != 0)
        return KEY_FAILED;
    char folder[KEY_PATH_MAX];
    if (!join_path(folder, installed_keys_path, PIN_KEY_DIR) || !ensure_folder(__func__, folder))
        return KEY_FAILED;
    /* Only the files of this acquirer's last KBPK may be found there later. */
    if (remove_tree(folder, true) != 0) {
        VQX_LOG("%s%s(): Error: Failed to empty %s\n", __func__, folder);
        return KEY_FAILED;
    }
    char kbpk[32], sig[32];
    snprintf(kbpk, sizeof kbpk, "kbpk-%04d.rsa", acquirer);
    snprintf(sig, sizeof sig, "kbpk-%04d.rsa.sig", acquirer);
    // The casts give the two arrays the same pointer type as the third name, which the braced list
    // needs. Any file that cannot be copied fails the whole save, as the three are only useful
    // together.
    for (const char *name : {(const char *)kbpk, (const char *)sig, TEMP_RSA_KEYLOAD_KEY_NAME}) {
        char from[KEY_PATH_MAX];
        if (!join_path(from, installed_keys_path, name) || export_file(from, folder) != 0)
            return KEY_FAILED;
        VQX_LOG("%s%s():  %s\n", __func__, from);
    }
    return KEY_OK;
}

// Takes the .tr31 pattern of a kind and removes that kind for all acquirers, not only the one
// being installed. This keeps the rule of one key per kind that find_single and find_direct_key
// enforce.
int check_and_remove_existing_keys(const char *pattern)
{
    if (pattern == nullptr || check_key_store_dir() != 0)
        return KEY_REMOVE_FAILED;
    const bool dukpt = strncmp(pattern, "dukpt", 5) == 0;
    /* Every TR-31 copy of the kind with its key file, and every key file of the
     * kind even without its copy: the kind is replaced as a whole. */
    std::vector<std::string> copies, keys;
    if (key_files(installed_keys_path, pattern, &copies) == KEY_FAILED ||
        key_files(installed_keys_path, with_extension(pattern, ".mpk").c_str(), &keys) ==
            KEY_FAILED)
        return KEY_REMOVE_FAILED;
    // Adds the key name behind each copy that has no key file of its own. If only
    // dukpt-sred-0042.tr31 is left, dukpt-sred-0042.mpk still joins the list, so its copy and
    // DUKPT files are removed too.
    for (const std::string &c : copies) {
        std::string key = with_extension(c, ".mpk");
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    }
    for (const std::string &key : keys) {
        std::string copy = with_extension(key, ".tr31");
        VQX_LOG("%s%s(): Uninstalling files:\n\t%s\n\t%s\n", __func__, copy.c_str(),
                key.c_str());
        /* The key's DUKPT files go first: they are found only through the key
         * file (or its copy), so a removal cut short leaves that file behind
         * and the next removal finishes it. A file already gone counts as
         * removed. */
        if ((dukpt && remove_dukpt_files(key) != 0) || remove_gone(copy) != 0 ||
            remove_gone(key) != 0)
            return KEY_REMOVE_FAILED;
    }
    return KEY_OK;
}

// Replaces the key of one kind by the single matching file in the key store. The new key is
// checked and built beside the installed one first; only then is the old one removed and the new
// one renamed into place. KEY_NONE means that no such file was supplied, which install_package
// accepts.
int install_keys(const char *pattern, int offset)
{
    std::vector<std::string> found;
    if (pattern == nullptr || check_key_store_dir() != 0)
        return KEY_FAILED;
    int rc = key_files(key_store_dir, pattern, &found);
    if (rc == KEY_FAILED)
        return KEY_FAILED;
    if (found.empty())
        return KEY_NONE;
    if (found.size() > 1) {
        VQX_LOG("%s%s(): Key install failed. More that one key of same type supplied. %s. "
                "Result %i\n",
                __func__, pattern, KEY_TOO_MANY);
        return KEY_TOO_MANY;
    }
    const std::string &tr31 = found.front();
    const std::string name = base_of(tr31);
    // Used for the log line only, so that the digits appear as written; the number that counts
    // comes from key_file_acquirer. The bounds test keeps substr from throwing on a short name.
    const std::string digits =
        offset >= 0 && (size_t)offset <= name.size() ? name.substr((size_t)offset, 4) : "";
    VQX_LOG("%s%s(): Found file %s. Acquirer ID %s.\n", __func__, tr31.c_str(), digits.c_str());
    const int acquirer = key_file_acquirer(tr31.c_str(), offset);
    if (acquirer < 0) {
        VQX_LOG("%s%s(): Invalid acquirer ID found.\n", __func__);
        return KEY_FAILED;
    }

    /* Everything that can refuse the new key is asked before the installed key
     * of the kind is touched. */
    if (name.find("pin") != std::string::npos) {
        if (check_acq_id_pin_use(acquirer) != 0) {
            VQX_LOG("%s%s(): PIN key rejected as HSM is not PCI PIN approved\n", __func__);
            return KEY_NOT_PCI_PIN;
        }
        const std::string number = std::to_string(acquirer);
        // 0 accepts the KBPK as it is. 1 also lets the PIN key in, but first saves the KBPK files
        // for the upgrade at start-up, so a failed save stops the installation. Any other answer
        // refuses the key.
        switch (sys_tavix_auth("--verify-kbpk-pci-pin", number.c_str(), nullptr, nullptr)) {
        case 0:
            break;
        case 1:
            if (save_pin_key_load_files(acquirer) != 0)
                return KEY_FAILED;
            break;
        default:
            VQX_LOG("%s%s(): PIN key rejected as HSM is not PCI PIN approved\n", __func__);
            return KEY_NOT_PCI_PIN;
        }
    }
    const std::string key = std::string(installed_keys_path) + with_extension(name, ".mpk");
    // The staged file lies in the same folder, so the final step is a plain rename. Its name ends
    // in ".mpk.new" and does not match the key patterns, so a leftover is never taken for an
    // installed key.
    const std::string staged = key + ".new";
    if (staged.size() >= KEY_PATH_MAX)
        return KEY_FAILED;
    VQX_LOG("%s%s(): Key will be installed to %s\n", __func__, key.c_str());
    const bool dukpt = strncmp(pattern, "dukpt", 5) == 0;
    if (dukpt) {
        char iksn[KEY_PATH_MAX];
        // The IKSN name is derived from the TR-31 name, so the file must lie beside it in the key
        // store. Without it the key could not start its KSN sequence, hence the refusal while the
        // old key is still installed.
        if (get_dukpt_iksn_file_name(tr31.c_str(), iksn, sizeof iksn) != 0 || !exists(iksn)) {
            VQX_LOG("%s%s(): Error no initial key serial number present.\n", __func__);
            return KEY_NO_IKSN;
        }
        if (validate_IKSN(iksn) != 0)
            return KEY_BAD_IKSN;
    }
    /* The device tool checks the key block while making the key file beside
     * the installed one. */
    if (install_tr31_key(std::to_string(acquirer).c_str(), tr31.c_str(), staged.c_str()) != 0 ||
        !exists(staged.c_str())) {
        remove_gone(staged);
        return KEY_TR31_FAILED;
    }
    // Up to here a refusal leaves the installed key untouched. Once this call has begun, a failure
    // can leave the kind without a key, so new checks belong above it.
    if (check_and_remove_existing_keys(pattern) != 0) {
        remove_gone(staged);
        return KEY_REMOVE_FAILED;
    }
    // Must follow the removal: when the new key has the same acquirer as the old one, their IKSN
    // files share a name, and the removal would delete the new one.
    if (dukpt && (rc = install_dukpt_iksn(tr31.c_str(), installed_keys_path)) != 0) {
        remove_gone(staged);
        return rc;
    }
    /* A data block of the name left by anything earlier belongs to another
     * key: the new key must start with its own initial load. */
    char info[KEY_PATH_MAX];
    if (dukpt && (get_dukpt_info_file_name(key.c_str(), info, sizeof info) != 0 ||
                  remove_gone(info) != 0)) {
        remove_gone(staged);
        return KEY_REMOVE_FAILED;
    }
    // The key becomes visible to the searches only now, when its IKSN is in place and no old data
    // block is left to be used with it.
    if (vqx_rename(staged.c_str(), key.c_str()) != 0) {
        remove_gone(staged);
        return KEY_TR31_FAILED;
    }
    // The key already works at this point, so a copy that cannot be kept is only logged. Later
    // removals also start from the key file and do not depend on the copy.
    if (export_file(tr31.c_str(), installed_keys_path) != 0 || vqx_unlink(tr31.c_str()) != 0)
        VQX_LOG("%s%s(): Error: Failed to move %s into %s\n", __func__, tr31.c_str(),
                installed_keys_path);
    // The register may still hold the replaced SRED key. Clearing the status makes the next
    // operation load from the new file rather than go on with the old key and KSN.
    if (name.find("sred") != std::string::npos)
        init_sred_key_status();
    return KEY_OK;
}

int install_dukpt_sred_keys(void)
{
    if (check_key_store_dir() != 0)
        return KEY_FAILED;
    return install_keys(dukpt_sred_key_tr31_file_pattern.pattern,
                        dukpt_sred_key_tr31_file_pattern.offset);
}

int install_dukpt_pin_keys(void)
{
    if (check_key_store_dir() != 0)
        return KEY_FAILED;
    return install_keys(dukpt_pin_key_tr31_file_pattern.pattern,
                        dukpt_pin_key_tr31_file_pattern.offset);
}

// Tries both files even when the first cannot be removed, and skips null paths. Files that are
// already gone count as removed.
int remove_temp_keyload_certifcate(const char *key_path, const char *cert_path)
{
    int rc = KEY_OK;
    for (const char *p : {key_path, cert_path}) {
        if (p != nullptr && vqx_unlink(p) != 0 && errno != ENOENT) {
            VQX_LOG("%s%s(): Failed to remove %s, Error %i\n", __func__, p, errno);
            rc = KEY_FAILED;
        }
    }
    return rc;
}

namespace {

/* The steps of the second phase after the import. */
int install_package(void)
{
    // The order matters: the HSM certificate decides on PIN markers, the temporary RSA key must be
    // in its register before the KBPKs are installed, and an accepted KBPK removes its acquirer's
    // other keys. The working keys therefore come last.
    int rc = install_hsm_certificate();
    if (rc != 0)
        return rc;
    char key[KEY_PATH_MAX], cert[KEY_PATH_MAX];
    if (!join_path(key, installed_keys_path, TEMP_RSA_KEYLOAD_KEY_NAME) ||
        !join_path(cert, installed_keys_path, TEMP_RSA_KEYLOAD_CERT_NAME))
        return KEY_FAILED;
    if (load_own_key(key) != 0)
        return KEY_REGISTER_LOAD_FAILED;
    rc = install_kbpks(key_store_dir, installed_keys_path);
    if (rc != 0 && rc != KEY_NONE)
        return rc;
    // KEY_NONE only says that the package holds no key of this kind. It is remembered rather than
    // returned, so the other kinds are still tried.
    const int sred = install_dukpt_sred_keys();
    if (sred != 0 && sred != KEY_NONE) {
        VQX_LOG("%s%s(): SRED key install Failed %i\n", "install_keys_from_dir", sred);
        return sred;
    }
    const int pin = install_dukpt_pin_keys();
    if (pin != 0 && pin != KEY_NONE) {
        VQX_LOG("%s%s(): Error: PIN Key install failed: %i\n", "install_keys_from_dir", pin);
        return pin;
    }
    rc = install_keys(tdes_pan_token_key_tr31_file_pattern.pattern,
                      tdes_pan_token_key_tr31_file_pattern.offset);
    VQX_LOG("%s%s(): Result %i\n", "install_keys_from_dir", rc);
    if (rc != 0 && rc != KEY_NONE) {
        VQX_LOG("%s%s(): Error: 3DES Key install failed: %i\n", "install_keys_from_dir", rc);
        return rc;
    }
    rc = install_keys(rsa_date_sign_key_tr31_file_pattern.pattern,
                      rsa_date_sign_key_tr31_file_pattern.offset);
    VQX_LOG("%s%s(): Result %i\n", "install_keys_from_dir", rc);
    if (rc != 0 && rc != KEY_NONE) {
        VQX_LOG("%s%s(): Error: RSA date sign Key install failed: %i\n",
                "install_keys_from_dir", rc);
        return rc;
    }
    // Only the two DUKPT kinds count here. A package with just a PAN token or date signing key
    // installs it, yet the result is KEY_NONE and the temporary pair is kept.
    if (sred == KEY_NONE && pin == KEY_NONE)
        return KEY_NONE; /* the temporary key pair stays for another package */
    remove_temp_keyload_certifcate(key, cert);
    return KEY_OK;
}

} // namespace

// Second phase of key injection: copies the package into the key store, installs it from there and
// cleans both folders. The sender's folder is emptied of key files too, so a failed package has to
// be supplied again. A failed cleaning is logged and does not change the result.
int install_keys_from_dir(const char *folder)
{
    VQX_LOG("%s%s()\n", __func__);
    if (folder == nullptr || check_key_store_dir() != 0)
        return KEY_FAILED;
    int rc = import_key_files(folder);
    if (rc == 0)
        rc = install_package();
    /* A package is used once: what it left is removed whether it was
     * installed or not. */
    if (clean_key_dir(folder) != 0 || clean_key_dir(key_store_dir) != 0)
        VQX_LOG("%s%s(): Error: Failed to clean the key folders\n", __func__);
    return rc;
}

/* ---- RSA date signing and PAN tokens ---- */

int32_t date_sign_rsa_key_acq_id = 0;

namespace {

/* The single installed key of a kind for direct use: 0 with its path and
 * acquirer (-1 when outside 1..99), or 1, 18, 19. */
int find_direct_key(const char *fn, const KeyFilePattern &kind, std::string *path,
                    int *acquirer)
{
    // The joined path serves only to report a path that is too long with the key kind in the
    // message; key_files builds its own.
    char pattern[KEY_PATH_MAX];
    if (check_key_store_dir() != 0)
        return KEY_FAILED;
    if (!join_path(pattern, installed_keys_path, kind.pattern)) {
        VQX_LOG("%s%s(): Error: failed to construct search path for %s.\n", fn, kind.pattern);
        return KEY_FAILED;
    }
    std::vector<std::string> keys;
    int rc = key_files(installed_keys_path, kind.pattern, &keys);
    if (rc == KEY_FAILED)
        return KEY_FAILED;
    if (keys.empty())
        return KEY_NONE;
    // No key is picked from several, because the caller could not tell which acquirer the result
    // belongs to.
    if (keys.size() > 1)
        return KEY_TOO_MANY;
    *path = keys.front();
    *acquirer = key_file_acquirer(path->c_str(), kind.offset);
    return KEY_OK;
}

/* The acquirer number written in a key file name, also outside 1..99. */
int written_acquirer(const std::string &path, int offset)
{
    // For log messages after key_file_acquirer has returned -1: for 0142 it gives 142, so the log
    // shows the number that was refused. A name too short for the offset gives 0.
    const char *base = base_of(path);
    return (size_t)offset < strlen(base) ? atoi(base + offset) : 0;
}

} // namespace

// Loads the one installed date signing key into register 0 and records its acquirer, which
// rsa_date_sign then uses. The record is set only after the load has succeeded, so a failed call
// also ends the use of an earlier key.
int load_date_sign_rsa_key(int *key_length)
{
    /* Only a key known to be in the register may be used for signing. */
    date_sign_rsa_key_acq_id = 0;
    std::string path;
    int acquirer = 0;
    int rc = find_direct_key(__func__, rsa_date_sign_key_file_pattern, &path, &acquirer);
    if (rc == KEY_NONE)
        VQX_LOG("%s%s(): Error: No RSA Date Signing key installed\n", __func__);
    if (rc != 0)
        return rc;
    if (acquirer < 0) {
        VQX_LOG("%s%s(): Error invalid acquired ID %i\n", __func__,
                written_acquirer(path, rsa_date_sign_key_file_pattern.offset));
        return KEY_BAD_ACQUIRER;
    }
    // Register 0 is shared with the PIN key and, without MAC support, with the SRED key, which is
    // marked as gone before it is overwritten.
    sred_key_register_loaded(0);
    if (sapi_op_key_load_file(path.c_str(), 0, (uint8_t)acquirer, key_length) != 0)
        return KEY_REGISTER_LOAD_FAILED;
    date_sign_rsa_key_acq_id = acquirer;
    return KEY_OK;
}

// Needs an earlier successful load_date_sign_rsa_key, with no other key put into register 0 since
// then.
int rsa_date_sign(mbuf *input, mbuf *output)
{
    if (!is_bytes(input) || !is_bytes(output)) {
        VQX_LOG("%s%s(): Invalid argument\n.", __func__);
        return KEY_FAILED;
    }
    // 0 can stand for "no key" because valid acquirers start at 1.
    if (date_sign_rsa_key_acq_id == 0) {
        VQX_LOG("%s%s(): Error: RSA date sign key not loaded or invalid\n", __func__);
        return KEY_NONE;
    }
    return sapi_rsa_priv_enc(input, output, 0, (uint8_t)date_sign_rsa_key_acq_id) == 0
               ? KEY_OK
               : KEY_CRYPT_FAILED;
}

// Encrypts with the installed PAN token key as it is, without a KSN and in ECB mode, so equal
// input gives equal output as long as the key stays the same. Tokens can be compared for that
// reason. The key is loaded for each call, so nothing needs preparing.
int data_encrypt_3des_static_ecb(mbuf *input, mbuf *output)
{
    if (!is_bytes(input) || !is_bytes(output)) {
        VQX_LOG("%s%s(): Invalid argument\n.", __func__);
        return KEY_FAILED;
    }
    std::string path;
    int acquirer = 0;
    int rc = find_direct_key(__func__, tdes_pan_token_key_file_pattern, &path, &acquirer);
    if (rc == KEY_NONE)
        VQX_LOG("%s%s(): Error: No PAN token key installed\n", __func__);
    if (rc != 0)
        return rc;
    if (acquirer < 0) {
        VQX_LOG("%s%s(): Error invalid acquired ID %i\n", __func__,
                written_acquirer(path, tdes_pan_token_key_file_pattern.offset));
        return KEY_FAILED;
    }
    // The SRED key lives in register 0 or 1, so loading register 2 does not disturb it; the call
    // keeps to the rule of announcing each load.
    sred_key_register_loaded(2);
    if (sapi_op_key_load_file(path.c_str(), 2, (uint8_t)acquirer, nullptr) != 0)
        return KEY_REGISTER_LOAD_FAILED;
    uint8_t work[1048];
    int n = 0;
    if (sapi_encrypt_buffer((const uint8_t *)mbuf_begin(input), (int)mbuf_rawsize(input), work,
                            &n, 2, (uint8_t)acquirer, SAPI_MODE_ECB) != 0)
        return KEY_CRYPT_FAILED;
    // The result is built in a local buffer, so output keeps its old content when the encryption
    // fails. Its size is set to 0 first, so that nothing of a longer earlier content remains
    // behind the new bytes.
    if (mbuf_updatesize(output, 0) != 0 || mbuf_memcpy(output, 0, work, (uint32_t)n) != 0) {
        VQX_LOG("%s%s(): Error: Failed to update encrypted data.\n", __func__);
        return KEY_FAILED;
    }
    return KEY_OK;
}
