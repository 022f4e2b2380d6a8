/*
 * Helpers of the accessory protocol tests: a stream link between the
 * accessory's framing and a test or simulated phone, byte helpers and the
 * simulated terminal the identification reads its values from.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_bt.h"
#include "sim/sim_copro.h"
#include "sim/simroot.h"

using Bytes = std::vector<uint8_t>;

/* Test data of a given size from a seed: a pattern that does not repeat
 * within a packet. */
Bytes iap_pattern(size_t size, int seed);

/* Bytes from hex text ("55 04 00"), blanks ignored. */
Bytes hex_bytes(const char *text);

/* The packet body bytes with the checksum appended: two's complement of the
 * 8-bit sum of every byte after the first. */
Bytes with_checksum(Bytes bytes);

/* A connected stream pair; the accessory's end is the framing's link. */
struct IapLink {
    IapLink();
    ~IapLink();
    /* Hands the phone's end to its new owner (the simulated phone). */
    int take_phone();
    /* Every byte waiting at the phone's end, without waiting. */
    Bytes phone_read_available();
    void phone_write(const Bytes &bytes);
    int accessory = -1;
    int phone = -1;
};

/* A fresh simulated root with the co-processor installed. */
struct IapTerminal {
    IapTerminal();
    ~IapTerminal();
    SimRoot root;
    std::shared_ptr<SimCoPro> copro;
    /* Writes text into a file under the root (its folder made). */
    void write_file(const std::string &path, const std::string &text);
};

/* The iAP daemon's tests: a terminal with the stand-in adapter; the daemon is
 * stopped and the phone let go (drop_phone) at the end. */
class IapDaemonFixture : public ::testing::Test {
protected:
    static constexpr const char *PHONE = "AA:BB:CC:DD:EE:01";
    static constexpr const char *OTHER = "AA:BB:CC:DD:EE:02";
    static constexpr int WAIT_MS = 20000;

    void SetUp() override { adapter = sim_bt_install(); }
    void TearDown() override;
    virtual void drop_phone() = 0;

    std::string path(const char *unrooted) { return terminal.root.path() + unrooted; }
    bool exists(const char *unrooted);
    /* Starts the daemon and waits for it to listen on channel 14. */
    void start_daemon();
    /* The bus and discovery fixtures through which the daemon connects out to
     * OTHER on its channel 5: the descriptor that channel's connection comes
     * to, -1 when it did not come. */
    int expect_outgoing_connection();
    /* Writes data to the client from a thread of its own, all of it unless the
     * client's end fails. */
    std::thread write_to_client(const Bytes &data);
    /* The connection file's first line. */
    std::string recorded_phone();
    /* Notes the process's descriptors and threads. */
    void note_process();
    /* Stops the daemon and expects it gone within the bound with its socket
     * and every link; then, with the silent peer (when not -1), the client
     * and the phone let go, the descriptors and threads noted before. */
    void stop_and_expect_nothing_left(int silent, const char *what);

    IapTerminal terminal;
    std::shared_ptr<SimBluetooth> adapter;
    int client = -1;

private:
    int descriptors_ = 0;
    int threads_ = 0;
};
