/*
 * DUKPT keys in the key store (see dukpt_keys.h).
 */
#include "src/dukpt_keys.h"

#include "platform/root.h"
#include "src/logging.h"
#include "src/sapiwrapper.h"
#include "src/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Keeps the files that belong to a stored DUKPT key and runs the two processor exchanges that use
// them. File names are derived from the key's own path, so callers pass that path alone. The
// initial load sends serial number and key and stores the whole answer as the key's block; a later
// load sends that block, splits the answer into KSN and new block, and stores the block before it
// gives out the KSN. init_dukpt_load_count_file must have run before the load count is read or an
// IKSN exported, since both use the path it records.
char dukpt_load_count_file_name[KEY_PATH_MAX] = "";
int dukpt_save_faults = 0;

namespace {

/* The key's name with the word after its kind replaced by word and the
 * extension by ext, in the key's folder. */
int dukpt_file_name(const char *key_path, const char *word, const char *ext, char *out,
                    size_t size)
{
    if (key_path == nullptr || out == nullptr)
        return 1;
    std::string path(key_path);
    size_t base = path.find_last_of('/');
    base = base == std::string::npos ? 0 : base + 1;
    // The last dash must lie in the file name and before the last dot. In /k/a-1.mpk base is 3,
    // dash 4 and dot 6; in /k-1/a.mpk the dash at 2 comes before base 5, so the path is refused.
    size_t dash = path.find_last_of('-');
    size_t dot = path.find_last_of('.');
    if (dash == std::string::npos || dash < base || dot == std::string::npos || dot < dash)
        return 1;
    // The dash is used twice, to end the kept prefix and to begin the number: /k/a- and info and
    // -1 and .mpk give /k/a-info-1.mpk. The key's old extension is dropped.
    std::string name = path.substr(0, dash + 1) + word + path.substr(dash, dot - dash) + ext;
    if (name.size() >= size)
        return 1;
    memcpy(out, name.c_str(), name.size() + 1);
    return 0;
}

/* Replaces the file at path with data, private to the application: 0, 1 when
 * it cannot be created, 2 when the content could not be written whole (then
 * *written, when given, the bytes that were), 3 when it is in place but its
 * folder could not be synced (a power cut may bring the old file back). */
int replace_private(const char *path, const void *data, size_t length, size_t *written = nullptr)
{
    size_t done = 0;
    // The callback's result tells file_replace whether the content is complete; an incomplete
    // write ends in the default case below, as 2.
    ReplaceResult r = file_replace(path, [&](int fd) {
        if (dukpt_save_faults > 0) {
            dukpt_save_faults--;
            done = write_count(fd, data, length / 2);
            return false;
        }
        done = write_count(fd, data, length);
        return done == length;
    }, 0600);
    if (written != nullptr)
        *written = done;
    switch (r) {
    case REPLACE_DONE:
        return 0;
    case REPLACE_CREATE_FAILED:
        return 1;
    case REPLACE_SYNC_FAILED:
        return 3;
    default:
        return 2;
    }
}

// Gives 0 to 15 for a digit of either case and -1 for anything else, a newline included. Callers
// test for the negative value before combining digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)toupper((unsigned char)c);
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* The lines of a text file ("" lines included); false when it cannot be read. */
bool read_lines(const char *path, std::vector<std::string> *lines)
{
    FILE *f = vqx_fopen(path, "r");
    if (f == nullptr)
        return false;
    char buf[512];
    std::string line;
    // fgets returns at most 511 characters, so a longer line comes in pieces that are joined until
    // one ends in a newline. The newline stays in the stored line and counts in its size.
    while (fgets(buf, sizeof buf, f) != nullptr) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            lines->push_back(line);
            line.clear();
        }
    }
    // A last line without a newline is still held here; dropping it would lose an IKSN whose file
    // does not end in one.
    if (!line.empty())
        lines->push_back(line);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

/* The line both the check and the reader of an IKSN file use: the last one
 * that begins with "IKSN:"; null when there is none. */
const std::string *iksn_line(const std::vector<std::string> &lines)
{
    const std::string *found = nullptr;
    for (const std::string &l : lines)
        if (l.compare(0, 5, "IKSN:") == 0)
            found = &l;
    return found;
}

} // namespace

int get_dukpt_info_file_name(const char *key_path, char *out, size_t size)
{
    return dukpt_file_name(key_path, "info", ".mpk", out, size);
}

int get_dukpt_iksn_file_name(const char *key_path, char *out, size_t size)
{
    return dukpt_file_name(key_path, "iksn", ".txt", out, size);
}

int init_dukpt_load_count_file(const char *path)
{
    if (path == nullptr || strlen(path) >= KEY_PATH_MAX)
        return KEY_FAILED;
    strcpy(dukpt_load_count_file_name, path);
    // An existing file is left alone, so the count carries on across restarts. The path stays
    // recorded even if creating the file fails.
    if (vqx_access(path, F_OK) == 0)
        return KEY_OK;
    return replace_private(path, "0\n", 2) == 0 ? KEY_OK : KEY_FAILED;
}

int get_dukpt_load_count(int *count)
{
    if (count == nullptr)
        return KEY_FAILED;
    if (dukpt_load_count_file_name[0] == '\0') {
        VQX_LOG("%s%s(): Error no load count file set\n", __func__);
        return KEY_FAILED;
    }
    FILE *f = vqx_fopen(dukpt_load_count_file_name, "r");
    if (f == nullptr)
        return KEY_FAILED;
    int n = 0;
    int got = fscanf(f, "%d", &n);
    fclose(f);
    if (got != 1)
        return KEY_FAILED;
    *count = n;
    return KEY_OK;
}

int validate_IKSN(const char *path)
{
    std::vector<std::string> lines;
    if (path == nullptr || !read_lines(path, &lines) || lines.empty()) {
        VQX_LOG("%s%s(): key string too short - read: %d, minimum: %d\n", __func__, 0, 26);
        return KEY_BAD_IKSN;
    }
    const std::string *line = iksn_line(lines);
    // Without an IKSN line the first line is checked in its place. It then fails on size or
    // header, and the log shows what the file really holds.
    const std::string &l = line ? *line : lines.front();
    // The minimum is 6 header characters and 20 digits. A line of 19 digits still reaches 26 with
    // its newline, but fails below because the newline at index 25 is no hex digit.
    if (l.size() < 26) {
        VQX_LOG("%s%s(): key string too short - read: %d, minimum: %d\n", __func__,
                (int)l.size(), 26);
        return KEY_BAD_IKSN;
    }
    if (l.compare(0, 6, "IKSN: ") != 0) {
        VQX_LOG("%s%s(): Incorrect IKSN key header: %.6s\n", __func__, l.c_str());
        return KEY_BAD_IKSN;
    }
    for (size_t i = 6; i < 26; i++) {
        if (hex_value(l[i]) < 0) {
            VQX_LOG("%s%s(): Invalid character %02X found inside key string at position %d\n",
                    __func__, (unsigned char)l[i], (int)i + 1);
            return KEY_BAD_IKSN;
        }
    }
    VQX_LOG("%s%s(): Format correct.\n", __func__);
    return KEY_OK;
}

int get_iksn_from_file(const char *key_path, uint8_t iksn[DUKPT_KSN_SIZE])
{
    char path[KEY_PATH_MAX];
    std::vector<std::string> lines;
    if (iksn == nullptr || get_dukpt_iksn_file_name(key_path, path, sizeof path) != 0 ||
        !read_lines(path, &lines))
        return KEY_DUKPT_INIT_FAILED;
    const std::string *line = iksn_line(lines);
    if (line == nullptr || line->size() < 26)
        return KEY_DUKPT_INIT_FAILED;
    uint8_t out[DUKPT_KSN_SIZE];
    for (size_t i = 0; i < DUKPT_KSN_SIZE; i++) {
        // Byte 0 comes from characters 6 and 7, byte 9 from 24 and 25, the last ones the size test
        // covers. The pair 3A gives 3 << 4 | 10 = 58. A bad digit leaves the caller's iksn
        // unchanged.
        int hi = hex_value((*line)[6 + 2 * i]), lo = hex_value((*line)[7 + 2 * i]);
        if (hi < 0 || lo < 0)
            return KEY_DUKPT_INIT_FAILED;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    memcpy(iksn, out, sizeof out);
    return KEY_OK;
}

int save_dukpt_info(const char *key_path, const uint8_t *data, size_t length)
{
    char path[KEY_PATH_MAX];
    if (data == nullptr || get_dukpt_info_file_name(key_path, path, sizeof path) != 0)
        return 1;
    size_t written = 0;
    int rc = replace_private(path, data, length, &written);
    if (rc == 2)
        VQX_LOG("%s%s(): Error writing to file. Bytes written = %i of %i. Error no: %i\n",
                __func__, (int)written, (int)length, errno);
    else if (rc == 3)
        VQX_LOG("%s%s(): Error: %s written but not synced. Error no: %i\n", __func__, path,
                errno);
    return rc;
}

int read_mpk_file(const char *path, uint8_t *buffer, size_t size, size_t *length)
{
    if (path == nullptr || buffer == nullptr || length == nullptr)
        return 1;
    FILE *f = vqx_fopen(path, "rb");
    if (f == nullptr)
        return 1;
    // A short count is normal at the end of the file, so ferror decides about failure. An empty
    // file succeeds with length 0, which is why dukpt_initialise_key tests the length as well.
    size_t n = fread(buffer, 1, size, f);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        return 1;
    *length = n;
    return 0;
}

int read_dukpt_info(const char *key_path, uint8_t *buffer, size_t size, size_t *length)
{
    char path[KEY_PATH_MAX];
    if (get_dukpt_info_file_name(key_path, path, sizeof path) != 0)
        return 1;
    return read_mpk_file(path, buffer, size, length);
}

int check_for_dukpt_info(const char *key_path, int *flag)
{
    char path[KEY_PATH_MAX];
    if (flag == nullptr || get_dukpt_info_file_name(key_path, path, sizeof path) != 0)
        return KEY_FAILED;
    if (vqx_access(path, F_OK) == 0) {
        *flag = 1;
        return KEY_OK;
    }
    // Only a file known to be absent gives flag 0. Other errors leave *flag unset, so a block that
    // cannot be reached is not mistaken for a key that has none.
    if (errno != ENOENT)
        return KEY_FAILED;
    *flag = 0;
    return KEY_OK;
}

// Has the processor turn IKSN and initial key into the first data block. A block already present
// is not looked for and would be replaced; check_for_dukpt_info tells beforehand.
int dukpt_initialise_key(const char *key_path, int acquirer)
{
    if (acquirer < 1 || acquirer > 99) {
        VQX_LOG("%s%s(): Error: Invalid acquired id\n", __func__);
        return KEY_BAD_ACQUIRER;
    }
    std::vector<uint8_t> data(DUKPT_KSN_SIZE + DUKPT_INITIAL_KEY_MAX);
    if (get_iksn_from_file(key_path, data.data()) != 0)
        return KEY_DUKPT_INIT_FAILED;
    size_t key_len = 0;
    if (read_mpk_file(key_path, data.data() + DUKPT_KSN_SIZE, DUKPT_INITIAL_KEY_MAX,
                      &key_len) != 0 ||
        key_len == 0) {
        VQX_LOG("%s%s(): \n*** Error reading DUKPT initial key. ***\n", __func__);
        return KEY_DUKPT_INIT_FAILED;
    }
    data.resize(DUKPT_KSN_SIZE + key_len);
    std::vector<uint8_t> request(sizeof(SapiRequestHeader) + data.size());
    SapiRequestHeader h = {SAPI_OP_DUKPT_INITIAL_LOAD, SAPI_MODE_NONE, (uint8_t)acquirer, 0,
                           (uint32_t)data.size()};
    memcpy(request.data(), &h, sizeof h);
    memcpy(request.data() + sizeof h, data.data(), data.size());
    VQX_LOG("%s%s(): SAPI write header data length: %i\n", __func__, (int)data.size());
    if (sapi_open() != 0)
        return KEY_DUKPT_INIT_FAILED;
    std::vector<uint8_t> answer(SAPI_MAX_REQUEST);
    int got = (int)answer.size();
    // Nothing is read after a failed write. got goes in as the buffer's capacity and comes back as
    // the answer's length. No return lies between sapi_open and sapi_close, so the failing paths
    // close the processor connection too.
    int rc = sapi_write((const SapiRequestHeader *)request.data(), (uint32_t)request.size()) != 0 ||
                     sapi_read(answer.data(), &got) != 0 || got <= 0
                 ? KEY_DUKPT_INIT_FAILED
                 : KEY_OK;
    sapi_close();
    if (rc == KEY_OK && save_dukpt_info(key_path, answer.data(), (size_t)got) != 0)
        rc = KEY_DUKPT_INIT_FAILED;
    return rc;
}

int load_dukpt_key(const char *key_path, uint8_t key_index, int acquirer,
                   uint8_t ksn[DUKPT_KSN_SIZE])
{
    if (acquirer < 1 || acquirer > 99) {
        VQX_LOG("%s%s(): Error, unsupported Acquirer Index %i\n", __func__, acquirer);
        return KEY_DUKPT_LOAD_FAILED;
    }
    std::vector<uint8_t> request(sizeof(SapiRequestHeader) + DUKPT_INFO_MAX);
    size_t n = 0;
    if (ksn == nullptr ||
        read_dukpt_info(key_path, request.data() + sizeof(SapiRequestHeader), DUKPT_INFO_MAX,
                        &n) != 0)
        return KEY_DUKPT_LOAD_FAILED;
    VQX_LOG("%s%s(): Bytes Read = %i\n", __func__, (int)n);
    SapiRequestHeader h = {SAPI_OP_KEY_LOAD, SAPI_MODE_NONE, (uint8_t)acquirer, key_index,
                           (uint32_t)n};
    memcpy(request.data(), &h, sizeof h);
    request.resize(sizeof h + n);
    if (sapi_open() != 0)
        return KEY_DUKPT_LOAD_FAILED;
    std::vector<uint8_t> answer(SAPI_MAX_REQUEST);
    int got = (int)answer.size();
    // The answer is 10 bytes of KSN followed by the new block, so an answer of just 10 bytes is
    // refused as having no block. With got at 210, the block saved below has 200 bytes.
    int rc = sapi_write((const SapiRequestHeader *)request.data(), (uint32_t)request.size()) != 0 ||
                     sapi_read(answer.data(), &got) != 0 || got <= (int)DUKPT_KSN_SIZE
                 ? KEY_DUKPT_LOAD_FAILED
                 : KEY_OK;
    sapi_close();
    /* The key is handed out only once its updated block is safe: a block that
     * could not be saved would give the same key again. */
    if (rc == KEY_OK && save_dukpt_info(key_path, answer.data() + DUKPT_KSN_SIZE,
                                        (size_t)got - DUKPT_KSN_SIZE) != 0)
        rc = KEY_DUKPT_LOAD_FAILED;
    if (rc == KEY_OK)
        memcpy(ksn, answer.data(), DUKPT_KSN_SIZE);
    return rc;
}

int dukpt_create_iksn(char text[21], const char *serial, int load_count)
{
    if (text == nullptr || serial == nullptr)
        return 1;
    /* decimal digits of the serial from its end, other characters skipped */
    uint64_t s = 0, scale = 1;
    int digits = 0;
    // Walking from the end gives each digit its weight: A12-34 adds 4, 30, 200 and 1000 to make
    // 1234. A serial without digits gives 0.
    for (size_t i = strlen(serial); i-- > 0;) {
        if (!isdigit((unsigned char)serial[i]))
            continue;
        if (++digits > 12)
            return 1;
        s += (uint64_t)(serial[i] - '0') * scale;
        scale *= 10;
    }
    // The serial modulo 2^30 sits above 10 lower bits, so v fits in 40 bits. The count adds at
    // most 31 * 32 = 992 and cannot run into the serial. Counts 0 and 32 give the same text.
    uint64_t v = (s % (1ull << 30)) * 1024 + (uint64_t)(load_count % 32) * 32;
    // Three bytes FF, then v in five bytes with the highest first, then two zero bytes. Serial
    // 12345 with count 1 gives v = 12641312, hex C0E420, and the text FFFFFF0000C0E4200000.
    uint8_t iksn[DUKPT_KSN_SIZE] = {0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 5; i++)
        iksn[3 + i] = (uint8_t)(v >> (8 * (4 - i)));
    for (size_t i = 0; i < DUKPT_KSN_SIZE; i++)
        snprintf(text + 2 * i, 3, "%02X", iksn[i]);
    return 0;
}

int export_dukpt_iksn(const char *path)
{
    char serial[16];
    int count = 0;
    if (path == nullptr || GetSerialNumber(serial, sizeof serial) != 0 ||
        get_dukpt_load_count(&count) != 0)
        return KEY_FAILED;
    char text[21];
    if (dukpt_create_iksn(text, serial, count) != 0)
        return KEY_FAILED;
    char next[16];
    int n = snprintf(next, sizeof next, "%i\n", count + 1);
    // The advanced count is stored before the IKSN file is written. A failure in between skips a
    // number; the other order could give out the same IKSN twice.
    if (replace_private(dukpt_load_count_file_name, next, (size_t)n) != 0)
        return KEY_FAILED;
    std::string line = std::string("IKSN: ") + text + "\n";
    VQX_LOG("%s%s(): IKSN: %s\n", __func__, text);
    return replace_private(path, line.data(), line.size()) == 0 ? KEY_OK : KEY_FAILED;
}

int install_dukpt_iksn(const char *tr31_path, const char *installed)
{
    char from[KEY_PATH_MAX];
    if (installed == nullptr || get_dukpt_iksn_file_name(tr31_path, from, sizeof from) != 0 ||
        vqx_access(from, F_OK) != 0) {
        VQX_LOG("%s%s(): Error no initial key serial number present.\n", __func__);
        return KEY_NO_IKSN;
    }
    if (validate_IKSN(from) != 0)
        return KEY_BAD_IKSN;
    const char *name = strrchr(from, '/');
    name = name ? name + 1 : from;
    char to[KEY_PATH_MAX];
    // installed is joined to the name without a separator, so it has to end in a slash. A path
    // that does not fit stops the chain before the copy, and the source is removed only once the
    // copy has succeeded.
    if (snprintf(to, sizeof to, "%s%s", installed, name) >= (int)sizeof to ||
        file_copy(from, to, 0600) != 0 || vqx_unlink(from) != 0)
        return KEY_BAD_IKSN;
    return KEY_OK;
}

int uninstall_dukpt_iksn(const char *key_path)
{
    char path[KEY_PATH_MAX];
    if (get_dukpt_iksn_file_name(key_path, path, sizeof path) != 0)
        return KEY_FAILED;
    return vqx_unlink(path) == 0 ? KEY_OK : KEY_FAILED;
}

int uninstall_dukpt_info(const char *key_path)
{
    char path[KEY_PATH_MAX];
    if (get_dukpt_info_file_name(key_path, path, sizeof path) != 0)
        return KEY_FAILED;
    // A missing file is accepted because a key that was never initialised has no block. errno is
    // looked at only after a failed unlink.
    return vqx_unlink(path) == 0 || errno == ENOENT ? KEY_OK : KEY_FAILED;
}
