// Batch state and status records: the written member sets (nulls written,
// never left out), enumeration texts, snapshot digests and the status reply.
#include "src/governed/batch/status.h"

#include <gtest/gtest.h>

#include "src/records/canonical_bytes.h"

namespace tessaline::terminal_batch {
namespace {
namespace status_test {

namespace batch = policy::batch;

// Leaves the timeouts and the exclusions at their defaults; the tests here write plans and never
// validate them.
batch::Plan plan_of(std::size_t targets) {
  batch::Plan p;
  p.schema_version = 1;
  p.kind = "terminal_batch_plan";
  p.tenant_id = "t";
  p.workspace_id = "w";
  p.batch_id = "b";
  p.requester_id = "u";
  p.device_id = "d";
  p.concurrency = 1;
  for (std::size_t i = 0; i < targets; ++i) {
    batch::Target t;
    t.target_id = "target-" + std::to_string(i);
    // The first target gets stage 0, the second 1 and the rest 2, so five targets give 0, 1, 2, 2,
    // 2. The cast is needed because the conditional yields an int.
    t.stage = static_cast<std::uint8_t>(i == 0 ? 0 : i == 1 ? 1 : 2);
    p.targets.push_back(t);
  }
  return p;
}

TEST(BatchStatusRecords, EnumerationTexts) {
  EXPECT_EQ(batch::to_json(batch::Phase::complete), "complete");
  EXPECT_EQ(batch::to_json(batch::Outcome::spawn_failed), "spawn_failed");
  EXPECT_EQ(batch::to_json(batch::StopReason::authority_changed), "authority_changed");
  EXPECT_EQ(batch::to_json(batch::StopReason::cancelled), "cancelled");
}

TEST(BatchStatusRecords, AbsentValuesWrittenAsNull) {
  batch::Snapshot snapshot;
  snapshot.plan_digest = "pd";
  // One target with nothing set, so what is written below for it comes from the defaults.
  snapshot.targets.resize(1);
  Json value = batch::to_json(snapshot);
  // The exact count is what catches a member left out: were a null stop skipped, the size would be
  // 8.
  ASSERT_EQ(value.size(), 9u);
  EXPECT_TRUE(value.at("stop").is_null());
  // Refers into value, so it must not be used once value is assigned again below.
  const Json& target = value.at("targets").at(0);
  ASSERT_EQ(target.size(), 17u);
  EXPECT_TRUE(target.at("grant_id").is_null());
  EXPECT_TRUE(target.at("grant_digest").is_null());
  EXPECT_TRUE(target.at("grant_expires_at").is_null());
  EXPECT_EQ(target.at("launch_forbidden"), false);
  EXPECT_EQ(target.at("gate_passed"), false);
  EXPECT_EQ(target.at("deadline_elapsed"), false);

  snapshot.stop = batch::Stop{1, std::nullopt, batch::StopReason::stage_timeout, 90};
  value = batch::to_json(snapshot);
  EXPECT_EQ(value.at("stop").dump(),
            R"({"stage":1,"target":null,"reason":"stage_timeout","at":90})");

  batch::TargetReport report{"target-0", "g", batch::Outcome::failed, std::nullopt, std::nullopt};
  EXPECT_EQ(batch::to_json(report).dump(),
            R"({"target_id":"target-0","grant_id":"g","outcome":"failed","exit_code":null,)"
            R"("output_digest":null})");
  // The exit code is signed and must be written as -2, not as a large unsigned number.
  report.exit_code = -2;
  EXPECT_EQ(batch::to_json(report).at("exit_code"), -2);
}

TEST(BatchStatusRecords, SnapshotDigestFollowsTargetOrder) {
  batch::Snapshot a;
  a.plan_digest = "pd";
  a.targets.resize(2);
  // Makes the two targets differ. Without it the swap below would change nothing and both digests
  // would be equal.
  a.targets[0].grant_id = "g0";
  batch::Snapshot b = a;
  std::swap(b.targets[0], b.targets[1]);
  const auto da = records::canonical_digest_value(batch::to_json(a));
  const auto db = records::canonical_digest_value(batch::to_json(b));
  // Both digests must exist before they are dereferenced; a failed one must not pass as a
  // difference.
  ASSERT_TRUE(da && db);
  EXPECT_NE(*da, *db);
}

TEST(BatchStatusRecords, StatusOfThreeTargets) {
  BatchStatus status;
  status.tenant_id = "t";
  status.workspace_id = "w";
  status.actor_id = "u";
  status.device_id = "d";
  status.batch_id = "b";
  status.review_digest = "rd";
  status.plan = plan_of(3);
  status.observation.state_sequence = 4;
  status.observation.snapshot.plan_digest = "pd";
  status.observation.snapshot.phase = batch::Phase::stopped;
  // Three entries, as in the plan and in the pending flags below; the flags are matched to targets
  // by position alone.
  status.observation.snapshot.targets.resize(3);
  status.observation.recovered = true;
  status.observation.grant_request_pending = {true, false, false};
  const std::string text = batch_status_reply(status);
  // Shows that the reply is compact. It holds only while no value set above contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const Json value = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  // Comparing lists rather than sets checks the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "tenant_id", "workspace_id",
                                            "actor_id", "device_id", "batch_id", "review_digest",
                                            "plan", "observation"}));
  const Json& observation = value.at("observation");
  EXPECT_EQ(observation.at("grant_request_pending").dump(), "[true,false,false]");
  EXPECT_EQ(observation.at("snapshot").at("targets").size(), 3u);
  EXPECT_EQ(observation.at("snapshot").at("phase"), "stopped");
  // The list is used again, so the nine outer names must go first.
  keys.clear();
  for (const auto& [k, v] : observation.items()) keys.push_back(k);
  // The test never sets continuation_available, yet it must be written.
  EXPECT_EQ(keys, (std::vector<std::string>{"state_sequence", "snapshot", "recovered",
                                            "continuation_available", "grant_request_pending"}));
  // The plan inside is the plan's own compact text.
  EXPECT_NE(text.find(batch::to_json(status.plan).dump()), std::string::npos);
}

TEST(BatchStatusRecords, NoStatusRepliesNull) {
  // Without a status the reply is still valid JSON, the bare word null, and not an empty string or
  // an object.
  EXPECT_EQ(batch_status_reply(std::nullopt), "null");
}

}  // namespace status_test
}  // namespace
}  // namespace tessaline::terminal_batch
