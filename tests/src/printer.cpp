// Printing on the dock's printer: texts and BMP images, printed at once or
// spooled, through the simulated printer's line.
#include "src/printer-test.h"

#include "helper_bmp.h"
#include "helper_printer.h"
#include "helpers.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"

#include <gtest/gtest.h>

namespace {

class Printing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(d_.root.ok());
        ASSERT_TRUE(d_.attach());
        ASSERT_TRUE(d_.start_docked());
    }
    PrinterDock d_;
};

TEST_F(Printing, Smoke)
{
    EXPECT_EQ(print_text("PAID 12.50", 0), PRINT_OK);
    std::cout << picture(d_.paper());
}

} // namespace
