/*
 * vqx-p2pe: opens the card data a terminal encrypted for the host (DFAE02)
 * with the DUKPT base derivation key, as the host's security module does.
 *
 *   vqx-p2pe --bdk HEX32 --ksn HEX20 HEX...
 *   vqx-p2pe --bdk-file FILE --ksn HEX20 HEX...
 *
 * --bdk       the base derivation key (a key on a command line can be read by
 *             any process: the value is wiped from the command line once read,
 *             and --bdk-file is the form for real keys)
 * --bdk-file  the same as 32 hex digits in a file, or on standard input when
 *             FILE is "-"
 * --ksn       the key serial number that came with the data (DFAE03)
 * HEX         the cipher text (the value of DFAE02), a multiple of 8 bytes,
 *             as one or several arguments
 *
 * The key of the KSN is derived as ANSI X9.24-1 defines it (the initial key of
 * the KSN's device, then the transaction key at its counter), and its data
 * encryption key opens the data (triple DES, CBC, zero IV). The terminal pads
 * what it encrypts with 00 bytes to a multiple of 8. Card data (EE E3, D2 E0,
 * tracks, lists) is a record, whole BER-TLV elements: the plain data is
 * printed in hex and as its elements, the zero padding left out of the tree.
 * A card's answer that the terminal seals (the NAD 11 and NFC pass-through)
 * is the whole answer, status word last: when it is no record, it is printed
 * in hex alone. Plain data that is neither -- what a wrong key or KSN gives --
 * is not printed. Such noise ends like a status word about one time in eight
 * and is then printed as an answer: bytes that make no sense mean a wrong key
 * or KSN. Keys are wiped from memory on every way out.
 *
 * Exit status: 0 the data was opened; 1 a cipher step failed or the plain data
 * is neither a record nor an answer (a wrong key or KSN); 2 bad usage or bad
 * input; --help prints the usage with status 0.
 */
#include "sim/sim_dukpt.h"
#include "sim/sim_files.h"
#include "tools/tlv_tree.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

namespace {

void print_usage(FILE *to)
{
    fprintf(to, "usage: vqx-p2pe --bdk HEX32 | --bdk-file FILE  --ksn HEX20  HEX...\n"
                "       vqx-p2pe --help\n"
                "  opens the card data (DFAE02, HEX) the terminal encrypted under the key of\n"
                "  the KSN (DFAE03); --bdk-file - reads the BDK from standard input.\n"
                "  Card data is printed with its BER-TLV elements, a card's answer that does\n"
                "  not read as BER-TLV in hex alone (the answer, status word last, then 00\n"
                "  padding to a multiple of 8 bytes).\n"
                "  Exit status: 0 opened, 1 not opened (a cipher step failed, or the data\n"
                "  is neither: a wrong key or KSN), 2 bad usage or input.\n");
}

int usage(const char *why)
{
    fprintf(stderr, "vqx-p2pe: %s\n", why);
    print_usage(stderr);
    return 2;
}

/* Hex digits (blanks between bytes allowed) into bytes; false on a bad digit
 * or an odd count. */
bool hex_bytes(const std::string &text, std::vector<uint8_t> *out)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        if (!isxdigit((unsigned char)c))
            return false;
        digits += c;
    }
    if (digits.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return true;
}

/* True when plain is the record the terminal encrypts: whole BER-TLV
 * elements one after the other, then zero bytes up to the end. Data opened
 * with a wrong key or KSN is noise that fails this. */
bool is_record(const std::vector<uint8_t> &plain)
{
    const uint8_t *p = plain.data();
    const size_t n = plain.size();
    size_t pos = 0;
    while (pos < n) {
        size_t zeros = 0;
        while (pos + zeros < n && p[pos + zeros] == 0x00)
            zeros++;
        if (pos + zeros == n)
            return pos > 0;
        char tag[5];
        uint32_t len = 0;
        int t = tlv_gettag(p + pos, n - pos, tag);
        if (t == 0 || pos + (size_t)t >= n)
            return false;
        int l = tlv_getlen(p + pos + t, n - pos - t, &len);
        if (l == 0 || len > n - pos - t - l)
            return false;
        pos += (size_t)t + (size_t)l + len;
    }
    return pos > 0;
}

/* True when plain is a card's answer as the terminal seals it: the answer,
 * ending in a status word (SW1 61 to 6F or 90 to 9F), then fewer than 8 bytes
 * of 00 padding. Any of the trailing zeros may be the answer's own (SW2 00). */
bool is_card_answer(const std::vector<uint8_t> &plain)
{
    const size_t n = plain.size();
    for (size_t padding = 0; padding < 8 && padding + 2 <= n; padding++) {
        if (padding > 0 && plain[n - padding] != 0x00)
            return false;
        const uint8_t sw1 = plain[n - padding - 2];
        if ((sw1 >= 0x61 && sw1 <= 0x6F) || (sw1 >= 0x90 && sw1 <= 0x9F))
            return true;
    }
    return false;
}

/* Wipes what the key holds when it goes. */
struct WipedKey {
    TdesKey key{};
    ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

} // namespace

int main(int argc, char **argv)
{
    /* The TLV decoder's diagnostics are log lines on standard output: they go
     * to standard error, the tool's own output to standard output. */
    int saved = dup(STDOUT_FILENO);
    FILE *out = saved >= 0 ? fdopen(saved, "w") : nullptr;
    if (out == nullptr)
        out = stdout;
    else
        dup2(STDERR_FILENO, STDOUT_FILENO);
    WipedKey bdk;
    bool have_bdk = false;
    std::vector<uint8_t> ksn_bytes;
    std::string cipher_text;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            print_usage(out);
            return 0;
        }
        if ((a == "--bdk" || a == "--bdk-file" || a == "--ksn") && i + 1 >= argc)
            return usage((a + " needs a value").c_str());
        if (a == "--bdk") {
            std::vector<uint8_t> b;
            bool ok = hex_bytes(argv[++i], &b) && b.size() == bdk.key.size();
            if (ok)
                memcpy(bdk.key.data(), b.data(), b.size());
            OPENSSL_cleanse(b.data(), b.size());
            OPENSSL_cleanse(argv[i], strlen(argv[i]));
            if (!ok)
                return usage("--bdk takes 32 hex digits");
            have_bdk = true;
        } else if (a == "--bdk-file") {
            std::string error;
            if (!sim_key_file_read(argv[++i], bdk.key.data(), bdk.key.size(), &error))
                return usage(("--bdk-file: " + error).c_str());
            have_bdk = true;
        } else if (a == "--ksn") {
            if (!hex_bytes(argv[++i], &ksn_bytes) || ksn_bytes.size() != 10)
                return usage("--ksn takes 20 hex digits");
        } else if (a.rfind("--", 0) == 0) {
            return usage(("unknown option " + a).c_str());
        } else {
            cipher_text += a;
        }
    }
    if (!have_bdk)
        return usage("no --bdk or --bdk-file given");
    if (ksn_bytes.empty())
        return usage("no --ksn given");
    std::vector<uint8_t> cipher;
    if (!hex_bytes(cipher_text, &cipher) || cipher.empty() || cipher.size() % 8 != 0)
        return usage("the cipher text is hex digits of a whole number of 8-byte blocks");

    Ksn ksn{};
    std::copy(ksn_bytes.begin(), ksn_bytes.end(), ksn.begin());
    WipedKey ipek, key, data_key;
    std::vector<uint8_t> plain(cipher.size());
    bool ok = dukpt_ipek(bdk.key, dukpt_with_counter(ksn, 0), &ipek.key) &&
              dukpt_transaction_key(ipek.key, ksn, &key.key) &&
              dukpt_data_encryption_key(key.key, &data_key.key) &&
              tdes_cbc(data_key.key, cipher.data(), cipher.size(), plain.data(), false);
    if (!ok) {
        fprintf(stderr, "vqx-p2pe: the data could not be opened\n");
        return 1;
    }
    const bool record = is_record(plain);
    if (!record && !is_card_answer(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        fprintf(stderr, "vqx-p2pe: the data does not open as BER-TLV followed by zero padding, "
                        "nor as a card's answer (a status word, then zero padding): a wrong BDK "
                        "or KSN, or no data the terminal encrypted\n");
        return 1;
    }
    fprintf(out, "plain: ");
    host_print_hex(out, plain.data(), plain.size());
    fprintf(out, "\n");
    if (record)
        host_print_tlv_tree(out, plain.data(), plain.size(), 1);
    else
        fprintf(out, "  not BER-TLV: a card's answer, status word last, then 00 padding\n");
    fflush(out);
    OPENSSL_cleanse(plain.data(), plain.size());
    return 0;
}
