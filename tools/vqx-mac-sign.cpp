/*
 * vqx-mac-sign: makes MAC companions that a terminal accepts, as its host
 * would: with the DUKPT base derivation key of the terminal's SRED key and the
 * key serial number the terminal reports for its next MAC.
 *
 *   vqx-mac-sign [--bdk HEX32 | --bdk-file FILE] --ksn HEX20 [--smac] FILE...
 *
 * Writes FILE.mac (the retail MAC over the content; the terminal checks at
 * most 4079 bytes) or, with --smac, FILE.smac (the MAC over SHA-256 of the
 * base name followed by the content, any size), under the MAC key of the BDK
 * at that KSN. --bdk-file reads the BDK as 32 hex digits from a file, or from
 * standard input when FILE is "-", so that it never shows on a command line
 * (--bdk, for tests, is wiped from it once read). Without either the
 * simulator's test BDK is used. The keys are wiped on every way out. Exit
 * status 0 when every companion was written, 1 otherwise, 2 on a usage error.
 */
#include "sim/sim_files.h"
#include "sim/sim_secproc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <openssl/crypto.h>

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

/* The usage on to; status is the exit status that goes with it. */
int usage(const char *self, FILE *to = stderr, int status = 2)
{
    fprintf(to,
            "usage: %s [--bdk HEX32 | --bdk-file FILE] --ksn HEX20 [--smac] FILE...\n"
            "       %s --help\n"
            "  writes FILE.mac (or with --smac FILE.smac) under the MAC key of the BDK at\n"
            "  the KSN; --bdk-file - reads the BDK from standard input; without a BDK the\n"
            "  simulator's test BDK is used. Exit status: 0 every companion was written,\n"
            "  1 otherwise, 2 bad usage.\n",
            self, self);
    return status;
}

} // namespace

/* The keys of a run, wiped however main is left. */
struct Keys {
    TdesKey bdk = SIM_TEST_BDK;
    TdesKey mac{};
    ~Keys()
    {
        OPENSSL_cleanse(bdk.data(), bdk.size());
        OPENSSL_cleanse(mac.data(), mac.size());
    }
};

int main(int argc, char **argv)
{
    Keys keys;
    Ksn ksn{};
    bool have_ksn = false, smac = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        const std::string opt = argv[i];
        if (opt == "--help") {
            return usage(argv[0], stdout, 0);
        } else if (opt == "--smac") {
            smac = true;
        } else if (opt == "--bdk" && i + 1 < argc) {
            bool ok = parse_hex(argv[++i], keys.bdk.data(), keys.bdk.size());
            OPENSSL_cleanse(argv[i], strlen(argv[i])); /* off the process's command line */
            if (!ok)
                return usage(argv[0]);
        } else if (opt == "--bdk-file" && i + 1 < argc) {
            std::string error;
            if (!sim_key_file_read(argv[++i], keys.bdk.data(), keys.bdk.size(), &error)) {
                fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
                return 1;
            }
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
    if (!sim_dukpt_mac_key(keys.bdk, ksn, &keys.mac)) {
        fprintf(stderr, "%s: cannot derive the MAC key\n", argv[0]);
        return 1;
    }
    int status = 0;
    for (; i < argc; i++) {
        if (sim_mac_companion(argv[i], smac, keys.mac) != 0) {
            fprintf(stderr, "%s: cannot sign %s\n", argv[0], argv[i]);
            status = 1;
        }
    }
    return status;
}
