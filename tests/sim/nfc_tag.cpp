// Raw pass-through on the simulated contactless reader: tags of profile type
// nfc_tag answer by command prefix, after N exchanges, never, or with a
// reader error; malformed profiles are refused by name; the reader keeps the
// settings it took, fails each on its switch, and records the response
// time-out of every unanswered exchange without waiting it.
#include "emv_test.h"

#include "platform/device.h"
#include "sim/sim_ctls_field.h"
#include "sim/sim_nfc_tag.h"

#include <cerrno>
#include <fstream>

namespace {

class NfcTag : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        sim_card_readers_install();
        sim_ctls_remove();
        sim_nfc_reset();
        ASSERT_EQ(CTLS_init(1), 0);
    }
    void TearDown() override
    {
        sim_ctls_remove();
        CTLS_close();
    }
    std::string tap(const std::string &keys)
    {
        std::string path = root_.path() + SIM_CARDS_DIR + "/tag.ini";
        std::ofstream(path) << "[card]\ntype = nfc_tag\n" << keys;
        std::string why;
        sim_ctls_remove();
        return sim_ctls_tap({path}, &why) == 0 ? "" : why;
    }
    // One exchange: the answer in hex, "none", or "error".
    std::string exchange(const std::string &command)
    {
        bytes c = hx(command);
        unsigned char rx[64];
        int n = CTLS_transceive(c.data(), (int)c.size(), rx, sizeof rx);
        if (n < 0)
            return "error";
        return n == 0 ? "none" : hexs(bytes(rx, rx + n));
    }
    int request(unsigned long r, int value)
    {
        return dev_ioctl(get_cless_device(), r, &value);
    }

    SimRoot root_;
};

TEST_F(NfcTag, AnswersAsItsProfileSays)
{
    ASSERT_EQ(tap("[answers]\n0A = 01\n0A0B = 02 03\n06 = 0F\n"), "");
    EXPECT_EQ(exchange("0A0B0C"), "0203"); // the longest prefix
    EXPECT_EQ(exchange("0A0C"), "01");
    EXPECT_EQ(exchange("06"), "0F");
    EXPECT_EQ(exchange("07"), "none"); // no prefix matches

    ASSERT_EQ(tap("answer_after = 2\n[answers]\n06 = 0F\n"), "");
    EXPECT_EQ(exchange("06"), "none");
    EXPECT_EQ(exchange("06"), "none");
    EXPECT_EQ(exchange("06"), "0F");
    EXPECT_EQ(exchange("06"), "0F");

    ASSERT_EQ(tap("mute = 1\n[answers]\n06 = 0F\n"), "");
    EXPECT_EQ(exchange("06"), "none");
    ASSERT_EQ(tap("reader_error = 1\n[answers]\n06 = 0F\n"), "");
    EXPECT_EQ(exchange("06"), "error");
}

TEST_F(NfcTag, MalformedProfilesAreRefused)
{
    for (const char *keys : {"[answers]\n0A = 0\n", "[answers]\n0G = 01\n",
                             "[answers]\n0A =\n", "answer_after = -1\n"}) {
        SCOPED_TRACE(keys);
        EXPECT_NE(tap(keys), "");
        EXPECT_EQ(sim_ctls_field_count(), 0); // nothing half-tapped
    }
}

TEST_F(NfcTag, ReaderKeepsItsSettingsAndFailsOnItsSwitch)
{
    EXPECT_EQ(request(CTLS_IOCTL_GP_SET_READER_MODE, 1), 0);
    EXPECT_EQ(request(CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT, 19795), 0);
    EXPECT_EQ(request(CTLS_IOCTL_GP_SET_TX_RX_TIMEOUT, 0), -1); // no time-out of 0
    sim_nfc_fail_request(CTLS_IOCTL_GP_SET_APP_CARD_DET, EIO);
    EXPECT_EQ(request(CTLS_IOCTL_GP_SET_APP_CARD_DET, 1), -1);
    EXPECT_EQ(errno, EIO);
    std::vector<SimNfcSetting> s = sim_nfc_settings();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].request, CTLS_IOCTL_GP_SET_READER_MODE);
    EXPECT_EQ(s[1].value, 19795);
    EXPECT_EQ(sim_nfc_response_timeout(), 19795);

    // An unanswered exchange records the time-out it stands for.
    ASSERT_EQ(tap("mute = 1\n"), "");
    EXPECT_EQ(exchange("06"), "none");
    EXPECT_EQ(sim_nfc_unanswered(), std::vector<int>{19795});
}

} // namespace
