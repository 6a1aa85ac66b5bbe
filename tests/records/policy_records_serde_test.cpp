// Every case of the serde fixture (tests/records/fixtures/serde_errors.tsv,
// written by scripts/serde-fixtures from Rust's serde_json) is read by our
// readers on the same path, and the outcome must match byte for byte: the
// mirrored test records, and the real tables of the boundary request
// records, the runbook selections, the frozen batch and batch journal
// records, the delivery packets, the compiled-context records and the
// personal AI configuration.
//
// One deliberate difference from the packaged serde_json 1.0.87 is applied
// to its texts before comparing: our readers show an integral floating-point
// value with ".0" ("floating point `1.0`"), as current serde does and as the
// reading rules require; the packaged release printed "floating point `1`".
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/governed/batch/frozen_records.h"
#include "src/governed/batch_controller/records.h"
#include "src/governed/runbook/selection.h"
#include "src/records/policy_records.h"
#include "src/review/records.h"
#include "src/terminal/context/context.h"
#include "src/terminal/personal/config.h"
#include "tests/records/mirrored_records.h"
#include "tests/support/argument_fixture.h"
#include "tests/support/process.h"

namespace tessaline::records {
namespace {
namespace policy_records_serde_test {

using namespace mirror;

struct Case {
  int line = 0;
  std::string type;
  std::string path;
  std::string input;
  std::string expected;
};

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<Case> load_cases() {
  std::ifstream in(test_support::source_path("tests/records/fixtures/serde_errors.tsv"));
  std::vector<Case> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    parts.push_back(line.substr(start));
    Case c{number, parts[0], parts[1], "", parts[3]};
    if (parts[2].starts_with("hex:")) {
      c.input = from_hex(std::string_view(parts[2]).substr(4));
    } else {
      c.input = Json::parse(parts[2]).get<std::string>();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return "err " + result.error().message;
  return "ok " + write_json(*result).dump();
}

struct Readers {
  std::function<std::string(std::string_view)> text;
  std::function<std::string(const Json&)> value;
};

template <class T>
Readers readers_of() {
  return {[](std::string_view text) { return outcome(read_json_text<T>(text)); },
          [](const Json& value) { return outcome(read_json_value<T>(value)); }};
}

const std::map<std::string, Readers>& all_readers() {
  static const std::map<std::string, Readers> readers = {
      {"Configuration", readers_of<Configuration>()},
      {"Model", readers_of<Model>()},
      {"ModelList", readers_of<std::vector<Model>>()},
      {"Scope", readers_of<Scope>()},
      {"Numbers", readers_of<Numbers>()},
      {"Header", readers_of<Header>()},
      {"Request", readers_of<Request>()},
      {"Operation", readers_of<Operation>()},
      {"ContextAction", readers_of<ContextAction>()},
      {"DesktopApiRequest", readers_of<DesktopApiRequest>()},
      {"Holder", readers_of<Holder>()},
      {"Any", readers_of<Any>()},
      {"Empty", readers_of<Empty>()},
      // The real review reply, not a mirror: its texts are the ones the
      // command broker and batch preparation read.
      {"ReviewResponse", readers_of<review::Response>()},
      {"ReviewEntry", readers_of<review::Entry>()},
      // The main library's own tables of the records the policy boundary
      // decides on, and Source at its two reading sites.
      {"boundary::Stdin", readers_of<policy::boundary::Stdin>()},
      {"boundary::Target", readers_of<policy::boundary::Target>()},
      {"boundary::Adapter", readers_of<policy::Adapter>()},
      {"boundary::Operation", readers_of<policy::boundary::Operation>()},
      {"boundary::Request", readers_of<policy::boundary::Request>()},
      {"terminal_runbook::Selection", readers_of<terminal_runbook::Selection>()},
      {"GrantSelection", readers_of<terminal_runbook::GrantSelection>()},
      // The step source on its own and the runbook grant as the main
      // library reads them from text and from parsed values.
      {"Source", readers_of<policy::Source>()},
      {"runbook::Grant", readers_of<policy::runbook::Grant>()},
      // The frozen batch records down to the plan, the delivery packets,
      // and the batch journal's actions and state.
      {"batch::Plan", readers_of<policy::batch::Plan>()},
      {"BatchRequest", readers_of<terminal_batch::BatchRequest>()},
      {"FrozenRecord", readers_of<terminal_batch::FrozenRecord>()},
      {"FrozenEntry", readers_of<terminal_batch::FrozenEntry>()},
      {"batch::Response", readers_of<terminal_batch::Response>()},
      {"Envelope", readers_of<policy::Envelope>()},
      {"GrantPacket", readers_of<policy::GrantPacket>()},
      {"ConsumptionPacket", readers_of<policy::ConsumptionPacket>()},
      {"batch_journal::Action", readers_of<terminal_batch_controller::Action>()},
      {"batch_journal::State", readers_of<terminal_batch_controller::State>()},
      // The compiled-context records as saved contexts, pinned documents
      // and the compile argument hold them.
      {"ContextSource", readers_of<terminal::context::ContextSource>()},
      {"ContextRequest", readers_of<terminal::context::ContextRequest>()},
      {"Exclusion", readers_of<terminal::context::Exclusion>()},
      {"PinnedDocument", readers_of<terminal::context::PinnedDocument>()},
      {"PreparedInference", readers_of<terminal::context::PreparedInference>()},
      {"LiveCitation", readers_of<terminal::context_live::LiveCitation>()},
      // The personal AI connection choice as the stored connection holds it.
      {"personal_ai::Configuration", readers_of<personal_ai::Configuration>()},
      {"Provider", readers_of<Provider>()},
  };
  return readers;
}

// Parsed-value inputs that our JSON value model holds differently from
// serde_json's: "-0" parses to the integer 0 here and to the float -0.0
// there. The readers never see the difference; the parser makes it. (From
// text both refuse "-0" alike.)
bool value_model_differs(const Case& c) {
  return c.path == "value" &&
         (c.input == R"({"u64":-0})" || c.input.find(R"("revision":-0,)") != std::string::npos);
}

TEST(ReadingRules, MatchesSerdeFixtureVerbatim) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 300u);
  int compared = 0;
  int skipped = 0;
  for (const auto& c : cases) {
    const auto found = all_readers().find(c.type);
    ASSERT_NE(found, all_readers().end())
        << "fixture line " << c.line << ": no reader for " << c.type;
    if (value_model_differs(c)) {
      ++skipped;
      continue;
    }
    std::string actual;
    if (c.path == "text") {
      actual = found->second.text(c.input);
    } else {
      const Json value = Json::parse(c.input, nullptr, false);
      ASSERT_FALSE(value.is_discarded()) << "fixture line " << c.line;
      actual = found->second.value(value);
    }
    EXPECT_EQ(actual, test_support::with_decimal_point(c.expected))
        << "fixture line " << c.line << " (" << c.type << ", " << c.path
        << "): " << c.input.substr(0, 200);
    ++compared;
  }
  EXPECT_EQ(compared + skipped, static_cast<int>(cases.size()));
  EXPECT_EQ(skipped, 2);
}

}  // namespace policy_records_serde_test
}  // namespace
}  // namespace tessaline::records
