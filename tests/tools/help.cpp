// Every host-side program and the simulator answer --help with their usage
// on standard output and exit status 0, and do nothing else: the simulator
// lays out no terminal, whatever VQX_ROOT says.
#include "helper_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(Help, EveryProgramPrintsItsUsageAndSucceeds)
{
    char dir[] = "/tmp/vqx-help-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = std::string(dir) + "/root";
    struct Case {
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        {{"vqx-host", "--help"}, "usage: vqx-host --port"},
        {{"vqx-host", "--port", "/nonexistent", "--help"}, "usage: vqx-host --port"},
        {{"vqx-simctl", "--help"}, "usage: vqx-simctl ROOT"},
        {{"vqx-keyinject", "--help"}, "usage: vqx-keyinject --export DIR --out DIR [--bdk-file FILE|-]\n"},
        {{"vqx-mac-sign", "--help"}, "--ksn HEX20 [--smac] FILE..."},
        {{"vqx-p2pe", "--help"}, "usage: vqx-p2pe --bdk"},
        {{"vqx-sim", "--help"}, "usage: VQX_ROOT=FOLDER vqx-sim"},
        {{"vqx-sim", "--help"}, "[--production]"},
    };
    for (Case &c : cases) {
        c.args[0] = built_program(c.args[0]);
        ChildProcess tool(c.args, {"VQX_ROOT=" + root});
        EXPECT_EQ(tool.wait(20000), 0) << c.args[0] << tool.err();
        EXPECT_NE(tool.out().find(c.usage), std::string::npos) << c.args[0] << tool.out();
        EXPECT_EQ(tool.err(), "") << c.args[0];
    }
    struct stat st;
    EXPECT_NE(stat(root.c_str(), &st), 0); // no terminal was laid out
    rmdir(dir);
}

} // namespace
