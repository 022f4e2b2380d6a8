// USB gadget modes: the default mode and export switch of the configuration,
// the driver switch through the USB tool for every answer it gives, and the
// volume label of the real FAT image of the simulated root.
#include "src/usb.h"

#include "helpers.h"
#include "sim/simroot.h"

#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string PROD = "/home/zazu-zavu/VQX-Production.cfg";
const std::string IMAGE = "/home/fat32/vfat.img";

class Usb : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.ok()); }

    std::string at(const std::string &p) const { return root_.path() + p; }

    void config(const std::string &text) const { ASSERT_TRUE(write_file(at(PROD), text)); }

    // Writes the 11 bytes of the label field into the image's boot sector.
    void label_field(const std::string &field) const
    {
        ASSERT_EQ(field.size(), 11u);
        std::fstream img(at(IMAGE), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(img);
        img.seekp(MSD_LABEL_OFFSET);
        img.write(field.data(), (std::streamsize)field.size());
    }

    std::string raw_field() const { return read_file(at(IMAGE)).substr(MSD_LABEL_OFFSET, 11); }

    std::string calls(const char *tool) const { return standin_calls(root_.path(), tool); }

    SimRoot root_;
};

// ---- configuration ----

struct ConfigCase {
    const char *name;
    const char *text; // nullptr: no file
    int mode;
    int exported;
};

class UsbConfig : public Usb, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(UsbConfig, DefaultModeAndExport)
{
    const ConfigCase &c = GetParam();
    if (c.text != nullptr)
        config(c.text);
    LogCapture log;
    read_usb_config(PROD.c_str());
    EXPECT_EQ(get_default_usb_config(), c.mode);
    EXPECT_EQ(is_msd_export_enabled(), c.exported);
    EXPECT_NE(log.text().find("read_usb_config() - Default USB mode is: \"" +
                              std::string(usb_mode_string(c.mode)) + "\"\n"),
              std::string::npos)
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Files, UsbConfig,
    ::testing::Values(
        ConfigCase{"NoFile", nullptr, 0, 1}, ConfigCase{"NoKeys", "[USB]\n", 0, 1},
        ConfigCase{"SerialAnyCase", "[USB]\ndefault=serial\n", 1, 1},
        ConfigCase{"MassStorageAnyCase", "[USB]\ndefault=MASS STORAGE\n", 0, 1},
        ConfigCase{"EthernetNotAccepted", "[USB]\ndefault=Ethernet\n", 0, 1},
        ConfigCase{"ExportDisabled", "[MSD]\nexport=disabled\n", 0, 0},
        ConfigCase{"ExportDisabledCapital", "[USB]\ndefault=Mass Storage\n[MSD]\nexport=Disabled\n",
                   0, 0},
        ConfigCase{"ExportOtherSpelling", "[MSD]\nexport=DISABLED\n", 0, 1},
        ConfigCase{"ExportOnlyReadForMassStorage", "[USB]\ndefault=Serial\n[MSD]\nexport=disabled\n",
                   1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UsbModeNames, EveryNumber)
{
    EXPECT_STREQ(usb_mode_string(0), "Mass Storage");
    EXPECT_STREQ(usb_mode_string(1), "Serial");
    EXPECT_STREQ(usb_mode_string(2), "Ethernet");
    EXPECT_STREQ(usb_mode_string(3), "Invalid");
    EXPECT_STREQ(usb_mode_string(-1), "Invalid");
}

// ---- driver switch ----

struct InitCase {
    const char *name;
    const char *default_mode; // "USB:default"
    const char *loaded;       // driver loaded before ("" none)
    const char *answers;      // answers set for the tool
    const char *calls;        // the tool's calls, one line each
    const char *log;          // the line that tells the outcome
    const char *loaded_after;
};

class UsbInit : public Usb, public ::testing::WithParamInterface<InitCase> {};

TEST_P(UsbInit, ToolCallsForEveryAnswer)
{
    const InitCase &c = GetParam();
    config(std::string("[USB]\ndefault=") + c.default_mode + "\n");
    if (*c.loaded) {
        ASSERT_TRUE(write_file(at("/var/lib/vqx-sim/usb-driver"), std::string(c.loaded) + "\n"));
    }
    ASSERT_TRUE(standin_answers(root_.path(), "tavix-usb", c.answers));
    read_usb_config(PROD.c_str());
    int wanted = get_default_usb_config();
    LogCapture log;
    USB_Init();
    EXPECT_EQ(calls("tavix-usb"), c.calls);
    std::string text = log.text();
    EXPECT_NE(text.find(std::string("USB_Init: ") + c.log + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("USB_Init: USB mode changed to: \"") +
                        usb_mode_string(wanted) + "\"\n"),
              std::string::npos)
        << text;
    // The wanted mode is recorded whatever the tool answered.
    EXPECT_EQ(USB_Mode(), wanted);
    std::string after = read_file(at("/var/lib/vqx-sim/usb-driver"));
    EXPECT_EQ(after, *c.loaded_after ? std::string(c.loaded_after) + "\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UsbInit,
    ::testing::Values(
        // mass storage wanted
        InitCase{"MsdLoadsIntoNothing", "Mass Storage", "", "", "--load-msd-driver\n",
                 "MSD driver already loaded", "msd"},
        InitCase{"MsdCode10", "Mass Storage", "msd", "", "--load-msd-driver\n",
                 "MSD driver already loaded", "msd"},
        InitCase{"MsdCode11UnloadsSerial", "Mass Storage", "serial", "",
                 "--load-msd-driver\n--unload-serial-driver\n--load-msd-driver\n",
                 "MSD driver loaded successfully", "msd"},
        InitCase{"MsdCode12UnloadsEthernet", "Mass Storage", "ether", "",
                 "--load-msd-driver\n--unload-ether-driver\n--load-msd-driver\n",
                 "MSD driver loaded successfully", "msd"},
        InitCase{"MsdUnloadFails", "Mass Storage", "serial", "--unload-serial-driver 1\n",
                 "--load-msd-driver\n--unload-serial-driver\n",
                 "Error - Couldn't unload the driver!", "serial"},
        InitCase{"MsdReloadFails", "Mass Storage", "",
                 "--load-msd-driver 11\n--unload-serial-driver 0\n--load-msd-driver 4\n",
                 "--load-msd-driver\n--unload-serial-driver\n--load-msd-driver\n",
                 "Error - MSD driver load FAILED!", ""},
        InitCase{"MsdOtherCode", "Mass Storage", "", "--load-msd-driver 3\n",
                 "--load-msd-driver\n", "Error - Couldn't unload the driver!", ""},
        InitCase{"MsdToolKilled", "Mass Storage", "", "--load-msd-driver kill\n",
                 "--load-msd-driver\n", "Error - Couldn't unload the driver!", ""},
        // serial wanted
        InitCase{"SerialLoadsIntoNothing", "Serial", "", "", "--load-serial-driver\n",
                 "USB serial driver already loaded", "serial"},
        InitCase{"SerialCode11", "Serial", "serial", "", "--load-serial-driver\n",
                 "USB serial driver already loaded", "serial"},
        InitCase{"SerialCode10UnloadsMsd", "Serial", "msd", "",
                 "--load-serial-driver\n--unload-msd-driver\n--load-serial-driver\n",
                 "USB serial driver loaded successfully", "serial"},
        InitCase{"SerialCode12UnloadsEthernet", "Serial", "ether", "",
                 "--load-serial-driver\n--unload-ether-driver\n--load-serial-driver\n",
                 "USB serial driver loaded successfully", "serial"},
        InitCase{"SerialUnloadKilled", "Serial", "msd", "--unload-msd-driver kill\n",
                 "--load-serial-driver\n--unload-msd-driver\n",
                 "Error - Couldn't unload the driver!", "msd"},
        InitCase{"SerialReloadFails", "Serial", "",
                 "--load-serial-driver 12\n--unload-ether-driver 0\n--load-serial-driver 10\n",
                 "--load-serial-driver\n--unload-ether-driver\n--load-serial-driver\n",
                 "Error - USB serial driver load FAILED!", ""},
        InitCase{"SerialOtherCode", "Serial", "", "--load-serial-driver 13\n",
                 "--load-serial-driver\n", "Error - Couldn't unload the driver!", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Usb, MissingToolLeavesTheModeAlone)
{
    config("[USB]\ndefault=Serial\n");
    read_usb_config(PROD.c_str());
    ASSERT_EQ(unlink(at("/usr/bin/tavix-usb").c_str()), 0);
    LogCapture log;
    USB_Init();
    EXPECT_EQ(USB_Mode(), 0);
    EXPECT_NE(log.text().find("USB_Init() - Failed to access /usr/bin/tavix-usb.\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("USB mode changed"), std::string::npos);
}

// ---- volume label ----

TEST_F(Usb, FreshVolumeShowsItsLabelCutAtTheBlank)
{
    // mkfs.vfat writes "NO NAME" into a volume made without a label.
    EXPECT_EQ(raw_field(), "NO NAME    ");
    char label[12] = "x";
    EXPECT_EQ(get_msd_volume_label(label, sizeof label), 0);
    EXPECT_STREQ(label, "NO");
}

struct LabelCase {
    const char *name;
    std::string field; // the 11 bytes of the boot sector
    size_t size;       // the caller's buffer
    int result;
    const char *label;
};

class VolumeLabel : public Usb, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(VolumeLabel, ReadFromTheBootSector)
{
    const LabelCase &c = GetParam();
    label_field(c.field);
    char label[16] = "untouched";
    LogCapture log;
    EXPECT_EQ(get_msd_volume_label(label, c.size), c.result);
    EXPECT_STREQ(label, c.label);
    EXPECT_EQ(log.text().find("Destination buffer overflow.") != std::string::npos,
              c.result == -3);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, VolumeLabel,
    ::testing::Values(
        LabelCase{"PaddedWithBlanks", "ABC        ", 12, 0, "ABC"},
        LabelCase{"InnerBlankCuts", "AB CD      ", 12, 0, "AB"},
        LabelCase{"ZeroByteCuts", std::string("AB\0CD      ", 11), 12, 0, "AB"},
        LabelCase{"AllBlank", "           ", 12, 0, ""},
        LabelCase{"ElevenCharactersFitTwelve", "ABCDEFGHIJK", 12, 0, "ABCDEFGHIJK"},
        LabelCase{"ElevenCharactersOverflowEleven", "ABCDEFGHIJK", 11, -3, "untouched"},
        LabelCase{"ThreeFitFour", "ABC        ", 4, 0, "ABC"},
        LabelCase{"ThreeOverflowThree", "ABC        ", 3, -3, "untouched"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Usb, UnreadableImage)
{
    char label[12] = "untouched";
    ASSERT_EQ(truncate(at(IMAGE).c_str(), 50), 0);
    LogCapture log;
    EXPECT_EQ(get_msd_volume_label(label, sizeof label), -2);
    EXPECT_NE(log.text().find("failed to read MSD volume label from the MSD image. val - 7\n"),
              std::string::npos)
        << log.text();
    ASSERT_EQ(unlink(at(IMAGE).c_str()), 0);
    EXPECT_EQ(get_msd_volume_label(label, sizeof label), -1);
    EXPECT_NE(log.text().find("Failed to open MSD image. Error - 2.\n"), std::string::npos);
    EXPECT_STREQ(label, "untouched");
}

struct LabelConfigCase {
    const char *name;
    const char *text; // nullptr: no file
    int length;
    const char *label;
};

class LabelConfig : public Usb, public ::testing::WithParamInterface<LabelConfigCase> {};

TEST_P(LabelConfig, TakenWhenItFitsTwelveBytes)
{
    const LabelConfigCase &c = GetParam();
    if (c.text != nullptr)
        config(c.text);
    char label[12] = "untouched";
    EXPECT_EQ(read_msd_label_config(PROD.c_str(), label, sizeof label), c.length);
    EXPECT_STREQ(label, c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LabelConfig,
    ::testing::Values(LabelConfigCase{"NoFile", nullptr, 0, ""},
                      LabelConfigCase{"NoKey", "[MSD]\nexport=enabled\n", 0, ""},
                      LabelConfigCase{"Short", "[MSD]\nlabel=TERMINAL\n", 8, "TERMINAL"},
                      LabelConfigCase{"Eleven", "[MSD]\nlabel=ABCDEFGHIJK\n", 11, "ABCDEFGHIJK"},
                      LabelConfigCase{"TwelveIgnored", "[MSD]\nlabel=ABCDEFGHIJKL\n", 0, ""},
                      LabelConfigCase{"InnerBlank", "[MSD]\nlabel=AB CD\n", 5, "AB CD"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RelabelCase {
    const char *name;
    const char *field;      // the volume's label field before
    const char *configured; // "MSD:label", nullptr: none
    const char *calls;      // the mass-storage tool's calls
    const char *field_after;
};

class Relabel : public Usb, public ::testing::WithParamInterface<RelabelCase> {};

TEST_P(Relabel, VolumeTakesTheConfiguredLabelOnce)
{
    const RelabelCase &c = GetParam();
    label_field(c.field);
    config(c.configured ? std::string("[MSD]\nlabel=") + c.configured + "\n" : "[MSD]\n");
    LogCapture log;
    set_msd_label_config(PROD.c_str());
    EXPECT_EQ(calls("tavix-msd"), c.calls);
    EXPECT_EQ(raw_field(), c.field_after);
    // A volume that was relabelled is left alone at the next start.
    set_msd_label_config(PROD.c_str());
    EXPECT_EQ(calls("tavix-msd"), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Labels, Relabel,
    ::testing::Values(
        RelabelCase{"NewLabel", "NO NAME    ", "TERMINAL", "--make-msd TERMINAL 0x2000000\n",
                    "TERMINAL   "},
        RelabelCase{"SameLabel", "TERMINAL   ", "TERMINAL", "", "TERMINAL   "},
        // Read back cut at the blank, the label must still count as the same.
        RelabelCase{"SameLabelWithInnerBlank", "AB CD      ", "AB CD", "", "AB CD      "},
        RelabelCase{"SameStartOtherEnd", "AB XY      ", "AB CD", "--make-msd AB CD 0x2000000\n",
                    "AB CD      "},
        RelabelCase{"CutLabelIsNotTheWholeOne", "AB CD      ", "AB", "--make-msd AB 0x2000000\n",
                    "AB         "},
        RelabelCase{"ElevenCharacters", "NO NAME    ", "ABCDEFGHIJK",
                    "--make-msd ABCDEFGHIJK 0x2000000\n", "ABCDEFGHIJK"},
        RelabelCase{"TwelveCharactersIgnored", "NO NAME    ", "ABCDEFGHIJKL", "", "NO NAME    "},
        RelabelCase{"NoneConfigured", "NO NAME    ", nullptr, "", "NO NAME    "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Usb, RelabelLogsTheChangeAndItsFailure)
{
    config("[MSD]\nlabel=TERMINAL\n");
    ASSERT_TRUE(standin_answers(root_.path(), "tavix-msd", "--make-msd 1\n"));
    LogCapture log;
    set_msd_label_config(PROD.c_str());
    std::string text = log.text();
    EXPECT_NE(text.find("Current MSD label (NO) changing to TERMINAL.\n"), std::string::npos);
    EXPECT_NE(text.find("Failed to change the MSD volume label.\n"), std::string::npos);
    EXPECT_EQ(raw_field(), "NO NAME    ");
}

TEST_F(Usb, MissingImageIsRelabelled)
{
    config("[MSD]\nlabel=TERMINAL\n");
    ASSERT_EQ(unlink(at(IMAGE).c_str()), 0);
    LogCapture log;
    set_msd_label_config(PROD.c_str());
    EXPECT_EQ(calls("tavix-msd"), "--make-msd TERMINAL 0x2000000\n");
    EXPECT_NE(log.text().find("Current MSD label () changing to TERMINAL.\n"), std::string::npos);
}

} // namespace
