/*
 * Contactless reader settings (see ctlswrapper.h).
 */
#include "src/ctlswrapper.h"

#include "src/VQXConfig.h"
#include "src/logging.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int DEFAULT_TIMEOUT_S = 30;
constexpr int MAX_TIMEOUT_S = 3600;

bool all_digits(const char *s)
{
    if (*s == '\0')
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

} // namespace

int getCTLS_timeout(const char *path)
{
    static const char fn[] = "getCTLS_timeout";
    dictionary *ini = config_load(path);
    if (ini == nullptr) {
        VQX_LOG("%s%s: Unable to open %s; using the default value (%d).\n", fn, path,
                DEFAULT_TIMEOUT_S);
        return DEFAULT_TIMEOUT_S;
    }
    int result = DEFAULT_TIMEOUT_S;
    const char *text = iniparser_getstring(ini, "contactless:timeout", nullptr);
    if (text == nullptr) {
        VQX_LOG("%s%s: Value not found; using the default value (%d).\n", fn, DEFAULT_TIMEOUT_S);
    } else {
        VQX_LOG("%sRead value = %s.\n", text);
        if (!all_digits(text)) {
            VQX_LOG("%s%s: non-numeric value found inside config file (%s).\n", fn, text);
        } else {
            /* Base detection as strtol's 0: a leading 0 reads octal digits and
             * stops at an 8 or 9. A run of digits too long for an int is
             * clamped, which the range check below then bounds. */
            long v = strtol(text, nullptr, 0);
            if (v > INT_MAX)
                v = INT_MAX;
            VQX_LOG("%s%s: value read from file/updated: %d.\n", fn, (int)v);
            if (v > MAX_TIMEOUT_S) {
                VQX_LOG("%s%s: Value above range; defaulting to %d.\n", fn, MAX_TIMEOUT_S);
                result = MAX_TIMEOUT_S;
            } else if (v > 0) {
                result = (int)v;
            }
        }
    }
    iniparser_freedict(ini);
    VQX_LOG("%sConfigured timeout %d.\n", result);
    return result;
}
