// The governed command against the hosted API peer: the product path that
// ends at the printf inspection, and the whole flow with the platform's
// absent services replaced by test doubles (success, the uncertain
// outcomes, cancellation).
#include "src/governed/command_broker/grant_flow.h"

#include <gtest/gtest.h>

#include "src/governed/command_broker/commands.h"
#include "src/governed/journal/storage.h"
#include "tests/governed/command_broker/governed_fixture.h"
#include "tests/support/batch_journal.h"
#include "tests/support/result_message.h"

namespace tessaline::terminal_command_broker {
namespace {
namespace grant_flow_test {

using terminal_command_journal::Phase;
using test_support::message;

// Runs the broker's entry points against the peer and judges them by the reply, the peer's request
// log, the journal on disk and the broker's list of active commands. What goes wrong before the
// consume request is answered with a refusal sentence; once that request is out, the tests expect
// a reply with outcome unknown, since the grant may be spent. Changes are timed by hooks that fire
// on a request path. Some tests call authorize_command_execution alone, to look at the dispatch
// before an adapter gets it.
constexpr const char* kUncertain = "consumption_or_final_authority_uncertain";

ExecuteRequest execute_request(const Selection& selection) {
  return {desktop_api::kApiBase, terminal_identity::kScope, selection};
}

// Reduces a journal to its sequence of phases, so that one comparison covers both which steps were
// recorded and in what order.
std::vector<Phase> phases(const terminal_command_journal::State& state) {
  std::vector<Phase> out;
  for (const auto& event : state.events) out.push_back(event.data.phase);
  return out;
}

// The broker key of the fixture's selection for the signed-in account.
std::string running_operation() {
  // The key depends on origin, scope, account and operation id together, so the tests can cancel
  // or occupy the very entry that the flow registers.
  return derive_command_operation_id(desktop_api::kApiBase, terminal_identity::kScope, "user-1",
                                     kOperationId)
      .value();
}

// A lock that cannot be taken gives false, so true means that the list was really read and had no
// entry.
bool broker_empty(Broker& broker) {
  auto active = broker.active.lock();
  return active && (*active)->empty();
}

struct GrantFlow : GovernedTest {
  // One execution with every double behind the platform's interfaces.
  Json execute() {
    // Takes the value directly, so this helper is for runs that end in a reply, uncertain ones
    // included; refusals are tested through message().
    const GrantFlowServices services = flow_services();
    return run_command_execution(services, broker, execute_request(selection())).value();
  }
  // The flow's uncertain result: nothing was dispatched, the entry is gone.
  void expect_uncertain(const Json& reply) {
    EXPECT_EQ(reply["outcome"], "unknown") << reply.dump();
    EXPECT_EQ(reply["code"], kUncertain);
    // The id stays null even in the tests where the consume request reached the peer.
    EXPECT_TRUE(reply["consumption_id"].is_null());
    EXPECT_TRUE(reply["exit_code"].is_null());
    EXPECT_EQ(reply["retry_authorized"], false);
    // The recorded dispatches are not cleared between runs, so this covers each run the test has
    // made so far.
    EXPECT_TRUE(adapter.dispatches.empty());
    EXPECT_TRUE(broker_empty(broker));
  }
};

TEST_F(GrantFlow, TheProductPathEndsAtTheInspectionAndTouchesNoGrantStorage) {
  const GrantFlowServices services = flow_services(true);
  EXPECT_EQ(message(run_command_execution(services, broker, execute_request(selection()))),
            "The printf diagnostic adapter is unavailable on this platform.");
  // No opening and an empty grant log place the refusal before both grant storage and the first
  // grant request.
  EXPECT_EQ(storage_opens, 0);
  EXPECT_FALSE(std::filesystem::exists(grant_storage()));
  EXPECT_TRUE(peer.command_grant_log().empty());
  // A refusal must release the registration as well, or the command would count as running from
  // then on.
  EXPECT_TRUE(broker_empty(broker));
}

TEST_F(GrantFlow, WithoutCommandSigningRootsNothingIsRequested) {
  GrantFlowServices services = flow_services();
  services.signing_roots = "{}";
  // Drops the requests that SetUp() caused by signing in and enrolling, so an empty list means
  // that the flow itself sent nothing.
  peer.clear_requests();
  EXPECT_EQ(message(run_command_execution(services, broker, execute_request(selection()))),
            "Command signing roots are not provisioned. Dispatch is unavailable.");
  EXPECT_TRUE(peer.requests().empty());
  // Unreadable roots get a different sentence from an empty set, but they stop the flow at the
  // same early point.
  services.signing_roots = "not json";
  EXPECT_EQ(message(run_command_execution(services, broker, execute_request(selection()))),
            "Command signing roots are not provisioned.");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(GrantFlow, TheChecksRefuseBeforeAnyGrantIsRequested) {
  // Each row makes one change to a valid setup. The change receives the whole fixture, because it
  // may have to alter the peer's answers, the policy distribution or the entry itself.
  const struct {
    const char* name;
    std::function<void(GovernedTest&)> change;
    std::string refusal;
  } cases[] = {
      {"revoked device",
       [](GovernedTest& t) {
         t.peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
           if (kind == "devices") answer["devices"][0]["status"] = "revoked";
         });
       },
       "The active enrolled device key does not match this application."},
      {"device listed twice",
       [](GovernedTest& t) {
         t.peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
           // Both copies match the enrolled key, yet the answer is refused: the device has to be
           // listed exactly once.
           if (kind == "devices") answer["devices"].push_back(answer["devices"][0]);
         });
       },
       "The active enrolled device key does not match this application."},
      {"devices not a list",
       [](GovernedTest& t) {
         t.peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
           // An object in place of the array is an unusable answer and gets its own sentence,
           // unlike a proper list without a usable device.
           if (kind == "devices") answer["devices"] = nlohmann::json::object();
         });
       },
       "Device authority unavailable."},
      {"no signed bundle",
       [](GovernedTest& t) { t.peer.set_policy_distribution({.with_bundle = false}); },
       "Fresh signed policy is required for command execution."},
      {"review without entry",
       [](GovernedTest& t) {
         t.peer.set_answer_editor([](const std::string& kind, nlohmann::json& answer) {
           if (kind == "review") answer.erase("entry");
         });
       },
       "Command review invalid."},
      {"another executable digest",
       [](GovernedTest& t) {
         review::Entry changed = t.entry;
         // The entry is resealed, stored and served again, so selection, digest and served review
         // agree with each other and only the executable profile is left to object to.
         changed.record.profile.executable_digest = std::string(64, '0');
         test_support::reseal_review(changed);
         t.entry = changed;
         t.serve_review(changed);
       },
       "The exact immutable review or finite executable profile changed. Create a new reviewed "
       "proposal."},
  };
  for (const auto& c : cases) {
    // Undoes the row before: the editor and the distribution go back to their defaults, and the
    // entry is rebuilt because a row may have replaced it.
    peer.set_answer_editor({});
    peer.set_policy_distribution({});
    entry = review_entry();
    serve_review(entry);
    // Comes after the reset and before selection() is called, since a row that replaces the entry
    // also changes the digest to be selected.
    c.change(*this);
    const GrantFlowServices services = flow_services();
    EXPECT_EQ(message(run_command_execution(services, broker, execute_request(selection()))),
              c.refusal)
        << c.name;
    EXPECT_TRUE(peer.command_grant_log().empty()) << c.name;
    EXPECT_TRUE(broker_empty(broker)) << c.name;
  }
}

TEST_F(GrantFlow, TheJournalAtTheDispatchAuthorizationHoldsTheThreePhases) {
  const GrantFlowServices services = flow_services();
  // Runs the flow up to the point where the adapter would be called, and leaves the dispatch in
  // the test's hands.
  auto authorized = authorize_command_execution(services, broker, execute_request(selection()));
  ASSERT_TRUE(authorized) << authorized.error().message;
  // A null pointer would mean that the flow had ended with something other than a dispatch, so the
  // test must stop before using it.
  auto* dispatch = std::get_if<CommandDispatch>(&authorized->outcome);
  ASSERT_NE(dispatch, nullptr);
  // The state carried by the dispatch and the one loaded from disk must match. Neither has
  // dispatch_boundary yet; that phase shows up in the journal of a complete run.
  EXPECT_EQ(phases(dispatch->journal.state),
            (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::consumed}));
  EXPECT_EQ(phases(terminal_command_journal::load_command_journal(data / "journal").value()),
            (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::consumed}));
  const auto& command = std::get<policy::boundary::CommandOperation>(dispatch->request.operation);
  EXPECT_EQ(command.adapter.executable, "/usr/bin/printf");
  EXPECT_EQ(command.argv, (std::vector<std::string>{"%s", "VAREX_REVIEW_OK"}));
  // Compares addresses and not values: the dispatch must hold the very flag of the registration,
  // or a cancel through the broker would not reach the worker.
  EXPECT_EQ(dispatch->cancel.get(), authorized->guard->cancel_flag().get());
  // The grant-trust state was committed beside the journals.
  EXPECT_TRUE(std::filesystem::is_directory(grant_storage() / "journals"));
  EXPECT_EQ(consume_posts(), 1u);
  const Json grant_request = Json::parse(peer.command_grant_log().front().body);
  // Ten members without a batch; the request for a batch target further down has eleven.
  EXPECT_EQ(grant_request["request"].size(), 10u);
  const std::string signature = grant_request["signature"];
  // Without padding, 64 bytes take 86 base64 characters: 512 bits divided by 6 is 85.3, rounded
  // up. The next check rules out the plus, slash and equals signs, which the unpadded URL form
  // does not use.
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(signature.find_first_of("+/="), std::string::npos);
}

TEST_F(GrantFlow, AConflictingConsumeIsUncertainAndFinishesTheJournal) {
  peer.set_consume_answer(test_support::hosted_api::Peer::ConsumeAnswer::conflict);
  expect_uncertain(execute());
  const auto journal = terminal_command_journal::load_command_journal(data / "journal").value();
  // The journal goes from consume_pending straight to finished. The consumed phase is missing
  // because the conflict confirmed no consumption, and the closing event keeps the journal from
  // ending on a pending step.
  EXPECT_EQ(phases(journal),
            (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::finished}));
  EXPECT_EQ(journal.events.back().data.outcome, terminal_command_journal::Outcome::unknown);
}

TEST_F(GrantFlow, AReplayedConsumptionIsUncertainAndSentOnce) {
  peer.set_consume_answer(test_support::hosted_api::Peer::ConsumeAnswer::replayed);
  expect_uncertain(execute());
  // One post shows that the flow does not send the consume again to settle the doubt.
  EXPECT_EQ(consume_posts(), 1u);
}

TEST_F(GrantFlow, AChangedTargetAfterTheConsumeIsUncertain) {
  // Each variant breaks one thing: the first changes the status at the same generation, the second
  // raises the generation to 2 while the status stays current.
  for (auto target : {session_target("revoked"), session_target("current", 2)}) {
    // Puts the valid target back, which the hook of the previous round replaced.
    peer.set_session_target(kSessionId, session_target());
    // The grant is issued for generation 1; the final check then reads the
    // changed target.
    peer.set_request_hook([this, target](const httplib::Request& request) {
      // Switches the target only when the consume arrives, so everything the flow read before that
      // still matched.
      if (request.path.ends_with("/consume")) peer.set_session_target(kSessionId, target);
    });
    // Both rounds run the same operation, so the journal of the first must be gone before the
    // second starts.
    std::filesystem::remove_all(data / "journal");
    expect_uncertain(execute());
    peer.set_request_hook({});
  }
}

TEST_F(GrantFlow, ACancellationDuringTheConsumeIsUncertain) {
  const std::string operation = running_operation();
  peer.set_request_hook([this, operation](const httplib::Request& request) {
    // The hook cannot report a failed cancel, so the result is dropped; the reply checked below
    // shows whether the cancel took hold.
    if (request.path.ends_with("/consume")) (void)cancel_active_command(broker, operation);
  });
  // The consume was already on its way when the flag went up, so the flow can no longer give a
  // plain refusal. The next test cancels one request earlier and gets one.
  expect_uncertain(execute());
  EXPECT_EQ(consume_posts(), 1u);
}

TEST_F(GrantFlow, ACancellationBeforeTheConsumeIsARefusal) {
  const std::string operation = running_operation();
  peer.set_request_hook([this, operation](const httplib::Request& request) {
    // Fires on the grant request, which comes before the consume; the flow notices the raised flag
    // at a later gate.
    if (request.path.ends_with("/command-grants")) (void)cancel_active_command(broker, operation);
  });
  const GrantFlowServices services = flow_services();
  EXPECT_EQ(message(run_command_execution(services, broker, execute_request(selection()))),
            "Command cancelled or application identity changed.");
  // Nothing was consumed, so there is no doubt to report and the answer can be a refusal.
  EXPECT_EQ(consume_posts(), 0u);
  // The grant was verified and its journal opened before the refusal.
  EXPECT_EQ(phases(terminal_command_journal::load_command_journal(data / "journal").value()),
            (std::vector<Phase>{Phase::received}));
}

TEST_F(GrantFlow, ABatchTargetsRequestCarriesItsReferenceAndIsJournaledFirst) {
  namespace batch_broker = terminal_batch_broker;
  // The batch starts at the present time, because the flow's services use the system clock.
  const std::uint64_t now = current_unix_time(system_clock()).value();
  auto controller = terminal_batch_controller::begin_batch_journal(
      data / "batch", test_support::batch_binding(policy::testing::batch_plan({0, 1, 2}), now),
      now);
  ASSERT_TRUE(controller) << controller.error().message;
  batch_broker::Broker batches;
  auto job = batch_broker::launch_batch_job(batches, "key", std::move(*controller)).value();
  auto registered = register_active_command(broker, std::string(64, 'b'));
  ASSERT_TRUE(registered);
  // The batch child gets the command's own cancel flag, so batch and command share one switch.
  auto handle = batch_broker::register_batch_child(*job, 0, registered->cancel_flag(), now);
  ASSERT_TRUE(handle) << handle.error().message;

  const GrantFlowServices services = flow_services();
  // acquire_command_grant is called directly here, below the entry points used elsewhere, so the
  // test has to fetch the identity and its device key itself.
  const auto identity =
      terminal_identity::fetch_app_identity(services.policy.identity, desktop_api::kApiBase,
                                            terminal_identity::kScope, false)
          .value();
  const Selection exact = selection();
  const auto outcome = acquire_command_grant(
      services, {desktop_api::kApiBase, "user-1", terminal_identity::kScope, exact,
                 identity.device_key, *registered, client->account_generation(), *handle});
  // The peer grants the request for its batch target, but this plan's
  // target names another proposal: the batch journal refuses to bind it.
  EXPECT_EQ(message(outcome), "Batch journal transition denied.");
  // The refusal falls between the grant and its consumption, so the grant is left unused.
  EXPECT_EQ(consume_posts(), 0u);
  const Json sent = Json::parse(peer.command_grant_log().at(0).body)["request"];
  // The ten members of a plain request and batch.
  EXPECT_EQ(sent.size(), 11u);
  // The handle can still be used after the refusal; the reference read from it now must equal the
  // one that was sent.
  const auto reference = batch_broker::check_batch_target_available(*handle).value();
  EXPECT_EQ(sent["batch"], terminal_batch::to_json(reference));
  // The batch journal held the begun request before it was sent.
  auto held = batch_broker::lock_batch_controller(*job->controller);
  ASSERT_TRUE(held);
  bool begun = false;
  // Searches all events, since the begun grant need not be the first or the last of them. held
  // keeps the lock while the journal behind it is read.
  for (const auto& event : (*held)->journal.events)
    begun |=
        std::holds_alternative<terminal_batch_controller::action::BeginGrant>(event.data.action);
  EXPECT_TRUE(begun);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
struct CommandExecute : GovernedTest {};

TEST_F(CommandExecute, TheAdapterDoubleRunsTheCommandAndRecordsItsPhases) {
  const GrantFlowServices services = flow_services();
  const Json reply = run_command_execution(services, broker, execute_request(selection())).value();
  std::vector<std::string> order;
  // Collects the names in the order in which the reply holds them, so the comparison covers the
  // order of all fifteen members and not just their presence.
  for (const auto& [name, value] : reply.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "schema_version", "tenant_id", "workspace_id", "operation_id", "proposal_id",
                       "revision", "review_digest", "grant_id", "consumption_id", "outcome", "code",
                       "exit_code", "output_digest", "public_output", "retry_authorized"}));
  EXPECT_EQ(reply["outcome"], "succeeded");
  EXPECT_EQ(reply["operation_id"], kOperationId);
  EXPECT_EQ(reply["public_output"], "VAREX_REVIEW_OK");
  EXPECT_EQ(reply["retry_authorized"], false);
  ASSERT_EQ(adapter.dispatches.size(), 1u);
  // The reply must name the same grant and consumption that the adapter was given.
  EXPECT_EQ(reply["grant_id"], adapter.dispatches[0].grant_id);
  EXPECT_EQ(reply["consumption_id"], adapter.dispatches[0].consumption_id);
  // The optional is dereferenced only when the check fails, which is when it holds a text.
  EXPECT_FALSE(adapter.journal_refusal) << *adapter.journal_refusal;
  // A complete run adds dispatch_boundary, started and finished to the three phases present at the
  // authorization.
  EXPECT_EQ(phases(terminal_command_journal::load_command_journal(data / "journal").value()),
            (std::vector<Phase>{Phase::received, Phase::consume_pending, Phase::consumed,
                                Phase::dispatch_boundary, Phase::started, Phase::finished}));
  EXPECT_TRUE(broker_empty(broker));
  // The cancel flag the adapter held was raised when the execution ended.
  EXPECT_TRUE(adapter.dispatches[0].cancel->load());
}

TEST_F(CommandExecute, AWorkerSentenceIsAnUncertainDispatchAndALostWorkerASentence) {
  test_support::RecordingCommandAdapter refusing(fail("adapter refused"));
  GrantFlowServices services = flow_services();
  // The services hold a plain pointer to this local adapter, which is declared before them and so
  // outlives them.
  services.platform.adapter = &refusing;
  const Json reply = run_command_execution(services, broker, execute_request(selection())).value();
  EXPECT_EQ(reply["outcome"], "unknown");
  EXPECT_EQ(reply["code"], "dispatch_outcome_uncertain");
  EXPECT_EQ(reply["grant_id"], refusing.dispatches.at(0).grant_id);
  // Unlike an uncertain consume, this reply keeps the consumption id: the consumption was
  // confirmed before the adapter was called, and only the result of the dispatch is in doubt.
  EXPECT_EQ(reply["consumption_id"], refusing.dispatches.at(0).consumption_id);
  EXPECT_TRUE(reply["exit_code"].is_null());
  EXPECT_TRUE(reply["public_output"].is_null());

  // The same operation is authorized a second time, so the journal of the first run has to go.
  std::filesystem::remove_all(data / "journal");
  auto authorized = authorize_command_execution(services, broker, execute_request(selection()));
  ASSERT_TRUE(authorized) << authorized.error().message;
  // The authorization holds the registration, so the command stays listed until
  // finish_command_execution takes it over by move and ends it.
  EXPECT_FALSE(broker_empty(broker));
  // Passing no report at all stands for a worker that stopped without an answer. That gives an
  // error sentence, while an adapter that returns an error gives an uncertain reply, as above.
  EXPECT_EQ(message(finish_command_execution(std::move(*authorized), std::nullopt)),
            "Command worker stopped; outcome is uncertain.");
  EXPECT_TRUE(broker_empty(broker));
}

TEST_F(CommandExecute, TheSelectionAndTheRunningCommandAreChecked) {
  const GrantFlowServices services = flow_services();
  // Revisions 0 and 129 and an upper-case letter in the digest or the proposal id are each tried
  // on a fresh copy, so one bad member is enough for the refusal.
  for (auto change : std::vector<std::function<void(Selection&)>>{
           [](Selection& s) { s.revision = 0; }, [](Selection& s) { s.revision = 129; },
           [](Selection& s) { s.review_digest[0] = 'A'; },
           [](Selection& s) { s.proposal_id[0] = 'A'; }}) {
    Selection changed = selection();
    change(changed);
    EXPECT_EQ(message(run_command_execution(services, broker, execute_request(changed))),
              "Invalid exact command selection.");
  }
  const std::string operation = running_operation();
  {
    // The registration lives in this block only. Leaving the block frees the operation, which the
    // authorization below depends on.
    auto running = register_active_command(broker, operation);
    ASSERT_TRUE(running);
    EXPECT_EQ(message(run_command_execution(services, broker, execute_request(selection()))),
              "Command already in progress or broker at capacity.");
  }
  // An origin with trailing "/" meets the same operation.
  auto again = authorize_command_execution(
      services, broker,
      {std::string(desktop_api::kApiBase) + "//", terminal_identity::kScope, selection()});
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(again->guard);
  // The two trailing slashes are dropped before the key is derived. Otherwise another spelling of
  // the origin would give a second key, and the same command could run twice at once.
  EXPECT_EQ(again->guard->operation_id(), operation);
}

struct CommandCancel : GovernedTest {};

TEST_F(CommandCancel, RaisesTheFlagOfTheSameOperationOnly) {
  const std::string operation = running_operation();
  // Nothing is registered yet, so a well-formed request finds no entry to cancel.
  EXPECT_EQ(message(cancel_command_execution(*client, broker, desktop_api::kApiBase,
                                             terminal_identity::kScope, kOperationId)),
            "No matching active command.");
  std::string upper = kOperationId;
  // Turns 3f2c1b0a into Ff2c1b0a, which is still hexadecimal and of the same length, so the
  // refusal rests on the upper-case letter.
  upper[0] = 'F';
  // Emptied so that the check below can show that the id is judged before the peer is asked
  // anything.
  peer.clear_requests();
  EXPECT_EQ(message(cancel_command_execution(*client, broker, desktop_api::kApiBase,
                                             terminal_identity::kScope, upper)),
            "Invalid command cancellation.");
  EXPECT_TRUE(peer.requests().empty());

  auto running = register_active_command(broker, operation);
  ASSERT_TRUE(running);
  const Json reply =
      cancel_command_execution(*client, broker, std::string(desktop_api::kApiBase) + "/",
                               terminal_identity::kScope, kOperationId)
          .value();
  // The reply confirms only that a cancel was requested; rollback_claimed stays false, so the
  // caller is not told that anything was undone.
  EXPECT_EQ(reply.dump(), R"({"schema_version":1,"operation_id":")" + std::string(kOperationId) +
                              R"(","cancel_requested":true,"rollback_claimed":false})");
  EXPECT_TRUE(running->cancelled());
  // The account that goes into the key is asked from the peer, and that is the only request a
  // cancel makes.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/api/auth/me");

  // Another account's cancellation finds nothing.
  ASSERT_EQ(login("bob@example.test", "pw-bob").value().status, 200);
  // The registration is still in the broker, but under the key derived for user-1. The key derived
  // for the new account differs, so the lookup misses and that command keeps its entry.
  EXPECT_EQ(message(cancel_command_execution(*client, broker, desktop_api::kApiBase,
                                             terminal_identity::kScope, kOperationId)),
            "No matching active command.");
}

}  // namespace grant_flow_test
}  // namespace
}  // namespace tessaline::terminal_command_broker
