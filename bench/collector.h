// A console reporter that also keeps the time of every run by name, so that a
// benchmark program can print ratios of its runs after they are done.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class Collector : public benchmark::ConsoleReporter {
public:
    enum Clock { REAL, CPU };
    explicit Collector(Clock clock = REAL) : clock_(clock) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.benchmark_name()] =
                    clock_ == CPU ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;

private:
    Clock clock_;
};
