// A simulated terminal with a DUKPT SRED key of the test BDK.
#include "src/helper_terminal_keys.h"

#include "helpers.h"
#include "platform/device.h"
#include "src/key_manager.h"
#include "src/sapiwrapper.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

Ksn ksn_of(const std::vector<uint8_t> &b)
{
    Ksn k{};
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
    ok_ = setup != Setup::SredKey || install("dukpt-sred", 1);
}

TerminalKeys::~TerminalKeys()
{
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
    uint8_t ksn[10] = {};
    EXPECT_EQ(get_ksn_for_mac(ksn), 0);
    TdesKey key{};
    EXPECT_TRUE(sim_dukpt_mac_key(SIM_TEST_BDK, ksn_of(std::vector<uint8_t>(ksn, ksn + 10)),
                                  &key));
    return key;
}

std::vector<uint8_t> TerminalKeys::mac(const std::vector<uint8_t> &data)
{
    Block8 m{};
    EXPECT_TRUE(retail_mac(next_mac_key(), data.data(), data.size(), &m));
    return std::vector<uint8_t>(m.begin(), m.end());
}

void TerminalKeys::companion(const std::string &path, bool smac)
{
    ASSERT_EQ(sim_mac_companion((root_ + path).c_str(), smac, next_mac_key()), 0) << path;
}

TdesKey TerminalKeys::key_at(const uint8_t ksn[10])
{
    Ksn k;
    std::copy_n(ksn, 10, k.begin());
    TdesKey ipek{}, key{};
    EXPECT_TRUE(dukpt_ipek(SIM_TEST_BDK, dukpt_with_counter(k, 0), &ipek));
    EXPECT_TRUE(dukpt_transaction_key(ipek, k, &key));
    return key;
}
