// Printing into the simulated printer (pacing and pictures off), beside the
// same bytes written raw to the same pseudo-terminal in one run:
//   receipt  40 lines of the large printer font and a 384 x 120 logo BMP,
//            printed directly (rendering, both jobs with their paper question
//            and their release) and spooled (the spool's feed, from the
//            printer's first byte to its last);
//   raw      the receipt's rows written in row-sized writes (3, then 51 bytes
//            a row) by the bench itself;
//   spool    a full spool of 3000 rows fed, time per row against the
//            receipt's spooled feed.
// Targets: direct and spooled receipt at most 3 times the raw writes (direct
// also shown less the 20 ms wait before each job's release, which the
// printer asks for and no code can shorten); a full spool's time per row
// within 1.5 times the receipt's.
#include "platform/hid_dev.h"
#include "platform/root.h"
#include "sim/sim_dock.h"
#include "sim/sim_power.h"
#include "sim/simroot.h"
#include "src/R830-charging-monitor.h"
#include "src/hid-serial-printer-spooler.h"
#include "src/printer-test.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;

double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Waits until pred holds, polling every millisecond.
template <class P> bool wait_for(P pred, int timeout_ms = 60000)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string receipt_text()
{
    std::string text;
    for (int i = 1; i <= 40; i++)
        text += "Item " + std::to_string(i) + "      1.00\n";
    return text;
}

// A 384 x 120 monochrome BMP: diagonal stripes.
std::string logo_bmp()
{
    const uint32_t width = 384, height = 120, row = width / 8;
    std::string out;
    auto u16 = [&](uint32_t v) { out += char(v & 0xFF), out += char(v >> 8 & 0xFF); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    out += "BM";
    u32(62 + row * height), u32(0), u32(62), u32(40), u32(width), u32(height);
    u16(1), u16(1), u32(0), u32(row * height), u32(2835), u32(2835), u32(2), u32(0);
    u32(0), u32(0x00FFFFFF);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < row; x++)
            out += char((x + y / 8) % 2 ? 0xF0 : 0x0F);
    return out;
}

// The printer's own time for what it read since its counts were cleared.
double printer_ms(SimPrinter &p)
{
    auto c = p.counts();
    return (double)(c.last_byte_ns - c.first_byte_ns) / 1e6;
}

} // namespace

int main()
{
    SimRoot root;
    if (!root.ok())
        return 1;
    auto power = sim_power_install();
    auto dock = sim_dock_install(power);
    std::string why;
    if (dock->attach(&why) < 0) {
        fprintf(stderr, "cannot dock: %s\n", why.c_str());
        return 1;
    }
    SimPrinter &printer = dock->printer();
    printer.set_pacing(false);
    printer.set_drawing(false);
    init_hid_serial_printer_handlers();
    print_params_reset();
    std::ofstream(root.path() + "/tmp/logo.bmp") << logo_bmp();
    const std::string text = receipt_text();
    if (!wait_for([] { return is_hid_serial_printer_docked() == 1; }))
        return 1;
    // The monitor's polls would share the printer: the measurements run
    // without them.
    stop_charging_monitor();

    std::vector<double> direct, spooled, raw, full;
    uint64_t receipt_rows = 0;
    for (int round = 0; round < kRounds; round++) {
        printer.tear();
        printer.clear_counts();
        auto t = Clock::now();
        if (print_text(text.c_str(), 0) != PRINT_OK || print_bmp("/tmp/logo.bmp", 0) != PRINT_OK)
            return 1;
        printer.wait_quiet(60000);
        direct.push_back(ms_since(t));
        receipt_rows = (uint64_t)printer.counts().rows;

        printer.tear();
        printer.clear_counts();
        if (print_text(text.c_str(), 1) != PRINT_OK || print_bmp("/tmp/logo.bmp", 1) != PRINT_OK ||
            schedule_printer_spooler() != 0)
            return 1;
        wait_for([] { return printer_buffer_empty() == 1; });
        printer.wait_quiet(60000);
        wait_for([] { return is_printer_spooler_active() == 0; });
        spooled.push_back(printer_ms(printer));

        // The same rows, raw: the bench writes them to the printer's line.
        printer.tear();
        printer.clear_counts();
        int fd = open(vqx_path("/dev/hid-serial-printer").c_str(), O_RDWR | O_NOCTTY);
        struct termios tio = {};
        tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
        cfsetispeed(&tio, B230400);
        cfsetospeed(&tio, B230400);
        tcsetattr(fd, TCSANOW, &tio);
        uint8_t header[3] = {0x1B, 0x6D, 0x00};
        uint8_t row[51] = {0x1B, 0x67, 48};
        memset(row + 3, 0x5A, 48);
        printer.expect_bytes(receipt_rows * (sizeof header + sizeof row));
        t = Clock::now();
        for (uint64_t r = 0; r < receipt_rows; r++)
            if (write(fd, header, 3) != 3 || write(fd, row, sizeof row) != (ssize_t)sizeof row)
                return 1;
        printer.wait_quiet(60000);
        raw.push_back(ms_since(t));
        close(fd);

        // A full spool.
        printer.tear();
        printer.clear_counts();
        std::vector<uint8_t> rows((size_t)PRINTER_SPOOL_ROWS * PRINTER_SPOOL_ROW_BYTES, 0xA5);
        if (printer_buffer_push(rows.data(), rows.size()) != 0 || schedule_printer_spooler() != 0)
            return 1;
        wait_for([] { return printer_buffer_empty() == 1; });
        printer.wait_quiet(60000);
        wait_for([] { return is_printer_spooler_active() == 0; });
        full.push_back(printer_ms(printer));

    }
    cleanup_printer_spooler();
    cleanup_charging_monitor();
    hid_register(nullptr);

    double d = median(direct), s = median(spooled), r = median(raw), f = median(full);
    double receipt_per_row = s / (double)receipt_rows, full_per_row = f / PRINTER_SPOOL_ROWS;
    printf("receipt of %llu rows (median of %d rounds)\n", (unsigned long long)receipt_rows,
           kRounds);
    printf("  raw row writes   %8.2f ms\n", r);
    /* Each direct job ends with the 20 ms the printer is given before its
     * line closes: two jobs, 40 ms of waiting that no code can shorten. */
    const double waits = 2 * 20.0;
    printf("  direct           %8.2f ms   ratio %.2f\n", d, d / r);
    printf("  direct less the two 20 ms release waits %8.2f ms   ratio %.2f (target <= 3)\n",
           d - waits, (d - waits) / r);
    printf("  spooled feed     %8.2f ms   ratio %.2f (target <= 3)\n", s, s / r);
    printf("full spool of %d rows\n", PRINTER_SPOOL_ROWS);
    printf("  feed             %8.2f ms   %.4f ms/row, receipt %.4f ms/row, ratio %.2f "
           "(target <= 1.5)\n",
           f, full_per_row, receipt_per_row, full_per_row / receipt_per_row);
    return 0;
}
