// The command examples of docs/COMMANDS.md sent in order through the whole
// program (`tessaline --headless`) against the standalone development peer
// and the canned model runtime inside a real keyring, each placeholder
// filled from the answer that gives it and each dialog step sent with its
// dialog answers: every step answers as the examples file says, every
// dialog answer is taken by a dialog of its step, and no command of the
// table meets a route the peer lacks or a record it does not have (an
// answer naming a 404). The program runs where no client it looks for
// outside HOME is installed, whatever the host has, so the client and
// secure-network steps answer as printed on any machine.
#include "src/lib/command_examples.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "src/lib/dispatch.h"
#include "tests/support/child_process.h"
#include "tests/support/headless_app.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/support/readme_section.h"
#include "tests/support/recording_fixture.h"

namespace tessaline {
namespace command_examples_test {

struct SentStep {
  const lib::ExampleStep* step = nullptr;
  Json answer;  // the runner's answer line
};

// Sends one more request after the examples, its dialogs answered first:
// the runner's answer line.
using SendRequest = std::function<Json(const std::string& command, const Json& args,
                                       const std::vector<Json>& dialogs)>;

struct Walk {
  // Run after the last example step, with the values the steps gave.
  std::function<void(const SendRequest&, const std::map<std::string, Json>& values)> after;
  lib::CommandExamples examples;
  std::vector<SentStep> sent;
  std::vector<std::pair<std::string, Json>> sent_after;  // command, answer
  std::vector<std::string> unknown_routes;               // as the peer listed them
  // The ids of the dialog lines sent, and the runner's reports of answers
  // no dialog took as given (dropped or refused).
  std::vector<Json> dialog_answers;
  std::vector<Json> dialog_reports;
};

std::string read_source_file(const std::string& relative) {
  std::ifstream in(test_support::source_path(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The runner's answer to request `id`; channel lines on the way add their
// raw output to `output`, reports of dialog answers go to `reports`.
Json answer_to(test_support::ChildProcess& program, const Json& id, std::string& output,
               std::vector<Json>& reports) {
  while (auto line = program.read_line(std::chrono::seconds(60))) {
    const Json message = Json::parse(*line);
    if (message.contains("channel")) {
      const std::string bytes = test_support::decode_base64(message["base64"]);
      if (!bytes.empty() && bytes[0] == 1) output += bytes.substr(1);
      continue;
    }
    if (message.contains("dialog")) {
      reports.push_back(message);
      continue;
    }
    if (message["id"] == id) return message;
  }
  return Json{{"id", id}, {"ok", false}, {"error", "no answer"}};
}

bool wait_for_output(test_support::ChildProcess& program, const std::string& text,
                     std::string& output) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const auto line = program.read_line(std::chrono::milliseconds(200));
    if (!line) continue;
    const Json message = Json::parse(*line);
    if (!message.contains("channel")) continue;
    const std::string bytes = test_support::decode_base64(message["base64"]);
    if (!bytes.empty() && bytes[0] == 1) output += bytes.substr(1);
  }
  return true;
}

std::vector<std::string> peer_unknown_routes() {
  const auto listed = test_support::run_program(
      {"curl", "-s", "--max-time", "5", "http://127.0.0.1:8787/api/test/unknown-routes"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const Json answer = Json::parse(listed.out, nullptr, false);
  if (!answer.is_object() || !answer.contains("routes")) return {"<no answer: " + listed.out + ">"};
  return answer["routes"].get<std::vector<std::string>>();
}

// The program's command line in a mount namespace of its own where none of
// the clients it looks for outside HOME is installed: each directory of
// theirs that the host has is overlaid, read-only, with `layer`, a layer of
// whiteouts for their names, so the rest of it stays (/bin/sh links into
// /usr/bin). Making whiteouts and mounting need root; CI runs as root.
std::vector<std::string> program_without_host_clients(const std::filesystem::path& layer) {
  for (const char* name : {"aws", "claude", "codex", "gh", "grok", "tailscale", "Tailscale.app"}) {
    const std::filesystem::path whiteout = layer / name;
    EXPECT_EQ(::mknod(whiteout.c_str(), S_IFCHR, ::makedev(0, 0)), 0) << whiteout;
  }
  std::vector<std::string> command = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "program=$0 layer=$1; shift; for directory; do mount -t overlay overlay -o "
      "lowerdir=\"$layer\":\"$directory\" \"$directory\" || exit 125; done; exec \"$program\" "
      "--headless",
      test_support::binary_path("tessaline"),
      layer.string()};
  for (const char* directory : {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin", "/Applications"})
    if (std::filesystem::is_directory(directory)) command.emplace_back(directory);
  return command;
}

// Every step of the examples file that is sent, in order, against a fresh
// program and peer.
void walk_examples(Walk& walk) {
  ASSERT_EQ(::geteuid(), 0u) << "hiding the host's clients from the program needs root (CI runs "
                                "as root)";
  auto examples = lib::read_command_examples(
      read_source_file("tools/command_reference/examples.json"), lib::command_table());
  ASSERT_TRUE(examples) << examples.error().message;
  walk.examples = std::move(*examples);
  test_support::PeerProcess peer;
  ASSERT_TRUE(peer.ready()) << "the hosted API peer did not start on port 8787";
  // The canned model runtime on Ollama's address, as scripts/run starts it,
  // for the terminal assistant's steps.
  test_support::ChildProcess runtime(
      {test_support::binary_path("tests/peers/local_runtime"), "--port", "11434"});
  const auto listening = runtime.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(listening && listening->starts_with("local_runtime listening on "))
      << "the canned model runtime did not start on port 11434";
  test_support::TempDir hidden_clients;
  test_support::ChildProcess program(program_without_host_clients(hidden_clients.path()));
  ASSERT_TRUE(program.running());
  test_support::TempDir saved_files;

  std::map<std::string, Json> values;
  for (const lib::ExamplePlaceholder& placeholder : walk.examples.placeholders) {
    if (!placeholder.given) continue;
    if (placeholder.name == "save_directory") {
      values[placeholder.name] = saved_files.path().string();
    } else if (placeholder.name == "token_file") {
      // A private token file as its rule asks: the user's own, mode 600.
      const std::filesystem::path token = saved_files.path() / "mcp-token";
      std::ofstream(token, std::ios::binary) << "mcp-example-token-0001";
      std::filesystem::permissions(
          token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      values[placeholder.name] = token.string();
    } else {
      FAIL() << "a given placeholder the test cannot fill: " << placeholder.name;
    }
  }
  std::string output;
  int id = 0;
  for (const lib::ExampleStep& step : walk.examples.steps) {
    ++id;
    if (step.not_sent) continue;
    // A value an earlier step failed to give fails this step, not the walk.
    auto args = lib::fill_placeholders(step.args, values);
    if (!args) {
      ADD_FAILURE() << "step " << id << " (" << step.command << "): " << args.error().message;
      continue;
    }
    // The dialogs' answers go first, each acknowledged at once.
    for (std::size_t index = 0; index < step.dialogs.size(); ++index) {
      auto answer = lib::fill_placeholders(step.dialogs[index], values);
      ASSERT_TRUE(answer) << answer.error().message;
      const Json line = lib::example_dialog_line(id, index, *answer);
      program.write_line(line.dump());
      const Json acknowledged = answer_to(program, line["id"], output, walk.dialog_reports);
      EXPECT_TRUE(acknowledged.value("ok", false)) << line.dump() << ": " << acknowledged.dump();
      walk.dialog_answers.push_back(line["id"]);
    }
    program.write_line(lib::example_request_line(id, step.command, *args).dump());
    Json answer = answer_to(program, id, output, walk.dialog_reports);
    walk.sent.push_back({&step, answer});
    if (step.output && !wait_for_output(program, *step.output, output)) {
      ADD_FAILURE() << "step " << id << " (" << step.command << "): the output never showed "
                    << *step.output << "; it shows: " << output;
    }
    if (!answer.value("ok", false)) continue;
    for (const lib::ExamplePlaceholder& placeholder : walk.examples.placeholders) {
      if (placeholder.step != step.name) continue;
      auto value = lib::placeholder_value(placeholder, answer["value"]);
      if (!value) {
        ADD_FAILURE() << value.error().message << " Step " << id << " answered " << answer.dump();
        continue;
      }
      values[placeholder.name] = std::move(*value);
    }
  }
  if (walk.after) {
    const SendRequest send = [&](const std::string& command, const Json& args,
                                 const std::vector<Json>& dialogs) {
      ++id;
      for (std::size_t index = 0; index < dialogs.size(); ++index) {
        const Json line = lib::example_dialog_line(id, index, dialogs[index]);
        program.write_line(line.dump());
        const Json acknowledged = answer_to(program, line["id"], output, walk.dialog_reports);
        EXPECT_TRUE(acknowledged.value("ok", false)) << line.dump() << ": " << acknowledged.dump();
      }
      program.write_line(lib::example_request_line(id, command, args).dump());
      Json answer = answer_to(program, id, output, walk.dialog_reports);
      walk.sent_after.emplace_back(command, answer);
      return answer;
    };
    walk.after(send, values);
  }
  walk.unknown_routes = peer_unknown_routes();
  program.close_input();
  while (auto line = program.read_line(std::chrono::seconds(20))) {
    const Json message = Json::parse(*line, nullptr, false);
    if (message.is_object() && message.contains("dialog")) walk.dialog_reports.push_back(message);
  }
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(CommandExamples, EveryStepAnswersAsDocumentedAgainstTheDevelopmentPeer) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "CommandExamples.EveryStepAnswersAsDocumentedAgainstTheDevelopmentPeer");
    return;
  }
  Walk walk;
  ASSERT_NO_FATAL_FAILURE(walk_examples(walk));
  for (const SentStep& sent : walk.sent) {
    const lib::ExampleStep& step = *sent.step;
    const std::string what = step.command + " (" + step.args.dump() + ")";
    if (step.error) {
      EXPECT_EQ(sent.answer.value("error", Json()), *step.error)
          << what << ": " << sent.answer.dump();
    } else {
      EXPECT_TRUE(sent.answer.value("ok", false)) << what << ": " << sent.answer.dump();
    }
    // A step that opens a dialog saves (or removes) what it says, never
    // answering "cancelled" for want of a dialog.
    if (!step.dialogs.empty() && sent.answer.value("ok", false)) {
      EXPECT_NE(sent.answer["value"].value("status", ""), "cancelled") << what;
    }
  }
  // Every dialog answer was taken by a dialog of its step, as given.
  EXPECT_FALSE(walk.dialog_answers.empty());
  EXPECT_TRUE(walk.dialog_reports.empty()) << Json(walk.dialog_reports).dump();
}

// Each command of the table, with its examples (the same walk): an answer
// that names a 404, or a request the peer has no route for, is a route or a
// record the development peer lacks.
TEST(DevelopmentPeer, EveryCommandOfTheReferenceMeetsNoMissingRoute) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "DevelopmentPeer.EveryCommandOfTheReferenceMeetsNoMissingRoute");
    return;
  }
  Walk walk;
  ASSERT_NO_FATAL_FAILURE(walk_examples(walk));
  std::map<std::string, int> sent_per_command;
  for (const SentStep& sent : walk.sent) {
    ++sent_per_command[sent.step->command];
    const std::string error = sent.answer.value("error", "");
    // Only a record that no step can bring about on this platform may be
    // missing, and the examples say why.
    if (sent.step->no_record) {
      EXPECT_FALSE(sent.step->no_record->empty()) << sent.step->command;
      continue;
    }
    EXPECT_EQ(error.find("(404)"), std::string::npos)
        << sent.step->command << " (" << sent.step->args.dump() << "): " << error;
    // The bridge answers the hosted API's own status.
    if (sent.step->command == "desktop_api_request" && sent.answer.value("ok", false)) {
      EXPECT_NE(sent.answer["value"].value("status", 0), 404)
          << sent.step->args.dump() << ": " << sent.answer.dump();
    }
  }
  EXPECT_TRUE(walk.unknown_routes.empty())
      << "routes the product called and the peer lacks: " << Json(walk.unknown_routes).dump();
  // A command walked by none of its steps says why (it opens a dialog).
  for (const lib::CommandEntry& entry : lib::command_table()) {
    if (sent_per_command.contains(std::string(entry.name))) continue;
    for (const lib::ExampleStep& step : walk.examples.steps) {
      if (step.command != entry.name) continue;
      EXPECT_FALSE(step.not_sent.value_or("").empty()) << entry.name;
    }
  }
}

// The sentences README quotes under "What it does not do (yet)" as answers
// are the program's own: each is what the program answered, in the walk of
// the examples or in the requests sent after it here, to a command its item
// names. A sentence quoted as where a path would stop ("would stop at",
// "stops at") is one the program holds but never answers here.
TEST(CommandExamples, ReadmeQuotesTheProgramsOwnAnswers) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session("CommandExamples.ReadmeQuotesTheProgramsOwnAnswers",
                                               std::chrono::seconds(240));
    return;
  }
  namespace fs = std::filesystem;
  // The program's home is the keyring session's own: a client installed
  // there is found, and never started for a launch or an assistant's run.
  const fs::path home = std::getenv("HOME");
  for (const char* client : {"gh", "codex", "grok"}) {
    const fs::path path = home / ".local/bin" / client;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  test_support::TempDir files;
  const fs::path oauth_client = files.path() / "client.json";
  std::ofstream(oauth_client)
      << R"({"installed":{"client_id":"1234-desk.apps.googleusercontent.com","client_secret":"s"}})";
  fs::permissions(oauth_client, fs::perms::owner_read | fs::perms::owner_write);

  Walk walk;
  walk.after = [&](const SendRequest& send, const std::map<std::string, Json>& values) {
    // The examples end signed out: signed in again as their first step does.
    for (const lib::ExampleStep& step : walk.examples.steps)
      if (step.name == "sign_in") send(step.command, step.args, {});
    const Json scope = {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};
    const Json reference = {{"origin", "http://localhost:8787"},
                            {"scope", scope},
                            {"device_id", values.at("device_id")},
                            {"session_id", values.at("session_id")}};
    send("desktop_client_open",
         {{"origin", "http://localhost:8787"}, {"client", "github"}, {"action", "launch"}}, {});
    send("desktop_service_connection",
         {{"origin", "http://localhost:8787"},
          {"configuration",
           {{"source", "google_drive"},
            {"endpoint", "https://www.googleapis.com/drive/v3"},
            {"permissions", {"read"}}}},
          {"operation", "oauth"}},
         {Json{{"open", oauth_client.string()}}});
    const Json remote = {{"id", "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                         {"label", "Build box"},
                         {"mode", "ssh"},
                         {"aws_profile", ""},
                         {"region", ""},
                         {"instance_id", ""},
                         {"jump_user", ""},
                         {"host", "build.example.test"},
                         {"user", "ops"},
                         {"port", 22},
                         {"transport", "encrypted"},
                         {"tailnet", ""},
                         {"peer_id", ""}};
    send("terminal_remote_profiles",
         {{"origin", "http://localhost:8787"},
          {"scope", scope},
          {"operation", "save"},
          {"profile", remote}},
         {Json{{"confirm", true}}});
    send("terminal_start",
         {{"reference", reference},
          {"size", {{"cols", 80}, {"rows", 24}}},
          {"remoteId", remote["id"]}},
         {});
    // The sign-out ended the examples' terminal: the assistant's runs go to
    // a new one.
    const Json session = send("terminal_register_session",
                              {{"origin", "http://localhost:8787"},
                               {"scope", scope},
                               {"deviceId", values.at("device_id")}},
                              {});
    Json fresh = reference;
    fresh["session_id"] = session["value"].value("session_id", "");
    send("terminal_start", {{"reference", fresh}, {"size", {{"cols", 80}, {"rows", 24}}}}, {});
    const Json attached =
        send("terminal_attach",
             {{"reference", fresh}, {"readOnly", false}, {"output", "__CHANNEL__:9"}}, {});
    auto personal = [&](Json action) {
      return Json{{"reference", fresh},
                  {"action",
                   {{"kind", "personal_ai"},
                    {"attachment_id", attached["value"].value("id", "")},
                    {"action", std::move(action)}}}};
    };
    send("terminal_context", personal({{"kind", "select"}}), {});
    for (const char* provider : {"codex", "grok"}) {
      send("terminal_context",
           personal({{"kind", "save"},
                     {"configuration",
                      {{"provider", provider}, {"model", "m"}, {"local_endpoint", nullptr}}},
                     {"secret", nullptr},
                     {"forget", false}}),
           {});
      send("terminal_context", personal({{"kind", "discover"}, {"provider", provider}}), {});
    }
  };
  ASSERT_NO_FATAL_FAILURE(walk_examples(walk));

  std::map<std::string, std::set<std::string>> answered;  // command -> failure sentences
  for (const SentStep& sent : walk.sent)
    answered[sent.step->command].insert(sent.answer.value("error", ""));
  std::string sent_after;  // shown with a sentence no command answered
  for (const auto& [command, answer] : walk.sent_after) {
    answered[command].insert(answer.value("error", ""));
    sent_after += "\n  " + command + ": " + answer.dump();
  }

  const std::vector<std::string> items = test_support::readme_limit_items();
  ASSERT_FALSE(items.empty()) << "README.md has no \"What it does not do (yet)\" items";
  const std::regex command_name("`([a-z_]+)`");
  const std::regex quoted("\"([A-Z][^\"]*\\.)\"");
  const std::regex stop_mark("(would stop|stops) at $");
  for (const std::string& item : items) {
    std::set<std::string> commands;
    for (auto at = std::sregex_iterator(item.begin(), item.end(), command_name);
         at != std::sregex_iterator(); ++at)
      commands.insert((*at)[1]);
    for (auto at = std::sregex_iterator(item.begin(), item.end(), quoted);
         at != std::sregex_iterator(); ++at) {
      const std::string sentence = (*at)[1];
      const std::string before = item.substr(0, static_cast<std::size_t>(at->position()));
      if (std::regex_search(before, stop_mark)) {
        const auto held = test_support::run_program({"grep", "-rqF", "--", sentence,
                                                     test_support::source_path("src"),
                                                     test_support::source_path("platform")});
        EXPECT_EQ(held.exit_code, 0)
            << "README names a stop the program does not hold: " << sentence;
        for (const std::string& command : commands)
          EXPECT_FALSE(answered[command].contains(sentence))
              << "README gives " << sentence << " as where " << command
              << " would stop, but the program answers it";
        continue;
      }
      const bool answers = std::ranges::any_of(commands, [&](const std::string& command) {
        return answered[command].contains(sentence);
      });
      EXPECT_TRUE(answers) << "README quotes \"" << sentence
                           << "\" but no command its item names answered it; the item: " << item
                           << "\nthe answers after the examples:" << sent_after;
    }
  }
}

}  // namespace command_examples_test
}  // namespace tessaline
