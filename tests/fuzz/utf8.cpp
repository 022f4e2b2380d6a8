// UTF-8 operations on arbitrary bytes: validity agrees with GLib except for the
// deliberate differences (surrogates accepted, code points outside the allowed
// ranges refused); walks, repair and filter/combine keep their invariants.
#include "core/utf8.h"

#include <cstdlib>
#include <string>

#include <glib.h>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

bool has_surrogate(mstr *s)
{
    // Stops at the end of the string or at a negative offset from utf8_next, so a failed step
    // cannot loop forever.
    for (int at = 0; at >= 0 && at < mstr_length(s); at = utf8_next(s, uint32_t(at))) {
        int32_t cp = utf8_get(s, uint32_t(at));
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return true;
    }
    return false;
}

// Call this only on text GLib has validated, because g_utf8_next_char trusts the lead byte for its
// step.
bool has_unallowed(const std::string &text)
{
    for (const char *p = text.c_str(); *p; p = g_utf8_next_char(p))
        if (utf8_size(int32_t(g_utf8_get_char(p))) < 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    // Cut at the first NUL, since mstr_strcpy stops there while GLib, given a length, would reject
    // the NUL; both must judge the same bytes.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    mstr s{MSTR_HEAP, 0, 0, nullptr};
    require(mstr_strcpy(&s, text.c_str()) == 0);

    const int errors = utf8_errors(&s, nullptr);
    const int count = utf8_count(&s);
    require(errors >= 0 && (errors == 0) == (count >= 0));
    const bool glib = g_utf8_validate(text.data(), gssize(text.size()), nullptr);
    // When both refuse the text there is nothing more to compare.
    if (glib && errors == 0)
        require(count == int(g_utf8_strlen(text.data(), gssize(text.size()))));
    else if (errors == 0)
        require(has_surrogate(&s));
    else if (glib)
        require(has_unallowed(text));

    if (errors == 0) {
        // Walking forwards by index and backwards by prev meets the same offsets.
        for (int n = count; n > 0; n--) {
            // For "aé", 3 bytes and count 2, the offsets met are 3, 1 and 0.
            int at = utf8_index(&s, uint32_t(n));
            require(utf8_prev(&s, uint32_t(at)) == utf8_index(&s, uint32_t(n - 1)));
        }
        mstr copy{MSTR_HEAP, 0, 0, nullptr}, stash{MSTR_HEAP, 0, 0, nullptr};
        require(mstr_assign(&copy, &s) == 0 && utf8_filter(&copy, &stash) == 0);
        // The filtered copy holds one byte per code point, so "aé" shrinks from 3 bytes to 2;
        // combining must use up the stash and restore the text.
        require(mstr_length(&copy) == count);
        require(utf8_combine(&copy, &stash) == 0 && mstr_compare(&copy, &s) == 0);
        require(mstr_length(&stash) == 0);
        mstr_destroy(&copy);
        mstr_destroy(&stash);
    } else {
        // The error count was taken before this call, as repair changes s in place.
        require(utf8_repair(&s, 0xFFFD) == errors);
        require(utf8_errors(&s, nullptr) == 0);
    }
    mstr_destroy(&s);
    return 0;
}
