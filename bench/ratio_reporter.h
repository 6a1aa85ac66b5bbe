// Shared main() support for the benchmarks: runs the registered benchmarks
// with the console reporter (never in colour, so that every line of the
// output is plain text), remembers each run's time per iteration, and prints
// one line per comparison,
//   "<name>: <ours>/<anchor> = <ratio>",
// where the ratio is the anchor's time over ours: above 1, ours is faster.
// Every ratio line of every benchmark program reads that way (higher is
// better), and scripts/bench gathers them.
//
// A benchmark registered with Repetitions(n) gives n times per side; the
// ratio is then the median of the n paired ratios (repetition i of ours
// against repetition i of the anchor), and the line ends with the spread,
// " (median of n runs, low-high)".
//
// Usage in a bench file:
//   int main(int argc, char** argv) {
//     return tessaline::bench::run(argc, argv, {{"canonical_1mib", "BM_Ours/1", "BM_Dump/1"}});
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
  RecordingReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      // A run that stopped with an error has no time to compare.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        seconds_per_iteration_[run.benchmark_name()].push_back(
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration of each repetition, in the order run.
  const std::vector<double>* times(const std::string& name) const {
    const auto found = seconds_per_iteration_.find(name);
    return found == seconds_per_iteration_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, std::vector<double>> seconds_per_iteration_;
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One ratio line, anchor time over ours.
inline void print_ratio(const Comparison& comparison, const std::vector<double>& ours,
                        const std::vector<double>& anchor) {
  const std::size_t pairs = std::min(ours.size(), anchor.size());
  if (pairs == 0) return;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < pairs; ++i) ratios.push_back(anchor[i] / ours[i]);
  std::printf("%s: %s/%s = %.2f", comparison.name.c_str(), comparison.ours.c_str(),
              comparison.anchor.c_str(), median(ratios));
  if (pairs > 1) {
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(" (median of %zu runs, %.2f-%.2f)", pairs, *low, *high);
  }
  std::printf("\n");
}

// Runs the benchmarks, then `report` with the times they took.
template <class Report>
int run_then(int argc, char** argv, Report&& report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  report(static_cast<const RecordingReporter&>(reporter));
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}

// The ratio line of each comparison whose two sides both ran.
inline void print_ratios(const RecordingReporter& reporter,
                         const std::vector<Comparison>& comparisons) {
  for (const Comparison& comparison : comparisons) {
    const std::vector<double>* ours = reporter.times(comparison.ours);
    const std::vector<double>* anchor = reporter.times(comparison.anchor);
    if (ours != nullptr && anchor != nullptr) print_ratio(comparison, *ours, *anchor);
  }
}

inline int run(int argc, char** argv, const std::vector<Comparison>& comparisons) {
  return run_then(argc, argv,
                  [&](const RecordingReporter& reporter) { print_ratios(reporter, comparisons); });
}

// run() with the repetitions interleaved in random order, unless the caller
// says otherwise: a load that changes during the run then falls on both
// sides of each ratio.
inline int run_interleaved(int argc, char** argv, const std::vector<Comparison>& comparisons) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  return run(static_cast<int>(args.size()), args.data(), comparisons);
}

}  // namespace tessaline::bench
