// Files inside the simulated root for the configuration tests: writing, reading,
// MAC companions and tool signatures.
#pragma once

#include <string>

#include "sim/simroot.h"
#include "src/helper_terminal_keys.h"

class ConfigFiles {
public:
    // keys: the terminal whose MAC key the companions are made with.
    explicit ConfigFiles(const SimRoot &root, TerminalKeys *keys = nullptr)
        : root_(root.path()), keys_(keys) {}

    // The machine's path of a terminal path.
    std::string at(const std::string &path) const { return root_ + path; }

    void write(const std::string &path, const std::string &content) const;
    std::string read(const std::string &path) const;
    bool exists(const std::string &path) const;
    void mkdir(const std::string &path) const;

    // A MAC companion the terminal of keys accepts.
    void mac(const std::string &path) const;
    void smac(const std::string &path) const;
    // A companion of arbitrary bytes.
    void companion(const std::string &path, const std::string &bytes) const;

    // The signing tool's signature beside the file: good, or one that fails.
    void sign(const std::string &path) const;
    void sign_badly(const std::string &path) const;

private:
    std::string root_;
    TerminalKeys *keys_;
};
