// Key injection as the tests drive it: the device tool that installs key
// blocks, KBPKs and the HSM certificate, and certificates of a host security
// module made with OpenSSL.
#pragma once

#include "sim/simroot.h"

#include <string>

// Replaces the root's device tool with one whose every call is recorded and
// whose answers a test may set (standin_answers). Without an answer it does
// what the terminal's tool does with the files: "--install-key" makes the key
// file from the key block -- the tests' blocks are key files the simulated
// processor sealed, so the installed key works --, "--install-cert" installs
// the certificate, "--remove" removes it; the KBPK options succeed.
class KeyTool {
public:
    explicit KeyTool(const SimRoot &root);
    bool ok() const { return ok_; }
    // The calls so far, one line each, with the root left out of the paths.
    std::string calls() const;
    // Answers for the next calls: lines "OPTION EXIT-CODE".
    bool answer(const std::string &lines) const;

private:
    std::string root_;
    bool ok_ = false;
};

// A self-signed certificate (PEM) whose subject has the common name and the
// organisation given.
std::string hsm_certificate(const std::string &common_name,
                            const std::string &organisation = "Acquirer HSM");
