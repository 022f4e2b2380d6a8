/*
 * vqx-mac-sign: makes MAC companions for files, with the simulated security
 * processor's test key.
 *
 *   vqx-mac-sign [--smac] FILE...
 *
 * Writes FILE.mac (the MAC over the content; the terminal checks at most 4096
 * bytes) or, with --smac, FILE.smac (the MAC over SHA-256 of the base name
 * followed by the content, any size). Exit status 0 when every companion was
 * written, 1 otherwise, 2 on a usage error.
 */
#include "sim/sim_secproc.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    bool smac = argc > 1 && strcmp(argv[1], "--smac") == 0;
    int first = smac ? 2 : 1;
    if (first >= argc) {
        fprintf(stderr, "usage: %s [--smac] FILE...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; i++) {
        if (sim_mac_companion(argv[i], smac) != 0) {
            fprintf(stderr, "%s: cannot sign %s\n", argv[0], argv[i]);
            status = 1;
        }
    }
    return status;
}
