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
        {{"vqx-emv-fixtures", "--help"}, "certify CAKEY PROFILE...\n"},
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

// A wrong use prints the usage on standard error, nothing on standard
// output, and exits 2.
TEST(Help, AWrongUsePrintsTheUsageOnStandardErrorAndFails)
{
    const std::vector<std::string> cases[] = {
        {"vqx-emv-fixtures"},
        {"vqx-emv-fixtures", "-h"},
        {"vqx-emv-fixtures", "capkeys"},
        {"vqx-emv-fixtures", "certify", "ca.key"},
        {"vqx-emv-fixtures", "ca", "A00000099", "01", "1024", "ca.key"}, // a RID of 9 digits
        {"vqx-emv-fixtures", "sign", "ca.key", "card.ini"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "no arguments");
        args[0] = built_program(args[0]);
        ChildProcess tool(args);
        EXPECT_EQ(tool.wait(20000), 2) << tool.err();
        EXPECT_NE(tool.err().find("certify CAKEY PROFILE...\n"), std::string::npos) << tool.err();
        EXPECT_EQ(tool.out(), "");
    }
}

} // namespace
