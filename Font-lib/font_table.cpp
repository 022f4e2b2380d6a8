/*
 * The font table and glyph rendering (see font_table.h), on FreeType 2.
 *
 * The table holds its fonts in an mbuf of font_entry records (a font's index is
 * its place there), each with its FreeType face, a copy of its descriptor and its
 * alternate maps; the character map is an mdict of code points. A glyph list is
 * an mbuf of glyph_entry records, each owning a FreeType glyph rendered in 1-bit
 * mode. Nothing is cached between calls: a run costs one glyph load per code
 * point, and a face's size is set again only when a request differs from the
 * size it was last set to.
 *
 * A font file is read through a stream of the table's own, by plain reads of
 * its descriptor: FreeType's own file streams map the whole file and keep it
 * mapped while the face lives, though a bitmap face holds everything it draws
 * once it is loaded.
 *
 * A bitmap face holds every glyph of its file from the moment it opens, so a
 * font that may never be drawn (another script, the printer's) can be added
 * to be opened on its first use: until then its entry holds only its path and
 * descriptor, and counts as a bitmap font when fonts are matched.
 */
#include "Font-lib/font_table.h"

#include "Font-lib/raster.h"
#include "core/mdebug.h"
#include "core/mdict.h"
#include "core/mref.h"
#include "core/mstr.h"
#include "core/mthread.h"
#include "core/utf8.h"
#include "platform/root.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

namespace {

struct altmap {
    int32_t alt;
    uint32_t first;
    uint32_t last;
    uint16_t numerator;
    uint16_t denominator;
};

struct font_entry {
    mbuf altmaps; /* of altmap */
    FT_Face face; /* null until the first use of a font added on use */
    FontDescriptor desc; /* size follows the face for a scalable font */
    char *path; /* a font added on use, until its first use */
};

struct glyph_entry {
    FT_Glyph glyph;
    int32_t xpos;
    int32_t ypos;
    int32_t advance_x;
    int32_t advance_y;
    uint8_t width_multiplier;
    uint8_t height_multiplier;
    uint8_t underline;
    int32_t ascent;
    int32_t descent;
    int32_t line_height;
    int32_t vertical_offset;
};

constexpr FT_Int32 kLoadFlags = FT_LOAD_RENDER | FT_LOAD_TARGET_MONO;
constexpr uint16_t kAnySize = 0xFFFF;
constexpr int16_t kAnyFamily = -1;
constexpr uint16_t kSmallestScalableSize = 10;

int uint32_compare(const void *key, const void *element)
{
    uint32_t a, b;
    memcpy(&a, key, sizeof a);
    memcpy(&b, element, sizeof b);
    return a > b ? 1 : a < b ? -1 : 0;
}

/* Holds the table's lock for one operation. */
class TableLock {
public:
    explicit TableLock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~TableLock() { pthread_mutex_unlock(m_); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    pthread_mutex_t *m_;
};

int64_t pixels(FT_Pos v)
{
    return v / 64;
}

bool is_scalable(FT_Face face)
{
    return FT_IS_SCALABLE(face);
}

/* A glyph's box in pixels, scaled by its multipliers and vertical offset. */
struct Box {
    int64_t left, right, bottom, top;
};

bool scaled_box(const glyph_entry &g, Box *box)
{
    FT_BBox b;
    FT_Glyph_Get_CBox(g.glyph, FT_GLYPH_BBOX_PIXELS, &b);
    if (b.xMax < b.xMin)
        return false;
    box->left = int64_t(b.xMin) * g.width_multiplier;
    box->right = int64_t(b.xMax) * g.width_multiplier;
    box->bottom = int64_t(g.height_multiplier) * (g.vertical_offset + int64_t(b.yMin));
    box->top = int64_t(g.height_multiplier) * (g.vertical_offset + int64_t(b.yMax));
    return true;
}

glyph_entry *glyphs_of(glyph_list *list, uint32_t *count)
{
    int64_t n = mbuf_size(list);
    if (n < 0 || mbuf_unitsize(list) != int64_t(sizeof(glyph_entry)))
        return nullptr;
    *count = uint32_t(n);
    static glyph_entry none;
    return n == 0 ? &none : static_cast<glyph_entry *>(mbuf_begin(list));
}

} // namespace

struct font_table {
    mdict charmap; /* uint32 code point -> uint32 code point */
    mbuf fonts;    /* of font_entry */
    FT_Library library;
    pthread_mutex_t lock;
};

namespace {

font_entry *entry_at(font_table *t, int index)
{
    if (index < 0)
        return nullptr;
    return static_cast<font_entry *>(mbuf_access(&t->fonts, uint32_t(index)));
}

int font_count(font_table *t)
{
    return int(mbuf_size(&t->fonts));
}

/* Sets a scalable face to height size, width in the font's own proportion. */
FT_Error set_scalable_size(font_entry *e, uint16_t size)
{
    FT_UInt width = e->desc.pixel_height
                        ? FT_UInt(uint32_t(size) * e->desc.pixel_width / e->desc.pixel_height)
                        : size;
    FT_Error err = FT_Set_Pixel_Sizes(e->face, width, size);
    if (err == 0)
        e->desc.size = size;
    return err;
}

/* The requested size, or the first fixed strike when FreeType refuses it: 0 or
 * the add_font result. */
int set_initial_size(FT_Face face, const FontDescriptor *d)
{
    FT_Error err = FT_Set_Pixel_Sizes(face, d->pixel_width, d->pixel_height);
    if (err == 0)
        return 0;
    mdebug_fn_impl(__FILE__, "font_table_add_font", "Warning: failed to set pixel size to %i/%i - code %i",
                   d->pixel_width, d->pixel_height, err);
    for (int i = 0; i < face->num_fixed_sizes; i++) {
        const FT_Bitmap_Size &s = face->available_sizes[i];
        mdebug_fn_impl(__FILE__, "font_table_add_font", "Available strike %i: %i, %i, (%i, %i)", i,
                       s.height, s.width, int(pixels(s.x_ppem)), int(pixels(s.y_ppem)));
    }
    if (face->num_fixed_sizes <= 0) {
        mdebug_fn_impl(__FILE__, "font_table_add_font",
                       "No strike sizes to choose from, this shouldn't really be possible!");
        return -5;
    }
    const FT_Bitmap_Size &first = face->available_sizes[0];
    mdebug_fn_impl(__FILE__, "font_table_add_font", "Using first available strike dimensions %i, %i",
                   int(pixels(first.x_ppem)), int(pixels(first.y_ppem)));
    if (FT_Set_Pixel_Sizes(face, FT_UInt(pixels(first.x_ppem)), FT_UInt(pixels(first.y_ppem))) != 0) {
        mdebug_fn_impl(__FILE__, "font_table_add_font",
                       "Unable to set pixel sizes to first strike size, this shouldn't really be possible!");
        return -4;
    }
    return 0;
}

/* One scan over the fonts in index order (see font_table_find_index). */
int scan(font_table *t, const FontDescriptor &want)
{
    int at_least = -1, largest = -1;
    for (int i = 0; i < font_count(t); i++) {
        const font_entry *e = entry_at(t, i);
        const FontDescriptor &d = e->desc;
        if ((want.family != kAnyFamily && d.family != want.family) || d.bold != want.bold ||
            d.italic != want.italic)
            continue;
        if (want.size == kAnySize || (e->face != nullptr && is_scalable(e->face)))
            return i;
        if (d.size >= want.size && (at_least < 0 || d.size < entry_at(t, at_least)->desc.size))
            at_least = i;
        if (largest < 0 || d.size > entry_at(t, largest)->desc.size)
            largest = i;
    }
    return at_least >= 0 ? at_least : largest;
}

int find_index_locked(font_table *t, const FontDescriptor &wanted)
{
    FontDescriptor want = wanted;
    int found = scan(t, want);
    if (found >= 0)
        return found;
    mdebug_fn_impl(__FILE__, "font_table_find_index", "Fallback 1 - deselecting bold/italic");
    want.bold = want.italic = 0;
    if ((found = scan(t, want)) >= 0)
        return found;
    mdebug_fn_impl(__FILE__, "font_table_find_index", "Fallback 2 - deselecting size");
    want.size = kAnySize;
    if ((found = scan(t, want)) >= 0)
        return found;
    mdebug_fn_impl(__FILE__, "font_table_find_index", "Fallback 3 - deselecting family");
    want.family = kAnyFamily;
    found = scan(t, want);
    return found >= 0 ? found : -2;
}

FT_Error open_face(FT_Library library, const char *path, FT_Face *face);
void log_added(const char *path, int index, FT_Face face);

/* The face of a font, opened at its first use when it was added on use; null
 * when it cannot be opened, which is logged once: the font has no glyphs. */
FT_Face face_of(font_table *t, font_entry *e)
{
    if (e->face != nullptr || e->path == nullptr)
        return e->face;
    FT_Face face = nullptr;
    FT_Error err = open_face(t->library, e->path, &face);
    int rc = err == 0 ? set_initial_size(face, &e->desc) : 0;
    if (err != 0 || rc != 0) {
        mdebug_fn_impl(__FILE__, "font_table", "Error initialising font face %s, code %i",
                       e->path, err != 0 ? err : rc);
        if (err == 0)
            FT_Done_Face(face);
    } else {
        e->face = face;
        log_added(e->path, int(e - entry_at(t, 0)), face);
    }
    free(e->path);
    e->path = nullptr;
    return e->face;
}

/* The size a scalable font is drawn at for a request (step 2 of a run). */
int apply_requested_size(font_table *t, font_entry *e, uint16_t size)
{
    FT_Face face = face_of(t, e);
    if (face == nullptr || !is_scalable(face) || size == e->desc.size)
        return 0;
    if (size == 0) {
        mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps",
                       "Warning: size is %i, using previous setting (%i)", 0, e->desc.size);
        return 0;
    }
    if (size < kSmallestScalableSize) {
        mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps",
                       "Error: bad size value given (%i), using %i", size, kSmallestScalableSize);
        size = kSmallestScalableSize;
    }
    FT_Error err = set_scalable_size(e, size);
    if (err != 0) {
        mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps",
                       "Error: couldn't set pixel sizes (%i, %i), error: %i",
                       int(uint32_t(size) * e->desc.pixel_width / std::max<uint16_t>(e->desc.pixel_height, 1)),
                       size, err);
        return -1;
    }
    return 0;
}

/* The font (index) and glyph index that draw a code point in font `index`;
 * -1 when an alternate font would serve but cannot be sized (skip it). */
int choose_glyph(font_table *t, int index, uint32_t cp, int *used, FT_UInt *glyph)
{
    font_entry *e = entry_at(t, index);
    *used = index;
    FT_Face face = face_of(t, e);
    *glyph = face != nullptr ? FT_Get_Char_Index(face, cp) : 0;
    if (*glyph != 0)
        return 0;
    uint32_t n = 0;
    const altmap *maps = static_cast<const altmap *>(mbuf_begin(&e->altmaps));
    n = uint32_t(std::max<int64_t>(mbuf_size(&e->altmaps), 0));
    for (uint32_t i = 0; i < n; i++) {
        const altmap &m = maps[i];
        font_entry *alt = entry_at(t, m.alt);
        if (alt == nullptr || cp < m.first || cp > m.last || face_of(t, alt) == nullptr)
            continue;
        FT_UInt g = FT_Get_Char_Index(alt->face, cp);
        if (g == 0)
            continue;
        uint16_t size = uint16_t(uint32_t(e->desc.size) * m.numerator / m.denominator);
        if (is_scalable(alt->face) && alt->desc.size != size) {
            FT_Error err = set_scalable_size(alt, size);
            if (err != 0) {
                mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps",
                               "Error: couldn't set pixel sizes (%i, %i) for alternate font, error: %i",
                               int(uint32_t(size) * alt->desc.pixel_width /
                                   std::max<uint16_t>(alt->desc.pixel_height, 1)),
                               size, err);
                return -1;
            }
        }
        *used = m.alt;
        *glyph = g;
        return 0;
    }
    mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps", "No fallback found for 0x%X", cp);
    return 0;
}

/* 0 for a font whose face could not be opened. */
int32_t line_height_of(const font_entry *e)
{
    return e->face != nullptr ? int32_t(pixels(e->face->size->metrics.height)) : 0;
}

/* Loads and appends the glyph of one code point at the pen position. */
void add_glyph(font_table *t, glyph_list *list, int requested, uint32_t cp, int32_t *pen,
               uint8_t underline, uint8_t wm, uint8_t hm)
{
    int used;
    FT_UInt index;
    if (choose_glyph(t, requested, cp, &used, &index) != 0)
        return;
    font_entry *e = entry_at(t, used);
    if (e->face == nullptr)
        return; /* a font added on use that turned out to be no font */
    FT_Error err = FT_Load_Glyph(e->face, index, kLoadFlags);
    if (err != 0) {
        mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps", "Error %i loading glyph", err);
        return;
    }
    glyph_entry g{};
    err = FT_Get_Glyph(e->face->glyph, &g.glyph);
    if (err != 0) {
        mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps", "Error %i getting glyph", err);
        return;
    }
    const FT_Size_Metrics &m = e->face->size->metrics;
    g.xpos = *pen;
    g.ypos = 0;
    g.advance_x = int32_t(wm * pixels(e->face->glyph->advance.x));
    g.advance_y = int32_t(hm * pixels(e->face->glyph->advance.y));
    g.width_multiplier = wm;
    g.height_multiplier = hm;
    g.underline = underline;
    g.vertical_offset = e->desc.vertical_offset;
    g.ascent = hm * (int32_t(pixels(m.ascender)) + g.vertical_offset);
    g.descent = hm * (int32_t(pixels(m.descender)) - g.vertical_offset);
    g.line_height = std::max(hm * line_height_of(entry_at(t, requested)), hm * line_height_of(e));
    if (mbuf_concat(list, &g, 1) != 0) {
        mdebug_fn_impl(__FILE__, "font_table_generate_bitmaps", "Error: couldn't add glyph to list");
        FT_Done_Glyph(g.glyph);
        return;
    }
    *pen += g.advance_x;
}

/* A font file read through its descriptor; FreeType closes it with the face
 * (or at once when the face cannot be opened). */
struct FileStream {
    FT_StreamRec rec; /* first: FreeType hands back its address */
    int fd;
    /* While the face loads, reads come from a window of the file read ahead
     * in one piece; it is unmapped once the face is open. */
    unsigned char *ahead;
    unsigned long ahead_at;
    unsigned long ahead_len;
};

constexpr size_t kReadAhead = 256 * 1024;

/* Reads up to count bytes at offset from the file: the count read. */
unsigned long read_file_at(int fd, unsigned char *buffer, unsigned long offset,
                           unsigned long count)
{
    unsigned long got = 0;
    while (got < count) {
        ssize_t n = pread(fd, buffer + got, count - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (unsigned long)n;
    }
    return got;
}

/* Reads count bytes at offset; with count 0 only says whether offset lies in
 * the file (0 yes). */
unsigned long file_stream_read(FT_Stream s, unsigned long offset, unsigned char *buffer,
                               unsigned long count)
{
    auto *f = reinterpret_cast<FileStream *>(s);
    if (count == 0)
        return offset > s->size ? 1 : 0;
    if (f->ahead == nullptr || count > kReadAhead)
        return read_file_at(f->fd, buffer, offset, count);
    if (offset < f->ahead_at || offset + count > f->ahead_at + f->ahead_len) {
        f->ahead_at = offset;
        f->ahead_len = read_file_at(f->fd, f->ahead, offset, kReadAhead);
    }
    unsigned long have = f->ahead_at + f->ahead_len - offset;
    unsigned long n = count < have ? count : have;
    memcpy(buffer, f->ahead + (offset - f->ahead_at), n);
    return n;
}

void drop_read_ahead(FileStream *f)
{
    if (f->ahead != nullptr)
        munmap(f->ahead, kReadAhead);
    f->ahead = nullptr;
}

void file_stream_close(FT_Stream s)
{
    auto *f = reinterpret_cast<FileStream *>(s);
    drop_read_ahead(f);
    close(f->fd);
    delete f;
}

/* Opens face 0 of the font file at path (inside the root folder) without
 * keeping it mapped: 0, or a FreeType error code. */
FT_Error open_face(FT_Library library, const char *path, FT_Face *face)
{
    int fd = vqx_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FT_Err_Cannot_Open_Resource;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FT_Err_Cannot_Open_Resource;
    }
    auto *f = new (std::nothrow) FileStream{};
    if (f == nullptr) {
        close(fd);
        return FT_Err_Out_Of_Memory;
    }
    f->fd = fd;
    /* Without the window every read goes to the file. */
    void *window = mmap(nullptr, kReadAhead, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    f->ahead = window == MAP_FAILED ? nullptr : static_cast<unsigned char *>(window);
    f->rec.size = (unsigned long)st.st_size;
    f->rec.descriptor.value = fd;
    f->rec.read = file_stream_read;
    f->rec.close = file_stream_close;
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &f->rec;
    FT_Error err = FT_Open_Face(library, &args, 0, face);
    if (err == 0)
        drop_read_ahead(f);
    return err;
}

void log_added(const char *path, int index, FT_Face face)
{
    const FT_Size_Metrics &m = face->size->metrics;
    mdebug_fn_impl(__FILE__, "font_table_add_font", "Added %s", path);
    mdebug_fn_impl(__FILE__, "font_table_add_font", "Index %i", index);
    mdebug_fn_impl(__FILE__, "font_table_add_font", "Num glyphs: %i", int(face->num_glyphs));
    mdebug_fn_impl(__FILE__, "font_table_add_font", "ascender: %i, descender %i, height %i",
                   int(pixels(m.ascender)), int(pixels(m.descender)), int(pixels(m.height)));
}

/* Checks the record and its font list. */
bool table_ok(font_table *t)
{
    return t != nullptr && mbuf_valid(&t->fonts) == 0 &&
           mbuf_unitsize(&t->fonts) == int64_t(sizeof(font_entry));
}

} // namespace

font_table *font_table_new(void)
{
    auto *t = static_cast<font_table *>(calloc(1, sizeof(font_table)));
    if (t == nullptr) {
        mdebug_fn("Couldn't allocate memory for table");
        return nullptr;
    }
    const char *failed = nullptr;
    if (mbuf_create(&t->fonts, sizeof(font_entry), 8) != 0 ||
        mdict_create(&t->charmap, sizeof(uint32_t), sizeof(uint32_t), uint32_compare) != 0) {
        mdebug_fn("Error initialising mbuf");
        mbuf_destroy(&t->fonts);
        free(t);
        return nullptr;
    }
    if (mthread_mutex_init(&t->lock, &failed) != 0) {
        mdebug_fn("Error initialising mbuf");
        mdict_destroy(&t->charmap);
        mbuf_destroy(&t->fonts);
        free(t);
        return nullptr;
    }
    FT_Error err = FT_Init_FreeType(&t->library);
    if (err != 0) {
        mdebug_fn("Error initialising FreeType %i", err);
        pthread_mutex_destroy(&t->lock);
        mdict_destroy(&t->charmap);
        mbuf_destroy(&t->fonts);
        free(t);
        return nullptr;
    }
    return t;
}

int font_table_delete(font_table *t)
{
    if (!table_ok(t)) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    for (int i = 0; i < font_count(t); i++) {
        font_entry *e = entry_at(t, i);
        mbuf_destroy(&e->altmaps);
        if (e->face != nullptr)
            FT_Done_Face(e->face);
        free(e->path);
    }
    mbuf_destroy(&t->fonts);
    mdict_destroy(&t->charmap);
    FT_Done_FreeType(t->library);
    pthread_mutex_destroy(&t->lock);
    free(t);
    return 0;
}

int font_table_add_font(font_table *t, const char *path, const FontDescriptor *desc)
{
    if (!table_ok(t) || path == nullptr || desc == nullptr) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    TableLock hold(&t->lock);
    font_entry e{};
    if (mbuf_create(&e.altmaps, sizeof(altmap), 4) != 0) {
        mdebug_fn("Error initialising mbuf");
        return -2;
    }
    FT_Error err = open_face(t->library, path, &e.face);
    if (err != 0) {
        mdebug_fn("Error initialising font face %s, code %i", path, err);
        mbuf_destroy(&e.altmaps);
        return -3;
    }
    int rc = set_initial_size(e.face, desc);
    if (rc == 0) {
        e.desc = *desc;
        if (mbuf_concat(&t->fonts, &e, 1) != 0) {
            mdebug_fn("Error adding font to table");
            rc = -6;
        }
    }
    if (rc != 0) {
        FT_Done_Face(e.face);
        mbuf_destroy(&e.altmaps);
        return rc;
    }
    int index = font_count(t) - 1;
    log_added(path, index, e.face);
    return index;
}

int font_table_add_font_on_use(font_table *t, const char *path, const FontDescriptor *desc)
{
    if (!table_ok(t) || path == nullptr || desc == nullptr) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    TableLock hold(&t->lock);
    int fd = vqx_open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool readable = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0)
        close(fd);
    if (!readable) {
        mdebug_fn("Error initialising font face %s, code %i", path,
                  int(FT_Err_Cannot_Open_Resource));
        return -3;
    }
    font_entry e{};
    e.desc = *desc;
    if (mbuf_create(&e.altmaps, sizeof(altmap), 4) != 0 || (e.path = strdup(path)) == nullptr) {
        mdebug_fn("Error initialising mbuf");
        mbuf_destroy(&e.altmaps);
        return -2;
    }
    if (mbuf_concat(&t->fonts, &e, 1) != 0) {
        mdebug_fn("Error adding font to table");
        free(e.path);
        mbuf_destroy(&e.altmaps);
        return -6;
    }
    int index = font_count(t) - 1;
    mdebug_fn("Added %s, opened on first use", path);
    mdebug_fn("Index %i", index);
    return index;
}

int font_table_add_altmap(font_table *t, int index, int alt, uint32_t first, uint32_t last,
                          uint16_t numerator, uint16_t denominator)
{
    if (!table_ok(t) || numerator == 0 || denominator == 0) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    TableLock hold(&t->lock);
    int n = font_count(t);
    if (index < 0 || alt < 0 || index >= n || alt >= n) {
        mdebug_fn("Indicies out of range - both %i and %i should be less than %i", index, alt, n);
        return -2;
    }
    if (first > last) {
        mdebug_fn("Error: start index %u > finish index %u", first, last);
        return -3;
    }
    if (first > INT32_MAX || last > INT32_MAX || utf8_size(int32_t(first)) < 0 ||
        utf8_size(int32_t(last)) < 0) {
        mdebug_fn("Error: Bad unicode value - start %u, finish %u", first, last);
        return -4;
    }
    altmap m{alt, first, last, numerator, denominator};
    if (mbuf_concat(&entry_at(t, index)->altmaps, &m, 1) != 0) {
        mdebug_fn("Error: couldn't add altmap");
        return -5;
    }
    mdebug_fn("Added to index %i: alt index %i, range 0x%04X->0x%04X", index, alt, first, last);
    return 0;
}

int font_table_add_mapping(font_table *t, uint32_t from, uint32_t to)
{
    if (!table_ok(t) || from == 0 || to == 0) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    TableLock hold(&t->lock);
    mref key = mk_mref(&from, sizeof from), value = mk_mref(&to, sizeof to);
    if (mdict_set(&t->charmap, key, value) == 0) {
        mdebug_fn("Replaced mapping 0x%X -> 0x%X", from, to);
        return 0;
    }
    if (mdict_insert(&t->charmap, key, value) != 0) {
        mdebug_fn("Error: couldn't add mapping 0x%X -> 0x%X", from, to);
        return -1;
    }
    mdebug_fn("Added mapping 0x%X -> 0x%X", from, to);
    return 0;
}

int font_table_clear_mappings(font_table *t)
{
    if (!table_ok(t)) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    TableLock hold(&t->lock);
    mdebug_fn("Clearing charmap");
    return mdict_clear(&t->charmap);
}

int font_table_find_index(font_table *t, const FontDescriptor *want)
{
    if (!table_ok(t) || want == nullptr) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    TableLock hold(&t->lock);
    return find_index_locked(t, *want);
}

glyph_list *font_table_generate_bitmaps(font_table *t, const FontDescriptor *want,
                                        const char *text, uint8_t underline, uint8_t wm,
                                        uint8_t hm)
{
    if (!table_ok(t) || want == nullptr || text == nullptr || (wm != 1 && wm != 2) ||
        (hm != 1 && hm != 2)) {
        mdebug_fn("Error: bad parameters");
        return nullptr;
    }
    TableLock hold(&t->lock);
    int index = find_index_locked(t, *want);
    font_entry *e = entry_at(t, index);
    if (e == nullptr) {
        mdebug_fn("Error: invalid font index %i", index);
        return nullptr;
    }
    if (apply_requested_size(t, e, want->size) != 0)
        return nullptr;
    mstr s{MSTR_CONST, 0, 0, const_cast<char *>(text)};
    int count = utf8_count(&s);
    if (count < 0) {
        mdebug_fn_buffer_impl(__FILE__, __func__, "Error: bad UTF-8 string", text,
                              unsigned(strnlen(text, 4096)));
        return nullptr;
    }
    glyph_list *list = mbuf_new(sizeof(glyph_entry), uint32_t(std::max(count, 1)));
    if (list == nullptr) {
        mdebug_fn("Error: failed to allocate memory for glyphs");
        return nullptr;
    }
    int32_t pen = 0;
    const int len = mstr_length(&s);
    for (int at = 0; at < len; at = utf8_next(&s, uint32_t(at))) {
        uint32_t cp = uint32_t(utf8_get(&s, uint32_t(at)));
        uint32_t mapped;
        if (mdict_get(&t->charmap, mk_mref(&cp, sizeof cp), mk_mref(&mapped, sizeof mapped)) == 0)
            cp = mapped;
        add_glyph(t, list, index, cp, &pen, underline, wm, hm);
    }
    return list;
}

glyph_list *glyph_list_join(glyph_list *a, glyph_list *b)
{
    uint32_t na = 0, nb = 0;
    glyph_entry *ga = glyphs_of(a, &na), *gb = glyphs_of(b, &nb);
    if (ga == nullptr || gb == nullptr) {
        mdebug_fn("Error: bad parameters");
        return nullptr;
    }
    glyph_list *out = mbuf_new(sizeof(glyph_entry), std::max(na + nb, 1u));
    if (out == nullptr) {
        mdebug_fn("Error: failed to allocate memory for glyphs");
        return nullptr;
    }
    /* b continues at the pen after a's last glyph; behind an empty a, at 0. */
    int32_t dx = na ? ga[na - 1].xpos + ga[na - 1].advance_x : 0;
    int32_t dy = na ? ga[na - 1].ypos : 0;
    for (uint32_t i = 0; i < na + nb; i++) {
        glyph_entry g = i < na ? ga[i] : gb[i - na];
        if (i >= na) {
            g.xpos += dx;
            g.ypos += dy;
        }
        if (FT_Glyph_Copy(g.glyph, &g.glyph) != 0) {
            mdebug_fn("Error: Failed to copy glyph");
            continue;
        }
        if (mbuf_concat(out, &g, 1) != 0) {
            mdebug_fn("Error: couldn't add glyph to list");
            FT_Done_Glyph(g.glyph);
        }
    }
    return out;
}

int glyph_list_transform(glyph_list *list, uint32_t first, int32_t dx, int32_t dy)
{
    uint32_t n = 0;
    glyph_entry *g = glyphs_of(list, &n);
    if (g == nullptr || first > n) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    for (uint32_t i = first; i < n; i++) {
        g[i].xpos += dx;
        g[i].ypos += dy;
    }
    return 0;
}

int glyph_list_dimensions(glyph_list *list, uint16_t *width, uint16_t *height)
{
    uint32_t n = 0;
    glyph_entry *g = glyphs_of(list, &n);
    if (g == nullptr || width == nullptr || height == nullptr) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    if (n == 0) {
        *width = *height = 0;
        return 0;
    }
    int64_t left = INT64_MAX, right = INT64_MIN, bottom = INT64_MAX, top = INT64_MIN;
    int64_t line = 0;
    for (uint32_t i = 0; i < n; i++) {
        Box b;
        if (!scaled_box(g[i], &b)) {
            mdebug_fn("Error: failed to get sensible values in glyph_bbox");
            return -2;
        }
        left = std::min(left, g[i].xpos + b.left);
        right = std::max(right, g[i].xpos + b.right);
        bottom = std::min(bottom, g[i].ypos + b.bottom);
        top = std::max(top, g[i].ypos + b.top);
        line = std::max<int64_t>(line, g[i].line_height);
    }
    int64_t w = right - left;
    if (w < 0) {
        mdebug_fn("Error: outline bounding box hasn't been updated");
        return -2;
    }
    if (w > 0xFFFF) {
        mdebug_fn("Error: X dimension doesn't fit in a uint16_t (%i)", int(w));
        return -3;
    }
    int64_t h = std::max(top - bottom, line);
    if (h > 0xFFFF) {
        mdebug_fn("Error: Y dimension doesn't fit in a uint16_t (%i)", int(h));
        return -4;
    }
    *width = uint16_t(w);
    *height = uint16_t(h);
    return 0;
}

namespace {

/* Start column corrections for the first glyph of a line (its left bearing). */
int64_t first_glyph_start(int64_t start_x, const glyph_entry &g, const Box &b,
                          int64_t list_width, int64_t raster_width)
{
    int64_t sum = start_x + g.xpos + b.left;
    if (sum < 0)
        start_x = -b.left;
    if (raster_width < list_width + (sum >= 0 ? sum : g.xpos))
        start_x -= b.left;
    return start_x;
}

/* Paints one 1-bit glyph bitmap scaled by the multipliers, box and all: each
 * bitmap row becomes one bit stream of wm pixels a bit at the raster's depth
 * (set bits ink, clear bits background), copied height-multiplier times. Pixels
 * left of column 0 are left out of the stream. */
void paint(raster_t *r, const FT_Bitmap &bm, int64_t row, int64_t col, int wm, int hm)
{
    const unsigned bpp = r->bpp;
    const int64_t skip = col < 0 ? -col : 0; /* pixels of the row left of the raster */
    const int64_t pixels = int64_t(bm.width) * wm;
    if (skip >= pixels || col >= r->width)
        return;
    /* At most 255 bytes x 8 bits x 2 x 8 bits per pixel. */
    uint8_t stream[255 * 8 * 2];
    /* A row that needs no widening is its own stream. */
    const bool as_is = wm == 1 && bpp == 1 && skip == 0;
    for (unsigned y = 0; y < bm.rows; y++) {
        const uint8_t *src = bm.buffer + size_t(y) * unsigned(bm.pitch);
        if (as_is) {
            for (int k = 0; k < hm; k++) {
                int64_t ry = row + int64_t(y) * hm + k;
                if (ry >= 0 && ry < r->height)
                    raster_set_pixels(r, uint32_t(col), uint32_t(ry), src, bm.width);
            }
            continue;
        }
        memset(stream, 0, size_t(((pixels - skip) * bpp + 7) / 8));
        uint32_t bit = 0;
        for (int64_t px = skip; px < pixels; px++) {
            unsigned x = unsigned(px / wm);
            if ((src[x / 8] >> (7 - x % 8)) & 1u)
                for (unsigned k = 0; k < bpp; k++)
                    stream[(bit + k) / 8] |= uint8_t(0x80 >> ((bit + k) % 8));
            bit += bpp;
        }
        for (int k = 0; k < hm; k++) {
            int64_t ry = row + int64_t(y) * hm + k;
            if (ry >= 0 && ry < r->height)
                raster_set_pixels(r, uint32_t(col + skip), uint32_t(ry), stream, bit);
        }
    }
}

void underline(raster_t *r, int64_t row, int64_t from, int64_t to, int rows)
{
    for (int64_t y = row; y < row + rows; y++)
        for (int64_t x = std::max<int64_t>(from, 0); x < to && x < r->width; x++)
            if (y >= 0 && y < r->height)
                raster_set_pixel(r, int32_t(x), int32_t(y), 255);
}

} // namespace

int glyph_list_render(glyph_list *list, raster_t *r, int wrap)
{
    uint32_t n = 0;
    glyph_entry *g = glyphs_of(list, &n);
    if (g == nullptr || raster_valid(r) != 0) {
        mdebug_fn("Error: bad parameters");
        return -1;
    }
    uint16_t list_width, list_height;
    int rc = glyph_list_dimensions(list, &list_width, &list_height);
    if (rc != 0)
        return rc;
    const int64_t raster_width = r->width;
    int64_t start_x = r->xpos, line_top = r->ypos;
    int64_t line_height = list_height, baseline = 0;
    for (uint32_t i = 0; i < n; i++) {
        Box b;
        if (!scaled_box(g[i], &b)) {
            mdebug_fn("Error: failed to get sensible values in glyph_bbox (first pass)");
            return -2;
        }
        line_height = std::max({line_height, b.top - b.bottom, int64_t(g[i].line_height)});
        baseline = std::max({baseline, b.top, int64_t(g[i].ascent)});
        if (i == 0)
            start_x = first_glyph_start(start_x, g[i], b, list_width, raster_width);
    }
    for (uint32_t i = 0; i < n; i++) {
        Box b;
        if (!scaled_box(g[i], &b)) {
            mdebug_fn("Error: failed to get sensible values in glyph_bbox (second pass)");
            return -3;
        }
        if (g[i].glyph->format != FT_GLYPH_FORMAT_BITMAP ||
            reinterpret_cast<FT_BitmapGlyph>(g[i].glyph)->bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
            mdebug_fn("Render only supported for FT_PIXEL_MODE_MONO");
            return -4;
        }
        const FT_Bitmap &bm = reinterpret_cast<FT_BitmapGlyph>(g[i].glyph)->bitmap;
        if (bm.pitch > 255 || bm.pitch < 0) {
            mdebug_fn("bitmap has a ludicrous pitch value (%i), aborting!", bm.pitch);
            return -5;
        }
        const int wm = g[i].width_multiplier, hm = g[i].height_multiplier;
        int64_t row = line_top + baseline - b.top;
        int64_t col = start_x + g[i].xpos + b.left;
        int64_t last_col = col + int64_t(bm.width) * wm - 1;
        if (wrap && (col >= raster_width || last_col >= raster_width)) {
            start_x = -int64_t(g[i].xpos);
            if (i == 0)
                start_x = first_glyph_start(start_x, g[i], b, list_width, raster_width);
            line_top += line_height;
            row = line_top + baseline - b.top;
            col = start_x + g[i].xpos + b.left;
        }
        paint(r, bm, row, col, wm, hm);
        int64_t next = start_x + g[i].xpos + g[i].advance_x;
        raster_set_xpos(r, int32_t(std::clamp<int64_t>(next, INT32_MIN, INT32_MAX)));
        if (g[i].underline)
            underline(r, line_top + baseline + hm, start_x + g[i].xpos, next, hm);
    }
    raster_set_ypos(r, int32_t(std::clamp<int64_t>(line_top, INT32_MIN, INT32_MAX)));
    return 0;
}

int glyph_list_length(glyph_list *list)
{
    uint32_t n = 0;
    return glyphs_of(list, &n) ? int(n) : -1;
}

void glyph_list_delete(glyph_list *list)
{
    uint32_t n = 0;
    glyph_entry *g = glyphs_of(list, &n);
    if (g == nullptr)
        return;
    for (uint32_t i = 0; i < n; i++)
        FT_Done_Glyph(g[i].glyph);
    mbuf_delete(&list);
}

void glyph_list_debug(glyph_list *list)
{
    uint32_t n = 0;
    glyph_entry *g = glyphs_of(list, &n);
    if (g == nullptr) {
        mdebug_fn("Error: bad parameters");
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        FT_BBox b;
        FT_Glyph_Get_CBox(g[i].glyph, FT_GLYPH_BBOX_PIXELS, &b);
        mdebug_fn("BBox data: xMin %i, xMax %i, yMin %i, yMax %i, xpos %i, ypos %i", int(b.xMin),
                  int(b.xMax), int(b.yMin), int(b.yMax), g[i].xpos, g[i].ypos);
        if (g[i].glyph->format != FT_GLYPH_FORMAT_BITMAP ||
            reinterpret_cast<FT_BitmapGlyph>(g[i].glyph)->bitmap.pixel_mode != FT_PIXEL_MODE_MONO) {
            mdebug_fn("Render only supported for FT_PIXEL_MODE_MONO");
            continue;
        }
        auto *bg = reinterpret_cast<FT_BitmapGlyph>(g[i].glyph);
        const FT_Bitmap &bm = bg->bitmap;
        mdebug_fn("Render horiz offset %i, vert offset %i, width %i, height %i", bg->left, bg->top,
                  int(bm.width), int(bm.rows));
        for (unsigned y = 0; y < bm.rows; y++) {
            std::string line;
            const uint8_t *src = bm.buffer + size_t(y) * unsigned(bm.pitch);
            for (unsigned x = 0; x < bm.width; x++)
                line += (src[x / 8] >> (7 - x % 8)) & 1u ? '#' : '.';
            mdebug_fn("%02i|%s|", int(y), line.c_str());
        }
    }
}
