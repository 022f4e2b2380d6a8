/*
 * Helpers of the accessory protocol tests: a stream link between the
 * accessory's framing and a test or simulated phone, byte helpers and the
 * simulated terminal the identification reads its values from.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_copro.h"
#include "sim/simroot.h"

using Bytes = std::vector<uint8_t>;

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
