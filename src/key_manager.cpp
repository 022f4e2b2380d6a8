/*
 * MAC verification by the security processor (see key_manager.h). The check
 * itself runs in the processor, reached through platform/secproc.h.
 */
#include "src/key_manager.h"

#include "platform/root.h"
#include "platform/secproc.h"
#include "src/logging.h"

#include <cerrno>
#include <cstring>
#include <glob.h>
#include <string>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

namespace {

bool is_bytes(mbuf *b)
{
    return b != nullptr && mbuf_valid(b) == 0 && mbuf_unitsize(b) == 1;
}

} // namespace

int verify_mac_data(mbuf *data, mbuf *mac, uint8_t *valid)
{
    if (!is_bytes(data) || !is_bytes(mac) || mbuf_rawsize(mac) != SECPROC_MAC_SIZE ||
        valid == nullptr)
        return KM_INVALID_PARAMETER;
    int ok = 0;
    if (secproc_mac_verify(static_cast<const uint8_t *>(mbuf_begin(data)),
                           static_cast<size_t>(mbuf_rawsize(data)),
                           static_cast<const uint8_t *>(mbuf_begin(mac)), &ok) != 0)
        return KM_KEY_LOAD_FAILED;
    *valid = ok ? 1 : 0;
    return 0;
}

int verify_mac_file(const char *path, mbuf *mac, uint8_t *valid)
{
    struct stat st;
    if (path == nullptr || vqx_stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return KM_INVALID_PARAMETER;
    if (st.st_size > KM_MAC_FILE_MAX) {
        VQX_LOG("%sError file size too large for MAC\n");
        return KM_INVALID_PARAMETER;
    }
    FILE *f = vqx_fopen(path, "rb");
    if (f == nullptr)
        return KM_INVALID_PARAMETER;
    /* One byte more than the limit: a file that grew since stat is refused. */
    std::vector<uint8_t> content(KM_MAC_FILE_MAX + 1);
    size_t n = fread(content.data(), 1, content.size(), f);
    int err = ferror(f) ? errno : 0;
    fclose(f);
    if (err != 0 || n != static_cast<size_t>(st.st_size)) {
        VQX_LOG("%sError Failed to read file data. Read %i bytes. Error %i\n", (int)n, err);
        return KM_READ_FAILED;
    }
    mbuf data = {MBUF_BUFFER, 1, (uint32_t)n, (uint32_t)content.size(), content.data()};
    return verify_mac_data(&data, mac, valid);
}

namespace {

/* Number of installed files matching pattern (a name pattern inside
 * installed-keys), -1 when the search fails; *first gets the first match. */
int count_installed(const char *pattern, std::string *first)
{
    std::string full = vqx_path((std::string(KEY_STORE_DIR) + INSTALLED_KEYS_DIR + pattern).c_str());
    glob_t found = {};
    int rc = glob(full.c_str(), 0, nullptr, &found);
    int n = rc == 0 ? static_cast<int>(found.gl_pathc) : rc == GLOB_NOMATCH ? 0 : -1;
    if (n > 0 && first != nullptr)
        *first = found.gl_pathv[0];
    globfree(&found);
    return n;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The DUKPT data block beside a key file: dukpt-sred-0001.mpk has its block in
 * dukpt-sred-info-0001.mpk. */
bool has_info(const std::string &key_path)
{
    size_t dash = key_path.rfind('-');
    return dash != std::string::npos &&
           exists(key_path.substr(0, dash) + "-info" + key_path.substr(dash));
}

} // namespace

int get_key_status(KeyStatus *status, mstr *, mstr *)
{
    if (status == nullptr) {
        VQX_LOG("%s%s(): Invalid argument\n", "get_key_status");
        return 1;
    }
    memset(status, 0, sizeof *status);
    std::string pin, sred;
    int keyload = count_installed("temp-keyload.crt", nullptr);
    int pins = count_installed("dukpt-pin-[0-9][0-9][0-9][0-9].mpk", &pin);
    int sreds = count_installed("dukpt-sred-[0-9][0-9][0-9][0-9].mpk", &sred);
    int dates = count_installed("rsa-date-sign-[0-9][0-9][0-9][0-9].mpk", nullptr);
    if (keyload < 0 || pins < 0 || sreds < 0 || dates < 0)
        return 1;
    if (sreds > 1 || dates > 1)
        return 19;
    status->byte[0] = keyload > 0;
    status->byte[1] = pins > 0;
    status->byte[2] = pins > 0 && has_info(pin);
    status->byte[3] = sreds > 0;
    status->byte[4] = sreds > 0 && has_info(sred);
    status->byte[5] = dates > 0;
    return 0;
}
