/*
 * vqx-emv-fixtures: makes the fixtures of the simulated EMV world.
 *
 *   vqx-emv-fixtures ca RID INDEX BITS CAKEY     a new simulated CA key file
 *   vqx-emv-fixtures capkeys CAKEY               its capkeys.cfg block, on stdout
 *   vqx-emv-fixtures certify CAKEY PROFILE...    issuer and ICC certificates and
 *                                                ICC keys into card profiles (and
 *                                                a PIN encipherment key where a
 *                                                record names 9F2D)
 *
 * RID is 10 hex digits, INDEX 2, BITS a multiple of 8 up to 1984 (the CA key's
 * exponent is 3). The formats are described in sim/emv_fixtures.h.
 * --help prints the usage on standard output with status 0; a wrong use
 * prints it on standard error. Exit status 0 on success, 1 on a failure,
 * 2 on a usage error.
 */
#include "sim/emv_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* The usage on to; status is the exit status that goes with it. */
int usage(const char *self, FILE *to = stderr, int status = 2)
{
    fprintf(to,
            "usage: %s ca RID INDEX BITS CAKEY\n"
            "       %s capkeys CAKEY\n"
            "       %s certify CAKEY PROFILE...\n"
            "       %s --help\n",
            self, self, self, self);
    return status;
}

bool hex_arg(const char *text, size_t size, bytes *out)
{
    if (strlen(text) != size * 2 || strspn(text, "0123456789abcdefABCDEF") != size * 2)
        return false;
    out->clear();
    for (size_t i = 0; i < size; i++) {
        unsigned v = 0;
        sscanf(text + 2 * i, "%2x", &v);
        out->push_back((uint8_t)v);
    }
    return true;
}

int make_ca(char **argv)
{
    EmvCaKey ca;
    bytes index;
    int bits = atoi(argv[4]);
    if (!hex_arg(argv[2], 5, &ca.rid) || !hex_arg(argv[3], 1, &index) || bits < 512 ||
        bits > 1984 || bits % 8 != 0)
        return usage(argv[0]);
    ca.index = index[0];
    ca.exponent = {0x03};
    if (emv_fixture_make_key(bits, &ca.modulus, &ca.private_exponent) != 0 ||
        emv_fixture_save_ca(argv[5], ca) != 0) {
        fprintf(stderr, "%s: cannot make %s\n", argv[0], argv[5]);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--help") == 0)
        return usage(argv[0], stdout, 0);
    if (argc == 6 && strcmp(argv[1], "ca") == 0)
        return make_ca(argv);
    if (argc < 3)
        return usage(argv[0]);
    EmvCaKey ca;
    std::string error;
    bool capkeys = argc == 3 && strcmp(argv[1], "capkeys") == 0;
    bool certify = argc >= 4 && strcmp(argv[1], "certify") == 0;
    if (!capkeys && !certify)
        return usage(argv[0]);
    if (emv_fixture_load_ca(argv[2], &ca, &error) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    if (capkeys) {
        fputs(emv_fixture_capkeys_block(ca).c_str(), stdout);
        return 0;
    }
    int status = 0;
    for (int i = 3; i < argc; i++)
        if (emv_fixture_certify(ca, argv[i], &error) != 0) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i], error.c_str());
            status = 1;
        }
    return status;
}
