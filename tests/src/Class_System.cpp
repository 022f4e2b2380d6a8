// Class D0: every system command with its answer template, on a simulated
// root whose device tools, cpuinfo and configuration files the cases set.
#include "helper_fake_clock.h"
#include "helper_session.h"
#include "helper_storage.h"
#include "helpers.h"

#include "platform/root.h"
#include "sim/sim_power.h"
#include "src/helper_terminal_keys.h"
#include "src/sapiwrapper.h"
#include "sim/simroot.h"
#include "src/Class_Base.h"
#include "src/Class_System.h"
#include "src/Retail_API.h"
#include "src/battery.h"
#include "src/card_status.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/tlv.h"
#include "src/usb.h"
#include "src/utils.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The hex of a TLV of tag (hex) over value (hex), short lengths only.
std::string tlv(const std::string &tag, const std::string &value)
{
    // Two hex digits plus the terminator fill len exactly. The count is of bytes, so the digits
    // are halved: the text "R13" becomes "523133", 6 digits, and gets length "03". A value of 128
    // bytes or more needs the long form, which DeviceInformationOfTheSimulatedTerminal builds by
    // hand.
    char len[3];
    snprintf(len, sizeof len, "%02X", static_cast<unsigned>(value.size() / 2));
    return tag + len + value;
}

// Takes plain text where tlv() takes hex: it turns the characters into hex first, so
// tlv_text("DF7F", "1.7") gives "DF7F03312E37".
std::string tlv_text(const std::string &tag, const std::string &value)
{
    return tlv(tag, hex_text(text(value)));
}

const char kCpuinfo[] = "Processor\t: ARMv7 Processor rev 5 (v7l)\n"
                        "Hardware\t: R13\n"
                        "Serial\t\t: 0123456789abcdef\n"
                        "Software\t: R800-tavixos-V3-12\n";

// GoogleTest builds a new fixture for each test, so the root, the captured log and the power
// device start afresh. The globals of the code under test outlive a test, which is why SetUp puts
// several of them back by hand.
class SystemCommands : public ::testing::Test {
protected:
    // The order matters: the root must be usable before files are written into it, and the
    // simulated power device must be installed before the battery reading that replaces the cached
    // one.
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(write_file(at("/proc/cpuinfo"), kCpuinfo));
        power_ = sim_power_install();
        // Reads the new power device, so that no charger state cached by an
        // earlier test of the process stands for it.
        power_record reading;
        ASSERT_EQ(Get_Battery_ChargeStatus(&reading), 0);
        // No printer reported present, status reporting or request to sleep
        // or power off left by an earlier test.
        set_printer_presence(0);
        set_printer_status_reporting(0);
        set_printer_status_change_flag(0);
        SleepRequested = 0;
        PoweroffRequested = 0;
        // Puts the card reporting switches back to 0, an effect that CardStatusReportingSwitches
        // checks at its end.
        Class_System_Init();
    }

    // Maps an absolute device path into the simulated root by plain joining, so p has to begin
    // with a slash.
    std::string at(const std::string &p) const { return root_.path() + p; }
    // The folder through which tests and simulated tools talk: a test reads recorded calls and the
    // clock from it, and puts exit codes, replacement output or fail- markers into it.
    std::string state(const std::string &name) const { return at("/var/lib/vqx-sim/" + name); }

    // Sends one command of class D0 to Class_System and collects the status word, data and PCB
    // bytes in an Answer. Without data the command body is empty, which for instruction 0x10 means
    // reading the clock instead of setting it.
    Answer send(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data = {})
    {
        return handle(Class_System, 0xD0, ins, p1, p2, data);
    }

    // Members are built in this order and destroyed in reverse, so the root exists before the log
    // capture starts and is still there when the capture ends.
    SimRoot root_;
    LogCapture log_;
    std::shared_ptr<SimPower> power_;
};

// ------------------------------------------------------------ reset

const std::string kSysInfo =
    tlv("E1", tlv_text("9F1E", "12456789") +
                  tlv("ED", tlv_text("DF0D", "R800-VQX") + tlv_text("DF7F", "1-43")) +
                  tlv("ED", tlv_text("DF0D", "R800-tavixos") + tlv_text("DF7F", "3-12")));

TEST_F(SystemCommands, ResetAnswersTheSystemInformation)
{
    // Fills the global serial number before the command is sent; the expected answer carries
    // 12456789 under 9F1E.
    ASSERT_EQ(GetTruncatedSerialNumber(SerialNumber, sizeof SerialNumber), 0);
    // These P1 values are none of the special ones (1 update, 2 clear, 3 make the volume), and
    // they all get the plain system information.
    for (uint8_t p1 : {0, 4, 0xFF}) {
        Answer a = send(0x00, p1, 0);
        EXPECT_EQ(a.sw, 0x9000);
        // The expected template stays in the short length form: 11 bytes for 9F1E, 20 for the
        // first ED and 24 for the second make 55, so it starts with E137.
        EXPECT_EQ(hex_text(a.data), kSysInfo);
    }
}

TEST_F(SystemCommands, ResetClearsTheTemporaryFiles)
{
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQXtempfiles/a"), "x"));
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/tmp/b"), "x"));
    ASSERT_EQ(send(0x00, 2, 0).sw, 0x9000);
    // The two folders are treated differently: VQXtempfiles is emptied but stays, while tmp is
    // removed together with its content.
    EXPECT_EQ(access(at("/home/zazu-zavu/VQXtempfiles/a").c_str(), F_OK), -1);
    EXPECT_EQ(access(at("/home/zazu-zavu/VQXtempfiles").c_str(), F_OK), 0);
    EXPECT_EQ(access(at("/home/zazu-zavu/tmp").c_str(), F_OK), -1);
    // While an operating-system update runs, its folder stays.
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/tmp/b"), "x"));
    // An empty file is enough here: its presence marks the running update.
    ASSERT_TRUE(write_file(at("/tmp/os-update-in-progress"), ""));
    ASSERT_EQ(send(0x00, 2, 0).sw, 0x9000);
    EXPECT_EQ(access(at("/home/zazu-zavu/tmp/b").c_str(), F_OK), 0);
}

TEST_F(SystemCommands, SoftwareUpdateClearsTheTemporaryFilesAfterwards)
{
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQXtempfiles/update.tgz"), "x"));
    EXPECT_EQ(send(0x00, 1, 0).sw, 0x9000);
    EXPECT_EQ(access(at("/home/zazu-zavu/VQXtempfiles/update.tgz").c_str(), F_OK), -1);
    EXPECT_EQ(access(at("/home/zazu-zavu/VQXtempfiles").c_str(), F_OK), 0);
}

TEST_F(SystemCommands, ClearingTheTemporaryFilesClosesASelectionThere)
{
    // Writes to a selected file that the clearing removed would be answered as
    // kept while they go nowhere.
    ASSERT_EQ(mkdir(at("/home/zazu-zavu/VQXtempfiles").c_str(), 0777), 0);
    CommandBlock select = {};
    select.INS = 0xA4;
    select.Lc = 1;
    select.data[0] = 'f';
    ResponseBlock r = {};
    // Class_Base is called directly because the selection belongs to it, while the clearing is
    // done by Class_System. The test checks that the second class drops state held by the first.
    Class_Base(&r, &select);
    ASSERT_EQ(r.SW1, 0x90);
    ASSERT_EQ(send(0x00, 2, 0).sw, 0x9000);
    CommandBlock write = {};
    write.INS = 0xD6;
    write.Lc = 1;
    write.data[0] = 'x';
    r = {};
    Class_Base(&r, &write);
    // The shift binds tighter than the OR, so SW1 0x6A and SW2 0x88 join to 0x6A88, which ISO 7816
    // uses for referenced data not found. A selection still open would have let the write through.
    EXPECT_EQ(r.SW1 << 8 | r.SW2, 0x6A88);
}

TEST_F(SystemCommands, MakeTheMassStorageVolume)
{
    // P2 gives the size in MiB, with 0 standing for 32: the tool gets 33554432 bytes here, and P2
    // 2 below gives 2 * 1048576 = 2097152.
    Answer a = send(0x00, 3, 0, text("VQXVOL"));
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data).substr(0, 2), "E1"); // the system information
    EXPECT_EQ(read_file(state("tavix-msd.calls")), "--make-msd VQXVOL 33554432\n");
    // In a FAT12 or FAT16 boot sector the volume label sits at offset 43, 11 characters long and
    // padded with blanks, so the six letters are followed by five blanks.
    EXPECT_EQ(read_file(at("/home/fat32/vfat.img")).substr(43, 11), "VQXVOL     ");
    EXPECT_EQ(send(0x00, 3, 2, text("SMALL")).sw, 0x9000);
    // The call log grows by one line per call. The first line is 27 characters with its newline,
    // so the text from 27 on is the second call.
    EXPECT_EQ(read_file(state("tavix-msd.calls")).substr(27), "--make-msd SMALL 2097152\n");
    // The tool's exit code becomes SW2.
    ASSERT_TRUE(write_file(state("tavix-msd.exit"), "5\n"));
    EXPECT_EQ(send(0x00, 3, 0, text("VQXVOL")).sw, 0x9F05);
    // Not while the charger runs.
    ASSERT_TRUE(write_file(state("tavix-msd.exit"), ""));
    // The exit code was emptied just before, so the refusal below can come from the charger and
    // not from the tool's earlier 5. Status 2 is one of those that BatteryStatusAndRequests sees
    // reported as state 01.
    power_->set_charger_status(2);
    fake_clock_install(GetEpoch() + 10); // past the charger cache
    EXPECT_EQ(send(0x00, 3, 0, text("VQXVOL")).sw, 0x9FEC);
}

TEST_F(SystemCommands, AnInvalidLabelIsReplacedByTheConfiguredOrTheVolumesOwn)
{
    auto last_call = [this] {
        std::string calls = read_file(state("tavix-msd.calls"));
        // Starts the backward search before the final newline, so it finds the one that ends the
        // previous line. For "A\nB\n" it searches from index 2, finds 1 and returns "B\n"; with a
        // single line nothing is found and the whole text is returned.
        size_t from = calls.rfind('\n', calls.size() - 2);
        return calls.substr(from == std::string::npos ? 0 : from + 1);
    };
    // Gives the volume a label of its own that differs from the configured one, so the loop below
    // shows that the configured label wins over the volume's.
    ASSERT_EQ(send(0x00, 3, 0, text("OLDLABEL")).sw, 0x9000);
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQX-Production.cfg"), "[MSD]\nlabel = NEWLABEL\n"));
    // The bad labels are an empty one, one with a blank, one with a slash and one with a NUL
    // inside. The last needs its explicit length 3, as the string would otherwise end at the NUL.
    for (const std::string &label : {std::string(""), std::string("bad label"),
                                     std::string("a/b"), std::string("x\0y", 3)}) {
        EXPECT_EQ(send(0x00, 3, 0, text(label)).sw, 0x9000);
        EXPECT_EQ(last_call(), "--make-msd NEWLABEL 33554432\n");
    }
    // Without a configured label the volume keeps its own.
    ASSERT_EQ(unlink(at("/home/zazu-zavu/VQX-Production.cfg").c_str()), 0);
    EXPECT_EQ(send(0x00, 3, 0, text("bad label")).sw, 0x9000);
    EXPECT_EQ(last_call(), "--make-msd NEWLABEL 33554432\n");
    // Without an image either, nothing is made.
    ASSERT_EQ(unlink(at("/home/fat32/vfat.img").c_str()), 0);
    EXPECT_EQ(send(0x00, 3, 0, text("bad label")).sw, 0x9FEC);
    EXPECT_EQ(last_call(), "--make-msd NEWLABEL 33554432\n");
}

// ------------------------------------------------------------ configuration

TEST_F(SystemCommands, ConfigurationFilesWithTheirRevisions)
{
    // The files cover three folders and the filter on names. notes.doc has a revision but is not
    // expected in the answer, while Font.BDF shows that a capitalised extension is accepted.
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/emvconfig/terminal.cfg"),
                           "# terminal\n; $Revision: 1.7 $\nx=1\n"));
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/emvconfig/notes.doc"), "$Revision: 9 $\n"));
    ASSERT_TRUE(write_file(at("/usr/local/zazu-zavu/Font.BDF"), "COMMENT Revision: 2.0 $\n"));
    ASSERT_TRUE(write_file(at("/usr/local/zazu-zavu/none.txt"), "no revision\n"));
    // The first line lacks the colon and the second lacks the number; the search goes on past both
    // and takes 4.1 from the third, while the log still reports the malformed one.
    ASSERT_TRUE(write_file(at("/usr/local/zazu-zavu/bad.txt"),
                           "Revision 3\nRevision: $\nRevision: 4.1 $\n"));
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/VQX-Dynamic.cfg"), "; $Revision: 12 $\n"));
    // Neither this 34-character name nor the bare ".cfg" below is among the expected items, though
    // both contain a well-formed revision.
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/" + std::string(30, 'l') + ".cfg"),
                           "; $Revision: 1 $\n"));
    ASSERT_TRUE(write_file(at("/home/zazu-zavu/.cfg"), "; $Revision: 1 $\n"));
    Answer a = send(0x01, 0, 0);
    ASSERT_EQ(a.sw, 0x9000);
    // Compare as items: the order inside a folder is the directory's.
    std::vector<std::string> items;
    uint8_t value[1024];
    char tag[5];
    uint32_t len;
    // Items are counted from 1, and the first nonzero result ends the loop. Just the value of an
    // item is kept, so the expected entries are the inner name and revision pairs without an outer
    // tag.
    for (unsigned i = 1; TLV_Extract(a.data.data(), a.data.size(), i, tag, value, sizeof value,
                                     &len) == 0;
         i++)
        items.push_back(hex_text(Bytes(value, value + len)));
    std::sort(items.begin(), items.end());
    std::vector<std::string> expected = {
        tlv_text("DF0D", "terminal.cfg") + tlv_text("DF7F", "1.7"),
        tlv_text("DF0D", "Font.BDF") + tlv_text("DF7F", "2.0"),
        tlv_text("DF0D", "bad.txt") + tlv_text("DF7F", "4.1"),
        tlv_text("DF0D", "VQX-Dynamic.cfg") + tlv_text("DF7F", "12"),
        // the EMV configuration a simulated root lays out
        tlv_text("DF0D", "emv.cfg") + tlv_text("DF7F", "1.0"),
        tlv_text("DF0D", "contactless.cfg") + tlv_text("DF7F", "1.0"),
        tlv_text("DF0D", "capkeys.cfg") + tlv_text("DF7F", "1.0"),
    };
    std::sort(expected.begin(), expected.end());
    // Comparing the whole sorted lists also catches surplus or repeated items, not just missing
    // ones.
    EXPECT_EQ(items, expected);
    std::string log = log_.text();
    EXPECT_NE(log.find("GetConfiguration() Buffer overflow 3 prevented"), std::string::npos);
    EXPECT_NE(log.find("No Revision string found in /usr/local/zazu-zavu/none.txt"),
              std::string::npos);
    EXPECT_NE(log.find("malformed version number in /usr/local/zazu-zavu/bad.txt"),
              std::string::npos);
}

TEST_F(SystemCommands, ConfigurationFolderMissing)
{
    // remove_all returns how many entries it deleted, so more than 0 proves the folder was there
    // and that its absence is this test's doing.
    ASSERT_GT(std::filesystem::remove_all(at("/home/zazu-zavu/emvconfig")), 0u);
    Answer a = send(0x01, 0, 0);
    EXPECT_EQ(a.sw, 0x9FE0);
    EXPECT_TRUE(a.data.empty());
    // The first folder is put back, empty, so that the next status speaks for the second folder:
    // 9FE0 stands for emvconfig and 9FE1 for /usr/local/zazu-zavu.
    ASSERT_EQ(mkdir(at("/home/zazu-zavu/emvconfig").c_str(), 0755), 0);
    // The folder goes with what the root put in it (the display fonts).
    ASSERT_GT(std::filesystem::remove_all(at("/usr/local/zazu-zavu")), 0u);
    EXPECT_EQ(send(0x01, 0, 0).sw, 0x9FE1);
}

// ------------------------------------------------------------ device information

TEST_F(SystemCommands, DeviceInformationOfTheSimulatedTerminal)
{
    // Matches the Display value 320x240 expected below.
    Environment.screen_width = 320;
    Environment.screen_height = 240;
    Answer a = send(0x02, 0, 0);
    ASSERT_EQ(a.sw, 0x9000);
    auto item = [](const char *key, const char *value) {
        std::string inner = tlv_text("DF0D", key);
        // A null value stands for a feature that is reported by name alone, without a DF7F; an
        // empty string would still add a DF7F of length 0.
        if (value != nullptr)
            inner += tlv_text("DF7F", value);
        return tlv("ED", inner);
    };
    // In the tool's order; N/A values (Bluetooth among them) and "Device-only"
    // OTG left out.
    std::string items = item("Hardware", "R13") + item("Smartcard", nullptr) +
                        item("Contactless", nullptr) + item("Mag", "1,2,3") +
                        item("Keyboard", nullptr) + item("Display", "320x240") +
                        item("Backlight", nullptr) + item("Sound", nullptr) +
                        item("KB_backlight", nullptr) +
                        item("Serial", "0123456789") + item("LEDs", "4-B-A-G-R");
    // The items come to 186 bytes, too many for the short form that tlv() writes. BER then puts 81
    // before a one-byte length, so the answer starts with E181BA; this form holds for 128 to 255
    // bytes.
    char len[8];
    snprintf(len, sizeof len, "81%02X", static_cast<unsigned>(items.size() / 2));
    EXPECT_EQ(hex_text(a.data), "E1" + std::string(len) + items);
}

TEST_F(SystemCommands, DeviceInformationTranslatesAndSkips)
{
    // One line of tool output and the items expected inside E1. No items means the line was
    // skipped, and the answer is then the empty template E100, still with 9000.
    struct LineCase {
        std::string line;
        std::string items;
    };
    auto item = [](const char *key, const char *value) {
        std::string inner = tlv_text("DF0D", key);
        if (value != nullptr)
            inner += tlv_text("DF7F", value);
        return tlv("ED", inner);
    };
    // The cases show three treatments: Yes and OTG become a bare name, Bluetooth module names
    // become a version with V2.0 for unrecognised ones, and N/A, Device-only and unknown keys
    // vanish.
    const LineCase cases[] = {
        {"MFi=N/A", ""},
        {"MFi=Yes", item("MFi", nullptr)},
        {"USB_OTG=Device-only", ""},
        {"USB_OTG=OTG", item("USB_OTG", nullptr)},
        {"USB_Bluetooth=LM505-0513", item("USB_Bluetooth", "V2.1")},
        {"USB_Bluetooth=LM506-0516", item("USB_Bluetooth", "V4.0")},
        {"USB_Bluetooth=other", item("USB_Bluetooth", "V2.0")},
        {"  Serial = 42  ", ""}, // the key is "Serial " with its blank
        {"Serial=42   ", item("Serial", "42")},
        {"no separator", ""},
        {"Unknown=1", ""},
        {"hardware=R13", ""}, // keys are case-sensitive
    };
    for (const LineCase &c : cases) {
        ASSERT_TRUE(write_file(state("tavix-conf.show"), c.line + "\n"));
        Answer a = send(0x02, 0, 0);
        EXPECT_EQ(a.sw, 0x9000) << c.line;
        EXPECT_EQ(hex_text(a.data), tlv("E1", c.items)) << c.line;
    }
    ASSERT_TRUE(write_file(state("fail-tavix-conf"), ""));
    EXPECT_EQ(send(0x02, 0, 0).sw, 0x9F0D);
    // The failure marker goes before the tool itself is removed, so the second 9F0D comes from the
    // missing tool alone.
    unlink(state("fail-tavix-conf").c_str());
    ASSERT_EQ(unlink(at("/usr/bin/tavix-conf").c_str()), 0);
    EXPECT_EQ(send(0x02, 0, 0).sw, 0x9F0D);
}

// ------------------------------------------------------------ clock

TEST_F(SystemCommands, ClockReadsInBcd)
{
    fake_clock_install(1714979289); // 2024-05-06 07:08:09 UTC
    Answer a = send(0x10, 0, 0);
    EXPECT_EQ(a.sw, 0x9000);
    // BCD keeps two decimal digits in a byte, so 24, 05, 06 read the same in hex. The date item
    // takes 5 bytes and the time item 6, which gives the length 0B.
    EXPECT_EQ(hex_text(a.data), "E10B" "9A03240506" "9F2103070809");
}

// Adds the setting side of instruction 0x10: data in an E0 template sets the clock, and the
// simulated system records the result in a file.
class ClockSetting : public SystemCommands {
protected:
    uint16_t set(const std::string &extra = "")
    {
        // Sends one fixed date and time, 2024-05-06 07:08:09, with further items such as the MAC
        // in DFAE06 placed after them in the same E0 template.
        return send(0x10, 0, 0, hex_bytes(tlv("E0", "9A03240506" "9F2103070809" + extra))).sw;
    }
    // Gives an empty string as long as no setting has gone through, which the tests use to prove
    // that a refused command left the clock alone.
    std::string clock() { return read_file(state("system-clock")); }
    void install_date_key()
    {
        ASSERT_TRUE(write_file(at("/home/zazu-zavu/key-store/installed-keys/rsa-date-sign-0001.mpk"),
                               "key"));
    }
    std::string mac_over(const Bytes &data) { return hex_text(keys_.mac(data)); }

    // Base class members are built before those of a derived class, so root_ is ready when it is
    // passed here.
    TerminalKeys keys_{root_};
};

TEST_F(ClockSetting, WithoutMacWhileNoDateSigningKey)
{
    EXPECT_EQ(set(), 0x9000);
    EXPECT_EQ(clock(), "2024-05-06 07:08:09\n");
}

TEST_F(ClockSetting, TheDateSigningKeyAsksForAMac)
{
    install_date_key();
    // The refused attempts come first, as the recorded clock would keep the accepted time and
    // could no longer show that a refusal changed nothing.
    EXPECT_EQ(set(), 0x9F21);
    EXPECT_EQ(clock(), "");
    EXPECT_EQ(set(tlv("DFAE06", "0000000000000000")), 0x9F21);
    EXPECT_EQ(clock(), "");
    // The MAC covers just the six BCD bytes of date and time, without tags or lengths.
    EXPECT_EQ(set(tlv("DFAE06", mac_over(hex_bytes("240506070809")))), 0x9000);
    EXPECT_EQ(clock(), "2024-05-06 07:08:09\n");
    // A processor that cannot check refuses too.
    keys_.processor().refuse_next(SAPI_ERR_HARDWARE, SAPI_OP_MAC_VERIFY);
    EXPECT_EQ(set(tlv("DFAE06", mac_over(hex_bytes("240506070809")))), 0x9F21);
}

TEST_F(ClockSetting, MalformedOrRefusedData)
{
    // No date signing key is installed here, so these are refused for their form and not for a
    // missing MAC. Note that 9F21 is both the tag of the time and the status of a refusal.
    const std::string bad[] = {
        tlv("E0", "9A0224059F2103070809"),          // short date
        tlv("E0", "9A03240506"),                    // no time
        tlv("E0", "9A032405069F210407080900"),      // long time
        tlv("E0", "9A03241306" "9F2103070809"),     // month 13
    };
    for (const std::string &data : bad)
        EXPECT_EQ(send(0x10, 0, 0, hex_bytes(data)).sw, 0x9F21) << data;
    EXPECT_EQ(clock(), "");
    // With well-formed data the failure now lies in the simulated hwclock step, and it gets the
    // same status.
    ASSERT_TRUE(write_file(state("fail-hwclock"), ""));
    EXPECT_EQ(set(), 0x9F21);
}

// ------------------------------------------------------------ reporting switches

TEST_F(SystemCommands, CardStatusReportingSwitches)
{
    // One P1 value, the option that jmups turns on, and the three switches expected. Bit 0x01
    // drives the card events and 0x02 the ATR.
    struct SwitchCase {
        uint8_t p1;
        bool jmups;
        uint8_t icc, atr, mag;
    };
    // The magnetic stripe switch takes P1 without 0x02, so 0x1F gives 0x1D. Bit 0x20 survives only
    // with the option on, and even then 0x25 gives 0x05, where 0x04 is set as well.
    const SwitchCase cases[] = {
        {0x00, false, 0, 0, 0x00}, {0x01, false, 1, 0, 0x01}, {0x02, false, 0, 1, 0x00},
        {0x1F, false, 1, 1, 0x1D}, {0x21, false, 1, 0, 0x01}, {0x21, true, 1, 0, 0x21},
        {0x25, true, 1, 0, 0x05},  {0x20, true, 0, 0, 0x20},
    };
    for (const SwitchCase &c : cases) {
        Environment.options = c.jmups ? 1 : 0;
        Answer a = send(0x60, c.p1, 0);
        EXPECT_EQ(a.sw, 0x9000);
        // A single block with PCB 0x40 is expected, and the same status bytes 0000 under tag 48
        // whatever the switches say.
        EXPECT_EQ(a.pcbs, Bytes{0x40});
        EXPECT_EQ(hex_text(a.data), "E104" "48020000");
        EXPECT_EQ(ICC_Event_Reporting, c.icc) << int(c.p1);
        EXPECT_EQ(ICC_ATR_Reporting, c.atr) << int(c.p1);
        EXPECT_EQ(MAG_Event_Reporting, c.mag) << int(c.p1);
    }
    // The last case leaves the magnetic stripe switch at 0x20, so the zero below really is the
    // work of this call. The OR is zero only when all three are.
    Class_System_Init();
    EXPECT_EQ(ICC_Event_Reporting | ICC_ATR_Reporting | MAG_Event_Reporting, 0);
}

TEST_F(SystemCommands, KeyboardReportingAndBacklight)
{
    Environment.keypad_backlight = 1;
    ASSERT_TRUE(write_file(at("/sys/class/leds/LED5:WHITE:KEYPAD/brightness"), ""));
    const std::string brightness = at("/sys/class/leds/LED5:WHITE:KEYPAD/brightness");
    // P1 sets the key reporting and P2 the backlight, where 1 writes 255 to the brightness file
    // and 0 writes 0. The value 0xFF leaves a setting as it is.
    EXPECT_EQ(send(0x61, 0x01, 0x01).sw, 0x9000);
    EXPECT_EQ(KeyBoardStatusReporting, 1);
    EXPECT_EQ(read_file(brightness), "255");
    EXPECT_EQ(send(0x61, 0xFF, 0xFF).sw, 0x9000); // both unchanged
    EXPECT_EQ(KeyBoardStatusReporting, 1);
    EXPECT_EQ(read_file(brightness), "255");
    EXPECT_EQ(send(0x61, 0x00, 0x00).sw, 0x9000);
    EXPECT_EQ(KeyBoardStatusReporting, 0);
    EXPECT_EQ(read_file(brightness), "0");
}

TEST_F(SystemCommands, KeyboardStatusMessages)
{
    ResponseBlock r = {};
    EXPECT_EQ(BuildKeyboardStatus(&r, 28), 0); // reporting off
    KeyBoardStatusReporting = 1;
    // Codes 116 and 6 are reported as 00, yet a message is still built for them. Code 355 does not
    // fit in a byte and shows that the code is translated, not copied.
    const std::pair<int, const char *> keys[] = {
        {28, "0D"}, {103, "80"}, {108, "81"}, {223, "1B"}, {355, "82"}, {116, "00"}, {6, "00"},
    };
    for (auto [code, reported] : keys) {
        r = {};
        ASSERT_EQ(BuildKeyboardStatus(&r, code), 1);
        EXPECT_EQ(r.PCB, 0x40);
        EXPECT_EQ(r.SW1 << 8 | r.SW2, 0x9000);
        EXPECT_EQ(hex_text(Bytes(r.data, r.data + r.len)), std::string("E105DFA20501") + reported);
    }
}

TEST_F(SystemCommands, BatteryStatusAndRequests)
{
    struct ChargeCase {
        uint32_t status;
        const char *state;
    };
    // Four charger states share the answer 01, while 4, 6 and 8 get answers of their own from F0
    // up.
    const ChargeCase cases[] = {{0, "00"}, {1, "01"}, {2, "01"}, {3, "01"}, {7, "01"},
                                {5, "02"}, {4, "F0"}, {6, "F1"}, {8, "F2"}};
    power_->set_battery_uv(4100000);
    // Each run of this test in the process starts past the clock of the last,
    // so that no reading it cached is fresh.
    static int64_t now = 2300000000;
    for (const ChargeCase &c : cases) {
        // Moves the clock on by 200 seconds so that the state set next is read from the device and
        // not taken from the previous case's cache.
        fake_clock_install(now += 200);
        power_->set_charger_status(c.status);
        Answer a = send(0x62, 0, 0);
        EXPECT_EQ(a.sw, 0x9000);
        // Two items of 5 bytes each give the length 0A. The 4100000 set above is expected as a
        // full battery, 0x64 = 100 %.
        EXPECT_EQ(hex_text(a.data), std::string("E10ADFA20901") + c.state + "DFA20A0164")
            << c.status;
    }
    // P1 0 merely reads the status. The requests below raise a flag for the session to act on: P1
    // 1 asks for sleep and P1 2 for power off.
    EXPECT_EQ(SleepRequested | PoweroffRequested, 0);
    send(0x62, 1, 0);
    EXPECT_EQ(SleepRequested, 1);
    EXPECT_EQ(PoweroffRequested, 0);
    send(0x62, 2, 0);
    EXPECT_EQ(PoweroffRequested, 1);
    // An unreadable battery still reports 1 %.
    power_->fail_open(EIO);
    fake_clock_install(now += 200);
    // Skips the 14 hex digits of E10A, DFA209, its length and the state byte, so just the charge
    // item is compared.
    EXPECT_EQ(hex_text(send(0x62, 0, 0).data).substr(14), "DFA20A0101");
}

TEST_F(SystemCommands, PrinterStatusReporting)
{
    Answer a = send(0x63, 1, 0);
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(hex_text(a.data), "E105DFA4010100");
    EXPECT_EQ(printer_status_reporting(), 1);
    set_printer_presence(1);
    // P1 0 switches the reporting off, but the answer still carries the printer's state: 02 with a
    // printer present, against 00 above.
    EXPECT_EQ(hex_text(send(0x63, 0, 0).data), "E105DFA4010102");
    EXPECT_EQ(printer_status_reporting(), 0);
    ResponseBlock r = {};
    // The same item comes in an E6 template instead of the E1 of a command's answer, and it is
    // built even though reporting was just switched off.
    BuildPrinterStatus(&r, 1);
    EXPECT_EQ(hex_text(Bytes(r.data, r.data + r.len)), "E605DFA4010102");
}

TEST_F(SystemCommands, FlagsRaisedForTheSession)
{
    EXPECT_EQ(send(0x03, 0, 0).sw, 0x9000);
    EXPECT_EQ(SleepRequested, 1);
    EXPECT_EQ(send(0xFF, 0, 0).sw, 0x9000);
    EXPECT_EQ(TxnAbort, 1);
    Environment.keypad_backlight = 1;
    // Starts at 255 so that the 0 read afterwards must have been written by the command.
    ASSERT_TRUE(write_file(at("/sys/class/leds/LED5:WHITE:KEYPAD/brightness"), "255"));
    EXPECT_EQ(send(0xC0, 0, 0).sw, 0x9000);
    EXPECT_EQ(usb_serial_comms_end, 1);
    EXPECT_EQ(read_file(at("/sys/class/leds/LED5:WHITE:KEYPAD/brightness")), "0");
    Answer a = send(0x42, 0, 0);
    // This instruction is answered with an error status and no data at all, not even an empty
    // template.
    EXPECT_EQ(a.sw, 0x9F0F);
    EXPECT_TRUE(a.data.empty());
}

TEST_F(SystemCommands, LogArchiveAndRemoval)
{
    ASSERT_EQ(mkdir(at("/home/zazu-zavu/VQXtempfiles").c_str(), 0777), 0);
    {
        // The log goes to a file for this block only, and the command archives it while it is
        // still being written. The copy is checked after the capture has ended.
        LogCapture file(at("/home/zazu-zavu/vqx.log"));
        printf("line of the log\n");
        EXPECT_EQ(send(0xE1, 0, 0).sw, 0x9000);
    }
    EXPECT_NE(read_file(at("/home/zazu-zavu/VQXtempfiles/vqx.log")).find("line of the log"),
              std::string::npos);
    {
        LogCapture file(at("/home/zazu-zavu/vqx.log"));
        // P1 1 removes instead of archiving. The copy made by the first block is still in the
        // temporary folder at this point, so its absence below is the effect of this command.
        EXPECT_EQ(send(0xE1, 1, 0).sw, 0x9000);
    }
    EXPECT_EQ(access(at("/home/zazu-zavu/VQXtempfiles/vqx.log").c_str(), F_OK), -1);
}

} // namespace
