// Helpers shared by the tests of the application modules.
#include "helpers.h"
#include "helper_build_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Redirects the descriptor rather than the stream, so output written past stdio is caught too. The
// flush comes first, or text still buffered would land in the capture. The duplicate in saved_ is
// the way back to the real output.
LogCapture::LogCapture()
{
    fflush(stdout);
    char tmpl[] = "/tmp/vqx-log-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return;
    path_ = tmpl;
    temporary_ = true;
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

// The named file is emptied first and is left in place afterwards, as it is not marked temporary.
// The copy made by dup2 does not inherit close-on-exec, so child processes log here too.
LogCapture::LogCapture(const std::string &path) : path_(path)
{
    fflush(stdout);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

LogCapture::~LogCapture()
{
    // Flushed before the descriptor is put back, so the last buffered lines still go to the
    // capture; what is printed below then reaches the real output.
    fflush(stdout);
    if (saved_ >= 0) {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // A failing test shows what was logged, its own failure messages included.
    if (::testing::Test::HasFailure() && !path_.empty()) {
        std::string text = read_file(path_);
        // Only the last 20000 bytes are shown: of 25000, the first 5000 give way to the dots.
        if (text.size() > 20000)
            text = "...\n" + text.substr(text.size() - 20000);
        printf("---- log of the failing test ----\n%s---- end of log ----\n", text.c_str());
        fflush(stdout);
    }
    if (temporary_)
        unlink(path_.c_str());
}

std::string LogCapture::text()
{
    // Output to a file is buffered in blocks, so without the flush the newest lines would be
    // missing.
    fflush(stdout);
    return read_file(path_);
}

// A line starting with three spaces continues the entry before it and is joined without its
// spaces: "AB" followed by "   CD EF" gives "ABCDEF", so a search finds bytes split across lines.
// With no entry before it, such a line stands on its own, unchanged.
std::vector<std::string> log_entries(const std::string &log)
{
    std::vector<std::string> entries;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("   ", 0) == 0 && !entries.empty()) {
            for (char c : line)
                if (c != ' ')
                    entries.back() += c;
        } else {
            entries.push_back(line);
        }
    }
    return entries;
}

std::vector<std::string> lines_outside_unforced_dumps(const std::string &log)
{
    std::vector<std::string> kept;
    // Works on joined entries, so a dump's continuation lines are dropped together with its first
    // line.
    for (const std::string &entry : log_entries(log))
        if (entry.find("SRED NOT FORCED: ") == std::string::npos)
            kept.push_back(entry);
    return kept;
}

// A short secret could turn up by chance in the process or thread number that starts log lines,
// and a search for it would then wrongly succeed. With process 1234, the candidate "123" is passed
// over for the next. Only the calling thread's number is considered.
std::string short_secret(std::initializer_list<const char *> candidates)
{
    char prefix[48];
    snprintf(prefix, sizeof prefix, "%u %08X ", (unsigned)getpid(),
             (unsigned)(uintptr_t)pthread_self());
    for (const char *candidate : candidates)
        if (strstr(prefix, candidate) == nullptr)
            return candidate;
    ADD_FAILURE() << "every candidate secret is in the log prefix " << prefix;
    return "";
}

std::vector<std::string> log_lines_without_their_ids(const std::string &log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Strips a decimal number, a space, eight hex digits and a space. In "123 0A1B2C3D text"
        // pid_end is 3, the second space is at 12, and 13 characters go, leaving "text". Lines of
        // another shape are kept whole.
        const size_t pid_end = line.find_first_not_of("0123456789");
        if (pid_end != std::string::npos && pid_end > 0 && line[pid_end] == ' ' &&
            line.size() > pid_end + 10 && line[pid_end + 9] == ' ' &&
            line.find_first_not_of("0123456789ABCDEF", pid_end + 1) == pid_end + 9)
            line.erase(0, pid_end + 10);
        lines.push_back(line);
    }
    return lines;
}

std::vector<uint8_t> hex_bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    // Takes whole pairs only: "0A F" gives the single byte 0x0A, and the odd last digit is
    // dropped.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads the same as an empty one.
    if (!in)
        return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &content)
{
    // Makes each parent folder in turn: for "/a/b/c" first "/a", then "/a/b". Results are ignored
    // because a folder may already exist; one that could not be made shows when the file fails to
    // open.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string fixture(const std::string &name)
{
    return std::string(VQX_SOURCE_DIR) + "/tests/fixtures/" + name;
}
