// The checked target snapshots: the remote and local checks against the
// requester, the local read bound to a real session on a real pseudo
// terminal, and the authority target derived from a snapshot.
#include "src/terminal/diagnosis/target_snapshots.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/records/canonical_bytes.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/session/ipc.h"
#include "terminal-policy/src/envelope.h"
#include "tests/terminal/session/session_fixture.h"

namespace tessaline::context_provider_policy {
namespace {
namespace target_snapshots_test {

using terminal::session::Binding;

// The refused rows of both rule tables expect this one sentence, so a row proves that a snapshot
// is refused but not which rule refused it. A new row should break one rule and keep the rest of
// the value consistent, or it may pass for another reason.
constexpr std::string_view kUnverified = "Current original request policy could not be verified.";
const std::string kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kBinding = "16fd2706-8baf-433b-82eb-8c7fada847da";
// Besides being the accepted revision of the remote value, this serves as the foreign id in the
// mismatch rows. It is a well-formed lower-case id, so those rows are refused for naming something
// else and not for their spelling.
const std::string kAccepted = "886313e1-3b8a-4372-9b90-0c9aee199e5d";

// The last member is the account generation, which is separate from the generation inside a
// snapshot's binding. The remote value carries 4 and the local value 3, and both pass against a
// requester at 7, so the checks must not compare the two.
Binding requester(std::uint64_t generation = 7) {
  return Binding{"https://api.example.test",
                 "tenant-1",
                 "workspace-1",
                 "owner-1",
                 kDevice,
                 kSession,
                 generation};
}

// A remote snapshot that passes as it stands. The target's revision_id repeats the binding's
// binding_id, not its accepted_revision_id; the row "target at the accepted revision" swaps in the
// latter and is refused. Asset, endpoint, tenant and workspace also appear on both sides and have
// to agree.
Json remote_value() {
  return Json{{"binding",
               {{"schema_version", 1},
                {"tenant_id", "tenant-1"},
                {"workspace_id", "workspace-1"},
                {"binding_id", kBinding},
                {"session_id", kSession},
                {"device_id", kDevice},
                {"owner_id", "owner-1"},
                {"generation", 4},
                {"accepted_revision_id", kAccepted},
                {"asset_id", "asset-1"},
                {"endpoint", "https://db.example.test/api"},
                {"created_at", 1'700'000'000}}},
              {"target",
               {{"scope", {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}}},
                {"revision_id", kBinding},
                {"asset_id", "asset-1"},
                {"endpoint", "https://db.example.test/api"},
                {"accepted", true},
                {"classification", "production"}}},
              {"status", "current"}};
}

// A local snapshot that passes as it stands. It has no asset or endpoint; instead the target
// repeats the binding's id, generation, device and session, and its actor_id repeats the binding's
// owner_id. A row that alters one copy tests the agreement of the two halves, while a row that
// alters both tests the value itself.
Json local_value() {
  return Json{{"binding",
               {{"schema_version", 2},
                {"kind", "local_shell"},
                {"tenant_id", "tenant-1"},
                {"workspace_id", "workspace-1"},
                {"binding_id", kBinding},
                {"session_id", kSession},
                {"device_id", kDevice},
                {"owner_id", "owner-1"},
                {"generation", 3},
                {"created_at", 1'700'000'000}}},
              {"target",
               {{"schema_version", 2},
                {"kind", "local_shell"},
                {"scope", {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}}},
                {"binding_id", kBinding},
                {"generation", 3},
                {"actor_id", "owner-1"},
                {"device_id", kDevice},
                {"session_id", kSession},
                {"classification", "development"}}},
              {"status", "current"}};
}

// One row of a rule table: `change` edits a fresh copy of the passing value in place. `passes`
// defaults to false, so a row that leaves it out expects a refusal.
struct Mutation {
  std::string name;
  std::function<void(Json&)> change;
  bool passes = false;
};

// Flattens a result to one string, so that an unexpected pass and a wrong refusal both show up as
// a readable difference in the same comparison.
std::string outcome_of(const Result<RemoteTargetSnapshot>& r) {
  return r ? "ok" : r.error().message;
}

// The binding and its target both at `endpoint`.
std::function<void(Json&)> at_endpoint(std::string endpoint) {
  // Both copies are set because a lone change would already be refused as a target at another
  // endpoint, hiding the endpoint rule under test. The string is captured by value since the
  // returned function runs after the parameter is gone.
  return [endpoint](Json& v) { v["binding"]["endpoint"] = v["target"]["endpoint"] = endpoint; };
}

TEST(TargetSnapshotChecks, RemoteSnapshotRules) {
  // 2^53 is 9007199254740992. The largest generation accepted is one less, 9007199254740991, the
  // top of the range in which a double holds each integer exactly. The rows test both sides of
  // that edge.
  const std::uint64_t k2p53 = std::uint64_t{1} << 53;
  const std::vector<Mutation> cases = {
      {"as given", [](Json&) {}, true},
      {"development classification", [](Json& v) { v["target"]["classification"] = "development"; },
       true},
      {"largest generation", [&](Json& v) { v["binding"]["generation"] = k2p53 - 1; }, true},
      {"endpoint of 512 bytes",
       at_endpoint("https://db.example.test/" + std::string(512 - 24, 'a')), true},
      {"status not current", [](Json& v) { v["status"] = "stale"; }},
      {"binding schema 2", [](Json& v) { v["binding"]["schema_version"] = 2; }},
      {"other tenant", [](Json& v) { v["binding"]["tenant_id"] = "tenant-2"; }},
      {"other workspace", [](Json& v) { v["binding"]["workspace_id"] = "workspace-2"; }},
      {"other owner", [](Json& v) { v["binding"]["owner_id"] = "owner-2"; }},
      {"other device",
       [](Json& v) { v["binding"]["device_id"] = "1f8fad5b-d9cb-469f-a165-70867728950e"; }},
      {"other session", [](Json& v) { v["binding"]["session_id"] = kAccepted; }},
      {"upper-case binding id",
       [](Json& v) {
         // Both ids go to upper case together, so they still match each other and only the letter
         // case is left to refuse.
         v["binding"]["binding_id"] = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
         v["target"]["revision_id"] = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
       }},
      {"accepted revision in braces",
       [](Json& v) { v["binding"]["accepted_revision_id"] = "{" + kAccepted + "}"; }},
      {"generation 0", [](Json& v) { v["binding"]["generation"] = 0; }},
      {"generation 2^53", [&](Json& v) { v["binding"]["generation"] = k2p53; }},
      {"created_at 2^53", [&](Json& v) { v["binding"]["created_at"] = k2p53; }},
      {"empty asset",
       [](Json& v) {
         // Emptied on both sides, so the two assets still agree and the refusal has to come from
         // the length. The 129-byte row below works the same way.
         v["binding"]["asset_id"] = "";
         v["target"]["asset_id"] = "";
       }},
      {"asset of 129 bytes",
       [](Json& v) {
         v["binding"]["asset_id"] = std::string(129, 'a');
         v["target"]["asset_id"] = std::string(129, 'a');
       }},
      {"endpoint of 513 bytes",
       at_endpoint("https://db.example.test/" + std::string(513 - 24, 'a'))},
      {"endpoint with a query", at_endpoint("https://db.example.test/api?x=1")},
      {"endpoint with an empty fragment", at_endpoint("https://db.example.test/api#")},
      {"endpoint over http", at_endpoint("http://db.example.test/api")},
      {"endpoint with a trailing space", at_endpoint("https://db.example.test/api ")},
      {"endpoint with an upper-case host", at_endpoint("https://DB.example.test/api")},
      {"endpoint with an upper-case scheme", at_endpoint("HTTPS://db.example.test/api")},
      {"endpoint with a user", at_endpoint("https://me@db.example.test/api")},
      {"endpoint with a backslash", at_endpoint("https://db.example.test\\api")},
      {"endpoint that does not parse", at_endpoint("https://")},
      {"target at the accepted revision", [](Json& v) { v["target"]["revision_id"] = kAccepted; }},
      {"target of another asset", [](Json& v) { v["target"]["asset_id"] = "asset-2"; }},
      {"target at another endpoint",
       [](Json& v) { v["target"]["endpoint"] = "https://db.example.test/other"; }},
      {"target not accepted", [](Json& v) { v["target"]["accepted"] = false; }},
      {"target classification staging", [](Json& v) { v["target"]["classification"] = "staging"; }},
      {"target classification Production",
       [](Json& v) { v["target"]["classification"] = "Production"; }},
      {"target in another workspace",
       [](Json& v) { v["target"]["scope"]["workspace_id"] = "workspace-2"; }},
      {"unknown member", [](Json& v) { v["binding"]["extra"] = 1; }},
      {"not an object", [](Json& v) { v = "snapshot"; }},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    // A new value for each row keeps one mutation from leaking into the next.
    Json value = remote_value();
    c.change(value);
    // The remote reader parses the value and checks it against the requester in one call. An
    // unknown member or a plain string therefore ends in the same sentence as a foreign owner.
    EXPECT_EQ(outcome_of(read_remote_target_snapshot(requester(), value)),
              c.passes ? std::string("ok") : std::string(kUnverified));
  }
}

// The local form works in two steps: the value is first read into a record, and the record is then
// checked against the requester. The rows below keep to well-typed values so that they get through
// the first step and exercise the second.
TEST(TargetSnapshotChecks, LocalSnapshotRules) {
  const std::vector<Mutation> cases = {
      {"as given", [](Json&) {}, true},
      {"status not current", [](Json& v) { v["status"] = "revoked"; }},
      {"binding schema 1", [](Json& v) { v["binding"]["schema_version"] = 1; }},
      {"binding kind remote", [](Json& v) { v["binding"]["kind"] = "remote_shell"; }},
      {"other tenant",
       [](Json& v) { v["binding"]["tenant_id"] = v["target"]["scope"]["tenant_id"] = "tenant-2"; }},
      {"other owner",
       [](Json& v) { v["binding"]["owner_id"] = v["target"]["actor_id"] = "owner-2"; }},
      {"other session",
       [](Json& v) { v["binding"]["session_id"] = v["target"]["session_id"] = kAccepted; }},
      {"upper-case binding id",
       [](Json& v) {
         // The assignment runs from right to left and leaves the same upper-case id in both
         // halves, so the agreement between binding and target is kept.
         v["binding"]["binding_id"] = v["target"]["binding_id"] =
             "16FD2706-8BAF-433B-82EB-8C7FADA847DA";
       }},
      {"generation 0", [](Json& v) { v["binding"]["generation"] = v["target"]["generation"] = 0; }},
      {"created_at 2^53", [](Json& v) { v["binding"]["created_at"] = std::uint64_t{1} << 53; }},
      {"target schema 1", [](Json& v) { v["target"]["schema_version"] = 1; }},
      {"target kind", [](Json& v) { v["target"]["kind"] = "remote"; }},
      {"production classification", [](Json& v) { v["target"]["classification"] = "production"; }},
      {"target in another workspace",
       [](Json& v) { v["target"]["scope"]["workspace_id"] = "workspace-2"; }},
      {"target of another actor", [](Json& v) { v["target"]["actor_id"] = "owner-2"; }},
      {"target of another device", [](Json& v) { v["target"]["device_id"] = kAccepted; }},
      {"target of another session", [](Json& v) { v["target"]["session_id"] = kAccepted; }},
      {"target of another binding", [](Json& v) { v["target"]["binding_id"] = kAccepted; }},
      {"target at another generation", [](Json& v) { v["target"]["generation"] = 4; }},
  };
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = local_value();
    c.change(value);
    auto record = read_local_target_snapshot_value(value);
    // Reading must succeed even for rows that are refused later: a status of "revoked" or a schema
    // version of 1 is still a readable record. A row that does not read ends the whole test here,
    // since there is no record to check.
    ASSERT_TRUE(record) << record.error().message;
    auto checked = check_local_target_snapshot(*record, requester());
    EXPECT_EQ(checked ? std::string("ok") : checked.error().message,
              c.passes ? std::string("ok") : std::string(kUnverified));
  }
}

// The record exists in both libraries: the main library's table and the
// policy library's writer must give the same canonical bytes.
TEST(TargetSnapshotChecks, AuthorityTargetIsTheSnapshotsTargetInBothLibraries) {
  auto remote = read_remote_target_snapshot(requester(), remote_value());
  ASSERT_TRUE(remote) << remote.error().message;
  // The snapshot variant decides which alternative comes out: a remote snapshot gives a boundary
  // target and a local one a local target, each equal to the snapshot's own target.
  const policy::AuthorityTarget from_remote = authority_target_of_snapshot(TargetSnapshot(*remote));
  ASSERT_TRUE(std::holds_alternative<policy::boundary::Target>(from_remote));
  EXPECT_EQ(std::get<policy::boundary::Target>(from_remote), remote->target);
  // The checked variant is a different type with its own call, and both have to lead to the same
  // authority target.
  EXPECT_EQ(authority_target_of_snapshot(CheckedTargetSnapshot(*remote)), from_remote);

  auto local = read_local_target_snapshot_value(local_value());
  ASSERT_TRUE(local);
  const policy::AuthorityTarget from_local = authority_target_of_snapshot(TargetSnapshot(*local));
  ASSERT_TRUE(std::holds_alternative<policy::LocalTarget>(from_local));
  EXPECT_EQ(std::get<policy::LocalTarget>(from_local), local->target);
  // Built by hand, with a made-up attachment and an empty last member: the authority target
  // depends on the record alone and needs no running shell.
  BoundLocalTargetSnapshot bound{*local, "attachment", requester(), {}};
  EXPECT_EQ(authority_target_of_snapshot(CheckedTargetSnapshot(bound)), from_local);

  // Each target is written twice, by the main library's JSON writer and by the policy library's
  // serializer. Comparing canonical bytes shows up a difference in names, values or types on
  // either side, which would also change a digest taken over them.
  for (const policy::AuthorityTarget& target : {from_remote, from_local}) {
    const auto main_bytes = records::canonical_bytes_value(records::write_json(target));
    const auto policy_bytes =
        policy::canonical_value_bytes(policy::serialize_authority_target(target));
    ASSERT_TRUE(main_bytes && policy_bytes);
    EXPECT_EQ(*main_bytes, *policy_bytes);
  }
  // Only binding, target and status are written of a snapshot.
  const Json written = serialize_target_snapshot(TargetSnapshot(*local));
  // The local value holds just those three members, so reading it and writing it back must
  // reproduce it. Canonical bytes are compared so that member order plays no part.
  EXPECT_EQ(records::canonical_bytes_value(written), records::canonical_bytes_value(local_value()));
}

class LocalTargetReadTest : public terminal::testing::SessionTest {
 protected:
  // Takes the account generation from the fixture's live counter instead of the default 7, so that
  // the binding belongs to the account that is current when the test starts.
  Binding session_binding() { return requester(account_->load()); }
};

// Takes one shell through its states in order: writable, read-only, writable again, then closed.
// The order matters, because each refusal is only telling while everything else about the session
// is still good.
TEST_F(LocalTargetReadTest, TargetSnapshotChecksBindTheLocalSnapshotToTheRunningShell) {
  const Binding b = session_binding();
  auto started = start(b);
  ASSERT_TRUE(started) << started.error().message;
  terminal::testing::RecordingView view;
  auto writable = terminal::ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(writable) << writable.error().message;

  auto bound = read_local_target_snapshot(host_, b, writable->id, local_value());
  ASSERT_TRUE(bound) << bound.error().message;
  // The bound snapshot has to be locked to reach its session, and must lead to the very session
  // started above and not to another with equal ids.
  EXPECT_EQ(bound->session.lock(), *started);
  EXPECT_EQ(bound->attachment_id, writable->id);
  ASSERT_TRUE(bound->authority);
  EXPECT_TRUE(terminal::session::same_identity(*bound->authority, b));
  // Compared separately from the identity, so that a stale account generation is caught whatever
  // the identity comparison covers.
  EXPECT_EQ(bound->authority->account_generation, b.account_generation);
  EXPECT_EQ(bound->record, read_local_target_snapshot_value(local_value()).value());

  // The stranger's session id is changed in the authority and in both halves of the answer. The
  // snapshot then agrees with its requester, and the refusal comes from there being no such
  // session.
  Binding stranger = b;
  stranger.session_id = kAccepted;
  Json stranger_value = local_value();
  stranger_value["binding"]["session_id"] = stranger_value["target"]["session_id"] = kAccepted;
  struct Case {
    std::string name;
    Binding authority;
    std::string attachment;
    Json answer;
    std::string expected;
  };
  // Only the status is wrong here; the session and attachment are the ones that were just
  // accepted.
  Json stale_status = local_value();
  stale_status["status"] = "stale";
  // The first two rows show that an answer that fails its checks and one that does not read give
  // the same sentence. The last two have an answer in order and fail on the session or the
  // attachment, each with a sentence of its own.
  const std::vector<Case> cases = {
      {"a check failing first", b, writable->id, stale_status, std::string(kUnverified)},
      {"an answer that does not read", b, writable->id, Json::array({1, 2}),
       std::string(kUnverified)},
      {"no such session", stranger, writable->id, stranger_value,
       "Terminal session ownership is unavailable."},
      {"a stale attachment", b, "other-attachment", local_value(), "Stale terminal attachment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_local_target_snapshot(host_, c.authority, c.attachment, c.answer);
    EXPECT_EQ(read ? std::string("ok") : read.error().message, c.expected);
  }

  // A read-only view is no writer of the shell.
  ASSERT_TRUE(terminal::ipc::detach_session(**started, writable->id));
  terminal::testing::RecordingView watcher;
  auto read_only = terminal::ipc::attach_session(**started, true, watcher.sender());
  ASSERT_TRUE(read_only);
  // The session, requester and answer are those accepted earlier, so the attachment's mode is the
  // only thing left to refuse.
  auto refused = read_local_target_snapshot(host_, b, read_only->id, local_value());
  EXPECT_EQ(refused ? std::string("ok") : refused.error().message,
            "Terminal attachment is read-only.");
  ASSERT_TRUE(terminal::ipc::detach_session(**started, read_only->id));
  // A writable attachment is taken again before the stop, so that the next refusal cannot be put
  // down to a read-only or stale one.
  auto again = terminal::ipc::attach_session(**started, false, view.sender());
  ASSERT_TRUE(again);

  // Closed but still owned: the snapshot is refused.
  (*started)->request_stop();
  auto closed = read_local_target_snapshot(host_, b, again->id, local_value());
  EXPECT_EQ(closed ? std::string("ok") : closed.error().message, kUnverified);
  // The lookup still finds the session under the same owner, which shows that the refusal above
  // came from the stop and not from lost ownership. It has to run before the shutdown below.
  EXPECT_TRUE(terminal::session::lookup_owned_session(host_, b, b.account_generation));
  EXPECT_TRUE(terminal::session::shutdown_session(**started));
  terminal::session::shutdown_all_sessions(host_);
}

TEST_F(LocalTargetReadTest, TargetSnapshotChecksRefuseAnExitedShellAndAnotherAccount) {
  const Binding b = session_binding();
  // This shell ends by itself almost at once, so the test races with its exit from here on.
  auto started = start(b, terminal::testing::shell_command({"-c", "exit 0"}));
  ASSERT_TRUE(started) << started.error().message;
  terminal::testing::RecordingView view;
  auto attachment = terminal::ipc::attach_session(**started, false, view.sender());
  // The shell may be gone before the attach. A refused attach is therefore no failure, and the
  // part that needs an attachment is skipped.
  if (attachment) {
    // Without this wait the read could still meet a running shell and succeed.
    ASSERT_TRUE(terminal::testing::eventually([&] { return state_of(**started) != "running"; }));
    auto exited = read_local_target_snapshot(host_, b, attachment->id, local_value());
    ASSERT_FALSE(exited);
    // Either sentence is accepted, because which one is given may depend on how far the session
    // has got in noticing the exit.
    EXPECT_TRUE(exited.error().message == "Current running native local shell required." ||
                exited.error().message == std::string(kUnverified))
        << exited.error().message;
  }
  change_account();
  // The binding was taken before the account changed. The attachment "any" was never handed out,
  // yet the answer is about ownership and not about a stale attachment, so ownership is settled
  // first.
  auto other_account = read_local_target_snapshot(host_, b, "any", local_value());
  EXPECT_EQ(other_account ? std::string("ok") : other_account.error().message,
            "Terminal session ownership is unavailable.");
  terminal::session::shutdown_all_sessions(host_);
}

}  // namespace target_snapshots_test
}  // namespace
}  // namespace tessaline::context_provider_policy
