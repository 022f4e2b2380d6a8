// Helpers shared by the tests of the application modules.
#pragma once

#include "helper_hex.h" // hex_text: upper-case hex of bytes

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Captures what the process writes to standard output (the log) while alive:
// standard output is the file at path (a temporary file when none is given),
// as the operating system gives the log file to the process.
class LogCapture {
public:
    LogCapture();
    explicit LogCapture(const std::string &path);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written since the capture started.
    std::string text();

private:
    int saved_ = -1;
    bool temporary_ = false;
    std::string path_;
};

// The entries of a log: each line with the continuation lines of its hex dump
// (which start with blanks) joined to it, blanks dropped, so that bytes a dump
// broke across lines read as one run.
std::vector<std::string> log_entries(const std::string &log);
// The entries that are not a dump behind "SRED NOT FORCED: ": where plain card
// data may stand on a test terminal, and nowhere else.
std::vector<std::string> lines_outside_unforced_dumps(const std::string &log);

// A short secret for a run (a CVV, an expiry date as MMYY): the first of the
// candidates that this process's id and its thread's id, as the core's debug
// lines begin ("PID THREAD "), do not hold. Such a secret is looked for in the
// log and in freed blocks, the test's own copies of the log among them: a
// process numbered 9173 would have its id taken for the CVV 9173.
std::string short_secret(std::initializer_list<const char *> candidates);
// The log's lines with the process and thread ids that begin the core's debug
// lines ("PID THREAD ") taken off: the text where a short run of digits is
// looked for.
std::vector<std::string> log_lines_without_their_ids(const std::string &log);

// Bytes from a hex string ("9F 02 01" or "9F0201").
std::vector<uint8_t> hex_bytes(const std::string &hex);


// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::string &path);

// Writes a whole file, creating its folders; false on failure.
bool write_file(const std::string &path, const std::string &content);

// Path of a committed fixture under tests/fixtures/.
std::string fixture(const std::string &name);

// The stand-ins of device tools under a simulated root (sim/standins/usr/lib/
// vqx-sim/standin.sh): the calls a tool received, one line of arguments each,
// and answers for its next calls, one line "OPTION RESULT" each (RESULT an exit
// code or "kill").
std::string standin_calls(const std::string &root, const std::string &tool);
bool standin_answers(const std::string &root, const std::string &tool,
                     const std::string &lines);
