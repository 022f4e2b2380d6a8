// A test of its own simulated root (VQX_ROOT names it while the test runs),
// with its files at hand: paths inside it, whole files written and read.
#pragma once

#include "sim/simroot.h"

#include <string>

#include <gtest/gtest.h>

class RootTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    // The machine path of p inside the root.
    std::string at(const std::string &p) const { return root_.path() + p; }
    void write(const std::string &p, const std::string &text) const;
    // The whole file ("" when it cannot be read).
    std::string read(const std::string &p) const;

    SimRoot root_;
};
