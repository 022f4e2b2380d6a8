// Gzip-compressed tar archives for the tests (see helper_archive.h).
#include "src/helper_archive.h"

#include "helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds the whole tar image in memory, one header block per member followed by file bytes padded
// to full blocks, then writes it to a temporary file beside the target and lets gzip compress it.
constexpr size_t BLOCK = 512;

/* The value in size - 1 octal digits and a NUL (the leading digits when it
 * is too long). */
void octal(char *field, size_t size, unsigned long value)
{
    char digits[32];
    snprintf(digits, sizeof digits, "%0*lo", (int)size - 1, value);
    memcpy(field, digits, size - 1);
    field[size - 1] = '\0';
}

std::string header(const TarMember &m)
{
    std::string h(BLOCK, '\0');
    char *p = h.data();
    memcpy(p, m.name.data(), std::min<size_t>(m.name.size(), 100));
    octal(p + 100, 8, m.mode);
    octal(p + 108, 8, 0);
    octal(p + 116, 8, 0);
    // Only type '0' declares a size, matching write_tgz, which appends content for that type
    // alone.
    octal(p + 124, 12, m.type == '0' ? m.content.size() : 0);
    octal(p + 136, 12, 1700000000);
    p[156] = m.type;
    memcpy(p + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    memcpy(p + 257, "ustar", 6);
    memcpy(p + 263, "00", 2);
    memcpy(p + 265, "root", 4);
    memcpy(p + 297, "root", 4);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // precede the sum.
    memset(p + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(p + 148, 8, "%06o", sum);
    return h;
}

} // namespace

bool write_tgz(const std::string &path, const std::vector<TarMember> &members)
{
    std::string tar;
    for (const TarMember &m : members) {
        tar += header(m);
        if (m.type == '0') {
            tar += m.content;
            // A file of 700 bytes gets 324 zeros; the outer remainder gives 0 instead of 512 when
            // the content already fills its blocks.
            tar.append((BLOCK - m.content.size() % BLOCK) % BLOCK, '\0');
        }
    }
    // Two zero blocks mark the end of a tar archive.
    tar.append(2 * BLOCK, '\0');
    std::string plain = path + ".tar";
    if (!write_file(plain, tar))
        return false;
    std::string cmd = "gzip -nc '" + plain + "' > '" + path + "'";
    bool ok = std::system(cmd.c_str()) == 0;
    std::remove(plain.c_str());
    return ok;
}
