/*
 * Helpers of the accessory protocol tests (see helper_iap.h).
 */
#include "made-for-apple/helper_iap.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "examples/made-for-apple/iap-comms.h"
#include "platform/device.h"

Bytes hex_bytes(const char *text)
{
    Bytes out;
    std::string digits;
    for (const char *p = text; *p; p++)
        if (isxdigit(static_cast<unsigned char>(*p)))
            digits += *p;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

Bytes with_checksum(Bytes bytes)
{
    unsigned sum = 0;
    for (size_t i = 1; i < bytes.size(); i++)
        sum += bytes[i];
    bytes.push_back(static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    return bytes;
}

IapLink::IapLink()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        ADD_FAILURE() << "socketpair: " << errno;
    accessory = sv[0];
    phone = sv[1];
    iap_set_bt_comm_port(accessory);
}

IapLink::~IapLink()
{
    iap_set_bt_comm_port(-1);
    if (accessory >= 0)
        close(accessory);
    if (phone >= 0)
        close(phone);
}

int IapLink::take_phone()
{
    int fd = phone;
    phone = -1;
    return fd;
}

Bytes IapLink::phone_read_available()
{
    Bytes out;
    uint8_t buf[8192];
    for (;;) {
        ssize_t n = recv(phone, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

void IapLink::phone_write(const Bytes &bytes)
{
    ASSERT_EQ(write(phone, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

IapTerminal::IapTerminal()
{
    EXPECT_TRUE(root.ok());
    copro = sim_install<SimCoPro>();
}

IapTerminal::~IapTerminal()
{
    dev_unregister("/dev/apple-co-pro");
}

void IapTerminal::write_file(const std::string &path, const std::string &text)
{
    std::string full = root.path() + path;
    std::filesystem::create_directories(full.substr(0, full.rfind('/')));
    std::ofstream out(full, std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good());
}
