/*
 * The simulated receipt printer of the printer dock.
 *
 * The printer's serial line is a pseudo-terminal: its device end is linked at
 * <root>/dev/hid-serial-printer while the printer is connected, and a decoder
 * thread reads the other end as the printer's firmware does:
 *   1B 6D 00            row header (before every row)
 *   1B 67 n + n bytes   one raster row, n up to 48 bytes (384 dots)
 *   1B 46 n1 n2         paper feed: n2 blank dot rows
 *   1B 6B 00            paper status request: answered with one byte, bit 1
 *                       set while the paper is out (unless answering is off)
 * Bytes that fit none of these are counted, never drawn. Bytes that arrive
 * while the line is not set as the printer wants it (230400 baud, 8 bits,
 * RTS/CTS, raw) are counted as sent on wrong settings and not decoded. Rows
 * that arrive while the dock keeps the printer line disabled or the paper is
 * out are counted, never drawn. The decoder reads at the line's rate (230400
 * baud, 10 bits a byte), so a long print takes its time, unless pacing is
 * switched off.
 *
 * When the line has been quiet for 200 ms after new rows, the paper is drawn
 * as <root>/sim/paper.png (ink black on white) and <root>/sim/paper.txt (a
 * line of '#' and '.' per dot row). Tearing the paper off starts a new one.
 *
 * The application opens the device node through the device seam; the printer
 * serves it as a device handler, so switches can cut its writes short (each
 * write takes at most half of what is offered), interrupt them (every other
 * write fails with EINTR, nothing written), fail them (EIO), or hang the line
 * up (every later read and write fails, as on a line whose far end is gone).
 *
 * The paper, the counts and the switches stay across connections. Any thread
 * may call the operations; they are guarded by the printer's own lock.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class SimPrinter {
public:
    SimPrinter();
    /* Disconnects. */
    ~SimPrinter();
    SimPrinter(const SimPrinter &) = delete;
    SimPrinter &operator=(const SimPrinter &) = delete;

    /* Makes the line, links <root>/dev/hid-serial-printer to it, serves the
     * device node and starts the decoder. 0, or -1 (nothing is left behind). */
    int connect();
    /* Hangs the line up, removes the link and the handler, stops the decoder
     * and draws what was printed. Nothing when not connected. */
    void disconnect();
    bool connected() const;

    enum class Fault { None, Cut, Interrupt, Fail, HangUp };
    /* The switch for the application's writes (HangUp hangs the line up now). */
    void set_fault(Fault fault);

    /* Answering the paper status request (on at first); off, the printer
     * takes the request and every other byte but never answers it. */
    void set_answering(bool on);

    /* Paper in (true) or out. */
    void set_paper(bool in);
    bool paper() const;
    /* Tears the printed paper off: the paper pictures start empty. */
    void tear();

    /* The dock's printer line: rows are drawn only while it is enabled. */
    void set_line_enabled(bool enabled);
    bool line_enabled() const;

    /* Reading at the line's rate (on by default). */
    void set_pacing(bool on);
    /* Drawing the pictures when the line goes quiet (on by default). */
    void set_drawing(bool on);

    /* Draws the pictures now when something changed since they were drawn. */
    void draw();
    /* Waits at most timeout_ms until every byte written to the line has been
     * read and decoded: true when it was. */
    bool wait_quiet(int timeout_ms);
    /* Tells the printer of n bytes written to its line past the device node
     * (a bench writing raw), so that wait_quiet waits for them too. */
    void expect_bytes(uint64_t n);

    /* What the printer saw. */
    struct Counts {
        int rows = 0;             /* rows drawn */
        int rows_not_drawn = 0;   /* rows while disabled or without paper */
        int feeds = 0;
        int status_requests = 0;
        uint64_t undecoded = 0;   /* bytes that fit no command */
        uint64_t wrong_settings = 0; /* bytes read while the line was set wrong */
        uint64_t bytes = 0;       /* every byte read */
        int64_t first_byte_ns = 0; /* steady clock when the first and the last */
        int64_t last_byte_ns = 0;  /* bytes were read, 0 before any */
    };
    Counts counts() const;
    /* Starts the counts again from zero. */
    void clear_counts();
    /* The sizes of the application's writes the line took, oldest first (the
     * most recent 65536). */
    std::vector<size_t> writes() const;
    /* The paper since the last tear, one string of '#' and '.' per dot row. */
    std::vector<std::string> paper_rows() const;

    struct Line;
    struct State;

private:
    std::shared_ptr<State> state_; /* switches, counts and paper: kept */
    std::unique_ptr<Line> line_;          /* while connected */
};

/* Removes a printer device node that an earlier run on this root left behind
 * (a simulator killed while its dock was attached): its link names a
 * pseudo-terminal that may by now be another device's, and the application
 * would take it for a docked printer. Called at start, before any printer of
 * this process connects. 0 (also when none was there), or -1. */
int sim_printer_remove_stale_node();
