// Shared main() support for the benchmarks: runs the registered benchmarks
// with the console reporter, remembers each run's time per iteration, and
// prints one line per comparison, "<name>: <ours>/<anchor> = <ratio>",
// where the ratio is the anchor's time over ours (above 1: ours is faster).
//
// Usage in a bench file:
//   int main(int argc, char** argv) {
//     return tessaline::bench::run(argc, argv, {{"canonical_1mib", "BM_Ours/1", "BM_Dump/1"}});
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tessaline::bench {

struct Comparison {
  std::string name;
  std::string ours;    // benchmark run name
  std::string anchor;  // benchmark run name
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_per_iteration_[run.benchmark_name()] =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  const std::map<std::string, double>& times() const { return seconds_per_iteration_; }

 private:
  std::map<std::string, double> seconds_per_iteration_;
};

inline int run(int argc, char** argv, const std::vector<Comparison>& comparisons) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Comparison& comparison : comparisons) {
    const auto ours = reporter.times().find(comparison.ours);
    const auto anchor = reporter.times().find(comparison.anchor);
    if (ours == reporter.times().end() || anchor == reporter.times().end()) continue;
    std::printf("%s: %s/%s = %.2f\n", comparison.name.c_str(), comparison.ours.c_str(),
                comparison.anchor.c_str(), anchor->second / ours->second);
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tessaline::bench
