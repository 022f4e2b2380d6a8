// A session with a host over the simulated USB serial link: the keypad and the
// device-event source open as in a session, the link brought up by the host's
// first command, and helpers that frame command blocks on the host's side and
// read the answers back block by block, chained blocks joined.
//
// The session state is global: the fixture starts each case from the values
// a fresh process has.
#pragma once

#include "helper_link.h"
#include "helpers.h"
#include "sim/sim_card_slot.h"
#include "sim/sim_keypad.h"
#include "sim/simroot.h"
#include "src/Retail_API.h"
#include "src/card_status.h"
#include "src/console.h"
#include "src/events.h"
#include "src/host_block.h"
#include "src/session.h"
#include "src/startup.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

// A command block of NAD 01 (or nad) with an APDU.
inline std::vector<uint8_t> command(std::vector<uint8_t> apdu, uint8_t nad = 0x01)
{
    std::vector<uint8_t> b = {nad, 0x00, (uint8_t)apdu.size()};
    b.insert(b.end(), apdu.begin(), apdu.end());
    return block(b);
}

// The APDU CLA INS P1 P2 [Lc data] [Le]; le < 0 leaves Le out.
inline std::vector<uint8_t> apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                 const std::vector<uint8_t> &data = {}, int le = -1)
{
    std::vector<uint8_t> a = {cla, ins, p1, p2};
    if (!data.empty()) {
        a.push_back((uint8_t)data.size());
        a.insert(a.end(), data.begin(), data.end());
    }
    if (le >= 0)
        a.push_back((uint8_t)le);
    return a;
}

// The response block with no data and a status word.
inline std::vector<uint8_t> status(uint8_t sw1, uint8_t sw2, uint8_t nad = 0x01)
{
    return block({nad, 0x00, 0x02, sw1, sw2});
}

// One answer as the host reads it: the data of all its blocks, the status word
// of the last, the PCB of each block.
struct Answer {
    std::vector<uint8_t> data;
    uint16_t sw = 0;
    std::vector<uint8_t> pcbs;
    bool whole = false; // every block arrived with a good check byte
};

// One command handed straight to a class handler, as the session loop hands
// it (no link): the answer's data, status word and PCB.
inline Answer handle(void (*handler)(ResponseBlock *, const CommandBlock *), uint8_t cla,
                     uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<uint8_t> &data = {},
                     uint8_t le = 0)
{
    CommandBlock c = {};
    c.NAD = 0x01;
    c.CLA = cla;
    c.INS = ins;
    c.P1 = p1;
    c.P2 = p2;
    EXPECT_LE(data.size(), sizeof c.data);
    c.Lc = (uint8_t)data.size();
    std::copy_n(data.begin(), std::min(data.size(), sizeof c.data), c.data);
    c.Le = le;
    ResponseBlock r = {};
    handler(&r, &c);
    Answer a;
    a.data.assign(r.data, r.data + std::max(0, std::min<int>(r.len, (int)sizeof r.data)));
    a.sw = (uint16_t)(r.SW1 << 8 | r.SW2);
    a.pcbs = {r.PCB};
    a.whole = true;
    return a;
}

class SessionLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.ok());
        // What an earlier case in this process left: the device's options,
        // the slot's last status (no card), the stop requests and the status
        // reporting a host switched on -- all as at start-up.
        saved_environment_ = Environment;
        ICC_Status = 0;
        SleepRequested = RebootRequested = ResetRequested = PoweroffRequested = 0;
        SecurityCheckRequested = 0;
        ICC_Event_Reporting = MAG_Event_Reporting = KeyBoardStatusReporting = 0;
        keypad_ = sim_keypad_install();
        // The contact reader is open during a session, as start-up leaves it.
        sim_card_readers_install();
        VQX_open_scr();
        link_ = std::make_unique<HostLink>();
        ASSERT_TRUE(link_->ok());
        ASSERT_EQ(Events_Open(), 0);
        ASSERT_EQ(OpenKeypad(), 0);
        host_block_set_read_timeout_ms(500);
        running = 1;
        timedout = 0;
    }
    void TearDown() override
    {
        CloseKeypad();
        Events_Close();
        VQX_close_scr();
        Environment = saved_environment_;
    }
    // Brings the link up with the host's first command and returns the handle.
    int up(const std::vector<uint8_t> &first)
    {
        datasource = link_->up(first);
        session_link_began(); // as the terminal's connect loop does
        EXPECT_GE(datasource, 0);
        return datasource;
    }
    // Brings the link up with no command left waiting: the link connects on
    // the host's first bytes, so a command of a class no handler owns goes
    // first and its answer is taken off the link.
    int up_idle()
    {
        int h = up(command({0x70, 0x00, 0x00, 0x00}));
        EXPECT_EQ(Event_Loop(h, nullptr, nullptr, 0), EVENT_LOOP_DONE);
        EXPECT_EQ(link_->host_read(6), status(0x6D, 0x00));
        return h;
    }
    // Runs idle passes until host data waits, then the pass that reads it
    // (the result of that pass).
    unsigned pass(int h)
    {
        unsigned r = EVENT_LOOP_DONE;
        for (int i = 0; i < 100 && r == EVENT_LOOP_DONE; i++) {
            if (RX_Poll_timeout(h, 0) > 0)
                return Event_Loop(h, nullptr, nullptr, 0);
            r = Event_Loop(h, nullptr, nullptr, 0);
        }
        return r;
    }
    // Reads one answer from the host's end: blocks until one with PCB bit 0
    // clear, each checked against its own check byte.
    Answer receive(int timeout_ms = 3000)
    {
        Answer a;
        for (int blocks = 0; blocks < 16; blocks++) {
            std::vector<uint8_t> b = link_->host_read(3, timeout_ms);
            if (b.size() != 3)
                return a;
            std::vector<uint8_t> rest = link_->host_read(b[2] + 1u, timeout_ms);
            if (rest.size() != b[2] + 1u)
                return a;
            b.insert(b.end(), rest.begin(), rest.end() - 1);
            if (block_lrc(b) != rest.back())
                return a;
            a.pcbs.push_back(b[1]);
            if (b[1] & 0x01) {
                a.data.insert(a.data.end(), b.begin() + 3, b.end());
                continue;
            }
            if (b.size() < 5)
                return a;
            a.data.insert(a.data.end(), b.begin() + 3, b.end() - 2);
            a.sw = (uint16_t)(b[b.size() - 2] << 8 | b[b.size() - 1]);
            a.whole = true;
            return a;
        }
        return a;
    }
    SimRoot root_;
    std::shared_ptr<SimKeypad> keypad_;
    EnvironmentRecord saved_environment_{};
    std::unique_ptr<HostLink> link_;
};
