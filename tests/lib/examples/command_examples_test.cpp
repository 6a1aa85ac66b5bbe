// The command examples of docs/COMMANDS.md sent in order through the whole
// program (`tessaline --headless`) against the standalone development peer
// and the canned model runtime inside a real keyring, each placeholder
// filled from the answer that gives it and each dialog step sent with its
// dialog answers: every step answers as the examples file says, every
// dialog answer is taken by a dialog of its step, and no command of the
// table meets a route the peer lacks or a record it does not have (an
// answer naming a 404).
#include "src/lib/command_examples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "src/lib/dispatch.h"
#include "tests/support/child_process.h"
#include "tests/support/headless_app.h"
#include "tests/support/keyring_session.h"
#include "tests/support/process.h"
#include "tests/support/recording_fixture.h"

namespace tessaline {
namespace command_examples_test {

struct SentStep {
  const lib::ExampleStep* step = nullptr;
  Json answer;  // the runner's answer line
};

struct Walk {
  lib::CommandExamples examples;
  std::vector<SentStep> sent;
  std::vector<std::string> unknown_routes;  // as the peer listed them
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

// Every step of the examples file that is sent, in order, against a fresh
// program and peer.
void walk_examples(Walk& walk) {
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
  test_support::ChildProcess program({test_support::binary_path("tessaline"), "--headless"});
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

}  // namespace command_examples_test
}  // namespace tessaline
