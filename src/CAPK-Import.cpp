/*
 * The certification authorities' public keys (see CAPK-Import.h).
 */
#include "src/CAPK-Import.h"

#include "platform/root.h"
#include "src/emvL2utils.h"
#include "src/logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/sha.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads certification authority keys from a text file, checks each against its SHA-1 check value
// and hands them out as one allocated array. read_keys walks the lines: those with '=' fill the
// fields of a Block, bare hex lines build its modulus, and end_key turns the Block into an entry
// when the modulus ends. A bad line stops reading but keeps the keys before it, while a failed
// check value drops them all and gives the failing key's number. createCAPKeys loads keys for use
// and releaseCAPKeys frees them; capkeys_check runs the same reader in strict mode and keeps only
// the verdict.
const size_t kLineMax = 81; /* with the line end */
const size_t kModulusMax = 256;

using Bytes = std::vector<uint8_t>;

// The entries in keys own allocated buffers that the vector does not free, so whoever ends the
// pass must call free_all or hand them on. line is the last line read, counted from 1.
struct Reading {
    bool strict = false; /* the installation check */
    int line = 0;
    std::string reason;
    std::vector<CAPKEntry> keys;
};

/* Value of a hex digit, or -1. */
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Hex text of even length as bytes, in one pass (key files are mostly hex). */
bool decode(const std::string &hex, Bytes *out)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    out->resize(hex.size() / 2);
    for (size_t i = 0; i < out->size(); i++) {
        int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        (*out)[i] = (uint8_t)(high << 4 | low);
    }
    return true;
}

// Empty input still gets one byte, so a null result means only that memory ran out. The caller
// owns the copy.
unsigned char *copy_of(const Bytes &b)
{
    unsigned char *p = (unsigned char *)malloc(b.empty() ? 1 : b.size());
    if (p && !b.empty())
        memcpy(p, b.data(), b.size());
    return p;
}

// Also takes a half-filled entry: end_key zeroes it first, and free accepts null.
void free_entry(CAPKEntry &k)
{
    free(k.rid);
    free(k.exponent);
    free(k.hash);
    free(k.modulus);
}

void free_all(std::vector<CAPKEntry> *keys)
{
    for (CAPKEntry &k : *keys)
        free_entry(k);
    keys->clear();
}

/* The key block being read: RID, index, exponent and check value stay from one
 * key to the next. */
struct Block {
    Bytes rid, index, exponent, hash, modulus;
    bool in_modulus = false;
    bool full = false; /* a modulus of full length ended: its next line is consumed */
};

// The digest runs over RID, index, modulus and exponent, in that order. A missing HASH line leaves
// hash empty, and the size test then fails before memcmp reads it.
bool check_value_matches(const Block &b)
{
    Bytes data = b.rid;
    data.insert(data.end(), b.index.begin(), b.index.end());
    data.insert(data.end(), b.modulus.begin(), b.modulus.end());
    data.insert(data.end(), b.exponent.begin(), b.exponent.end());
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), digest);
    return b.hash.size() == SHA_DIGEST_LENGTH && memcmp(digest, b.hash.data(), 20) == 0;
}

/* Ends the modulus: false when the key's check value fails. */
bool end_key(Block *b, Reading *r)
{
    b->in_modulus = false;
    // A modulus of 256 bytes ends by its size, not by a closing line, so the line after it still
    // has to be skipped. For example, six lines of 80 digits and one of 32 give 240 + 16 = 256
    // bytes.
    b->full = b->modulus.size() == kModulusMax;
    if (b->modulus.empty())
        return true;
    // The other fields carry over from the key before, so keys of one RID need not repeat it. HASH
    // covers the modulus and so must be given anew for each different key.
    if (b->rid.size() != 5 || b->index.size() != 1 || b->exponent.empty() ||
        !check_value_matches(*b)) {
        r->reason = "check value of key " + std::to_string(r->keys.size() + 1) + " fails";
        b->modulus.clear();
        return false;
    }
    CAPKEntry k{};
    k.rid = copy_of(b->rid);
    k.index = b->index[0];
    k.modulus_bits = (uint16_t)(b->modulus.size() * 8);
    k.exponent = copy_of(b->exponent);
    k.hash = copy_of(b->hash);
    k.modulus = copy_of(b->modulus);
    b->modulus.clear();
    if (!k.rid || !k.exponent || !k.hash || !k.modulus) {
        free_entry(k);
        r->reason = "no memory";
        return false;
    }
    // The vector's copy takes over the four buffers; k must not be freed after this.
    r->keys.push_back(k);
    return true;
}

enum Step { GO_ON, STOP, FAIL };

/* A line with '=' outside a modulus. */
Step key_line(const std::string &key, const std::string &value, Block *b, Reading *r)
{
    // size and other are the two lengths allowed in bytes; only the exponent has a real choice, 1
    // or 3.
    struct Field {
        const char *prefix;
        Bytes *target;
        size_t size, other;
    } fields[] = {{"RID", &b->rid, 5, 5},
                  {"CAPKI", &b->index, 1, 1},
                  {"EXP", &b->exponent, 1, 3},
                  {"HASH", &b->hash, 20, 20}};
    for (const Field &f : fields) {
        if (key.rfind(f.prefix, 0) != 0)
            continue;
        // Decoding goes into a local first, so a bad value leaves the field from the key before
        // unchanged.
        Bytes v;
        if (!decode(value, &v) || (v.size() != f.size && v.size() != f.other)) {
            r->reason = std::string(f.prefix) + " value does not decode";
            return STOP;
        }
        *f.target = v;
        return GO_ON;
    }
    // Outside strict mode reading goes on past an unknown key, and read_keys clears this reason if
    // nothing stops it later.
    r->reason = "unknown key " + key;
    return r->strict ? STOP : GO_ON;
}

/* Reads the whole file into r; 0, or the 1-based number of the failing key. */
int read_keys(const char *path, Reading *r)
{
    // A file that cannot be opened counts as one without keys; capkeys_check tests access
    // beforehand to tell the two apart.
    FILE *file = vqx_fopen(path, "r");
    if (file == nullptr)
        return 0;
    Block b;
    bool active = true;
    char buffer[kLineMax + 2];
    int result = 0;
    bool stopped = false;
    while (!stopped && fgets(buffer, sizeof buffer, file)) {
        r->line++;
        std::string text = buffer;
        bool whole = !text.empty() && text.back() == '\n';
        // fgets takes at most 82 characters here, room for 80 with CR and LF. A piece without a
        // line end is accepted only as the last line of the file.
        if (!whole && !feof(file)) {
            r->reason = "line longer than 80 characters";
            stopped = true;
            break;
        }
        if (whole)
            text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        size_t eq = text.find('=');
        std::string key = text.substr(0, eq);
        // The line is dropped whatever it holds, so a field placed directly after a full modulus
        // would be lost.
        if (b.full) {
            b.full = false;
            continue;
        }
        // This comes before the tests for comments and fields, so a modulus needs a closing line
        // such as a blank one. A RID line straight after it has a key of three characters: it ends
        // the modulus and is itself consumed.
        if (b.in_modulus) {
            /* The modulus ends at a line of odd length or under two characters;
             * that line is consumed. */
            if (key.size() % 2 != 0 || key.size() < 2) {
                if (!end_key(&b, r)) {
                    result = (int)r->keys.size() + 1;
                    break;
                }
                continue;
            }
            Bytes more;
            if (!decode(key, &more) || b.modulus.size() + more.size() > kModulusMax) {
                r->reason = "modulus line does not decode or the modulus is too long";
                stopped = true;
                break;
            }
            b.modulus.insert(b.modulus.end(), more.begin(), more.end());
            if (b.modulus.size() == kModulusMax && !end_key(&b, r)) {
                result = (int)r->keys.size() + 1;
                break;
            }
            continue;
        }
        if (key.size() < 2 || key[0] == '#' || key.rfind("//", 0) == 0)
            continue;
        std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
        // The value is two six-character dates with one character between them: 6 + 1 + 6 = 13.
        // Strict mode ignores the dates, so keys outside their period are checked as well.
        if (key == "ACTIVE") {
            /* A value too short for two dates is malformed and ignored: it
             * never switches off the keys after it. */
            if (!r->strict && value.size() >= 13)
                active = validToday(value.substr(0, 6).c_str(), value.substr(7, 6).c_str()) == 1;
            continue;
        }
        // Fields and modulus lines are skipped until another ACTIVE line switches reading on, so
        // these keys do not count in the failing key's number.
        if (!active)
            continue;
        if (eq != std::string::npos) {
            stopped = key_line(key, value, &b, r) == STOP;
            continue;
        }
        Bytes first;
        if (!decode(key, &first) || first.size() > kModulusMax) {
            r->reason = "modulus line does not decode";
            stopped = true;
            break;
        }
        b.modulus = first;
        b.in_modulus = true;
        if (b.modulus.size() == kModulusMax && !end_key(&b, r)) {
            result = (int)r->keys.size() + 1;
            break;
        }
    }
    // The file may end without a closing line, so an open modulus is finished here. After a stop
    // it is dropped instead, as it may be incomplete.
    if (result == 0 && !stopped && b.in_modulus && !end_key(&b, r))
        result = (int)r->keys.size() + 1;
    fclose(file);
    if (result != 0) {
        free_all(&r->keys);
        return result;
    }
    if (!stopped)
        r->reason.clear();
    return 0;
}

} // namespace

int createCAPKeys(const char *path, CAPKEntry **keys, int *count)
{
    // When a key fails, the function returns before it touches *keys and *count.
    Reading r;
    int result = read_keys(path, &r);
    if (result != 0)
        return result;
    if (!r.reason.empty())
        VQX_LOG("%s%s: reading stopped at line %d: %s\n", path, r.line, r.reason.c_str());
    CAPKEntry *array = nullptr;
    if (!r.keys.empty()) {
        array = (CAPKEntry *)malloc(sizeof(CAPKEntry) * r.keys.size());
        if (array == nullptr) {
            free_all(&r.keys);
            *keys = nullptr;
            *count = 0;
            return 0;
        }
        // The bytes are copied, pointers included, so the array now owns the buffers. r.keys must
        // not go through free_all after this.
        memcpy(array, r.keys.data(), sizeof(CAPKEntry) * r.keys.size());
    }
    *keys = array;
    *count = (int)r.keys.size();
    return 0;
}

void capkeys_log_failure(const char *path, int result)
{
    if (result == 0)
        return;
    VQX_LOG("%sCAPKey Import from %s failed loading key %d\n", path, result);
    // Result 1 means that the first key read in an active period failed, so none was accepted
    // before it.
    if (result == 1)
        VQX_LOG("%sCAPKey Import failed loading ANY keys, check System Clock as keys can be "
                "Date specific\n");
}

// Takes the array and count exactly as createCAPKeys gave them. An empty list is a null array and
// needs no release.
void releaseCAPKeys(CAPKEntry *keys, int count)
{
    if (keys == nullptr || count == 0)
        return;
    for (int i = 0; i < count; i++)
        free_entry(keys[i]);
    free(keys);
}

int capkeys_check(const char *path, int *line, std::string *reason)
{
    Reading r;
    // Makes unknown keys stop the reading and keeps ACTIVE lines from hiding keys.
    r.strict = true;
    if (vqx_access(path, R_OK) != 0) {
        *line = 0;
        *reason = "cannot be read";
        return -1;
    }
    int result = read_keys(path, &r);
    bool refused = result != 0 || !r.reason.empty();
    *line = r.line;
    *reason = r.reason;
    // Only the verdict is wanted, so the keys read are freed even when the file passes; *line then
    // holds the number of lines read and *reason is empty.
    free_all(&r.keys);
    return refused ? -1 : 0;
}
