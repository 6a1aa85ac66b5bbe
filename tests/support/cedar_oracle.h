// Runs Cedar cases through our evaluation and through the reference engine
// (npm @cedar-policy/cedar-wasm under node, tests/oracle/cedar_lines.js)
// and compares them on decision, the set of determining policies and
// whether errors is empty. Blocking; one call per thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tessaline::test_support {

struct CedarCase {
  std::string name;
  std::string policies;
  Json context;
};

struct CedarMismatch {
  std::size_t index = 0;
  std::string ours;       // our CedarResult as JSON text
  std::string reference;  // the reference's answer as JSON text
};

// The checked-in corpus, tests/cedar/corpus.json.
std::vector<CedarCase> load_cedar_corpus();

// Every case whose answers differ. Fails the calling test (and returns
// nothing) when the reference cannot be run.
std::optional<std::vector<CedarMismatch>> compare_with_reference(
    const std::vector<CedarCase>& cases);

// A case as a corpus entry, for pasting a mismatch into the corpus.
std::string corpus_entry(const CedarCase& c);

}  // namespace tessaline::test_support
