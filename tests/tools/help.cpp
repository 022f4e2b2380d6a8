// Every host-side program and the simulator answer --help with their usage
// on standard output and exit status 0, and do nothing else: the simulator
// lays out no terminal, whatever VQX_ROOT says.
#include "helper_build_paths.h"
#include "helper_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
        {{"vqx-emv-fixtures", "--help"}, "certify [--out DIR] CAKEY PROFILE...\n"},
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
        {"vqx-emv-fixtures", "certify", "--out"},
        {"vqx-emv-fixtures", "certify", "--out", "", "ca.key", "card.ini"},
        {"vqx-emv-fixtures", "certify", "--out", "dir", "ca.key"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "no arguments");
        args[0] = built_program(args[0]);
        ChildProcess tool(args);
        EXPECT_EQ(tool.wait(20000), 2) << tool.err();
        EXPECT_NE(tool.err().find("certify [--out DIR] CAKEY PROFILE...\n"), std::string::npos) << tool.err();
        EXPECT_EQ(tool.out(), "");
    }
}

// Every script of scripts/ answers --help at once with its usage on standard
// output, exit status 0, doing nothing else; a wrong use (missing or bad
// arguments) prints the same usage on standard error -- after at most one
// line of the script's own saying what is wrong, no shell's complaint --
// nothing on standard output, and exits 2, without waiting for anything.
TEST(Help, EveryScriptPrintsItsUsageAndAWrongUseFailsPlainly)
{
    char dir[] = "/tmp/vqx-help-scripts-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir, none = folder + "/none";
    const std::string build = VQX_BINARY_DIR; // holds vqx-sim, vqx-host, vqx-keyinject
    struct Case {
        std::string script;
        std::vector<std::vector<std::string>> wrong; // the arguments of wrong uses
    } cases[] = {
        {"inject-test-keys", {{}, {none}, {"-x"}, {folder, none}, {folder, folder}}},
        {"make-fonts", {{}, {folder, folder}, {"-x"}}},
        {"readme-examples", {{}, {none}, {folder}, {build, build}}},
        {"install-deps", {{"extra"}, {"--help", "extra"}}},
        {"run", {{}, {none}, {folder}}},
        {"run-benchmarks", {{}, {none}, {folder, folder}}},
        {"run-fuzzers", {{}, {folder}, {folder, "ten"}, {folder, ""}, {folder, "5", "x"}, {none, "5"},
                         {folder, "5", "1", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const std::string path = VQX_SOURCE_DIR + "/scripts/" + c.script;
        ChildProcess help({path, "--help"});
        EXPECT_EQ(help.wait(20000), 0) << help.err();
        const std::string usage = help.out();
        EXPECT_EQ(usage.rfind("usage: scripts/" + c.script, 0), 0u) << usage;
        EXPECT_EQ(help.err(), "");
        for (const std::vector<std::string> &args : c.wrong) {
            std::vector<std::string> argv = {path};
            argv.insert(argv.end(), args.begin(), args.end());
            std::string shown;
            for (const std::string &a : args)
                shown += " '" + a + "'";
            SCOPED_TRACE(shown);
            ChildProcess wrong(argv);
            EXPECT_EQ(wrong.wait(20000), 2) << wrong.err();
            EXPECT_EQ(wrong.out(), "");
            const std::string err = wrong.err();
            ASSERT_GE(err.size(), usage.size()) << err;
            EXPECT_EQ(err.substr(err.size() - usage.size()), usage) << err;
            const std::string before = err.substr(0, err.size() - usage.size());
            EXPECT_TRUE(before.empty() || (before.rfind(c.script + ": ", 0) == 0 &&
                                           before.find('\n') == before.size() - 1))
                << err;
        }
    }
    rmdir(dir);
}

} // namespace
