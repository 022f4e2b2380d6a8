/*
 * vqx-mac-sign: makes MAC companions that a terminal accepts, as its host
 * would: with the DUKPT base derivation key of the terminal's SRED key and the
 * key serial number the terminal reports for its next MAC.
 *
 *   vqx-mac-sign [--bdk HEX32] --ksn HEX20 [--smac] FILE...
 *
 * Writes FILE.mac (the retail MAC over the content; the terminal checks at
 * most 4079 bytes) or, with --smac, FILE.smac (the MAC over SHA-256 of the
 * base name followed by the content, any size), under the MAC key of the BDK
 * at that KSN. Without --bdk the simulator's test BDK is used. Exit status 0
 * when every companion was written, 1 otherwise, 2 on a usage error.
 */
#include "sim/sim_secproc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

/* Exactly size bytes from hex text (either case): false otherwise. */
bool parse_hex(const char *text, uint8_t *out, size_t size)
{
    if (text == nullptr || strlen(text) != 2 * size)
        return false;
    for (size_t i = 0; i < size; i++) {
        unsigned v = 0;
        if (sscanf(text + 2 * i, "%2x", &v) != 1 || !isxdigit((unsigned char)text[2 * i]) ||
            !isxdigit((unsigned char)text[2 * i + 1]))
            return false;
        out[i] = (uint8_t)v;
    }
    return true;
}

int usage(const char *self)
{
    fprintf(stderr, "usage: %s [--bdk HEX32] --ksn HEX20 [--smac] FILE...\n", self);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    TdesKey bdk = SIM_TEST_BDK;
    Ksn ksn{};
    bool have_ksn = false, smac = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        const std::string opt = argv[i];
        if (opt == "--smac") {
            smac = true;
        } else if (opt == "--bdk" && i + 1 < argc) {
            if (!parse_hex(argv[++i], bdk.data(), bdk.size()))
                return usage(argv[0]);
        } else if (opt == "--ksn" && i + 1 < argc) {
            if (!parse_hex(argv[++i], ksn.data(), ksn.size()))
                return usage(argv[0]);
            have_ksn = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (!have_ksn || i >= argc)
        return usage(argv[0]);
    TdesKey mac_key;
    if (!sim_dukpt_mac_key(bdk, ksn, &mac_key)) {
        fprintf(stderr, "%s: cannot derive the MAC key\n", argv[0]);
        return 1;
    }
    int status = 0;
    for (; i < argc; i++) {
        if (sim_mac_companion(argv[i], smac, mac_key) != 0) {
            fprintf(stderr, "%s: cannot sign %s\n", argv[0], argv[i]);
            status = 1;
        }
    }
    return status;
}
