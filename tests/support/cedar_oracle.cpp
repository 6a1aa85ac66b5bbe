/*
 * Answers each case twice, in this process and in a node process that gets one JSON line per case
 * on its standard input, and pairs the two by position. The node process runs once per batch, so
 * its start-up cost is shared and its whole output is in memory before the first comparison.
 * Failures to get reference answers become gtest failures plus an empty optional, which keeps them
 * apart from an empty list, meaning that the engines agree.
 */
#include "tests/support/cedar_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "terminal-policy/src/cedar_evaluation.h"
#include "tests/support/process.h"

namespace tessaline::test_support {

namespace {

// Sorting drops the order but keeps duplicates: b, a equals a, b, while a, a differs from a.
std::vector<std::string> sorted_strings(const Json& array) {
  std::vector<std::string> out;
  for (const Json& s : array) out.push_back(s.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// Error texts are not compared, since two engines word them differently.
bool same_answer(const Json& ours, const Json& reference) {
  return ours["decision"] == reference["decision"] &&
         sorted_strings(ours["reasons"]) == sorted_strings(reference["reasons"]) &&
         ours["errors"].empty() == reference["errors"].empty();
}

}  // namespace

std::vector<CedarCase> load_cedar_corpus() {
  std::ifstream in(source_path("tests/cedar/corpus.json"));
  std::stringstream text;
  text << in.rdbuf();
  std::vector<CedarCase> cases;
  for (const Json& entry : Json::parse(text.str()))
    cases.push_back(
        {entry["name"].get<std::string>(), entry["policies"].get<std::string>(), entry["context"]});
  return cases;
}

std::optional<std::vector<CedarMismatch>> compare_with_reference(
    const std::vector<CedarCase>& cases) {
  const std::string oracle = oracle_dir();
  if (oracle.empty()) {
    ADD_FAILURE() << "test oracles missing: run scripts/setup";
    return std::nullopt;
  }
  // An unindented dump escapes line feeds inside strings, so a policy text of several lines still
  // takes exactly one input line.
  std::string lines;
  for (const CedarCase& c : cases)
    lines += Json{{"policies", c.policies}, {"context", c.context}}.dump() + "\n";
  const ProcessOutput reference = run_program({"node", oracle + "/cedar_lines.js"}, lines);
  if (reference.exit_code != 0) {
    ADD_FAILURE() << "reference engine failed: " << reference.err;
    return std::nullopt;
  }
  std::istringstream answers(reference.out);
  std::vector<CedarMismatch> mismatches;
  std::string line;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Answer i belongs to case i only while no line is missing, so a short output discards the
    // mismatches found so far.
    if (!std::getline(answers, line)) {
      ADD_FAILURE() << "reference answered only " << i << " of " << cases.size() << " cases";
      return std::nullopt;
    }
    const Json expected = Json::parse(line);
    const Json ours = policy::serialize_cedar_result(
        policy::evaluate_cedar_boundary(cases[i].policies, cases[i].context));
    if (!same_answer(ours, expected)) mismatches.push_back({i, ours.dump(), expected.dump()});
  }
  return mismatches;
}

std::string corpus_entry(const CedarCase& c) {
  return Json{{"name", c.name}, {"policies", c.policies}, {"context", c.context}}.dump();
}

}  // namespace tessaline::test_support
