// Seeded random policies and contexts through our engine and the
// reference side by side. CEDAR_DIFF_CASES and CEDAR_DIFF_SEED choose the
// run (scripts/cedar-diff); by default a short fixed run. A mismatch is
// printed as a corpus entry to add to tests/cedar/corpus.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "terminal-policy/src/cedar_evaluation.h"
#include "tests/support/cedar_generator.h"

namespace tessaline::cedar {
namespace {
namespace cedar_differential_test {

std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(CedarDifferential, SeededRunMatchesReference) {
  const std::uint64_t cases = environment_number("CEDAR_DIFF_CASES", 300);
  const std::uint64_t seed = environment_number("CEDAR_DIFF_SEED", 20261215);
  test_support::CedarGenerator generator(seed);
  std::size_t total_mismatches = 0;
  // How the run spread over outcomes, so a generator that drifts into
  // producing only parse failures shows.
  std::size_t allowed = 0, with_errors = 0, invalid = 0;
  constexpr std::uint64_t kBatch = 2000;
  for (std::uint64_t done = 0; done < cases; done += kBatch) {
    std::vector<test_support::CedarCase> batch;
    for (std::uint64_t i = done; i < std::min(cases, done + kBatch); ++i)
      batch.push_back(generator.next());
    for (const auto& c : batch) {
      const auto result = policy::evaluate_cedar_boundary(c.policies, c.context);
      allowed += result.decision == "Allow";
      invalid += result.errors == std::vector<std::string>{"invalid_cedar_input"};
      with_errors += !result.errors.empty();
    }
    const auto mismatches = test_support::compare_with_reference(batch);
    ASSERT_TRUE(mismatches);
    for (const auto& m : *mismatches) {
      ADD_FAILURE() << "seed " << seed << " " << batch[m.index].name << "\n  ours:      " << m.ours
                    << "\n  reference: " << m.reference
                    << "\n  corpus entry: " << test_support::corpus_entry(batch[m.index]);
      if (++total_mismatches >= 20) return;
    }
  }
  std::cout << "compared " << cases << " generated cases (seed " << seed << "): " << allowed
            << " allowed, " << with_errors << " with errors, " << invalid
            << " of them invalid input\n";
  EXPECT_GT(allowed, cases / 10);
  EXPECT_LT(invalid, cases / 4);
}

}  // namespace cedar_differential_test
}  // namespace
}  // namespace tessaline::cedar
