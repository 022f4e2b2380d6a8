// Files inside the simulated root for the configuration tests.
#include "src/helper_config_files.h"


#include <cstdio>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

// Maps terminal paths into the simulated root for plain file work, and makes the companions and
// signatures that go beside those files, leaving MACs to the terminal keys given at construction.
void ConfigFiles::write(const std::string &path, const std::string &content) const
{
    std::ofstream out(at(path), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << path;
    out << content;
}

std::string ConfigFiles::read(const std::string &path) const
{
    // A file that cannot be opened reads as an empty string; exists tells the two cases apart.
    std::ifstream in(at(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ConfigFiles::exists(const std::string &path) const
{
    struct stat st;
    return stat(at(path).c_str(), &st) == 0;
}

void ConfigFiles::mkdir(const std::string &path) const
{
    ::mkdir(at(path).c_str(), 0755);
}

void ConfigFiles::mac(const std::string &path) const
{
    // A failed assertion leaves only this function, which keeps the null pointer from being used;
    // the calling test is marked failed but runs on.
    ASSERT_NE(keys_, nullptr) << "no terminal keys for " << path;
    keys_->companion(path, false);
}

void ConfigFiles::smac(const std::string &path) const
{
    ASSERT_NE(keys_, nullptr) << "no terminal keys for " << path;
    keys_->companion(path, true);
}

void ConfigFiles::companion(const std::string &path, const std::string &bytes) const
{
    write(path, bytes);
}

void ConfigFiles::sign(const std::string &path) const
{
    // The digest covers the bytes on disk now, so sign after the last write. The signature is 64
    // lowercase hex digits of SHA-256 and a newline.
    std::string content = read(path);
    unsigned char digest[32];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(content.data(), content.size(), digest, &n, EVP_sha256(), nullptr), 1);
    std::ostringstream hex;
    for (unsigned i = 0; i < n; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", digest[i]);
        hex << b;
    }
    write(path + ".sig", hex.str() + "\n");
}

void ConfigFiles::sign_badly(const std::string &path) const
{
    write(path + ".sig", "not a signature\n");
}
