// The contactless reader and its field: cards tapped from profiles answer the
// reader's exchanges until they are read or removed; the reader's descriptor
// is coupled to the current one of the card reader layer; profile types and
// device requests plug in; the control socket's "tap" drives it all.
#include "emv_test.h"

#include "platform/device.h"
#include "sim/sim_control.h"
#include "sim/sim_ctls_field.h"

#include <cerrno>
#include <fstream>

namespace {

const bytes kSelectAid = hx("00A4040007A000000999101000");

// A card of a test type: answers by a fixed rule, to show what the reader
// makes of each kind of reply.
class FixedCard : public SimCtlsCard {
public:
    explicit FixedCard(SimCtlsReply reply) : reply_(std::move(reply)) {}
    std::string type() const override { return "fixed"; }
    void activate() override {}
    SimCtlsReply exchange(const bytes &) override { return reply_; }

private:
    SimCtlsReply reply_;
};

class CtlsField : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        sim_ctls_remove();
    }
    void TearDown() override
    {
        sim_ctls_remove();
        CTLS_close();
    }
    // A profile file under the root's card folder.
    void profile(const std::string &name, const std::string &text)
    {
        std::ofstream(root_.path() + SIM_CARDS_DIR + "/" + name + ".ini") << text;
    }
    // One exchange through the card reader layer: its result and the answer.
    int transceive(const bytes &command, bytes *answer, int capacity = 300)
    {
        unsigned char rx[300];
        memset(rx, 0xEE, sizeof rx);
        int n = CTLS_transceive(command.data(), (int)command.size(), rx, capacity);
        answer->assign(rx, rx + (n > 0 ? n : 0));
        untouched_ = rx[0] == 0xEE;
        return n;
    }

    SimRoot root_;
    bool untouched_ = true;
};

TEST_F(CtlsField, ReaderDescriptorIsCoupledToTheCurrentOne)
{
    EXPECT_EQ(get_cless_device(), -1);
    int contact = -1;
    ASSERT_EQ(hal_scr_open(&contact, HAL_SCR_DEVICE, 0), HAL_SCR_OK);
    ASSERT_EQ(CTLS_init(0), 0);
    int reader = get_cless_device();
    EXPECT_GE(reader, 0);
    EXPECT_EQ(emvl1_dev_fd, reader); // opening makes it current
    ASSERT_EQ(CTLS_init(1), 0);
    EXPECT_EQ(get_cless_device(), reader); // opened once
    emvl1_dev_fd = contact;
    ASSERT_EQ(CTLS_close(), 0);
    EXPECT_EQ(emvl1_dev_fd, contact); // closing leaves another current one alone
    EXPECT_EQ(get_cless_device(), -1);
    EXPECT_EQ(CTLS_close(), -1);
    ASSERT_EQ(CTLS_init(0), 0);
    ASSERT_EQ(CTLS_close(), 0);
    EXPECT_EQ(emvl1_dev_fd, -1); // it was current: none is now
    hal_scr_close(contact);
}

TEST_F(CtlsField, ExchangesReachTheFirstCardOfTheField)
{
    bytes answer;
    EXPECT_EQ(transceive(kSelectAid, &answer), -1); // reader closed
    ASSERT_EQ(CTLS_init(0), 0);
    EXPECT_EQ(transceive(kSelectAid, &answer), 0); // empty field: no answer
    EXPECT_EQ(sim_ctls_field_count(), 0);

    ASSERT_EQ(sim_ctls_tap({"offline_pin", "decline"}), 0);
    EXPECT_EQ(sim_ctls_field(), (std::vector<std::string>{"offline_pin", "decline"}));
    sim_ctls_keep_log(true);
    int n = transceive(kSelectAid, &answer);
    ASSERT_GT(n, 2);
    EXPECT_EQ(sw_of(answer), "9000");
    ASSERT_EQ(sim_ctls_apdu_log().size(), 1u);
    EXPECT_EQ(sim_ctls_apdu_log()[0].answer, answer);
    sim_ctls_keep_log(false);

    // An answer longer than the caller's room is refused and writes nothing.
    struct Case {
        int capacity;
        int expected; // 0: the answer's own length
    } cases[] = {{n, 0}, {n - 1, -1}};
    for (const Case &c : cases) {
        int got = transceive(kSelectAid, &answer, c.capacity);
        EXPECT_EQ(got, c.expected == 0 ? n : -1) << c.capacity;
        EXPECT_EQ(untouched_, got < 0) << c.capacity;
    }
}

TEST_F(CtlsField, ACardIsReadOnceAndThenLeavesTheField)
{
    ASSERT_EQ(CTLS_init(0), 0);
    ASSERT_EQ(sim_ctls_tap({"offline_pin", "decline"}), 0);
    EXPECT_EQ(CTLS_check(), 0);
    ASSERT_TRUE(sim_ctls_start_reading());
    EXPECT_EQ(CTLS_check(), 1);
    sim_ctls_read_done(false); // read, but not taken away
    EXPECT_EQ(CTLS_check(), 0);
    EXPECT_EQ(sim_ctls_field_count(), 2);
    ASSERT_TRUE(sim_ctls_start_reading());
    sim_ctls_read_done(true);
    EXPECT_EQ(sim_ctls_field(), std::vector<std::string>{"decline"});
    ASSERT_TRUE(sim_ctls_start_reading());
    EXPECT_EQ(sim_ctls_remove(), 1); // removed while read: the reading ends
    EXPECT_EQ(CTLS_check(), 0);
    EXPECT_FALSE(sim_ctls_start_reading());
}

TEST_F(CtlsField, FieldChangesWakeAPoller)
{
    int fd = sim_ctls_field_event_fd();
    ASSERT_GE(fd, 0);
    sim_ctls_field_seen();
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(sim_ctls_tap({"offline_pin"}), 0);
    EXPECT_EQ(poll(&p, 1, 0), 1);
    sim_ctls_field_seen();
    EXPECT_EQ(poll(&p, 1, 0), 0);
    sim_ctls_remove();
    EXPECT_EQ(poll(&p, 1, 0), 1);
}

TEST_F(CtlsField, ProfileTypesChooseTheCard)
{
    profile("odd", "[card]\ntype = odd\n");
    profile("mute", "[card]\ntype = fixed\nreply = mute\n");
    profile("broken", "[card]\ntype = fixed\nreply = error\n");
    sim_ctls_add_type("fixed", [](const std::string &path, std::string *) {
        bool mute = path.find("mute") != std::string::npos;
        return std::make_unique<FixedCard>(
            SimCtlsReply{mute ? SimCtlsReply::Mute : SimCtlsReply::ReaderError, {}});
    });
    std::string why;
    EXPECT_EQ(sim_ctls_tap({"offline_pin", "odd"}, &why), -1);
    EXPECT_NE(why.find("unknown card type 'odd'"), std::string::npos) << why;
    EXPECT_EQ(sim_ctls_tap({"nowhere"}, &why), -1);
    EXPECT_EQ(sim_ctls_field_count(), 0); // all or nothing

    ASSERT_EQ(CTLS_init(0), 0);
    struct Case {
        const char *profile;
        int expected;
    } cases[] = {{"mute", 0}, {"broken", -1}};
    for (const Case &c : cases) {
        ASSERT_EQ(sim_ctls_tap({c.profile}), 0);
        bytes answer;
        EXPECT_EQ(transceive(kSelectAid, &answer), c.expected) << c.profile;
        sim_ctls_remove();
    }
}

TEST_F(CtlsField, BadContactlessKeysRefuseTheProfile)
{
    const char *const bad[] = {"kernel = 00", "kernel = 3", "cvm = maybe"};
    for (const char *line : bad) {
        profile("bad", std::string("[card]\natr = 3B00\napplications = a\nppse = 1\n"
                                   "master_key = 00112233445566778899AABBCCDDEEFF\n"
                                   "[a]\naid = A0000009991010\naip = 0080\nafl = 08010100\n") +
                           line + "\n");
        std::string why;
        EXPECT_EQ(sim_ctls_tap({"bad"}, &why), -1) << line;
        EXPECT_NE(why.find("bad value of a:"), std::string::npos) << why;
    }
    EXPECT_EQ(sim_ctls_field_count(), 0);
}

TEST_F(CtlsField, DeviceRequestsGoToTheirHandlers)
{
    ASSERT_EQ(CTLS_init(0), 0);
    int fd = get_cless_device();
    int value = 0;
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, 0x4004C0FE, &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    sim_ctls_reader_add_request(0x4004C0FE, [](unsigned long arg) {
        *(int *)arg = 7;
        return 0;
    });
    EXPECT_EQ(dev_ioctl(fd, 0x4004C0FE, &value), 0);
    EXPECT_EQ(value, 7);
}

TEST_F(CtlsField, TapCommandOfTheControlSocket)
{
    SimTerminalDevices devices;
    struct Step {
        const char *line;
        const char *answer;
    } steps[] = {
        {"tap", "ok field empty"},
        {"tap offline_pin", "ok field offline_pin"},
        {"tap decline offline_pin", "ok field offline_pin decline offline_pin"},
        {"tap a b c", "error usage: tap [PROFILE [PROFILE] | remove [PROFILE]]"},
        {"tap nowhere", "error not tapped: cannot read "},
        {"tap remove offline_pin", "ok field decline offline_pin"},
        {"tap remove blocked", "error no card 'blocked' in the field"},
        {"tap remove", "ok field empty"},
        {"tap remove", "error the field is empty"},
    };
    for (const Step &s : steps) {
        std::string got = sim_control_execute(devices, s.line);
        EXPECT_EQ(got.substr(0, strlen(s.answer)), s.answer) << s.line;
    }
}

} // namespace
