// What /proc tells about a running process, for the benchmarks that measure
// a whole program: CPU time of each of its threads by name, and memory lines of
// its status and smaps_rollup files.
#pragma once

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace proc_stats {

// CPU seconds of each live thread of a process, by thread id, with its name:
// the nanoseconds on a CPU of each thread's schedstat, as the tick counts of
// its stat file are too coarse for threads that use a fraction of a percent.
struct ThreadCpu {
    std::string name;
    double cpu_s;
};
inline std::map<std::string, ThreadCpu> thread_cpu(pid_t pid)
{
    std::map<std::string, ThreadCpu> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return threads;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = tasks + "/" + e->d_name;
        std::ifstream comm(dir + "/comm"), schedstat(dir + "/schedstat");
        std::string name;
        std::getline(comm, name);
        unsigned long long ns = 0;
        schedstat >> ns;
        threads[e->d_name] = ThreadCpu{name, (double)ns / 1e9};
    }
    closedir(d);
    return threads;
}

// The simulator names its own threads "sim-..."; every other thread is the
// application's.
inline bool simulator_thread(const std::string &name)
{
    return name.rfind("sim-", 0) == 0;
}

// A "Key:   N kB" line of /proc/PID/<file> in KiB; -1 when absent.
inline long proc_kib(pid_t pid, const char *file, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(strlen(key)));
    return -1;
}

inline long rollup_kib(pid_t pid, const char *key)
{
    return proc_kib(pid, "smaps_rollup", key);
}

inline void print_memory(pid_t pid, const char *when)
{
    const long rss = rollup_kib(pid, "Rss:"), dirty = rollup_kib(pid, "Private_Dirty:");
    printf("memory %s: resident %ld KiB, private dirty %ld KiB, peak resident %ld KiB\n", when, rss,
           dirty, proc_kib(pid, "status", "VmHWM:"));
}

} // namespace proc_stats
