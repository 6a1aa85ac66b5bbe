// The checked-in corpus of hand-picked Cedar cases against the reference
// engine: every construct, every error-versus-false boundary and the
// contexts the policy boundary builds.
#include "tests/support/cedar_oracle.h"

#include <gtest/gtest.h>

namespace tessaline::cedar {
namespace {
namespace cedar_oracle_test {

TEST(CedarOracle, CorpusMatchesReference) {
  const auto cases = test_support::load_cedar_corpus();
  ASSERT_GT(cases.size(), 100u);
  const auto mismatches = test_support::compare_with_reference(cases);
  ASSERT_TRUE(mismatches);
  for (const auto& m : *mismatches)
    ADD_FAILURE() << "case \"" << cases[m.index].name
                  << "\"\n  policies: " << cases[m.index].policies
                  << "\n  context: " << cases[m.index].context.dump() << "\n  ours:      " << m.ours
                  << "\n  reference: " << m.reference;
  EXPECT_EQ(mismatches->size(), 0u);
}

}  // namespace cedar_oracle_test
}  // namespace
}  // namespace tessaline::cedar
