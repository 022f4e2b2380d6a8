/*
 * Serialised debug lines (see mdebug.h). The clock is read and a dump is built
 * before the lock is taken, so the lock is held only while the line is written.
 */
#include "core/mdebug.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <time.h>
#include <unistd.h>

#include "core/mstr.h"
#include "core/timestamp.h"

pthread_mutex_t mdebug_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* Everything of the prefix but the place in the source. */
struct Stamp {
    unsigned pid;
    unsigned thread;
    struct tm tm;
    unsigned ms;
};

void take_time(Stamp *s)
{
    /* The core's clock, so that a replaced clock stamps these lines too. */
    timestamp now = timestamp_getrealtime();
    if (now < 0)
        now = 0;
    time_t t = (time_t)(now / 1000000000);
    localtime_r(&t, &s->tm);
    s->ms = (unsigned)(now % 1000000000 / 1000000);
}

/* Called under the lock: the rest of the stamp. */
void take_ids(Stamp *s)
{
    s->pid = (unsigned)getpid();
    s->thread = (unsigned)(uintptr_t)pthread_self();
}

const char *base_name(const char *path)
{
    if (path == nullptr)
        return "";
    const char *base = path;
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

/* The stamp and "[file function] " or "[file:line] " (function null). */
void print_prefix(const Stamp &s, const char *file, const char *function, unsigned line)
{
    printf("%u %08X %02u:%02u:%02u.%03u ", s.pid, s.thread, (unsigned)s.tm.tm_hour,
           (unsigned)s.tm.tm_min, (unsigned)s.tm.tm_sec, s.ms);
    if (function)
        printf("[%s %s] ", base_name(file), function);
    else
        printf("[%s:%u] ", base_name(file), line);
}

int vlog(const char *file, const char *function, unsigned line, const char *format,
         va_list ap)
{
    Stamp s;
    take_time(&s);
    if (format == nullptr)
        format = "";
    size_t n = strlen(format);
    pthread_mutex_lock(&mdebug_mutex);
    take_ids(&s);
    print_prefix(s, file, function, line);
    vprintf(format, ap);
    if (n > 0 && format[n - 1] != '\n')
        putchar('\n');
    fflush(stdout);
    pthread_mutex_unlock(&mdebug_mutex);
    return 0;
}

int log_buffer(const char *file, const char *function, unsigned line, const char *text,
               const void *data, unsigned length)
{
    Stamp s;
    take_time(&s);
    /* The dump's lines are indented by the two blanks it starts with. An empty
     * dump leaves nothing, so that the text's line is the whole output. */
    mstr dump = {MSTR_HEAP, 0, 0, nullptr};
    if (data != nullptr && length > 0) {
        mstr_strcpy(&dump, "  ");
        mstr_hexdump(&dump, 16, 1, 1, 1, data, length);
    }
    const char *body = mstr_valid(&dump) == 0 && mstr_length(&dump) > 2 ? dump.c_str : "";
    pthread_mutex_lock(&mdebug_mutex);
    take_ids(&s);
    print_prefix(s, file, function, line);
    printf("%s\n%s", text ? text : "", body);
    fflush(stdout);
    pthread_mutex_unlock(&mdebug_mutex);
    mstr_destroy(&dump);
    return 0;
}

} // namespace

int mdebug_fn_impl(const char *file, const char *function, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = vlog(file, function ? function : "", 0, format, ap);
    va_end(ap);
    return rc;
}

int mdebug_line_impl(const char *file, unsigned line, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = vlog(file, nullptr, line, format, ap);
    va_end(ap);
    return rc;
}

int mdebug_fn_buffer_impl(const char *file, const char *function, const char *text,
                          const void *data, unsigned length)
{
    return log_buffer(file, function ? function : "", 0, text, data, length);
}

int mdebug_line_buffer_impl(const char *file, unsigned line, const char *text,
                            const void *data, unsigned length)
{
    return log_buffer(file, nullptr, line, text, data, length);
}
