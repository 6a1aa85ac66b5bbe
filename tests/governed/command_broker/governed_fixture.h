// One governed printf command end to end against the hosted API peer on
// port 8787: a signed-in account with an enrolled device, a session whose
// current accepted target the peer serves, a review of the command that the
// peer serves for its proposal revision, and the grant flow's services with
// the platform's absent services replaced by the test doubles (printf
// digest, grant storage and grant-state store, journal, command adapter).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "src/governed/command_broker/grant_flow.h"
#include "src/governed/grants/grant_state.h"
#include "src/records/canonical_bytes.h"
#include "src/terminal_identity/enrollment.h"
#include "tests/support/adapter_doubles.h"
#include "tests/support/policy_service.h"
#include "tests/support/printf_review.h"
#include "tests/terminal_identity/identity_fixture.h"

namespace tessaline::terminal_command_broker {

// Sets up an account, a device, a review and a session target that agree with each other, and
// hands out the selection and the services with which a test calls the flow. The entry is the
// centre: selection() takes its id, revision and digest, session_target() repeats its target, and
// serve_review() puts it on the peer. A test that changes the entry must therefore reseal it,
// store it in the fixture and serve it again. The services point back into the fixture, so they
// must not outlive it.
inline const char kSessionId[] = "9d6b8f0c-1a2d-4e4f-9a5b-6c7d8e9f0a1b";
inline const char kOperationId[] = "3f2c1b0a-9d8e-4c7b-8a69-5f4e3d2c1b0a";

// GoogleTest builds a new object for each test, so counters, recorded dispatches and the broker
// start out empty.
struct GovernedTest : terminal_identity::IdentityTest {
  std::filesystem::path data;
  terminal_distribution::PolicyStateLock state_lock;
  test_support::FixedPrintfDiagnostic printf{std::string(test_support::kPrintfExecutableDigest)};
  // The report that a run gets unless a test puts another adapter in its place; its output is the
  // text that the reviewed printf command prints.
  test_support::RecordingCommandAdapter adapter{
      CommandWorkerReport{terminal_command_journal::Outcome::succeeded, "completed", 0,
                          std::string(64, 'd'), "VAREX_REVIEW_OK"}};
  // A pointer, because the opener needs the data directory and that is known only in SetUp().
  std::unique_ptr<test_support::DirectoryJournalOpener> journals;
  test_support::PolicyService service;
  std::string device_id;
  review::Entry entry;
  Broker broker;
  // Counts attempts in both modes of flow_services(), so a zero shows that the flow ended before
  // it reached grant storage.
  int storage_opens = 0;

  void SetUp() override {
    // Runs first, because the peer, the sign-in and the identity services used below come from the
    // base fixture.
    IdentityTest::SetUp();
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char path[] = "/tmp/tessaline-governed-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    data = path;
    journals =
        std::make_unique<test_support::DirectoryJournalOpener>(data / "journal", system_clock());
    sign_in();
    // Enrolment follows the sign-in and comes before the review, because review_entry() writes the
    // device id into the proposal.
    device_id = terminal_identity::enroll_device(services(), desktop_api::kApiBase,
                                                 terminal_identity::kScope)
                    .value()
                    .device_id;
    entry = review_entry();
    serve_review(entry);
    // Comes after entry is set, since the target is copied from it.
    peer.set_session_target(kSessionId, session_target());
  }
  void TearDown() override { std::filesystem::remove_all(data); }

  // The reviewed printf command of the signed-in account, its device and
  // session, against the peer's published policy.
  review::Entry review_entry() const {
    review::Entry reviewed = test_support::printf_review_entry();
    review::Proposal& proposal = reviewed.record.proposal;
    // Tenant, workspace and policy digest stand in the record and again in its proposal; both
    // places are set together so that they agree.
    reviewed.record.tenant_id = proposal.tenant_id = terminal_identity::kScope.tenant_id;
    reviewed.record.workspace_id = proposal.workspace_id = terminal_identity::kScope.workspace_id;
    proposal.requester_id = "user-1";
    proposal.device_id = device_id;
    proposal.session_id = kSessionId;
    reviewed.record.policy = {test_support::PolicyService::publication_id(1), 1,
                              test_support::PolicyService::candidate_digest()};
    proposal.policy_digest = reviewed.record.policy.digest;
    // Comes after the last edit; a change made later would leave the entry's digest out of step
    // with its record.
    test_support::reseal_review(reviewed);
    return reviewed;
  }
  void serve_review(const review::Entry& reviewed) {
    // Writing to text and parsing it again turns the records' own JSON value into the
    // nlohmann::json that the peer is given.
    peer.set_command_review(reviewed.record.proposal.proposal_id, reviewed.record.proposal.revision,
                            nlohmann::json::parse(records::write_json(reviewed).dump()));
  }
  // The defaults describe the valid target. A test passes another status or generation to make the
  // peer answer with a target that no longer matches the grant.
  nlohmann::json session_target(const std::string& status = "current",
                                std::uint64_t generation = 1) const {
    const review::ReviewTarget& target = entry.record.target;
    const policy::Scope& scope = terminal_identity::kScope;
    return {{"status", status},
            {"binding",
             {{"owner_id", "user-1"},
              {"tenant_id", scope.tenant_id},
              {"workspace_id", scope.workspace_id},
              {"device_id", device_id},
              {"session_id", kSessionId},
              {"binding_id", target.binding_id},
              {"accepted_revision_id", target.accepted_revision_id},
              {"generation", generation}}},
            {"target",
             {{"scope", {{"tenant_id", scope.tenant_id}, {"workspace_id", scope.workspace_id}}},
              {"revision_id", target.binding_id},
              {"asset_id", target.asset_id},
              {"endpoint", target.endpoint},
              {"accepted", true},
              {"classification", "development"}}}};
  }

  // Built from the present entry on each call, so it follows a test that replaces the entry.
  Selection selection() const {
    return {kOperationId, device_id, entry.record.proposal.proposal_id,
            entry.record.proposal.revision, entry.digest};
  }

  std::string signing_roots() const {
    // One root, holding the public half of the key that belongs to the fixture's own policy
    // service. A test can overwrite the setting in the returned services.
    return R"({"root-1":")" + service.grant_root.public_key_hex() + R"("})";
  }

  // The program's services with this machine's absent platform services
  // (system = true), or with every test double behind them.
  GrantFlowServices flow_services(bool system = false) {
    // The count goes up before the branch, so an opening that fails is counted too. The lambda
    // keeps this, which ties the returned services to the fixture's lifetime.
    auto open_storage = [this, system](const std::filesystem::path& directory) -> Result<void> {
      ++storage_opens;
      if (system) return open_system_grant_storage(directory);
      if (!platform::file_io::system_file_io().make_directories(directory))
        return fail("Grant storage directory unavailable.");
      return {};
    };
    // Built in both modes but handed over only when system is false. The printf double, the
    // journals and the adapter are lent as plain pointers and stay owned by the fixture.
    GrantPlatform doubles{
        .printf = &printf,
        .open_grant_storage = open_storage,
        .grant_states = &terminal_runbook_broker::provided_grant_state_storage(),
        .grant_state_services = {.credentials = cell, .files = platform::file_io::system_file_io()},
        .journals = journals.get(),
        .adapter = &adapter};
    // In system mode only open_grant_storage is set and the platform's other members keep their
    // defaults, so the flow meets the absent services and not the doubles.
    return GrantFlowServices{
        .policy =
            terminal_distribution::PolicySyncServices{
                .identity = services(),
                .state = terminal_distribution::PolicyStateServices{.credentials = cell,
                                                                    .lock = state_lock,
                                                                    .clock = system_clock(),
                                                                    .before_step = {}},
                .data_directory = [this](std::string_view identifier)
                    -> Result<std::filesystem::path> { return data / identifier; }},
        .platform = system ? GrantPlatform{.open_grant_storage = open_storage} : std::move(doubles),
        .signing_roots = signing_roots()};
  }

  // Only names the place, so that a test can look whether the flow created it; the part up to the
  // identifier is what data_directory returns above.
  std::filesystem::path grant_storage() const {
    return data / terminal_identity::kIdentifier / "command-grants-v1";
  }
  // The log also holds the grant requests, so entries are told apart by the end of their path: one
  // grant and one consume give 1.
  std::size_t consume_posts() const {
    std::size_t posts = 0;
    for (const auto& request : peer.command_grant_log())
      posts += request.path.ends_with("/consume") ? 1 : 0;
    return posts;
  }
};

}  // namespace tessaline::terminal_command_broker
