// The stand-in of the signing tool under a simulated root: signature checks,
// installation and removal, as the configuration installer relies on them.
#include "sim/simroot.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

class SigningTool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    std::string at(const std::string &p) const { return root_.path() + p; }

    void write(const std::string &p, const std::string &text) const
    {
        std::ofstream(at(p), std::ios::binary) << text;
    }

    std::string read(const std::string &p) const
    {
        std::ifstream in(at(p), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    }

    // Exit status of the tool run with machine paths (as a rooted run passes them).
    int tool(const std::string &args) const
    {
        int status = std::system((at("/usr/bin/tavix-auth") + " " + args).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    SimRoot root_;
};

TEST_F(SigningTool, ChecksInstallsAndRemoves)
{
    write("/tmp/a.cfg", "payload\n");
    // sha256 of "payload\n"
    const std::string payload = at("/tmp/a.cfg");
    ASSERT_EQ(std::system(("sha256sum " + payload + " | cut -d' ' -f1 > " + payload + ".sig")
                              .c_str()),
              0);
    EXPECT_EQ(tool("--install-check " + payload + " " + at("/usr/local/zazu-zavu/_a.cfg")), 0);
    EXPECT_EQ(tool("--install " + payload + " " + at("/usr/local/zazu-zavu/a.cfg")), 0);
    EXPECT_EQ(read("/usr/local/zazu-zavu/a.cfg"), "payload\n");
    EXPECT_EQ(tool("--install " + payload + " " + at("/usr/local/zazu-zavu/")), 0);
    EXPECT_EQ(tool("--remove " + at("/usr/local/zazu-zavu/a.cfg")), 0);
    EXPECT_EQ(read("/usr/local/zazu-zavu/a.cfg"), "");

    write("/tmp/a.cfg", "changed\n");
    EXPECT_EQ(tool("--install-check " + payload + " " + at("/usr/local/zazu-zavu/_a.cfg")), 1);
    EXPECT_EQ(tool("--install " + payload + " " + at("/usr/local/zazu-zavu/b.cfg")), 1);
    EXPECT_EQ(tool("--bogus"), 1);
    EXPECT_NE(read("/var/lib/vqx-sim/tavix-auth.calls").find("--install-check " + payload),
              std::string::npos);
}

} // namespace
