// The arms of the terminal context command against the hosted API peer:
// the signed-in account's registered session running a real shell (HOME a
// temporary directory) attached by one view, its binding verified online,
// the scope's recording key in a key store of the test's own, scripted
// dialogs, a data directory, and the arms' services over all of them. The
// owned local AI runtime is the runtime double; local AI validation is on
// unless a test switches it off.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/credential_store_memory.h"
#include "platform/shell/headless.h"
#include "src/records/record_reader.h"
#include "src/terminal/context_actions/context_arm_services.h"
#include "src/terminal/context_actions/context_consent_ipc.h"
#include "src/terminal/context_actions/context_store_actions.h"
#include "src/terminal/context_actions/context_workspace_actions.h"
#include "src/terminal/diagnosis/context_live_policy.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal_provider/records/local_profile.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context_actions/live_review_fixture.h"
#include "tests/terminal/diagnosis/local_ai_fixture.h"
#include "tests/terminal/session/session_fixture.h"
#include "tests/terminal/session/terminal_fixture.h"

namespace tessaline::terminal::testing {

// "ok: <answer>", or the failure's sentence.
inline std::string outcome(const Result<Json>& result) {
  return result ? "ok: " + result->dump() : result.error().message;
}

class ContextArmsTest : public TerminalCommandTest {
 public:
  void SetUp() override {
    TerminalCommandTest::SetUp();
    if (HasFatalFailure()) return;
    sign_in();
    authority_ = started_authority();
    if (HasFailure()) return;
    diagnosis().local_ai_slot->runtime_platform = runtime_;
    start_shell();
  }
  void TearDown() override {
    context_request_ownership::clear_retained_request(*diagnosis().local_request_owner);
    context_local_setup::release_owned_slot(*diagnosis().local_ai_slot);
    EXPECT_TRUE(eventually(
        [&] { return !context_local_setup::local_ai_slot_active(*diagnosis().local_ai_slot); }));
    session::shutdown_all_sessions(host());
    TerminalCommandTest::TearDown();
  }

  void start_shell() {
    start_printing_shell(host(), authority_, client().account_counter(), view_, session_,
                         attachment_);
  }

  // The outcome the one audit file of the data directory records now.
  std::string audit_outcome() {
    std::vector<std::filesystem::path> files;
    std::error_code missing;
    for (const auto& entry :
         std::filesystem::directory_iterator(data_.path() / "local-ai-audit", missing))
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    if (files.size() != 1) return "audit files: " + std::to_string(files.size());
    std::ifstream in(files[0]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = local_ai_audit::read_local_ai_audit_record(text);
    if (!record) return record.error().message;
    return std::string(records::enum_text(record->outcome));
  }

  // The scope's recording key, created as a recording would.
  void create_recording_key() {
    const capture_store::RecordingKeyScope scope{authority_.origin, authority_.owner_id,
                                                 authority_.tenant_id, authority_.workspace_id};
    auto key = recording_keys_.open(kApp, scope, data_.path() / "terminal-keys", true);
    ASSERT_TRUE(key) << ::tessaline::test_support::message(key);
  }

  // The workspace registry holding the fixed local profile at generation 7.
  void serve_local_registry() {
    peer.set_provider_registry(nlohmann::json::parse(
        records::write_json(
            terminal_provider::Registry{{terminal_provider::build_fixed_local_profile()}, 7})
            .dump()));
  }

  context_arms::ContextArmServices arms(bool validation = true) {
    return context_arms::ContextArmServices{
        .client = client(),
        .owners = diagnosis(),
        .host = host(),
        .application_identifier = kApp,
        .load_identity = services.load_identity,
        .dialogs = &dialogs_,
        .data_directory = data_.path(),
        .keys = &recording_keys_,
        .window = std::string("main"),
        .local_ai_validation = terminal_provider::LocalAiValidation{validation}};
  }

  // What the send's consent step and live request policy reach: the
  // scripted dialogs over the calling window "main", the credential store
  // and the data directory of the test.
  context_consent_ipc::ConsentServices consent_services() {
    context_consent_ipc::ConsentServices consent;
    consent.sources = {&client(), diagnosis(), &host(),
                       review_tasks::ScopeStoreAccess{kApp, data_.path(), &recording_keys_}};
    consent.dialogs = &dialogs_;
    consent.window = "main";
    consent.application_identifier = kApp;
    consent.load_device_identity = services.load_identity;
    return consent;
  }
  context_live_policy::LivePolicyServices live_policy_services() {
    return live_policy_services_over(host(), client(), diagnosis(), services.load_identity, cell_,
                                     state_lock_, data_.path());
  }

  Result<Json> workspace_action(const ipc::ContextAction& action) {
    return context_workspace_actions::run_workspace_action(arms(), reference_record(), action);
  }

  // A two-line text file pinned through the import dialog: its document id.
  std::string pin_document() {
    const std::filesystem::path file = data_.path() / "notes.txt";
    std::ofstream(file, std::ios::binary) << "first line\nsecond line\n";
    dialogs_.answer_location(shell::ChosenLocation{true, file.string()});
    auto pinned =
        workspace_action(ipc::context_action::ImportDocument{records::DocumentKind::file});
    EXPECT_TRUE(pinned) << outcome(pinned);
    return pinned ? (*pinned)["document"]["document_id"].get<std::string>() : std::string();
  }

  // The document's two lines compiled into a saved context: its id.
  std::string compile_document(const std::string& document_id) {
    auto compiled = workspace_action(ipc::context_action::Compile{
        context::ContextRequest{{context::DocumentSelection{document_id, 1, 2}}, 65'536, 65'536}});
    EXPECT_TRUE(compiled) << outcome(compiled);
    return compiled ? (*compiled)["preview"]["context_id"].get<std::string>() : std::string();
  }

  // The fixed local profile of the served registry as the saved context's
  // AI destination.
  ipc::PreparationRequest local_destination_of(const std::string& context_id,
                                               std::uint64_t generation = 7) {
    return ipc::PreparationRequest{context_id, "tessaline-local-ollama", "qwen2.5:14b-instruct",
                                   "json", generation};
  }

  // The saved context with the fixed local profile as its AI destination,
  // saved anew: its id.
  std::string prepare_destination(const std::string& context_id) {
    auto prepared =
        workspace_action(ipc::context_action::PrepareInference{local_destination_of(context_id)});
    EXPECT_TRUE(prepared) << outcome(prepared);
    return prepared ? (*prepared)["preview"]["context_id"].get<std::string>() : std::string();
  }

  std::size_t posts_to(const std::string& suffix) {
    std::size_t count = 0;
    for (const auto& r : peer.requests())
      count += r.method == "POST" && r.path.ends_with(suffix) ? 1 : 0;
    return count;
  }

  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  platform::CredentialStoreCell cell_{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return credentials_; }};
  terminal_distribution::PolicyStateLock state_lock_;
  std::shared_ptr<RuntimeDouble> runtime_ = std::make_shared<RuntimeDouble>();
  shell::ScriptedDialogs dialogs_;
  tessaline::test_support::TempDir data_;
  platform::MemoryCredentialStore recording_credentials_;
  capture_store::RecordingKeyStore recording_keys_{recording_credentials_};
  session::Binding authority_;
  session::SessionHandle session_;
  RecordingView view_;
  std::string attachment_;
};

}  // namespace tessaline::terminal::testing
