// Fuzzes the masked dump with messages whose PIN-related values hold a
// sentinel: the fuzzer's bytes choose the structure -- depth, position, tags,
// length forms, padding, lead and trail bytes, a wrong trail (see
// tests/src/helper_masked_dump.h). The sentinel must never reach the log, and
// a message framed right must be dumped whole with exactly its secrets masked.
#include "src/logging.h"
#include "tests/src/helper_masked_dump.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Standard output, the log, is a memory file emptied before every dump.
int log_file(void)
{
    static const int fd = [] {
        int f = memfd_create("masked-dump-log", MFD_CLOEXEC);
        fflush(stdout);
        if (f < 0 || dup2(f, STDOUT_FILENO) < 0)
            abort();
        return f;
    }();
    return fd;
}

std::string dump(const masked_dump::Message &m)
{
    int fd = log_file();
    fflush(stdout);
    if (ftruncate(fd, 0) != 0)
        abort();
    rewind(stdout);
    debug_sensitive_data("fuzz: ", m.bytes.data(), (int)m.bytes.size(), m.lead, m.trail);
    fflush(stdout);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = pread(fd, chunk, sizeof chunk, (off_t)text.size())) > 0)
        text.append(chunk, (size_t)n);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t used = 0;
    masked_dump::Draw draw = [&](unsigned n) -> unsigned {
        return used < size ? data[used++] % n : 0;
    };
    masked_dump::Message m = masked_dump::generate(draw);
    std::string log = dump(m);
    std::string fault = masked_dump::check_log(m, log);
    if (!fault.empty()) {
        fprintf(stderr, "%s\nmessage %s lead %d trail %d\nlog:\n%s\n", fault.c_str(),
                hex_text(m.bytes).c_str(), m.lead, m.trail, log.c_str());
        abort();
    }
    return 0;
}
