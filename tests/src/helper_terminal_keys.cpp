// A simulated terminal with a DUKPT SRED key of the test BDK.
#include "src/helper_terminal_keys.h"

#include "helper_dukpt_oracle.h"
#include "helpers.h"
#include "platform/device.h"
#include "src/key_manager.h"
#include "src/sapiwrapper.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// Builds a simulated terminal stage by stage and plays its host. The constructor installs the
// processor, then the files, the key store and the key, and an early return leaves ok_ false. The
// MAC helpers ask the terminal for a KSN and derive the key from the test BDK with the tests' own
// DUKPT, so the two derivations check each other.
Ksn ksn_of(const std::vector<uint8_t> &b)
{
    Ksn k{};
    // A shorter input leaves the last bytes zero; a longer one is cut.
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return k;
}

} // namespace

TerminalKeys::TerminalKeys(const SimRoot &root, Setup setup) : root_(root.path())
{
    sim_ = sim_sapi_install();
    if (!sim_.processor)
        return;
    sapi_keygen_pause_ms = 0;
    // terminal.crt is the simulated processor's CA; the other three are the maker's.
    for (const char *c : {"/usr/ssl/cert.pem", "/usr/local/share/certs/prod-sign.crt",
                          "/usr/local/share/certs/keysign-zazu-zavu.crt"})
        if (!write_file(root_ + c, "certificate\n"))
            return;
    if (!write_file(root_ + "/proc/cpuinfo", "Hardware\t: R800\nSerial\t\t: 1234567890abcdef\n"
                                             "Software\t: R800-tavixos-V7-1\n"))
        return;
    if (setup != Setup::Devices && set_key_store_dir(KEY_STORE_DIR) != 0)
        return;
    // For Devices and Store, reaching this line is success; for SredKey the install decides.
    ok_ = setup != Setup::SredKey || install("dukpt-sred", 1);
}

TerminalKeys::~TerminalKeys()
{
    // The devices are registered by name outside this object, so they must be taken off before it
    // goes.
    dev_unregister(SAPI_DEVICE);
    dev_unregister(SAPI0_DEVICE);
}

bool TerminalKeys::install(const char *kind, int acquirer, const std::string &iksn)
{
    return sim_install_dukpt_key(*sim_.processor, kInstalled, kind, acquirer, SIM_TEST_BDK,
                                 ksn_of(hex_bytes(iksn))) == 0;
}

TdesKey TerminalKeys::next_mac_key()
{
    // The KSN is asked anew on each call, so make the MAC just before the operation that checks
    // it.
    uint8_t ksn[10] = {};
    EXPECT_EQ(get_ksn_for_mac(ksn), 0);
    return dukpt_oracle::mac_key(key_at(ksn));
}

std::vector<uint8_t> TerminalKeys::mac(const std::vector<uint8_t> &data)
{
    return dukpt_oracle::retail_mac(next_mac_key(), data);
}

void TerminalKeys::companion(const std::string &path, bool smac)
{
    ASSERT_EQ(sim_mac_companion((root_ + path).c_str(), smac, next_mac_key()), 0) << path;
}

TdesKey TerminalKeys::key_at(const uint8_t ksn[10])
{
    return dukpt_oracle::transaction_key(dukpt_oracle::kTestBdk,
                                         std::vector<uint8_t>(ksn, ksn + 10));
}

std::vector<uint8_t> TerminalKeys::sred_decrypt(const uint8_t ksn[10],
                                                const std::vector<uint8_t> &cipher)
{
    return dukpt_oracle::tdes_cbc(dukpt_oracle::data_key(key_at(ksn)), cipher, false);
}
