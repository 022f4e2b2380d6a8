// The README's examples, run as written there by scripts/readme-examples
// against a terminal of their own on a fresh root: each must give what the
// README says it gives (exit code, status word, the objects of its answer),
// and each must still be in the README.
#include "helper_process.h"
#include "helper_build_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

TEST(ReadmeExamples, RunAsWrittenOnAFreshRoot)
{
    ChildProcess script({std::string(VQX_SOURCE_DIR) + "/scripts/readme-examples",
                         VQX_BINARY_DIR});
    ASSERT_TRUE(script.ok());
    int code = script.wait(540000);
    if (code == -1) {
        // SIGTERM lets the script stop its terminal and remove its root.
        script.kill(SIGTERM);
        script.wait(30000);
    }
    EXPECT_EQ(code, 0) << script.out() << script.err();
}
