// make run's yes/no variables, as make -n run shows what it would run: a yes
// (1, yes, true, on, in any case) gives vqx-sim its option, a no (0, no,
// false, off, or nothing) leaves it out, and any other value stops make
// before anything runs, naming the variable and the values it takes.
#include "helper_build_paths.h"
#include "helper_process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The line of make -n's output that starts scripts/run, "" when none does.
std::string run_line(const std::string &out)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("scripts/run ", 0) == 0)
            return line;
    return "";
}

TEST(MakeRun, AYesNoVariableTakesItsWordsAndRefusesAnyOther)
{
    enum Outcome { kYes, kNo, kRefused };
    struct Case {
        const char *value;
        Outcome outcome;
    } cases[] = {
        {"1", kYes},      {"yes", kYes},   {"TRUE", kYes},   {"On", kYes},   {"on", kYes},
        {" on ", kYes},   {"0", kNo},      {"off", kNo},     {"No", kNo},    {"", kNo},
        {"2", kRefused},  {"maybe", kRefused}, {"on on", kRefused}, {"10", kRefused},
        {"onn", kRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("PRINTER='") + c.value + "'");
        ChildProcess make({"/usr/bin/make", "-n", "--no-print-directory", "-C", VQX_SOURCE_DIR,
                           "run", std::string("PRINTER=") + c.value});
        const int status = make.wait(60000);
        const std::string line = run_line(make.out());
        if (c.outcome == kRefused) {
            EXPECT_NE(status, 0) << make.out();
            EXPECT_EQ(line, "") << make.out();
            EXPECT_NE(make.err().find(std::string("PRINTER=") + c.value +
                                      ": give 1, yes, true or on, or 0, no, false or off"),
                      std::string::npos)
                << make.err();
            continue;
        }
        EXPECT_EQ(status, 0) << make.err();
        ASSERT_NE(line, "") << make.out();
        EXPECT_EQ(line.find("--printer") != std::string::npos, c.outcome == kYes) << line;
        EXPECT_EQ(line.find_first_not_of(' ', std::string("scripts/run build/run").size()) ==
                      std::string::npos,
                  c.outcome == kNo)
            << line;
    }
}

} // namespace
