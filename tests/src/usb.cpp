// USB gadget modes: the default mode and export switch of the configuration,
// the driver switch through the USB tool for every answer it gives, and the
// volume label of the real FAT image of the simulated root.
#include "src/usb.h"

#include "helpers.h"
#include "sim/simroot.h"

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string PROD = "/home/zazu-zavu/VQX-Production.cfg";
const std::string IMAGE = "/home/fat32/vfat.img";

class Usb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        // The default mode and export setting of a process that has read no
        // configuration, which a file without them keeps: mass storage,
        // export enabled.
        config("[USB]\ndefault=Mass Storage\n");
        read_usb_config(PROD.c_str());
        ASSERT_EQ(unlink(at(PROD).c_str()), 0);
    }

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

// The two modes the tool switches between. The tool answers a load with 10
// while the mass-storage driver is loaded, 11 the serial one, 12 the Ethernet
// one (the stand-in answers from the driver it records as loaded).
struct Driver {
    const char *name;   // in the test names
    const char *mode;   // "USB:default"
    const char *driver; // in the tool's options and the stand-in's record
    const char *code;   // the tool's answer while it is loaded
    const char *words;  // in the log lines
};

const Driver kMsd = {"Msd", "Mass Storage", "msd", "10", "MSD driver"};
const Driver kSerial = {"Serial", "Serial", "serial", "11", "USB serial driver"};

// A case of the switch, written for the wanted driver: {D} stands for it, {O}
// for the other of the two, {o} for the other's answer code, {W} for the
// wanted driver's log words.
struct InitCase {
    const char *name;
    const char *loaded;  // driver loaded before ("" none)
    const char *answers; // answers set for the tool
    const char *calls;   // the tool's calls, one line each
    const char *log;     // the line that tells the outcome
    const char *loaded_after;
};

const InitCase kInitCases[] = {
    {"LoadsIntoNothing", "", "", "--load-{D}-driver\n", "{W} already loaded", "{D}"},
    {"AlreadyLoaded", "{D}", "", "--load-{D}-driver\n", "{W} already loaded", "{D}"},
    {"UnloadsTheOther", "{O}", "", "--load-{D}-driver\n--unload-{O}-driver\n--load-{D}-driver\n",
     "{W} loaded successfully", "{D}"},
    {"UnloadsEthernet", "ether", "",
     "--load-{D}-driver\n--unload-ether-driver\n--load-{D}-driver\n", "{W} loaded successfully",
     "{D}"},
    {"UnloadFails", "{O}", "--unload-{O}-driver 1\n", "--load-{D}-driver\n--unload-{O}-driver\n",
     "Error - Couldn't unload the driver!", "{O}"},
    {"UnloadKilled", "{O}", "--unload-{O}-driver kill\n",
     "--load-{D}-driver\n--unload-{O}-driver\n", "Error - Couldn't unload the driver!", "{O}"},
    {"ReloadFails", "", "--load-{D}-driver {o}\n--unload-{O}-driver 0\n--load-{D}-driver 4\n",
     "--load-{D}-driver\n--unload-{O}-driver\n--load-{D}-driver\n", "Error - {W} load FAILED!",
     ""},
    // After the unload the tool still finds the other driver.
    {"ReloadFindsTheOther", "",
     "--load-{D}-driver 12\n--unload-ether-driver 0\n--load-{D}-driver {o}\n",
     "--load-{D}-driver\n--unload-ether-driver\n--load-{D}-driver\n", "Error - {W} load FAILED!",
     ""},
    // Codes just outside the three the tool gives.
    {"CodeBelowTheDrivers", "", "--load-{D}-driver 9\n", "--load-{D}-driver\n",
     "Error - Couldn't unload the driver!", ""},
    {"CodeAboveTheDrivers", "", "--load-{D}-driver 13\n", "--load-{D}-driver\n",
     "Error - Couldn't unload the driver!", ""},
    {"ToolKilled", "", "--load-{D}-driver kill\n", "--load-{D}-driver\n",
     "Error - Couldn't unload the driver!", ""},
};

std::string expand(const char *text, const Driver &d)
{
    const Driver &other = &d == &kMsd ? kSerial : kMsd;
    const std::pair<const char *, const char *> marks[] = {
        {"{D}", d.driver}, {"{O}", other.driver}, {"{o}", other.code}, {"{W}", d.words}};
    std::string s = text;
    for (const auto &[mark, value] : marks)
        for (size_t at; (at = s.find(mark)) != std::string::npos;)
            s.replace(at, strlen(mark), value);
    return s;
}

class UsbInit : public Usb,
                public ::testing::WithParamInterface<std::tuple<InitCase, const Driver *>> {};

TEST_P(UsbInit, ToolCallsForEveryAnswer)
{
    const auto &[c, d] = GetParam();
    config(std::string("[USB]\ndefault=") + d->mode + "\n");
    const std::string loaded = expand(c.loaded, *d), after = expand(c.loaded_after, *d);
    if (!loaded.empty()) {
        ASSERT_TRUE(write_file(at("/var/lib/vqx-sim/usb-driver"), loaded + "\n"));
    }
    ASSERT_TRUE(standin_answers(root_.path(), "tavix-usb", expand(c.answers, *d)));
    read_usb_config(PROD.c_str());
    int wanted = get_default_usb_config();
    LogCapture log;
    USB_Init();
    EXPECT_EQ(calls("tavix-usb"), expand(c.calls, *d));
    std::string text = log.text();
    EXPECT_NE(text.find("USB_Init: " + expand(c.log, *d) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("USB_Init: USB mode changed to: \"") +
                        usb_mode_string(wanted) + "\"\n"),
              std::string::npos)
        << text;
    // The wanted mode is recorded whatever the tool answered.
    EXPECT_EQ(USB_Mode(), wanted);
    EXPECT_EQ(read_file(at("/var/lib/vqx-sim/usb-driver")), after.empty() ? "" : after + "\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, UsbInit,
                         ::testing::Combine(::testing::ValuesIn(kInitCases),
                                            ::testing::Values(&kMsd, &kSerial)),
                         [](const auto &info) {
                             return std::string(std::get<1>(info.param)->name) +
                                    std::get<0>(info.param).name;
                         });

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
