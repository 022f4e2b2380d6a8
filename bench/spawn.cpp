// The cost of running a program through tavix_system (fork and execv under the
// spawn mutex, argument vector built and rooted first, waitpid) beside
// posix_spawn of the same program with the same wait, in the same run. The
// ratio tavix_system/posix_spawn of the time per run is printed after the runs.
#include "core/tavix-system.h"
#include "core/timestamp.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char kProgram[] = "/bin/true";

double g_tavix_us, g_spawn_us;

/* Time per iteration of the last run of a benchmark, in microseconds. */
struct PerRun {
    benchmark::State &state;
    double *out;
    timestamp start = timestamp_get();
    ~PerRun()
    {
        if (state.iterations() > 0)
            *out = timestamp_diff_nsec(timestamp_get(), start) / 1000.0 / state.iterations();
    }
};

void BM_TavixSystem(benchmark::State &state)
{
    PerRun t{state, &g_tavix_us};
    for (auto _ : state)
        if (tavix_system(kProgram, "true", nullptr) != 0)
            state.SkipWithError("tavix_system failed");
}

void BM_PosixSpawn(benchmark::State &state)
{
    PerRun t{state, &g_spawn_us};
    char *const argv[] = {(char *)"true", nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
            state.SkipWithError("posix_spawn failed");
    }
}

BENCHMARK(BM_TavixSystem)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    unsetenv("VQX_ROOT"); // the machine's /bin/true on both sides
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_spawn_us > 0)
        printf("per run tavix_system/posix_spawn: %.1f us / %.1f us = %.2f\n", g_tavix_us,
               g_spawn_us, g_tavix_us / g_spawn_us);
    return 0;
}
