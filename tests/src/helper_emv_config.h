// What the tests of the EMV configuration share: a simulated root with its
// laid-out configuration files, a set date, and views of folders and objects.
#pragma once

#include "platform/emv_ctls.h"
#include "platform/emv_kernel.h"
#include "sim/simroot.h"
#include "src/helper_config_files.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

// Sets the clock to noon of the given day (the tests run with TZ=UTC).
void emv_today(int year, int month, int day);

// Name -> content of every entry of a folder of the root ("<dir>" for a
// folder); empty when the folder is missing.
std::map<std::string, std::string> folder_contents(const ConfigFiles &files,
                                                   const std::string &folder);

// Upper-case hex of an object's value ("" when unset).
std::string object_hex(const OBJECT &o);
std::string object_hex(const CTLS_OBJECT &o);

// A fresh root (with the laid-out default files) at 1 June 2024.
class EmvConfigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The files of the live folder.
    std::map<std::string, std::string> live() const;

    SimRoot root_;
    ConfigFiles files_{root_};
};

// A list file of four pool tags and the pool's values for them: three of 255
// bytes and one of last bytes. A message of the list in a template with a
// two-byte length is 1024 bytes long for a last of 239.
constexpr char kFourPoolTags[] = "DF01\nDF02\nDF03\nDF04\n";
void fill_pool_for_four_tags(int last);

constexpr char kHome[] = "/home/zazu-zavu/";
constexpr char kEmvFolder[] = "/home/zazu-zavu/emvconfig/";
constexpr char kLive[] = "/home/zazu-zavu/emvconfig/live/";
constexpr char kDateMarker[] = "/home/zazu-zavu/emvl2config.date";
