// The stand-in of the signing tool under a simulated root: signature checks,
// installation and removal, as the configuration installer relies on them.
#include "helper_root.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

class SigningTool : public RootTest {
protected:
    // Exit status of the tool run with machine paths (as a rooted run passes them).
    int tool(const std::string &args) const
    {
        int status = std::system((at("/usr/bin/tavix-auth") + " " + args).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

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
