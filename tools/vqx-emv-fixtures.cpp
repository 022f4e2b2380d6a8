/*
 * vqx-emv-fixtures: makes the fixtures of the simulated EMV world.
 *
 *   vqx-emv-fixtures ca RID INDEX BITS CAKEY     a new simulated CA key file
 *   vqx-emv-fixtures capkeys CAKEY               its capkeys.cfg block, on stdout
 *   vqx-emv-fixtures certify [--out DIR] CAKEY PROFILE...
 *                                                issuer and ICC certificates and
 *                                                ICC keys into card profiles (and
 *                                                a PIN encipherment key where a
 *                                                record names 9F2D)
 *
 * certify rewrites each PROFILE in place, or, with --out DIR, writes the
 * certified copy to DIR/NAME (DIR made when missing) and leaves PROFILE as
 * it is. A profile without an EMV chip (no [card] with an atr: a stripe, an
 * NFC tag) and one whose every application is blocked or wants the contact
 * interface (it never reaches offline data authentication) has nothing to
 * certify: it is skipped, with a note on standard error, and not written.
 *
 * RID is 10 hex digits, INDEX 2, BITS a multiple of 8 up to 1984 (the CA key's
 * exponent is 3). The formats are described in sim/emv_fixtures.h.
 * --help prints the usage on standard output with status 0; a wrong use
 * prints it on standard error. Exit status 0 on success, 1 on a failure,
 * 2 on a usage error.
 */
#include "sim/emv_fixtures.h"
#include "sim/sim_emv_card.h"

#include <iniparser/iniparser.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

/* The usage on to; status is the exit status that goes with it. */
int usage(const char *self, FILE *to = stderr, int status = 2)
{
    fprintf(to,
            "usage: %s ca RID INDEX BITS CAKEY\n"
            "       %s capkeys CAKEY\n"
            "       %s certify [--out DIR] CAKEY PROFILE...\n"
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

/* Why a profile has nothing to certify, or "" when it has: no EMV chip, or
 * no application that reaches offline data authentication. A profile that
 * says it has a chip but does not load is certified, so that its error is
 * told. */
std::string nothing_to_certify(const std::string &path)
{
    dictionary *d = iniparser_load(path.c_str());
    if (d == nullptr)
        return ""; /* unreadable: certify says so */
    const std::string type = iniparser_getstring(d, "card:type", "emv");
    const bool chip = type == "emv" && *iniparser_getstring(d, "card:atr", "") != '\0';
    iniparser_freedict(d);
    if (!chip)
        return "no EMV chip ([card] with an atr)";
    std::string error;
    std::unique_ptr<SimEmvCard> card = SimEmvCard::load(path, &error);
    if (!card)
        return "";
    for (const SimEmvCard::Application &app : card->applications())
        if (!app.blocked && !app.insert_card)
            return "";
    return "no application that reaches offline data authentication";
}

/* Copies the file from to to (whole, or false). */
bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out;
}

/* certify [--out DIR] CAKEY PROFILE...: argv[i] the first word after certify. */
int certify(int argc, char **argv, int i)
{
    std::string out_dir;
    if (i < argc && strcmp(argv[i], "--out") == 0) {
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return usage(argv[0]);
        out_dir = argv[i + 1];
        i += 2;
    }
    if (argc - i < 2)
        return usage(argv[0]);
    EmvCaKey ca;
    std::string error;
    if (emv_fixture_load_ca(argv[i], &ca, &error) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    if (!out_dir.empty() && mkdir(out_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "%s: cannot make %s: %s\n", argv[0], out_dir.c_str(), strerror(errno));
        return 1;
    }
    int status = 0;
    for (i++; i < argc; i++) {
        const std::string profile = argv[i];
        const std::string skip = nothing_to_certify(profile);
        if (!skip.empty()) {
            fprintf(stderr, "%s: %s: skipped: %s\n", argv[0], profile.c_str(), skip.c_str());
            continue;
        }
        std::string target = profile;
        if (!out_dir.empty()) {
            const size_t slash = profile.find_last_of('/');
            target = out_dir + "/" + (slash == std::string::npos ? profile : profile.substr(slash + 1));
            if (target != profile && !copy_file(profile, target)) {
                fprintf(stderr, "%s: cannot copy %s to %s\n", argv[0], profile.c_str(),
                        target.c_str());
                status = 1;
                continue;
            }
        }
        if (emv_fixture_certify(ca, target, &error) != 0) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], profile.c_str(), error.c_str());
            if (target != profile)
                remove(target.c_str());
            status = 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--help") == 0)
        return usage(argv[0], stdout, 0);
    if (argc == 6 && strcmp(argv[1], "ca") == 0)
        return make_ca(argv);
    if (argc >= 2 && strcmp(argv[1], "certify") == 0)
        return certify(argc, argv, 2);
    if (argc != 3 || strcmp(argv[1], "capkeys") != 0)
        return usage(argv[0]);
    EmvCaKey ca;
    std::string error;
    if (emv_fixture_load_ca(argv[2], &ca, &error) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    fputs(emv_fixture_capkeys_block(ca).c_str(), stdout);
    return 0;
}
