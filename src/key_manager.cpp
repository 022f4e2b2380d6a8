/*
 * MAC verification by the security processor (see key_manager.h). The check
 * itself runs in the processor, reached through platform/secproc.h.
 */
#include "src/key_manager.h"

#include "platform/root.h"
#include "platform/secproc.h"
#include "src/logging.h"

#include <cerrno>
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
