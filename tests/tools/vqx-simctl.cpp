// vqx-simctl against a control socket served by the test.
#include "helper_process.h"
#include "sim/sim_control.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"

#include <gtest/gtest.h>

namespace {

// Each command runs the built tool as a child process, while the simulated devices stay in the
// test's own process, where their state can be checked directly afterwards.
TEST(VqxSimctl, PrintsTheAnswerAndExitsByIt)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    SimTerminalDevices devices;
    devices.power = sim_power_install();
    ASSERT_EQ(sim_control_start(&devices), 0);
    struct {
        std::vector<std::string> words;
        int status;
        const char *out;
    } cases[] = {
        {{"battery", "40"}, 0, "ok battery 40\n"},
        {{"battery", "400"}, 1, "error the battery level must be a number from 0 to 100\n"},
        {{"fly"}, 1, "error unknown command 'fly' (try help)\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {built_program("vqx-simctl"), root.path()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ChildProcess tool(argv);
        EXPECT_EQ(tool.wait(10000), c.status);
        EXPECT_EQ(tool.out(), c.out);
    }
    // The cases share one device and run in order, so this also shows that the refused 400 and the
    // unknown command left the 40 percent set first.
    EXPECT_EQ(devices.power->record().battery_uv, SimPower::microvolts_for_percent(40));
    sim_control_stop();

    // With the control stopped, the tool must exit with 2, distinct from the 1 of a refused
    // command.
    ChildProcess gone({built_program("vqx-simctl"), root.path(), "help"});
    EXPECT_EQ(gone.wait(10000), 2);
    EXPECT_NE(gone.err().find("is vqx-sim running?"), std::string::npos) << gone.err();
}

} // namespace
