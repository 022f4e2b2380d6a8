/*
 * Host commands of class 00 (see Class_Base.h): the file store, the TLV pool
 * and the test data.
 *
 * The selection is one open stream of the C library over a descriptor opened
 * read-write without O_APPEND, in both open modes, so that a write lands at
 * the offset the host gave; every write is positioned and flushed before it is
 * answered. The module remembers where the stream stands after each command, so
 * that blocks written one after the other cost no seek: a seek makes the C
 * library drop its buffer and read the file's block again. A stream of raw
 * bytes that fails is drained from the link to its announced end, so that its
 * bytes are never read as command blocks. A stream belongs to the host that
 * sent its command: when that host leaves the link (which stays for the next
 * host), the stream fails at once and nothing after its leaving is taken,
 * neither as file data nor drained. A stream refused or failed on a file that
 * its selection made and that is still empty removes that file (and ends the
 * selection): a refused upload leaves nothing behind. A folder of the store
 * that is a symbolic link is refused, as a file name that is one is.
 */
#include "src/Class_Base.h"

#include "core/mbuf.h"
#include "core/tavix-system.h"
#include "platform/root.h"
#include "src/comms_manager.h"
#include "src/convert.h"
#include "src/ctlswrapper.h"
#include "src/dol_builder.h"
#include "src/emvL2wrapper.h"
#include "src/logging.h"
#include "src/tlv.h"
#include "src/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int file_io = 0;

namespace {

FILE *filehandle = nullptr;
char filename[128] = "";
/* The selection's position after the last command that used it, -1 when not
 * known; and whether that command read (a write after a read must seek). */
long stream_at = -1;
bool stream_read = false;
/* Whether the selection made its file (it was not there before), until a
 * stream into it succeeds. */
bool selection_made_file = false;
int sizelimiter = 1;

constexpr size_t kFolderMaxPath = 127;
constexpr size_t kFciInner = 200;
constexpr size_t kListInner = 1020;
constexpr long kStreamChunk = 10000;
/* Wait for the bytes of a failed stream when the host gave no time-out: the
 * block protocol's wait for one read. */
constexpr int kDrainWaitMs = 2000;
constexpr int kSizeCheckPeriod = 100;

/* Results of the handlers that have more than one failure status. */
constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kInternal = -1;
constexpr int kNoSlot = 2;
constexpr int kNoSpace = 3;

/* ------------------------------------------------------------------------- */
/* Responses                                                                 */
/* ------------------------------------------------------------------------- */

/* 0 90 00, 1 6A 88, -1 9F 01, any other n 9F n. */
void sw_from_result(ResponseBlock *r, int result)
{
    if (result == kOk)
        set_sw(r, 0x90, 0x00);
    else if (result == kRefused)
        set_sw(r, 0x6A, 0x88);
    else if (result == kInternal)
        set_sw(r, 0x9F, 0x01);
    else
        set_sw(r, 0x9F, static_cast<uint8_t>(result));
}

/* A byte buffer over caller storage of fixed capacity. */
mbuf bytes_over(void *storage, size_t capacity)
{
    return mbuf{MBUF_ARRAY, 1, 0, static_cast<uint32_t>(capacity), storage};
}

/* Wraps the bytes of inner in one TLV of tag as the response data; false (the
 * response left empty) when it does not fit. */
bool respond_template(ResponseBlock *r, const char *tag, mbuf *inner)
{
    return TLV_Respond(r, tag, mbuf_begin(inner), static_cast<uint32_t>(mbuf_size(inner))) == 0;
}

/* ------------------------------------------------------------------------- */
/* Folders and names                                                         */
/* ------------------------------------------------------------------------- */

const char *folder_of(uint8_t p2)
{
    return (p2 & 0x01) ? STORAGE_FOLDER : TEMP_FOLDER;
}

/* The folder a selected path lies in and that folder's limit in KB. */
const char *folder_of_path(const char *path, long *limit_kb)
{
    bool persistent = strncmp(path, STORAGE_FOLDER, strlen(STORAGE_FOLDER)) == 0;
    *limit_kb = persistent ? STORAGE_LIMIT_KB : TEMP_LIMIT_KB;
    return persistent ? STORAGE_FOLDER : TEMP_FOLDER;
}

/* A name of letters, digits and the file whitelist only; every byte of the
 * name counts, so a zero byte inside it is refused too. */
bool name_allowed(const uint8_t *name, size_t n)
{
    if (n == 0 || memchr(name, 0, n) != nullptr)
        return false;
    std::string text(reinterpret_cast<const char *>(name), n);
    return check_disallowed_chars(text.c_str(), FILE_WHITELIST) == 0;
}

bool path_exists(const char *path)
{
    struct stat st;
    return vqx_stat(path, &st) == 0;
}

/* Whether a folder of the store is a folder of its own, or not there yet. A
 * folder that is a symbolic link is never followed, as a file name that is
 * one never is: the host's files would be written, listed or removed
 * wherever it points. */
bool folder_is_own(const char *folder)
{
    std::string path(folder);
    path.pop_back(); /* without the trailing '/', lstat looks at a link itself */
    struct stat st;
    if (vqx_lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode))
        return true;
    VQX_LOG("%s%s is not a folder (a symbolic link?): refused\n", folder);
    return false;
}

/* ------------------------------------------------------------------------- */
/* The selected file                                                         */
/* ------------------------------------------------------------------------- */

/* Opens path read-write, truncated or kept, never in append mode; only a
 * regular file, as every file a host names. A symbolic link is never
 * followed: the host can only mean a file of the folder itself, and following
 * a dangling link would create (or truncate) a file elsewhere. */
FILE *open_selection(const char *path, bool truncate)
{
    int fd = open_host_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | (truncate ? O_TRUNC : 0),
                            0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "r+b");
    if (f == nullptr)
        close(fd);
    return f;
}

/* Notes where the selection stands after a command (-1: not known). */
void stream_moved(long at, bool read)
{
    stream_at = at;
    stream_read = read;
}

/* Positions the selection at offset. The seek is left out only where the
 * stream stands there already after a write or a seek: the C library needs a
 * seek between a read and a write on one stream, and a write is flushed before
 * it is answered, so a read may follow it at once. 0, or the failing step: 1
 * the position query, 2 the seek. */
int seek_to(long offset)
{
    if (offset == stream_at && !stream_read)
        return 0;
    stream_moved(-1, false);
    if (ftell(filehandle) < 0)
        return 1;
    if (fseek(filehandle, offset, SEEK_SET) != 0 || ftell(filehandle) != offset)
        return 2;
    stream_moved(offset, false);
    return 0;
}

/* seek_to with the block commands' messages. */
bool seek_block(long offset)
{
    switch (seek_to(offset)) {
    case 0:
        return true;
    case 1:
        perror("ftell failed: ");
        return false;
    default:
        puts("fseek failed");
        return false;
    }
}

/* Offset of the read, update and stream commands; with P1 bit 7 the first
 * data byte is the low byte and *skip becomes 1. */
long command_offset(const CommandBlock *c, int *skip)
{
    long offset = (c->P1 & 0x7F) * 256L + c->P2;
    *skip = 0;
    if (c->P1 & 0x80) {
        offset = offset * 256 + c->data[0];
        *skip = 1;
    }
    return offset;
}

/* ------------------------------------------------------------------------- */
/* MD5 of the selected file                                                  */
/* ------------------------------------------------------------------------- */

/* Appends DFA304 with the MD5 of filename to buffer; failures are logged and
 * only leave the element out. */
void append_md5(mbuf *buffer)
{
    FILE *in = tavix_popen("/usr/bin/md5sum", "md5sum", filename, nullptr);
    if (in == nullptr) {
        VQX_LOG("%sNO MD5 FILE\n");
        return;
    }
    char hex[33] = "";
    size_t n = fread(hex, 1, 32, in);
    hex[n] = '\0';
    char rest[256];
    while (fread(rest, 1, sizeof rest, in) > 0) {
    }
    tavix_pclose(in);
    if (n == 0) {
        VQX_LOG("%sNO MD5 DATA\n");
        return;
    }
    uint8_t digest[16];
    int got = n == 32 ? FromHEX(digest, hex) : 0;
    if (got != 16) {
        VQX_LOG("%sBAD MD5 DATA: %d\n", got);
        return;
    }
    if (TLV_Append(buffer, "\xDF\xA3\x04", digest, sizeof digest) < 0)
        VQX_LOG("%sFailed to append to TVL Buffer\n");
}

/* ------------------------------------------------------------------------- */
/* Select                                                                    */
/* ------------------------------------------------------------------------- */

/* Appends 80 .. 87 of the file control information. */
bool append_fci(mbuf *inner, long size, const CommandBlock *c)
{
    uint8_t be[8];
    int n = 0;
    for (long v = size; v > 0; v >>= 8)
        n++;
    for (int i = 0; i < n; i++)
        be[i] = static_cast<uint8_t>(size >> (8 * (n - 1 - i)));
    static const uint8_t k39 = 0x39;
    static const uint8_t kZero[2] = {0, 0};
    struct Element {
        const char *tag;
        const void *value;
        uint32_t len;
    };
    const Element elements[] = {
        {"\x80", be, static_cast<uint32_t>(n)}, {"\x81", be, static_cast<uint32_t>(n)},
        {"\x82", &k39, 1},                      {"\x83", kZero, 2},
        {"\x84", c->data, c->Lc},               {"\x85", kZero, 1},
        {"\x86", kZero, 1},                     {"\x87", kZero, 2},
    };
    for (const Element &e : elements) {
        if (TLV_Append(inner, e.tag, e.value, e.len) < 0) {
            VQX_LOG("%sTLV_Append %02X ERROR\n", static_cast<uint8_t>(e.tag[0]));
            return false;
        }
    }
    return true;
}

int SelectFile(ResponseBlock *r, const CommandBlock *c)
{
    VQX_LOG("%sSelectFile\n");
    filename[0] = '\0';
    CloseBaseFile();

    /* Lc is an unsigned byte: a name of 128 to 255 bytes is refused here. */
    size_t lc = c->Lc;
    if (lc == 0 || lc > 127) {
        VQX_LOG("%sdf name length 0 or > 127 bytes\n");
        return kRefused;
    }
    if (!name_allowed(c->data, lc)) {
        VQX_LOG("%sfilename contains invalid chars\n");
        return kRefused;
    }
    const char *folder = folder_of(c->P2);
    if (!folder_is_own(folder))
        return kRefused;
    if (folder == STORAGE_FOLDER && vqx_mkdir(folder, 0777) != 0 && errno != EEXIST) {
        VQX_LOG("%sFailed to create directory %s. Error %i\n", folder, errno);
        return kRefused;
    }
    if (lc + strlen(folder) > kFolderMaxPath) {
        VQX_LOG("%sfilename was too long\n");
        return kRefused;
    }
    snprintf(filename, sizeof filename, "%s%.*s", folder, static_cast<int>(lc),
             reinterpret_cast<const char *>(c->data));
    VQX_LOG("%sfilename: %s\n", filename);

    long count = 0;
    if (getDirFileCount(folder, &count) != 0) {
        VQX_LOG("%sError calling getDirSlots\n");
        return kInternal;
    }
    VQX_LOG("%s%zd/%d files used\n", static_cast<ssize_t>(count), STORAGE_MAX_FILES);
    if (!path_exists(filename) && count > STORAGE_MAX_FILES - 1) {
        VQX_LOG("%sAllowing another file would exceed storage capacity %zd/%d slots used\n",
                static_cast<ssize_t>(count), STORAGE_MAX_FILES);
        return kNoSlot;
    }

    bool truncate = (c->P1 & 0x01) != 0;
    VQX_LOG(truncate ? "%sTruncate mode\n" : "%sAppend mode\n");
    selection_made_file = !path_exists(filename);
    filehandle = open_selection(filename, truncate);
    if (filehandle == nullptr) {
        perror("fopen failed: ");
        return kRefused;
    }
    long size = -1;
    if (fseek(filehandle, 0, SEEK_END) != 0 || (size = ftell(filehandle)) < 0) {
        perror("ftell failed: ");
        return kRefused;
    }
    stream_moved(size, false);
    VQX_LOG("%sfile_pos %ld\n", size);

    uint8_t storage[kFciInner];
    mbuf inner = bytes_over(storage, sizeof storage);
    if (!append_fci(&inner, size, c))
        return kRefused;
    if (c->P1 & 0x80) {
        VQX_LOG("%smd5sum requested: %s\n", filename);
        append_md5(&inner);
    }
    if (!respond_template(r, "\x6F", &inner)) {
        VQX_LOG("%sTLV Append error: not enough space in Response buffer\n");
        return kRefused;
    }
    return kOk;
}

/* ------------------------------------------------------------------------- */
/* Update and read                                                           */
/* ------------------------------------------------------------------------- */

/* The folder size check of the writes against the folder's limit: a block
 * write looks at the folder as it is (need_kb < 0), a stream adds the KB it
 * announces. 0 within the limit, -1 when the size cannot be measured, 3 when
 * the folder is, or would be, above it. */
int check_folder_space(long need_kb)
{
    long limit = 0;
    const char *folder = folder_of_path(filename, &limit);
    long used = 0;
    if (getDirSize(folder, &used) != 0) {
        VQX_LOG("%sError calling getDirSize\n");
        return kInternal;
    }
    const ssize_t u = static_cast<ssize_t>(used), l = static_cast<ssize_t>(limit);
    if (need_kb < 0) {
        VQX_LOG("%sUpdateBinary limit check %zd/%zd KB used\n", u, l);
        if (used > limit) {
            VQX_LOG("%sExceeded storage capacity %zd/%zd used\n", u, l);
            return kNoSpace;
        }
        return kOk;
    }
    VQX_LOG("%s%zd/%zd KB used require %ld\n", u, l, need_kb);
    if (limit < used + need_kb) {
        VQX_LOG("%sstream_size would exceed storage capacity %zd/%zd used\n", u, l);
        return kNoSpace;
    }
    return kOk;
}

/* Writes n bytes at the current position and pushes them to the file, so the
 * answer tells whether they are there. The count written, or -1 when the
 * flush failed. */
long write_through(const uint8_t *data, size_t n)
{
    size_t written = fwrite(data, 1, n, filehandle);
    if (fflush(filehandle) != 0)
        return -1;
    return static_cast<long>(written);
}

int UpdateBinary(const CommandBlock *c)
{
    if (filehandle == nullptr) {
        VQX_LOG("%sfilehandle was NULL\n");
        return kRefused;
    }
    if (--sizelimiter <= 0) {
        int space = check_folder_space(-1);
        if (space != kOk)
            return space;
        sizelimiter = kSizeCheckPeriod;
    }
    if ((c->P1 & 0x80) && c->Lc < 2) {
        VQX_LOG("%s%s Data length ERROR\n", "UpdateBinary");
        return kRefused;
    }
    int skip = 0;
    long offset = command_offset(c, &skip);
    if (!seek_block(offset))
        return kRefused;
    int n = c->Lc - skip;
    long written = write_through(c->data + skip, static_cast<size_t>(n));
    stream_moved(written == n ? offset + n : -1, false);
    if (written != n) {
        VQX_LOG("%stried to write %d, wrote %d\n", n, static_cast<int>(written < 0 ? 0 : written));
        perror("fwrite failed: ");
        return kRefused;
    }
    file_io = 1;
    log_printf("Wrote %d at %ld\n", n, offset);
    return kOk;
}

int ReadBinary(ResponseBlock *r, const CommandBlock *c)
{
    if (filehandle == nullptr) {
        VQX_LOG("%sfilehandle was NULL\n");
        return kRefused;
    }
    if ((c->P1 & 0x80) && c->Lc != 1) {
        VQX_LOG("%sData length ERROR\n");
        return kRefused;
    }
    int skip = 0;
    long offset = command_offset(c, &skip);
    if (!seek_block(offset))
        return kRefused;
    VQX_LOG("%sreading %d bytes from offset %ld\n", c->Le, offset);
    size_t got = fread(r->data, 1, c->Le, filehandle);
    stream_moved(ferror(filehandle) ? -1 : offset + static_cast<long>(got), true);
    if (got == 0) {
        VQX_LOG("%sResponse Data length ERROR, LEN was 0\n");
        return kRefused;
    }
    r->len = static_cast<int32_t>(got);
    return kOk;
}

/* ------------------------------------------------------------------------- */
/* Stream                                                                    */
/* ------------------------------------------------------------------------- */

struct StreamParams {
    long offset = 0;
    long size = -1;
    long timeout_ms = -1;
    unsigned marks = 0;
};

long big_endian(const uint8_t *p, uint32_t n)
{
    long v = 0;
    for (uint32_t i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

/* Reads the stream parameters; the size check runs where DFA302 is met, as
 * the parameters are logged. *space gets that check's failure, if any. */
void read_stream_params(const CommandBlock *c, StreamParams *p, int *space, bool quiet)
{
    uint8_t value[HOST_DATA_SIZE];
    char tag[5];
    uint32_t len = 0;
    for (unsigned index = 1;
         TLV_Extract(c->data, c->Lc, index, tag, value, sizeof value, &len) == 0; index++) {
        if (strcmp(tag, "\xDF\xA3\x01") == 0 && len == 3) {
            p->offset = big_endian(value, 3);
            p->marks |= 1;
            if (!quiet)
                VQX_LOG("%soffset %ld\n", p->offset);
        } else if (strcmp(tag, "\xDF\xA3\x02") == 0 && len == 3) {
            p->size = big_endian(value, 3);
            p->marks |= 2;
            if (quiet)
                continue;
            VQX_LOG("%sstream_size %ld\n", p->size);
            if (*space == kOk)
                *space = check_folder_space(p->size / 1024);
        } else if (strcmp(tag, "\xDF\xA3\x03") == 0 && (len == 1 || len == 2)) {
            p->timeout_ms = big_endian(value, len) * 10;
            p->marks |= 4;
            if (!quiet)
                VQX_LOG("%sstream_timeout %dms\n", static_cast<int>(p->timeout_ms));
        } else if (!quiet) {
            VQX_LOG("%sUnhandled data\n");
            debug_buffer("TAG: ", tag, static_cast<int>(strlen(tag)));
            VQX_LOG("%sLEN: %02X - (%u)\n", len, len);
            debug_buffer("VAL: ", value, static_cast<int>(len));
            VQX_LOG("%s\n");
        }
    }
}

/* How a wait for stream bytes ended. */
enum StreamWait { BYTES_WAIT, SILENT, LINK_FAILED, HOST_LEFT };

/* Waits up to timeout_ms for more bytes from the host that sent the stream's
 * command, host being the link's count of hosts that left when it came. */
StreamWait wait_stream_bytes(uint32_t host, int timeout_ms)
{
    if (comms_host_departures(datasource) != host)
        return HOST_LEFT;
    int ready = comms_read_check(datasource, timeout_ms);
    if (comms_host_departures(datasource) != host)
        return HOST_LEFT;
    return ready > 0 ? BYTES_WAIT : ready == 0 ? SILENT : LINK_FAILED;
}

/* Reads and drops what is left of a stream that failed, so that its bytes are
 * not taken for command blocks; stops when the link stays silent or the
 * stream's host has left. */
void drain_stream(uint32_t host, long remaining, long timeout_ms)
{
    if (remaining <= 0)
        return;
    int wait = timeout_ms > 0 ? static_cast<int>(timeout_ms) : kDrainWaitMs;
    std::vector<uint8_t> sink(4096);
    long drained = 0;
    while (remaining > 0 && wait_stream_bytes(host, wait) == BYTES_WAIT) {
        size_t want = static_cast<size_t>(remaining < 4096 ? remaining : 4096);
        int got = comms_read(datasource, sink.data(), want);
        if (got <= 0)
            break;
        remaining -= got;
        drained += got;
    }
    VQX_LOG("%sdrained %ld bytes of a failed stream\n", drained);
}

/* Receives size bytes from the link into the selection. 0, or 1 with
 * *link_lost telling whether the link itself failed or the stream's host left;
 * *received counts the bytes taken off the link. */
int receive_stream(uint32_t host, const StreamParams &p, uint8_t p2, long *received,
                   bool *link_lost)
{
    std::vector<uint8_t> chunk(kStreamChunk);
    long remaining = p.size;
    *received = 0;
    *link_lost = false;
    while (remaining > 0) {
        long want = remaining < kStreamChunk ? remaining : kStreamChunk;
        if (p2 & 0x01)
            VQX_LOG("%sgrabbing %ld bytes\n", want);
        StreamWait waited = wait_stream_bytes(host, static_cast<int>(p.timeout_ms));
        if (waited == HOST_LEFT) {
            VQX_LOG("%sThe host left the stream after %ld bytes\n", *received);
            *link_lost = true;
            return kRefused;
        }
        if (waited != BYTES_WAIT) {
            VQX_LOG("%sTimedout\n");
            *link_lost = true;
            return kRefused;
        }
        int got = comms_read(datasource, chunk.data(), static_cast<size_t>(want));
        if (got <= 0) {
            VQX_LOG("%sStream error, lost connection?\n");
            *link_lost = true;
            return kRefused;
        }
        *received += got;
        long at = ftell(filehandle);
        long written = write_through(chunk.data(), static_cast<size_t>(got));
        if (written != got) {
            VQX_LOG("%swrite failed, tried to write %d bytes at %ld, wrote %d\n", got, at,
                    static_cast<int>(written < 0 ? 0 : written));
            return kRefused;
        }
        remaining -= got;
        if (p2 & 0x02)
            VQX_LOG("%swrote %d, got %ld, need %ld\n", got, ftell(filehandle), remaining);
    }
    if (fflush(filehandle) != 0 || fsync(fileno(filehandle)) != 0) {
        VQX_LOG("%swrite failed, tried to write %d bytes at %ld, wrote %d\n", 0,
                ftell(filehandle), 0);
        return kRefused;
    }
    return kOk;
}

/* After a stream that was refused or failed: a file the selection made and
 * that is still empty is removed, and the selection with it. */
void remove_empty_made_file()
{
    struct stat st;
    if (filehandle == nullptr || !selection_made_file || fstat(fileno(filehandle), &st) != 0 ||
        st.st_size != 0)
        return;
    const std::string path = filename;
    CloseBaseFile();
    filename[0] = '\0';
    if (vqx_unlink(path.c_str()) != 0)
        VQX_LOG("%sFailed to delete %s. Error %i\n", path.c_str(), errno);
    else
        VQX_LOG("%sRemoved %s: the stream into it failed and it was empty\n", path.c_str());
}

int StreamBinary(ResponseBlock *r, const CommandBlock *c)
{
    /* The stream's bytes are those of the host that sent this command. */
    const uint32_t host = comms_host_departures(datasource);
    /* What the host will send whatever the answer: known before anything is
     * refused, so that a refused stream can be drained. */
    StreamParams announced;
    int unused = kOk;
    read_stream_params(c, &announced, &unused, true);
    auto refuse = [&](int result, long already) {
        drain_stream(host, announced.size - already, announced.timeout_ms);
        remove_empty_made_file();
        return result;
    };

    if (filehandle == nullptr) {
        VQX_LOG("%sNo file selected\n");
        return refuse(kRefused, 0);
    }
    if (c->Lc > 0) {
        debug_buffer("StreamBinary DOL: ", c->data, c->Lc);
        StreamParams p;
        int space = kOk;
        read_stream_params(c, &p, &space, false);
        if (space != kOk)
            return refuse(space, 0);
        if (p.marks != 7) {
            VQX_LOG("%sINVALID Parameters %02X\n", p.marks);
            return refuse(kRefused, 0);
        }
        if (seek_to(p.offset) != 0) {
            VQX_LOG("%sfseek failed\n");
            return refuse(kRefused, 0);
        }
        long received = 0;
        bool link_lost = false;
        int got = receive_stream(host, p, c->P2, &received, &link_lost);
        stream_moved(got == kOk ? p.offset + received : -1, false);
        if (got != kOk && link_lost) {
            remove_empty_made_file();
            return kRefused;
        }
        if (got != kOk)
            return refuse(kRefused, received);
        selection_made_file = false;
    }
    if ((c->P1 & 0x01) == 0)
        return kOk;
    uint8_t storage[32];
    mbuf inner = bytes_over(storage, sizeof storage);
    append_md5(&inner);
    if (mbuf_size(&inner) > 0)
        respond_template(r, "\xE1", &inner);
    return kOk;
}

/* ------------------------------------------------------------------------- */
/* List and delete                                                           */
/* ------------------------------------------------------------------------- */

bool is_folder(const std::string &rooted_folder, const char *name)
{
    struct stat st;
    return stat((rooted_folder + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int ListFiles(ResponseBlock *r, const CommandBlock *c)
{
    VQX_LOG("%sListFiles\n");
    const char *folder = folder_of(c->P2);
    if (!folder_is_own(folder))
        return kRefused;
    long count = 0, kb = 0;
    if (getDirFileCount(folder, &count) != 0) {
        VQX_LOG("%sgetDirFileCount failed\n");
        return kRefused;
    }
    if (getDirSize(folder, &kb) != 0) {
        VQX_LOG("%sgetDirSize failed\n");
        return kRefused;
    }
    VQX_LOG("%sfolder has %zd KB in %zd files\n", static_cast<ssize_t>(kb),
            static_cast<ssize_t>(count));

    uint8_t storage[kListInner];
    mbuf inner = bytes_over(storage, sizeof storage);
    const uint8_t space[2] = {0x00, static_cast<uint8_t>(kb % 256)};
    if (TLV_Append(&inner, "\xDF\xA3\x05", space, sizeof space) < 0) {
        VQX_LOG("%s%s: Error appending filespace\n", "ListFiles");
        return kInternal;
    }
    const uint8_t slots = static_cast<uint8_t>(count);
    if (TLV_Append(&inner, "\xDF\xA3\x06", &slots, 1) < 0) {
        VQX_LOG("%s%s: Error appending file slots\n", "ListFiles");
        return kInternal;
    }

    DIR *dir = vqx_opendir(folder);
    if (dir == nullptr) {
        VQX_LOG("%sCouldn't open the directory\n");
    } else {
        std::string rooted = vqx_path(folder);
        while (struct dirent *e = readdir(dir)) {
            const char *name = e->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || is_folder(rooted, name))
                continue;
            size_t n = strlen(name);
            if (mbuf_size(&inner) + n + 7 > kListInner) {
                VQX_LOG("%sNo space left to report %s\n", name);
                continue;
            }
            VQX_LOG("%slisting: %s\n", name);
            int64_t before = mbuf_size(&inner);
            if (TLV_Append(&inner, "\xDF\x0D", name, static_cast<uint32_t>(n)) < 0) {
                mbuf_updatesize(&inner, static_cast<uint32_t>(before));
                VQX_LOG("%s%s: Error appending TVL data\n", "BuildDirInfo");
                VQX_LOG("%sListFiles BuildDirInfo failed for: %s\n", name);
            }
        }
        closedir(dir);
    }
    VQX_LOG("%sCreating response\n");
    return respond_template(r, "\xE1", &inner) ? kOk : kRefused;
}

int DeleteFile(const CommandBlock *c)
{
    const char *folder = folder_of(c->P2);
    if (!folder_is_own(folder))
        return kRefused;
    if (c->P1 & 0x01) {
        VQX_LOG("%sDeleting: all files in %s\n", folder);
        int removed = tavix_system("/bin/rm", "rm", "-rf", "--", folder, nullptr);
        int made = tavix_system("/bin/mkdir", "mkdir", "-p", folder, nullptr);
        CloseBaseFile();
        if (removed != 0 || made != 0) {
            VQX_LOG("%sFailed to empty %s (rm %d, mkdir %d)\n", folder, removed, made);
            return kRefused;
        }
        return kOk;
    }
    size_t lc = c->Lc;
    if (lc == 0) {
        VQX_LOG("%sFile not specified\n");
        return kRefused;
    }
    if (strlen(folder) + lc > kFolderMaxPath) {
        VQX_LOG("%sFilename too long\n");
        return kRefused;
    }
    if (!name_allowed(c->data, lc)) {
        VQX_LOG("%sfilename contains invalid chars\n");
        return kRefused;
    }
    std::string path = std::string(folder) + std::string(reinterpret_cast<const char *>(c->data), lc);
    VQX_LOG("%sDeleting: %s\n", path.c_str());
    /* A link that points nowhere names no file: not found, as for a name
     * that is not there. */
    if (!path_exists(path.c_str())) {
        VQX_LOG("%sFile not found\n");
        return kRefused;
    }
    if (vqx_unlink(path.c_str()) != 0) {
        VQX_LOG("%sFailed to delete %s. Error %i\n", path.c_str(), errno);
        return kRefused;
    }
    CloseBaseFile();
    return kOk;
}

/* ------------------------------------------------------------------------- */
/* TLV pool                                                                  */
/* ------------------------------------------------------------------------- */

/* The tag of P1 P2 as a raw tag string; false when both are zero. */
bool pool_tag(const CommandBlock *c, char tag[3])
{
    memset(tag, 0, 3);
    if (c->P1 != 0) {
        tag[0] = static_cast<char>(c->P1);
        tag[1] = static_cast<char>(c->P2);
    } else {
        tag[0] = static_cast<char>(c->P2);
    }
    return tag[0] != 0;
}

int PutData(const CommandBlock *c)
{
    if (c->Lc == 0) {
        VQX_LOG("%sBad Lc\n");
        return kRefused;
    }
    char tag[3];
    if (!pool_tag(c, tag)) {
        VQX_LOG("%sBad tag\n");
        return kRefused;
    }
    if (SRED_RestrictedTag(tag) != 0) {
        VQX_LOG("%sAccess denied due to SRED\n");
        return kRefused;
    }
    tlvPutData(tag, c->data, c->Lc);
    return kOk;
}

int GetData(ResponseBlock *r, const CommandBlock *c)
{
    char tag[3];
    if (!pool_tag(c, tag))
        return kRefused;
    if (SRED_RestrictedTag(tag) != 0) {
        VQX_LOG("%sAccess denied due to SRED\n");
        return kRefused;
    }
    VQX_LOG("%sGetData\n");
    uint32_t number = LongFromByte(reinterpret_cast<const uint8_t *>(tag), strlen(tag));
    EMV_DATA_OBJECT object = {};
    if (EMV_ContextGetDataObject(hEMV, number, &object) == 0) {
        VQX_LOG("%sEMV Kernel Data\n");
        if (object.length > sizeof r->data || (object.length > 0 && object.value == nullptr)) {
            VQX_LOG("%sprevented buffer overflow\n");
            return kRefused;
        }
        if (object.length > 0)
            memcpy(r->data, object.value, object.length);
        r->len = static_cast<int32_t>(object.length);
        return kOk;
    }
    VQX_LOG("%sLocal tlvpool Data\n");
    uint32_t len = 0;
    if (tlvGetData(tag, r->data, 255, &len) != 0 || len == 0) {
        VQX_LOG("%sLocal tlvpool Data NOT FOUND\n");
        return kRefused;
    }
    r->len = static_cast<int32_t>(len);
    return kOk;
}

/* ------------------------------------------------------------------------- */
/* Test data                                                                 */
/* ------------------------------------------------------------------------- */

void GetTestData(ResponseBlock *r, const CommandBlock *c)
{
    if (c->P1 & 0x80) {
        int count = (c->P1 & 0x7F) * 256 + c->P2;
        VQX_LOG("%sRequested %d bytes\n", count);
        if (count > HOST_DATA_SIZE)
            return;
        for (int i = 0; i < count; i++)
            r->data[i] = static_cast<uint8_t>(i + 1);
        r->len = count;
        return;
    }
    int count = c->P2;
    VQX_LOG("%sRequested %d 8 byte TLV's\n", count);
    if (count > 126)
        return;
    std::vector<uint8_t> storage(HOST_DATA_SIZE);
    mbuf inner = bytes_over(storage.data(), storage.size());
    static const uint8_t kValue[4] = {0xF1, 0xF2, 0xF3, 0xF4};
    for (int n = 1; n <= count; n++) {
        const char tag[4] = {'\xDF', '\xA9', static_cast<char>(n), '\0'};
        if (TLV_Append(&inner, tag, kValue, sizeof kValue) < 0) {
            VQX_LOG("%s%s: TLV Append failed\n", "GetTestData");
            return;
        }
    }
    respond_template(r, "\xE1", &inner);
}

} // namespace

/* --------------------------------------------------------------------------- */
/* Module interface                                                            */
/* --------------------------------------------------------------------------- */

void CloseBaseFile(void)
{
    if (filehandle != nullptr) {
        fclose(filehandle);
        filehandle = nullptr;
    }
    stream_moved(-1, false);
}

void CloseBaseFileIn(const char *folder)
{
    if (filehandle != nullptr && strncmp(filename, folder, strlen(folder)) == 0)
        CloseBaseFile();
}

int FlushBaseFile(void)
{
    file_io = 0;
    if (filehandle == nullptr)
        return 0;
    if (fflush(filehandle) != 0 || fsync(fileno(filehandle)) != 0) {
        VQX_LOG("%sFailed to flush %s. Error %i\n", filename, errno);
        return 1;
    }
    return 0;
}

int getDirSize(const char *folder, long *kb)
{
    FILE *in = tavix_popen("/usr/bin/du", "du", "-s", folder, nullptr);
    if (in == nullptr) {
        VQX_LOG("%stavix_popen du error\n");
        return 1;
    }
    char line[256];
    bool got = fgets(line, sizeof line, in) != nullptr;
    char rest[256];
    while (fgets(rest, sizeof rest, in) != nullptr) {
    }
    tavix_pclose(in);
    if (!got) {
        VQX_LOG("%sdu response error\n");
        return 1;
    }
    errno = 0;
    char *end = nullptr;
    long value = strtol(line, &end, 0);
    if (end == line || errno == ERANGE || value < 0) {
        VQX_LOG("%s%s: Internal Error, parsing du result.\n", "getDirSize");
        return 1;
    }
    VQX_LOG("%sdu said %ld in %s\n", value, folder);
    *kb = value;
    return 0;
}

int getDirFileCount(const char *folder, long *count)
{
    struct dirent **entries = nullptr;
    std::string rooted = vqx_path(folder);
    int n = scandir(rooted.c_str(), &entries, nullptr, nullptr);
    if (n < 2) {
        VQX_LOG("%sscandir error\n");
        for (int i = 0; i < n; i++)
            free(entries[i]);
        free(entries);
        return 1;
    }
    long files = 0;
    for (int i = 0; i < n; i++) {
        if (strcmp(entries[i]->d_name, ".") != 0 && strcmp(entries[i]->d_name, "..") != 0)
            files++;
        free(entries[i]);
    }
    free(entries);
    *count = files;
    return 0;
}

void Class_Base(ResponseBlock *response, const CommandBlock *command)
{
    ResponseBlock *r = response;
    const CommandBlock *c = command;
    /* Handlers whose every failure is "not found". */
    auto found = [r](int result) { sw_from_result(r, result == kOk ? kOk : kRefused); };
    switch (c->INS) {
    case 0x01:
        GetTestData(r, c);
        set_sw(r, 0x90, 0x00);
        break;
    case 0xA4:
        sw_from_result(r, SelectFile(r, c));
        break;
    case 0xA5:
        found(DeleteFile(c));
        break;
    case 0xA6:
        found(ListFiles(r, c));
        break;
    case 0xB0:
        found(ReadBinary(r, c));
        break;
    case 0xCA:
        found(GetData(r, c));
        break;
    case 0xD6:
        sw_from_result(r, UpdateBinary(c));
        break;
    case 0xD7:
        sw_from_result(r, StreamBinary(r, c));
        break;
    case 0xDA:
        found(PutData(c));
        break;
    case 0xFE:
        CleanTornLogs();
        set_sw(r, 0x90, 0x00);
        break;
    default:
        VQX_LOG("%sUNKNOWN INS %02X\n", c->INS);
        set_sw(r, 0x9F, 0x0F);
        break;
    }
    if (r->SW1 != 0x90)
        r->len = 0;
}
