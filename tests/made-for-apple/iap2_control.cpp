/*
 * iAP2 control sessions against the simulated phone: identification on
 * Bluetooth and USB as the phone's parser reads it, the certificate and
 * challenge through the callbacks, authentication results, and the External
 * Accessory session's start, stop, data and send limits.
 */
#include <gtest/gtest.h>

#include "made-for-apple/helper_iap2.h"
#include "sim/sim_copro.h"

#include <cstring>
#include <string>

namespace {

using Params = std::vector<std::pair<uint16_t, Iap2Bytes>>;

// The terminating zero belongs to the value, hence the + 1: text("en") gives the three bytes 65 6E
// 00. Without it every string comparison below would be one byte short.
Iap2Bytes text(const char *s) { return Iap2Bytes(s, s + strlen(s) + 1); }

// Reads the value of a group parameter as a parameter list of its own. The result keeps the order
// of arrival, so comparing it with a Params literal checks order as well as content.
Params group_of(const Iap2Bytes &data)
{
    Params inner;
    // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and so compile only in void
    // functions. A malformed group marks the test failed and the helper still returns what it has.
    EXPECT_TRUE(sim_iap2_parameters(data.data(), data.size(), &inner));
    return inner;
}

// The pointer leads into the map itself, so it holds only as long as the phone keeps that entry.
// An absent parameter gives null, which the tests also use to show that something was not
// announced.
const Iap2Bytes *param(const std::multimap<uint16_t, Iap2Bytes> &m, uint16_t id)
{
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
}

/* Messages of an identifier the phone received, in order. */
std::vector<Iap2Bytes> messages_of(const SimPhoneIap2 &phone, uint16_t id)
{
    std::vector<Iap2Bytes> out;
    for (const auto &[mid, msg] : phone.messages())
        if (mid == id)
            out.push_back(msg);
    return out;
}

/* Parameter 0 of a control message, as the phone's parser reads it. */
Iap2Bytes first_param(const Iap2Bytes &msg)
{
    // The first 6 bytes are the message's own header; parameters follow. The first one in order is
    // returned whatever its identifier. An empty result means either no parameter or one without a
    // value, so a test that must tell them apart also looks at the message size.
    Params p;
    EXPECT_TRUE(sim_iap2_parameters(msg.data() + 6, msg.size() - 6, &p));
    return p.empty() ? Iap2Bytes{} : p[0].second;
}

/* Start of session 0x0101 with protocol 0. */
Iap2Bytes start_params()
{
    Iap2Bytes p = iap2_test_param(0, {0});
    Iap2Bytes s = iap2_test_param(1, {0x01, 0x01});
    p.insert(p.end(), s.begin(), s.end());
    return p;
}

// Options for a phone that finishes identification but does not start a session, so that a test
// can send the start message 0xEA00 itself with the parameters it chooses.
SimPhoneIap2Options no_session()
{
    SimPhoneIap2Options o;
    o.start_session = false;
    return o;
}

TEST(Iap2Control, IdentificationOnBluetooth)
{
    Iap2Rig rig;
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    EXPECT_EQ(rig.phone.problems(), std::vector<std::string>{});
    const auto &id = rig.phone.identification();
    // Parameters 6 and 7 are lists of two-byte message identifiers, high byte first. 6 names what
    // the accessory sends (EA 03 is the session status) and 7 what it takes (EA 00 starts a
    // session, EA 01 stops it).
    const std::pair<uint16_t, Iap2Bytes> expected[] = {
        {0, text("Terminal 0042")}, {1, text("VQX-200")}, {2, text("Tavix Systems")},
        {3, text("SN0042")}, {4, text("1.2.3")}, {5, text("VQX-200")},
        {6, {0xEA, 0x03}}, {7, {0xEA, 0x00, 0xEA, 0x01}}, {8, {0}}, {9, {0, 0}},
        {12, text("en")}, {13, text("en")},
    };
    for (const auto &[pid, value] : expected) {
        SCOPED_TRACE(pid);
        ASSERT_NE(param(id, pid), nullptr);
        EXPECT_EQ(*param(id, pid), value);
    }
    EXPECT_EQ(param(id, 11), nullptr) << "no team identifier";
    EXPECT_EQ(param(id, 15), nullptr) << "no USB component";
    ASSERT_NE(param(id, 10), nullptr);
    // Protocol 0 in this group is the number the phone's session start refers to in its own
    // parameter 0.
    EXPECT_EQ(group_of(*param(id, 10)),
              (Params{{0, {0}}, {1, text("com.tavix.vqx")}, {2, {1}}}));
    ASSERT_NE(param(id, 17), nullptr);
    EXPECT_EQ(group_of(*param(id, 17)),
              (Params{{0, {0x00, 0x02}}, {1, text("Bluetooth")}, {2, {}},
                      {3, {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x99}}}));
    // The map is sorted by identifier, so its last entry is the highest one: nothing above 17 was
    // announced.
    EXPECT_EQ(rig.phone.identification().rbegin()->first, 17) << "17 comes last";
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_SESSION_OPEN);
    EXPECT_TRUE(messages_of(rig.phone, 0xAE03).empty());
}

TEST(Iap2Control, IdentificationOnUsbAnnouncesPower)
{
    Iap2Rig rig({}, {}, IAP2_TRANSPORT_USB_DEVICE);
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    EXPECT_EQ(rig.phone.problems(), std::vector<std::string>{});
    const auto &id = rig.phone.identification();
    ASSERT_NE(param(id, 6), nullptr);
    // USB adds three messages to the sent list and 0xAE01 to the taken one. 0xAE03 must be listed
    // here because the link really sends it, as checked below.
    EXPECT_EQ(*param(id, 6), (Iap2Bytes{0xEA, 0x03, 0xAE, 0x00, 0xAE, 0x02, 0xAE, 0x03}));
    EXPECT_EQ(*param(id, 7), (Iap2Bytes{0xEA, 0x00, 0xEA, 0x01, 0xAE, 0x01}));
    EXPECT_EQ(*param(id, 8), Iap2Bytes{2});
    EXPECT_EQ(param(id, 17), nullptr);
    ASSERT_NE(param(id, 15), nullptr);
    EXPECT_EQ(group_of(*param(id, 15)),
              (Params{{0, {0x00, 0x00}}, {1, text("USB Device")}, {2, {}}}));
    // Exactly one power message, although nothing in the test asks for it: it goes out on its own
    // by the time the session is open. The Bluetooth test expects none.
    auto power = messages_of(rig.phone, 0xAE03);
    ASSERT_EQ(power.size(), 1u);
    Params p;
    ASSERT_TRUE(sim_iap2_parameters(power[0].data() + 6, power[0].size() - 6, &p));
    EXPECT_EQ(p, (Params{{0, {0x08, 0x34}}, {1, {1}}}));
}

TEST(Iap2Control, TeamIdentifierOnlyWhenGiven)
{
    Iap2Rig rig;
    strcpy(rig.identity.team, "TEAM01");
    // The rig has a link from its construction on, so the identity is changed first and the link
    // renewed before the phone runs.
    rig.relink();
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    ASSERT_NE(param(rig.phone.identification(), 11), nullptr);
    EXPECT_EQ(*param(rig.phone.identification(), 11), text("TEAM01"));
}

TEST(Iap2Control, IdentificationRejectedIsCancelled)
{
    SimPhoneIap2Options o;
    o.accept_identification = false;
    Iap2Rig rig(o);
    ASSERT_TRUE(rig.run_until([&] { return !messages_of(rig.phone, 0x1D05).empty(); }));
    EXPECT_EQ(first_param(messages_of(rig.phone, 0x1D05)[0]), Iap2Bytes{});
    // Six bytes are the header alone. The check above would also pass for a parameter with an
    // empty value; this one shows there is no parameter.
    EXPECT_EQ(messages_of(rig.phone, 0x1D05)[0].size(), 6u);
    // The refusal costs only the identification: the link stays at the state that authentication
    // had reached.
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_AUTHENTICATED);
}

/* The certificate as the callback gives it: sent up to 2038 bytes, the most
 * its message holds; beyond that, or on failure, nothing. */
TEST(Iap2Control, CertificateSentOnlyWhenItFits)
{
    struct Case {
        const char *what;
        Iap2Bytes certificate; /* empty: the co-processor's own */
        bool fail;
        bool sent;
    };
    // The limit of 2038 comes from a 2048-byte message: 6 bytes of message header, 4 of parameter
    // header and 2038 of certificate. 2039 is the first size refused.
    const Case cases[] = {
        {"the co-processor's", {}, false, true},
        {"callback fails", {}, true, false},
        {"1 byte", Iap2Bytes(1, 0x5C), false, true},
        {"2038 bytes", Iap2Bytes(2038, 0x5C), false, true},
        {"2039 bytes", Iap2Bytes(2039, 0x5C), false, false},
        {"2048 bytes", Iap2Bytes(2048, 0x5C), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimPhoneIap2Options o;
        // High byte of the phone's packet length. The largest message, 2048 bytes, becomes a
        // 2058-byte packet with its 9-byte header and checksum, so a phone limited to 2048 would
        // hide the limit under test.
        o.syn_params[2] = 0x10; /* the phone takes 4096-byte packets */
        Iap2Rig rig(o);
        rig.certificate = c.certificate;
        rig.fail_certificate = c.fail;
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.link_up(); }));
        // The condition is never true, so this runs to its limit and gives a message that must not
        // be sent the time to appear. The result is false by design and not checked. The later
        // tests wait the same way.
        rig.run_until([] { return false; }, 10);
        auto sent = messages_of(rig.phone, 0xAA01);
        // ASSERT, because sent[0] is read below and must exist.
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(first_param(sent[0]),
                      c.certificate.empty()
                          ? Iap2Bytes(sim_copro_certificate_der,
                                      sim_copro_certificate_der + sim_copro_certificate_der_len)
                          : c.certificate);
        }
    }
}

TEST(Iap2Control, AuthenticationResultReachesTheCallback)
{
    for (bool pass : {false, true}) {
        SCOPED_TRACE(pass);
        SimPhoneIap2Options o;
        o.pass_authentication = pass;
        Iap2Rig rig(o);
        // The result is negative until the phone has decided. The phone knows it before the link
        // does, so settle() must follow to carry the message to the callback.
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.authentication_result() >= 0; }));
        rig.settle();
        EXPECT_EQ(rig.auth_statuses, std::vector<int>{pass ? 1 : 0});
        // The comparison relies on the states being numbered in order of progress: after a pass
        // the link may already be beyond AUTHENTICATED.
        EXPECT_EQ(iap2_state(rig.link) >= IAP2_STATE_AUTHENTICATED, pass);
        // Holds for both outcomes: even when the phone is told to report failure, the signature it
        // received was correct.
        EXPECT_EQ(rig.phone.problems(), std::vector<std::string>{}) << "the signature verifies";
    }
}

TEST(Iap2Control, FailedSignatureSendsNothing)
{
    Iap2Rig rig;
    rig.fail_signature = true;
    rig.run_until([&] { return !rig.challenges.empty(); });
    rig.run_until([] { return false; }, 10);
    // Exactly one: the wait above does not check its result, so this also proves the challenge
    // arrived, and that a failed signature is not tried again.
    EXPECT_EQ(rig.challenges.size(), 1u);
    EXPECT_TRUE(messages_of(rig.phone, 0xAA03).empty());
    EXPECT_EQ(rig.phone.stage(), SimPhoneIap2::WAIT_SIGNATURE);
}

/* The challenge is parameter 0 of its message, 1 to 20 bytes; anything else
 * is logged and not answered. */
TEST(Iap2Control, ChallengeTakenFromItsParameter)
{
    struct Case {
        const char *what;
        Iap2Bytes params;
        bool answered;
    };
    // A parameter is a two-byte length, which counts its own 4-byte header, a two-byte identifier
    // and the value. The last two cases claim 48 and 6 bytes where only 5 are present; the second
    // catches a bound that is off by one.
    const Case cases[] = {
        {"no parameter", {}, false},
        {"a stray byte", {0x00}, false},
        {"a parameter header cut short", {0x00, 0x08, 0x00}, false},
        {"empty parameter", iap2_test_param(0, {}), false},
        {"1 byte", iap2_test_param(0, {0x42}), true},
        {"20 bytes", iap2_test_param(0, Iap2Bytes(20, 0x42)), true},
        {"21 bytes", iap2_test_param(0, Iap2Bytes(21, 0x42)), false},
        {"parameter 1 only", iap2_test_param(1, Iap2Bytes(20, 0x42)), false},
        {"length past the message", {0x00, 0x30, 0x00, 0x00, 0x42}, false},
        {"length one past the message", {0x00, 0x06, 0x00, 0x00, 0x42}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Iap2Rig rig;
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        // Reaching the open session already took one challenge and one response. The record is
        // cleared and the responses counted, so that only the challenge sent below is judged.
        rig.challenges.clear();
        size_t before = messages_of(rig.phone, 0xAA03).size();
        rig.phone.send_control(0xAA02, c.params);
        rig.run_until([] { return false; }, 10);
        EXPECT_EQ(messages_of(rig.phone, 0xAA03).size() - before, c.answered ? 1u : 0u);
        if (c.answered) {
            ASSERT_EQ(rig.challenges.size(), 1u);
            // Wrapping the callback's bytes as parameter 0 again must give exactly what was sent,
            // which checks the length and every byte of the challenge.
            EXPECT_EQ(iap2_test_param(0, rig.challenges[0]), c.params);
        } else {
            EXPECT_TRUE(rig.challenges.empty());
        }
        EXPECT_EQ(iap2_session_active(rig.link), 1) << "the link goes on";
    }
}

/* Starting the session: both parameters present with exactly their sizes. */
TEST(Iap2Control, SessionStartNeedsBothParameters)
{
    struct Case {
        const char *what;
        Iap2Bytes params;
        bool opened;
    };
    const Iap2Bytes session = iap2_test_param(1, {0x12, 0x34});
    // The first list is taken by value, so the shared session parameter stays unchanged from case
    // to case.
    auto join = [](Iap2Bytes a, const Iap2Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A valid start has 5 + 6 = 11 bytes of parameters, in either order. An empty protocol or a
    // one-byte session would leave 10; the two zero bytes behind them make 12, so a check of the
    // total length alone would not refuse them.
    const Case cases[] = {
        {"both", join(iap2_test_param(0, {7}), session), true},
        {"session first", join(session, iap2_test_param(0, {7})), true},
        {"short", session, false},
        {"protocol of 2 bytes", join(iap2_test_param(0, {7, 7}), session), false},
        {"protocol empty", join(iap2_test_param(0, {}), join(session, {0, 0})), false},
        {"session of 1 byte",
         join(iap2_test_param(0, {7}), join(iap2_test_param(1, {0x12}), {0, 0})), false},
        {"session of 3 bytes", join(iap2_test_param(0, {7}), iap2_test_param(1, {1, 2, 3})),
         false},
        {"session of 1000 bytes",
         join(iap2_test_param(0, {7}), iap2_test_param(1, Iap2Bytes(1000, 0xAB))), false},
        {"session missing", join(iap2_test_param(0, {7}), iap2_test_param(2, {0x12, 0x34})),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Iap2Rig rig(no_session());
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.stage() == SimPhoneIap2::DONE; }));
        rig.settle();
        // The common starting point: identified, with no session, so an active session afterwards
        // can only come from the message sent next.
        ASSERT_EQ(iap2_state(rig.link), IAP2_STATE_IDENTIFIED);
        rig.phone.send_control(0xEA00, c.params);
        rig.run_until([] { return false; }, 10);
        EXPECT_EQ(iap2_session_active(rig.link), c.opened ? 1 : 0);
        auto status = messages_of(rig.phone, 0xEA03);
        EXPECT_EQ(status.size(), c.opened ? 1u : 0u);
        if (c.opened && !status.empty()) {
            // 0x1234 occurs only in this message, so finding it in the status shows it was taken
            // from there.
            EXPECT_EQ(first_param(status[0]), (Iap2Bytes{0x12, 0x34}))
                << "the session identifier sent back";
        }
    }
}

TEST(Iap2Control, SessionStopNamesTheOpenSession)
{
    struct Case {
        const char *what;
        Iap2Bytes params;
        bool stays_open;
    };
    const Case cases[] = {
        {"this session", iap2_test_param(0, {0x01, 0x00}), false},
        {"another session", iap2_test_param(0, {0x01, 0x01}), true},
        {"short", {}, true},
        {"identifier of 1 byte", [] {
             // The byte behind this 01 is the high byte of the next parameter's length, 00. Code
             // that read two bytes without checking the size would see 01 00, the open session
             // 0x0100, and close it.
             Iap2Bytes p = iap2_test_param(0, {0x01});
             Iap2Bytes more = iap2_test_param(1, {0x00});
             p.insert(p.end(), more.begin(), more.end());
             return p;
         }(), true},
        {"identifier of 3 bytes", iap2_test_param(0, {0x01, 0x00, 0x00}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimPhoneIap2Options o;
        o.ea_session = 0x0100; /* a one-byte identifier must not pass for it */
        Iap2Rig rig(o);
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        rig.phone.send_control(0xEA01, c.params);
        rig.run_until([] { return false; }, 10);
        EXPECT_EQ(iap2_session_active(rig.link), c.stays_open ? 1 : 0);
        // A stop ends the session only; the link returns to IDENTIFIED and not to an earlier
        // state.
        EXPECT_EQ(iap2_state(rig.link),
                  c.stays_open ? IAP2_STATE_SESSION_OPEN : IAP2_STATE_IDENTIFIED);
    }
}

TEST(Iap2Control, DataBeforeTheSessionIsDropped)
{
    Iap2Rig rig(no_session());
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.stage() == SimPhoneIap2::DONE; }));
    const uint8_t early[] = {1, 2, 3};
    rig.phone.send_ea(0x0101, early, sizeof early);
    rig.run_until([] { return false; }, 10);
    uint8_t buf[16];
    // 0 means nothing to read. Had the early bytes been kept, the read after the start would
    // return them too and its count of 2 would fail.
    EXPECT_EQ(iap2_session_recv(rig.link, buf, sizeof buf), 0);

    rig.phone.send_control(0xEA00, start_params());
    rig.settle();
    ASSERT_EQ(iap2_session_active(rig.link), 1);
    const uint8_t wrong[] = {9};
    // Sent before the valid data, so a byte wrongly let through would come first in the buffer.
    rig.phone.send_ea(0x0102, wrong, sizeof wrong);
    const uint8_t late[] = {4, 5};
    rig.phone.send_ea(0x0101, late, sizeof late);
    rig.settle();
    ASSERT_EQ(iap2_session_recv(rig.link, buf, sizeof buf), 2) << "only the open session's data";
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[1], 5);
}

/* The phone takes 128-byte packets: 116 bytes of data each. */
TEST(Iap2Control, SendLimitFollowsThePhone)
{
    SimPhoneIap2Options o;
    // The length is two bytes, high byte first: 00 80 is 128. Of these, 9 are packet header, 2 the
    // session identifier and 1 the checksum, which leaves 116.
    o.syn_params[2] = 0;
    o.syn_params[3] = 128;
    o.start_session = false;
    Iap2Rig rig(o);
    Iap2Bytes data(200, 0x33);
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.stage() == SimPhoneIap2::DONE; }));
    EXPECT_EQ(iap2_session_limit(rig.link), 0);
    EXPECT_EQ(iap2_session_send(rig.link, data.data(), 1), -1) << "no session open";
    rig.phone.send_control(0xEA00, start_params());
    rig.settle();
    ASSERT_EQ(iap2_session_active(rig.link), 1);
    EXPECT_EQ(iap2_session_limit(rig.link), 116);
    // Bytes already waiting for the transport, such as an acknowledgement, are taken as the base,
    // so the checks below see only what the sends add.
    int before = iap2_transport_poll(rig.link);
    // One byte too many is refused whole, not cut or split over two packets; splitting is up to
    // the caller.
    EXPECT_EQ(iap2_session_send(rig.link, data.data(), 117), -1);
    EXPECT_EQ(iap2_session_send(rig.link, data.data(), 0), -1);
    EXPECT_EQ(iap2_session_send(rig.link, nullptr, 1), -1);
    EXPECT_EQ(iap2_transport_poll(rig.link), before) << "nothing queued";
    EXPECT_EQ(iap2_session_send(rig.link, data.data(), 116), 0);
    // The largest send fills one packet exactly: 116 + 12 = 128 bytes.
    EXPECT_EQ(iap2_transport_poll(rig.link), before + 128);
}

} // namespace
