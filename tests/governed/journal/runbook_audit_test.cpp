// Source-bound journals: the retained journal against the authorization it
// was made under, its local observation, and the audit journal rebuilt from
// per-event observations, each refusal caused by one change of a sound list.
#include "src/governed/journal/runbook_audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/governed/journal/storage.h"
#include "src/records/canonical_bytes.h"
#include "tests/support/journal_fixture.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_journal {
namespace {
namespace runbook_audit_test {

using test_support::chain_journal;
using test_support::journal_binding;
using test_support::journal_digest;
using test_support::journal_runbook_context;
using test_support::kJournalIssuedAt;
using test_support::message;

constexpr std::uint64_t t = kJournalIssuedAt;
constexpr const char* kMismatch =
    "Retained runbook metadata does not match the original authorization.";

// The grant and envelope the fixture's binding and runbook part were made
// under.
struct Authorization {
  policy::runbook::Grant grant = test_support::journal_runbook_grant();
  std::string digest = journal_digest('a');
  policy::Envelope envelope{"grant-key-1", "{}", std::string(128, 'e')};
};

struct RetainedJournal {
  test_support::TempDir temp;
  std::filesystem::path dir = temp.path() / "grant";

  // Commits the events after the received one through the storage.
  void write(const std::vector<EventData>& later,
             std::optional<RunbookContext> runbook = journal_runbook_context()) {
    auto journal = begin_command_journal(dir, journal_binding(), std::move(runbook), t);
    ASSERT_TRUE(journal) << message(journal);
    for (const EventData& data : later)
      ASSERT_EQ(message(append_command_journal_event(*journal, data)), "ok");
  }
  Result<Json> observe(const Authorization& a = {}) const {
    return observe_source_bound_journal(dir, a.grant, a.digest, a.envelope);
  }
};

TEST(RunbookAuditJournal, ObservationOfAnUncertainFinish) {
  RetainedJournal r;
  r.write({test_support::consume_pending_data(t + 1),
           test_support::finished_data(t + 2, Outcome::unknown)});
  const auto observed = r.observe();
  ASSERT_TRUE(observed) << message(observed);
  std::vector<std::string> names;
  for (const auto& [name, value] : observed->items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema_version",
                                             "kind",
                                             "tenant_id",
                                             "workspace_id",
                                             "requester_id",
                                             "device_id",
                                             "grant_id",
                                             "grant_digest",
                                             "source",
                                             "proposal_id",
                                             "review_digest",
                                             "session_id",
                                             "authority_digest",
                                             "phase",
                                             "recorded_outcome",
                                             "last_recorded_at",
                                             "event_count",
                                             "event_head_digest",
                                             "process_started",
                                             "consumption_id",
                                             "recorded_exit_code",
                                             "recorded_output_digest",
                                             "observation_basis",
                                             "operation_correlation",
                                             "retry_authorized",
                                             "dispatch_authorized",
                                             "server_outcome_attested"}));
  const Json& o = *observed;
  EXPECT_EQ(o["kind"], "terminal_runbook_local_observation");
  EXPECT_EQ(o["phase"], "finished");
  EXPECT_EQ(o["recorded_outcome"], "unknown");
  EXPECT_EQ(o["process_started"], false);
  EXPECT_TRUE(o["consumption_id"].is_null());
  EXPECT_TRUE(o["recorded_exit_code"].is_null());
  EXPECT_EQ(o["event_count"], 3);
  EXPECT_EQ(o["last_recorded_at"], t + 2);
  EXPECT_EQ(o["event_head_digest"], load_command_journal(r.dir)->events.back().hash);
  EXPECT_EQ(o["source"].size(), 9u);
  EXPECT_EQ(o["observation_basis"], "retained_local_journal");
  EXPECT_EQ(o["operation_correlation"], "grant_only");
  for (const char* flag : {"retry_authorized", "dispatch_authorized", "server_outcome_attested"})
    EXPECT_EQ(o[flag], false) << flag;
}

TEST(RunbookAuditJournal, ObservationOfAConsumedCommandAndOfAWholeLife) {
  RetainedJournal consumed;
  consumed.write(
      {test_support::consume_pending_data(t + 1), test_support::consumed_data(t + 2, t + 12)});
  const auto o = consumed.observe();
  ASSERT_TRUE(o) << message(o);
  EXPECT_EQ((*o)["phase"], "consumed");
  EXPECT_EQ((*o)["recorded_outcome"], "unknown");
  EXPECT_EQ((*o)["consumption_id"], test_support::kJournalConsumptionId);

  RetainedJournal whole;
  auto life = test_support::six_event_life();
  life.erase(life.begin());
  whole.write(life);
  const auto w = whole.observe();
  ASSERT_TRUE(w) << message(w);
  EXPECT_EQ((*w)["recorded_outcome"], "succeeded");
  EXPECT_EQ((*w)["process_started"], true);
  EXPECT_EQ((*w)["recorded_exit_code"], 0);
  EXPECT_EQ((*w)["recorded_output_digest"], journal_digest('0'));
}

TEST(RunbookAuditJournal, RetainedJournalMustMatchItsAuthorization) {
  RetainedJournal r;
  r.write({test_support::consume_pending_data(t + 1)});
  EXPECT_EQ(message(r.observe()), "ok");
  const struct {
    const char* name;
    void (*change)(Authorization&);
  } cases[] = {
      {"signature one character off", [](Authorization& a) { a.envelope.signature[5] = 'f'; }},
      {"another key", [](Authorization& a) { a.envelope.key_id = "grant-key-2"; }},
      {"another digest", [](Authorization& a) { a.digest = journal_digest('b'); }},
      {"another session",
       [](Authorization& a) { a.grant.session_id = "8c9e6679-7425-40de-944b-e07fc1f90ae7"; }},
      {"another step", [](Authorization& a) { a.grant.source.step_id = "step:2"; }},
      {"another original request", [](Authorization& a) { a.grant.request_digest[0] = '0'; }},
      {"another expiry", [](Authorization& a) { a.grant.expires_at -= 1; }},
  };
  for (const auto& c : cases) {
    Authorization a;
    c.change(a);
    EXPECT_EQ(message(r.observe(a)), kMismatch) << c.name;
  }
}

TEST(RunbookAuditJournal, PlainOrInterruptedJournalsAreNotObserved) {
  RetainedJournal plain;
  plain.write({}, std::nullopt);
  EXPECT_EQ(message(plain.observe()), "Source-bound journal unavailable.");
  EXPECT_EQ(message(check_retained_runbook_metadata(*load_command_journal(plain.dir),
                                                    Authorization().grant, journal_digest('a'),
                                                    Authorization().envelope)),
            "Source-bound journal unavailable.");
  RetainedJournal interrupted;
  interrupted.write({});
  std::ofstream(interrupted.dir / "pending.json") << "";
  EXPECT_EQ(message(interrupted.observe()),
            "Interrupted command journal commit; outcome is uncertain.");
}

// The observations of a six-event runbook journal, as the completed-journal
// hand-over writes them.
std::vector<Json> six_observations() {
  const State journal =
      chain_journal(journal_binding(), journal_runbook_context(), test_support::six_event_life());
  return build_device_runbook_command_observations(journal).get<std::vector<Json>>();
}

std::string audit_message(const std::vector<Json>& observations) {
  return message(validate_runbook_audit_journal(observations));
}

TEST(RunbookAuditJournal, ASoundListRebuildsTheJournal) {
  const auto observations = six_observations();
  const auto rebuilt = validate_runbook_audit_journal(observations);
  ASSERT_TRUE(rebuilt) << message(rebuilt);
  EXPECT_EQ(*rebuilt, chain_journal(journal_binding(), journal_runbook_context(),
                                    test_support::six_event_life()));
  // Member order is not part of a value: the same list in canonical order.
  std::vector<Json> sorted;
  for (const Json& o : observations)
    sorted.push_back(Json::parse(*records::canonical_bytes_value(o)));
  EXPECT_EQ(audit_message(sorted), "ok");
}

TEST(RunbookAuditJournal, EachRefusal) {
  const struct {
    const char* name;
    void (*change)(std::vector<Json>&);
    const char* expected;
  } cases[] = {
      {"empty", [](std::vector<Json>& o) { o.clear(); }, "Runbook audit journal is empty."},
      {"no binding", [](std::vector<Json>& o) { o[0].erase("binding"); },
       "Runbook audit binding invalid."},
      {"binding of 12 members", [](std::vector<Json>& o) { o[0]["binding"].erase("nonce"); },
       "Runbook audit binding invalid."},
      {"first runbook null", [](std::vector<Json>& o) { o[0]["runbook"] = nullptr; },
       "Runbook audit context invalid."},
      {"a seventh member", [](std::vector<Json>& o) { o[2]["extra"] = 1; },
       "Runbook audit source metadata invalid."},
      {"schema version 1.0", [](std::vector<Json>& o) { o[1]["schema_version"] = 1.0; },
       "Runbook audit source metadata invalid."},
      {"another kind", [](std::vector<Json>& o) { o[1]["kind"] = "device_command_observation"; },
       "Runbook audit source metadata invalid."},
      {"a later binding differs",
       [](std::vector<Json>& o) { o[3]["binding"]["requester_id"] = "user:8"; },
       "Runbook audit source metadata invalid."},
      {"process id left out", [](std::vector<Json>& o) { o[0]["data"].erase("process_id"); },
       "Runbook audit event metadata incomplete."},
      {"phase as a single-member object",
       [](std::vector<Json>& o) {
         o[0]["data"]["phase"] = Json{{"received", nullptr}};
       },
       "Runbook audit event metadata incomplete."},
      {"an extra data member", [](std::vector<Json>& o) { o[4]["data"]["pid"] = 1; },
       "Runbook audit event invalid."},
      {"hash missing", [](std::vector<Json>& o) { o[5]["hash"] = nullptr; },
       "Runbook audit event invalid."},
      {"events that do not chain",
       [](std::vector<Json>& o) {
         // A sound event on its own, its hash derived again: the next link breaks.
         o[1]["data"]["at"] = t + 2;
         auto data = records::read_json_value<EventData>(o[1]["data"]);
         o[1]["hash"] = *event_data_hash(*data);
       },
       "Command journal continuity invalid."},
  };
  for (const auto& c : cases) {
    auto observations = six_observations();
    c.change(observations);
    EXPECT_EQ(audit_message(observations), c.expected) << c.name;
  }
}

TEST(RunbookAuditJournal, ObservationEventValue) {
  EXPECT_EQ(observation_event_value(Json{{"data", 1}, {"hash", "h"}, {"kind", "k"}}),
            (Json{{"data", 1}, {"hash", "h"}}));
  EXPECT_EQ(observation_event_value(Json::array()), (Json{{"data", nullptr}, {"hash", nullptr}}));
}

}  // namespace runbook_audit_test
}  // namespace
}  // namespace tessaline::terminal_command_journal
