/*
 * Whole iAP2 runs between the accessory's link and the simulated phone on the
 * fake clock: handshake to an open session, then a mebibyte each way under
 * each fault of the pipe; the iAP1-only phone; a reset in mid-transfer.
 */
#include <gtest/gtest.h>

#include "made-for-apple/helper_iap2.h"

#include <algorithm>

namespace {

constexpr size_t kMiB = 1 << 20;

/* The accessory's client: sends its data as the link takes it and keeps
 * what arrives. */
struct Client {
    Iap2Bytes out;
    size_t sent = 0;
    Iap2Bytes in;

    // Called from the rig's client hook, so each call does only what the link allows at that
    // moment. `sent` moves only after the link has accepted a chunk, so a refused chunk is offered
    // again on the next call. Receiving then goes on until the link returns zero or less.
    void serve(iap2_link *link)
    {
        while (sent < out.size() && iap2_session_ready(link)) {
            // The last chunk is whatever is left, which may be smaller than the session's limit.
            size_t n = std::min(out.size() - sent, static_cast<size_t>(iap2_session_limit(link)));
            if (iap2_session_send(link, out.data() + sent, static_cast<int>(n)) != 0)
                break;
            sent += n;
        }
        uint8_t buf[4096];
        int n;
        while ((n = iap2_session_recv(link, buf, sizeof buf)) > 0)
            in.insert(in.end(), buf, buf + n);
    }
};

TEST(Iap2Runs, MebibyteEachWayUnderEachFault)
{
    struct Case {
        const char *what;
        SimIap2Faults faults;
    };
    auto faults = [](double drop, double reorder, double duplicate, double corrupt,
                     double garbage) {
        // The seed is the same in each case, so the cases differ only in their fault rates.
        SimIap2Faults f;
        f.drop = drop;
        f.reorder = reorder;
        f.duplicate = duplicate;
        f.corrupt = corrupt;
        f.garbage = garbage;
        f.seed = 41;
        return f;
    };
    const Case cases[] = {
        {"none", faults(0, 0, 0, 0, 0)},
        {"drop", faults(0.05, 0, 0, 0, 0)},
        {"reorder", faults(0, 0.05, 0, 0, 0)},
        {"duplicate", faults(0, 0, 0.05, 0, 0)},
        {"corrupt", faults(0, 0, 0, 0.05, 0)},
        {"garbage", faults(0, 0, 0, 0, 0.05)},
        {"all", faults(0.05, 0.05, 0.05, 0.05, 0.05)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Iap2Rig rig({}, c.faults);
        Client client;
        client.out = iap2_test_data(kMiB, 1);
        Iap2Bytes to_accessory = iap2_test_data(kMiB, 2);
        rig.client = [&] { client.serve(rig.link); };
        // The phone's data is queued only once its session is open.
        ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
        rig.phone.send_data(to_accessory.data(), to_accessory.size());
        // The wait asks for at least a mebibyte, not exactly one, so surplus bytes end it too and
        // are then caught by the comparisons below.
        ASSERT_TRUE(rig.run_until([&] {
            return client.in.size() >= kMiB && rig.phone.data_received().size() >= kMiB;
        })) << client.in.size() << " " << rig.phone.data_received().size() << " state "
            << iap2_state(rig.link) << " failed " << iap2_link_failed(rig.link) << " phone "
            << rig.phone.stage() << " pending " << rig.phone.data_pending() << " sent "
            << client.sent << " problems " << rig.phone.problems().size();
        EXPECT_TRUE(client.in == to_accessory) << "every byte once, in order";
        EXPECT_TRUE(rig.phone.data_received() == client.out) << "every byte once, in order";
        EXPECT_EQ(rig.phone.problems(), std::vector<std::string>{});
        EXPECT_EQ(iap2_link_failed(rig.link), 0);
    }
}

/* A phone that allows one packet outstanding gets the data one packet at a
 * time. */
TEST(Iap2Runs, OnePacketOutstanding)
{
    SimPhoneIap2Options o;
    // The option must be set before the rig is built from it.
    o.syn_params[1] = 1;
    Iap2Rig rig(o);
    Client client;
    client.out = iap2_test_data(64 * 1024, 3);
    // The hook is installed before the session is open. That loses nothing, because `serve` sends
    // only while the link reports the session ready.
    rig.client = [&] { client.serve(rig.link); };
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.data_received().size() >= 64 * 1024; }));
    EXPECT_TRUE(rig.phone.data_received() == client.out);
}

TEST(Iap2Runs, Iap1OnlyPhoneGetsTheFallback)
{
    // The callback's answer decides what the phone sees: after 0 it sees one unsupported notice,
    // after 1 none. Either way the callback runs once and the link stays in detection.
    for (int decision : {0, 1}) {
        SCOPED_TRACE(decision);
        SimPhoneIap2Options o;
        o.iap1_only = true;
        Iap2Rig rig(o);
        rig.fallback_answer = decision;
        rig.settle();
        EXPECT_EQ(rig.fallbacks, 1);
        EXPECT_EQ(rig.phone.unsupported_seen(), decision ? 0 : 1);
        EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_DETECT);
    }
}

TEST(Iap2Runs, ResetInMidTransferThenANewHandshake)
{
    Iap2Rig rig;
    Client client;
    client.out = iap2_test_data(kMiB, 4);
    bool reset = false;
    // The hook triggers the reset itself, once 100000 of the 1048576 bytes have arrived, so much
    // of the data is still unsent.
    rig.client = [&] {
        if (reset)
            return; /* the client waits while the link starts over */
        client.serve(rig.link);
        if (rig.phone.data_received().size() >= 100000) {
            // Once set, the flag keeps later calls from feeding the link, so `client.sent` stands
            // still until the hook is replaced.
            reset = true;
            rig.phone.send_rst();
        }
    };
    ASSERT_TRUE(rig.run_until([&] { return reset; }));
    // The count includes the detection of the first handshake.
    EXPECT_EQ(rig.phone.detects_seen(), 2) << "the link detects again";
    ASSERT_TRUE(rig.run_until([&] { return rig.phone.session_open(); }));
    EXPECT_EQ(iap2_state(rig.link), IAP2_STATE_SESSION_OPEN);
    /* What was in flight is gone; the rest flows on the new session. */
    size_t before = rig.phone.data_received().size();
    // `sent` counts bytes the link accepted, not bytes the phone received. The new session
    // therefore starts at `resume` in the output, while its data lands at `before` in the phone's
    // buffer.
    size_t resume = client.sent;
    // With nothing left to send, the comparison at the end would match two empty ranges and prove
    // nothing.
    ASSERT_LT(resume, client.out.size());
    // The first hook would return at once for good, since `reset` stays true.
    rig.client = [&] { client.serve(rig.link); };
    // This only shows that the link has accepted everything. Settling afterwards lets the last
    // packets reach the phone before the comparison.
    ASSERT_TRUE(rig.run_until([&] { return client.sent == client.out.size(); }));
    rig.settle();
    const Iap2Bytes &got = rig.phone.data_received();
    EXPECT_TRUE(Iap2Bytes(got.begin() + static_cast<long>(before), got.end()) ==
                Iap2Bytes(client.out.begin() + static_cast<long>(resume), client.out.end()));
    EXPECT_EQ(rig.phone.problems(), std::vector<std::string>{});
}

} // namespace
