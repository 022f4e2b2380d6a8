// Key injection as the tests drive it.
#include "src/helper_key_injection.h"

#include "helpers.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace {

// Runs as a shell script: it notes the call first, gives a set answer the chance to decide, and
// only then acts on the files. Each option checks its argument count, and as the case is the last
// command its status is the script's: "--install-key" with three arguments in all copies nothing
// and exits 1, as does an unknown option.
const char kTool[] = R"(#!/bin/sh
. "$VQX_ROOT/usr/lib/vqx-sim/standin.sh"
standin_record tavix-auth "$@"
standin_answer tavix-auth "${1:-}"
case "$1" in
--install-key) [ $# -eq 4 ] && cp "$3" "$4" ;;
--install-cert) [ $# -eq 2 ] && cp "$2" "$VQX_ROOT/usr/local/share/certs/HSM.crt" ;;
--remove) [ $# -eq 2 ] && rm -f "$2" ;;
--install-kbpk|--update-kbpk-pci-pin) [ $# -eq 3 ] ;;
--remove-kbpk|--verify-kbpk-pci-pin) [ $# -eq 2 ] ;;
*) exit 1 ;;
esac
)";

} // namespace

KeyTool::KeyTool(const SimRoot &root) : root_(root.path())
{
    const std::string tool = root_ + "/usr/bin/tavix-auth";
    ok_ = write_file(tool, kTool) && chmod(tool.c_str(), 0755) == 0;
}

std::string KeyTool::calls() const
{
    std::string text = standin_calls(root_, "tavix-auth");
    // Each pass searches from the start again, so a line naming the root twice loses both. The
    // root must not be empty, or the search would match for ever.
    for (size_t at; (at = text.find(root_)) != std::string::npos;)
        text.erase(at, root_.size());
    return text;
}

bool KeyTool::answer(const std::string &lines) const
{
    return standin_answers(root_, "tavix-auth", lines);
}

// Returns an empty string when any OpenSSL step fails. The name belongs to the certificate and is
// not freed on its own.
std::string hsm_certificate(const std::string &common_name, const std::string &organisation)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_NAME *name = x ? X509_get_subject_name(x) : nullptr;
    auto text = [](const std::string &s) { return (const unsigned char *)s.c_str(); };
    // The order counts: the issuer is copied from the subject once both entries are in it, and
    // signing comes last because it covers every other field. Version 2 means X.509 v3, and the
    // certificate is valid for 86400 s, one day from now.
    bool ok = key && name && X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(x), 86400) && X509_set_pubkey(x, key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text(organisation), -1, -1,
                                         0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(common_name),
                                         (int)common_name.size(), -1, 0) == 1 &&
              X509_set_issuer_name(x, name) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    std::string pem;
    BIO *b = ok ? BIO_new(BIO_s_mem()) : nullptr;
    if (b != nullptr && PEM_write_bio_X509(b, x) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // The bytes belong to the BIO, so they are copied before it is freed.
        pem.assign(data, (size_t)n);
    }
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}
