// The local clients of the personal assistant for road tests: a runner
// that answers scripted outputs by the command's arguments (what a real
// client would have printed) and records every invocation it was handed,
// and a fixture on top of the personal terminal world with fake clients
// (shell scripts that are never started) under its temporary HOME, a
// temporary TMPDIR for the run directories, a selected real shell and a
// prepared preview whose re-capture matches.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/personal_preview.h"
#include "tests/support/personal_terminal.h"

namespace tessaline::test_support {

inline constexpr const char* kCodexSentence =
    "Embedded Codex requires verified official client 0.163.0. Install a supported client or open "
    "Codex in Connections.";
inline constexpr const char* kGrokSentence =
    "Embedded Grok requires verified official Grok Build 1.0.62 [alpha]. Install a supported "
    "official client yourself, then retry; no automatic update is performed.";

class ScriptedClientRunner final : public personal_ai::ClientRunner {
 public:
  struct Call {
    personal_ai::LocalClient client;
    std::vector<std::string> arguments;
    std::string input;
    std::string working_directory;
    bool working_directory_existed = false;
  };

  // The output for a command whose arguments end with `last` (the probe's
  // own words); an unscripted command answers the client's sentence.
  void answer(const std::string& last, personal_ai::ClientOutput output) {
    std::lock_guard lock(mutex_);
    outputs_[last] = std::move(output);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    outputs_.clear();
    calls_.clear();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The arguments of each call, joined by spaces.
  std::vector<std::string> probes() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.arguments.empty() ? "" : tail(call));
    return out;
  }

  personal_ai::PersonalResult<personal_ai::ClientOutput> run(
      personal_ai::LocalClient client, const personal_ai::ChildCommand& command,
      std::string_view input, std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mutex_);
    Call call{client, command.arguments, std::string(input), command.working_directory.value_or(""),
              false};
    call.working_directory_existed =
        !call.working_directory.empty() && std::filesystem::is_directory(call.working_directory);
    calls_.push_back(call);
    for (const auto& [last, output] : outputs_) {
      if (tail(call).ends_with(last)) return output;
    }
    return std::unexpected(personal_ai::client_unverified(client));
  }

 private:
  static std::string tail(const Call& call) {
    std::string joined;
    for (const std::string& argument : call.arguments) {
      if (!joined.empty()) joined += ' ';
      joined += argument;
    }
    return joined;
  }
  mutable std::mutex mutex_;  // guards outputs_ and calls_; a leaf lock
  std::map<std::string, personal_ai::ClientOutput> outputs_;
  std::vector<Call> calls_;
};

// A command for `program` with these arguments and nothing else.
inline personal_ai::ChildCommand client_command(std::string program,
                                                std::vector<std::string> arguments = {}) {
  personal_ai::ChildCommand command;
  command.program = std::move(program);
  command.arguments = std::move(arguments);
  return command;
}

inline personal_ai::ClientOutput printed(std::string standard_output, int exit_code = 0,
                                         std::string standard_error = "") {
  return {exit_code, std::move(standard_output), std::move(standard_error)};
}

class PersonalClientTest : public PersonalTerminalTest {
 protected:
  bool needs_keyring() const override { return false; }
  void SetUp() override {
    PersonalTerminalTest::SetUp();
    std::filesystem::create_directories(temporary());
    ::setenv("TMPDIR", temporary().c_str(), 1);
    start_terminal();
    selection = select();
  }
  std::filesystem::path temporary() const { return root.path() / "tmp"; }
  // A fake client at HOME/.local/bin/name; it is found, never started.
  void install_client(const std::string& name) const {
    const auto path = home() / ".local/bin" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 99\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // The run directories left in TMPDIR.
  std::size_t run_directories() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temporary())) {
      if (entry.path().filename().string().starts_with("varex-personal-ai-")) ++count;
    }
    return count;
  }
  std::shared_ptr<personal_ai::PersonalConnectionLease> lease(personal_ai::Provider provider,
                                                              std::string model) {
    auto out = std::make_shared<personal_ai::PersonalConnectionLease>();
    out->resolved.configuration = {provider, std::move(model), std::nullopt};
    out->current = std::make_shared<std::atomic<bool>>(true);
    return out;
  }
  personal_ai::ClientRunContext run_context(
      std::shared_ptr<personal_ai::PersonalConnectionLease> l) {
    return {.app = handle(), .selection = selection, .lease = std::move(l), .runner = &runner};
  }
  // A preview of `l` whose re-capture always matches; its freshness facts.
  personal_ai::PreviewFreshness prepare(std::shared_ptr<personal_ai::PersonalConnectionLease> l) {
    terminal::context::ContextPreview projection;
    projection.items.push_back(terminal::context::ContextItem{
        terminal::context_live::LiveCitation{}, SecretString("out\n"), std::nullopt});
    auto object = terminal::personal_owner::prepare_personal_ai_preview(
        owner(), selection, std::move(projection), std::move(l), "q");
    EXPECT_TRUE(object.has_value());
    personal_ai::PreviewFreshness out;
    out.request_id = (*object)["request_id"].get<std::string>();
    out.expires_at = owner().clock->steady_now() + terminal::personal_owner::kPreviewLifetime;
    out.recapture =
        [](const terminal::session::Binding&,
           const terminal::context::ContextPreview&) -> Result<terminal::context_live::Freshness> {
      return terminal::context_live::Freshness{1, 1, false};
    };
    return out;
  }

  terminal::personal_owner::PersonalSelection selection;
  ScriptedClientRunner runner;
};

}  // namespace tessaline::test_support
