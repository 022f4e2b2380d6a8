// A simulated terminal with its security processor and a DUKPT SRED key of the
// simulator's test BDK, as the tests of MAC-protected data need it: the key
// store set up, the certificate chain present, an operating system with MAC
// support, and MACs made as the terminal's host makes them (the KSN asked of
// the terminal, the key derived from the BDK by the tests' own DUKPT).
#pragma once

#include "sim/sim_secproc.h"
#include "sim/simroot.h"

#include <cstdint>
#include <string>
#include <vector>

class TerminalKeys {
public:
    // The published test IKSN of DUKPT.
    static constexpr const char *kIksn = "FFFF9876543210E00000";
    static constexpr const char *kInstalled = "/home/zazu-zavu/key-store/installed-keys/";

    // How far the terminal is set up: the processor's devices, the
    // certificates and an operating system with MAC support; then the key
    // store started; then a SRED key of the test BDK for acquirer 1.
    enum class Setup { Devices, Store, SredKey };
    explicit TerminalKeys(const SimRoot &root, Setup setup = Setup::SredKey);
    ~TerminalKeys();
    bool ok() const { return ok_; }

    SimSecproc &processor() { return *sim_.processor; }
    SimSapiDevice &sapi() { return *sim_.sapi; }

    // Installs a DUKPT key of the test BDK (kind e.g. "dukpt-pin") for acquirer.
    bool install(const char *kind, int acquirer, const std::string &iksn = kIksn);

    // The MAC key the terminal's next MAC operation uses (asked with
    // get_ksn_for_mac, which loads a key when none is loaded).
    TdesKey next_mac_key();
    // The 8-byte MAC the terminal accepts over data.
    std::vector<uint8_t> mac(const std::vector<uint8_t> &data);
    // A .mac (or .smac) companion of the file at path (a terminal path).
    void companion(const std::string &path, bool smac);

    // The key of the test BDK at ksn (the transaction key), derived by the
    // tests' own DUKPT, never the simulator's.
    static TdesKey key_at(const uint8_t ksn[10]);
    // SRED cipher text of the key at ksn opened with the tests' own DUKPT:
    // TDES-CBC with a zero IV under its data encryption key.
    static std::vector<uint8_t> sred_decrypt(const uint8_t ksn[10],
                                             const std::vector<uint8_t> &cipher);

private:
    std::string root_;
    SimSapi sim_;
    bool ok_ = false;
};
