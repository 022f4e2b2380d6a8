// Files inside the simulated root for the configuration tests: writing, reading,
// MAC companions and tool signatures.
#pragma once

#include <string>

#include "sim/simroot.h"

class ConfigFiles {
public:
    explicit ConfigFiles(const SimRoot &root) : root_(root.path()) {}

    // The machine's path of a terminal path.
    std::string at(const std::string &path) const { return root_ + path; }

    void write(const std::string &path, const std::string &content) const;
    std::string read(const std::string &path) const;
    bool exists(const std::string &path) const;
    void mkdir(const std::string &path) const;

    // A MAC companion made with the simulated processor's test key.
    void mac(const std::string &path) const;
    void smac(const std::string &path) const;
    // A companion of arbitrary bytes.
    void companion(const std::string &path, const std::string &bytes) const;

    // The signing tool's signature beside the file: good, or one that fails.
    void sign(const std::string &path) const;
    void sign_badly(const std::string &path) const;

private:
    std::string root_;
};
