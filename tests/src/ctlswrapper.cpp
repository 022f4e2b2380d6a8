// The contactless reader time-out from "contactless:timeout": 1 to 3600 s,
// 30 s when missing, not all digits or 0; a leading 0 reads octal.
#include "src/ctlswrapper.h"

#include "helpers.h"
#include "platform/root.h"
#include "sim/simroot.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(CtlsTimeout, ReadFromTheDynamicConfiguration)
{
    SimRoot root;
    ASSERT_TRUE(root.ok());
    const char *path = "/home/zazu-zavu/VQX-Dynamic.cfg";
    struct Case {
        const char *file; // nullptr: no file
        int seconds;
    } cases[] = {
        {nullptr, 30},
        {"[contactless]\n", 30},
        {"[contactless]\ntimeout = 0\n", 30},
        {"[contactless]\ntimeout = 1\n", 1},
        {"[contactless]\ntimeout = 300\n", 300},
        {"[contactless]\ntimeout = 3600\n", 3600},
        {"[contactless]\ntimeout = 3601\n", 3600},
        {"[contactless]\ntimeout = 4000\n", 3600},
        {"[contactless]\ntimeout = 99999999999999999999\n", 3600},
        {"[contactless]\ntimeout = 010\n", 8},
        {"[contactless]\ntimeout = 019\n", 1}, // octal 01, then 9 ends the number
        {"[contactless]\ntimeout = 20s\n", 30},
        {"[contactless]\ntimeout = -5\n", 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        unlink(vqx_path(path).c_str());
        if (c.file) {
            ASSERT_TRUE(write_file(vqx_path(path), c.file));
        }
        EXPECT_EQ(getCTLS_timeout(path), c.seconds);
    }
}

} // namespace
