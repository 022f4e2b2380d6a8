// What the tests of the EMV configuration share (see helper_emv_config.h).
#include "src/helper_emv_config.h"

#include "src/helper_fake_clock.h"
#include "src/helper_hex.h"
#include "src/tlv.h"
#include "core/timestamp.h"

#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

// Fixes the date the code under test sees, at noon UTC whatever the machine's time zone, and gives
// the tests ways to compare folders and objects as text and to fill the TLV pool.
void emv_today(int year, int month, int day)
{
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    fake_clock_install((int64_t)timegm(&t));
}

std::map<std::string, std::string> folder_contents(const ConfigFiles &files,
                                                   const std::string &folder)
{
    std::map<std::string, std::string> out;
    std::string machine = files.at(folder);
    DIR *dir = opendir(machine.c_str());
    // A folder that cannot be opened gives the same empty map as an empty one.
    if (dir == nullptr)
        return out;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // Subfolders are only marked, not entered, so changes inside them do not show in a
        // comparison.
        if (stat((machine + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out[name] = "<dir>";
        else
            out[name] = files.read(folder + "/" + name);
    }
    closedir(dir);
    return out;
}

std::string object_hex(const OBJECT &o)
{
    return o.length ? hex_text(std::vector<uint8_t>(o.value, o.value + o.length)) : "";
}

std::string object_hex(const CTLS_OBJECT &o)
{
    return o.length ? hex_text(std::vector<uint8_t>(o.value, o.value + o.length)) : "";
}

void EmvConfigTest::SetUp()
{
    ASSERT_TRUE(root_.ok());
    emv_today(2024, 6, 1);
}

// SetUp installs the fake clock for the whole process, so it is taken out here before other tests
// run.
void EmvConfigTest::TearDown() { timestamp_set_clock(nullptr); }

std::map<std::string, std::string> EmvConfigTest::live() const
{
    return folder_contents(files_, kLive);
}

// Three values of 255 bytes and one of last bytes: with last = 10 that is 775 bytes of values.
// last must lie between 0 and 255, the size of the source string.
void fill_pool_for_four_tags(int last)
{
    tlvPurge();
    const std::string big(255, 'x');
    for (const char *tag : {"\xDF\x01", "\xDF\x02", "\xDF\x03"})
        tlvPutData(tag, big.data(), 255);
    tlvPutData("\xDF\x04", big.data(), (uint32_t)last);
}
