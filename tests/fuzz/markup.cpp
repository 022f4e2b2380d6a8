// The text markup on arbitrary bytes, as a host may send them: measuring and
// drawing into a raster (with and without wrap and grow) over the fixture fonts
// never crash, agree on success, and leave a sound raster.
//
// The first byte picks the flags and the params' starting justification; the
// rest, up to a NUL, is the text.
#include "Font-lib/font_table.h"
#include "vqx_build_paths.h"
#include "Font-lib/raster.h"
#include "Font-lib/render_control.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// tests/fixtures/fonts/ of the source tree this program was built from (named
// by the build, since a compiler cache may give __FILE__ as a relative path).
std::string fixture_font(const char *name)
{
    return std::string(VQX_SOURCE_DIR) + "/tests/fixtures/fonts/" + name;
}

font_table *table()
{
    static font_table *t = [] {
        font_table *made = font_table_new();
        const FontDescriptor tiny{0, 6, 0, 0, 4, 6, 0}, kana{10, 8, 0, 0, 8, 8, 0};
        require(font_table_add_font(made, fixture_font("tiny6.bdf").c_str(), &tiny) == 0);
        require(font_table_add_font(made, fixture_font("kana8.bdf").c_str(), &kana) == 1);
        require(font_table_add_altmap(made, 0, 1, 0x3000, 0x30FF, 1, 1) == 0);
        return made;
    }();
    return t;
}

} // namespace

// The font library logs every refusal to standard output; fuzzing runs quiet.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 2048)
        return 0;
    const uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

    RenderParams start;
    render_control_params_reset(&start);
    start.justify = uint8_t(flags >> 4 & 7); // 5 to 7 are refused values
    RenderParams measured = start, drawn = start;

    uint32_t w = 0, h = 0;
    int dims = render_control_get_dimensions(text.c_str(), &measured, table(), &w, &h);
    require(dims <= 0);

    raster_t *r = raster_new(132, 64, 1);
    raster_set_xpos(r, flags & 3 ? 5 : 0);
    int count = render_control_print_string(text.c_str(), &drawn, table(), &r, flags & 4,
                                            flags & 8);
    require(raster_valid(r) == 0);
    require((dims == 0) == (count >= 0));
    if (dims == 0)
        require(count <= int(text.size()));
    raster_delete(r);
    return 0;
}
