// Font tables over the fixture fonts (see helper_fonts.h).
#include "helper_fonts.h"

#include "src/helpers.h"

std::string font_fixture(const char *name)
{
    return fixture(std::string("fonts/") + name);
}

font_table *fixture_font_table(void)
{
    font_table *t = font_table_new();
    if (t == nullptr)
        return nullptr;
    // The two results are compared with the indexes the fonts must get, 0 and then 1, so the order
    // of the calls matters. A mismatch anywhere in the chain drops the partly built table.
    if (font_table_add_font(t, font_fixture("tiny6.bdf").c_str(), &kTiny) != 0 ||
        font_table_add_font(t, font_fixture("kana8.bdf").c_str(), &kKana) != 1 ||
        font_table_add_altmap(t, 0, 1, 0x3000, 0x30FF, 1, 1) != 0 ||
        font_table_add_altmap(t, 0, 1, 0x4E00, 0x9FFF, 1, 1) != 0) {
        font_table_delete(t);
        return nullptr;
    }
    return t;
}
