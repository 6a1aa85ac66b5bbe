#include <gtest/gtest.h>

#include <sstream>

#include "platform/shell/headless.h"

namespace tessaline {
namespace {

TEST(HeadlessShell, ScriptedDialogsAnswerInOrderAndAreRecorded) {
  shell::ScriptedDialogs dialogs;
  dialogs.answer_message(true);
  dialogs.answer_location(shell::ChosenLocation{true, "/tmp/a.csv"});
  dialogs.answer_location(std::nullopt);
  shell::MessageDialog confirm;
  confirm.title = "Confirm";
  EXPECT_TRUE(dialogs.message(confirm));
  confirm.title = "Confirm again";
  EXPECT_FALSE(dialogs.message(confirm));  // nothing scripted: dismissed
  EXPECT_EQ(dialogs.save_file({"Save", "main", "a.csv", "Plan export", "csv"})->value,
            "/tmp/a.csv");
  EXPECT_FALSE(dialogs.pick_file({"Open"}).has_value());
  EXPECT_FALSE(dialogs.pick_file({"Open again"}).has_value());
  EXPECT_EQ(dialogs.shown(),
            (std::vector<std::string>{"Confirm", "Confirm again", "Save", "Open", "Open again"}));
}

TEST(HeadlessShell, ResponderAnswersOnce) {
  int answers = 0;
  shell::Responder responder([&](bool, Json) { ++answers; });
  shell::Responder copy = responder;
  responder.resolve(1);
  copy.reject("late");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(copy.answered());
}

TEST(HeadlessShell, ChannelsCarryMessagesToTheirView) {
  shell::HeadlessBuilder builder;
  auto app = builder.build({});
  ASSERT_TRUE(app);
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  std::vector<std::vector<std::uint8_t>> received;
  const std::string reference =
      headless.open_channel([&](std::uint32_t, std::span<const std::uint8_t> message) {
        received.emplace_back(message.begin(), message.end());
      });
  auto channel = headless.handle().channel(reference);
  ASSERT_TRUE(channel);
  const std::uint8_t frame[] = {1, 0, 255};
  ASSERT_TRUE((*channel)->send(frame));
  EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{{1, 0, 255}}));
  EXPECT_FALSE(headless.handle().channel("__CHANNEL__:999"));
  EXPECT_FALSE(headless.handle().channel("other"));
}

TEST(HeadlessShell, UnknownAndPluginCommandsAreNotFound) {
  shell::HeadlessBuilder builder;
  builder.invoke_handler([](const shell::AppHandle&, shell::Invoke& call) {
    call.responder.resolve("taken");
    return true;
  });
  auto app = builder.build({});
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  std::vector<Json> answers;
  for (const char* command : {"plugin:dialog|save", "anything"}) {
    headless.invoke(command, {}, "main",
                    shell::Responder([&](bool, Json value) { answers.push_back(value); }));
  }
  headless.request_exit(0);
  EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  EXPECT_EQ(answers, (std::vector<Json>{"Command save not found", "taken"}));
}

TEST(HeadlessShell, DialogLinesAnswerLaterDialogsInOrder) {
  shell::HeadlessBuilder builder;
  auto app = builder.build({});
  ASSERT_TRUE(app);
  auto& headless = static_cast<shell::HeadlessApplication&>(**app);
  std::istringstream input(
      "{\"id\":1,\"dialog\":{\"save\":\"/tmp/out.vwexp\"}}\n"
      "{\"id\":2,\"dialog\":{\"save\":null}}\n"
      "{\"id\":3,\"dialog\":{\"confirm\":true}}\n"
      "{\"id\":4,\"dialog\":{\"save\":7}}\n"
      "{\"id\":5,\"dialog\":{\"save\":\"/a\",\"open\":\"/b\"}}\n");
  std::ostringstream output;
  headless.serve_lines(input, output);
  EXPECT_EQ(headless.run([](const shell::AppHandle&, shell::RunEvent&) {}), 0);
  std::vector<Json> lines;
  std::istringstream written(output.str());
  for (std::string line; std::getline(written, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i], (Json{{"id", i + 1}, {"ok", true}, {"value", nullptr}}));
  for (int i = 3; i < 5; ++i)
    EXPECT_EQ(lines[i], (Json{{"id", i + 1}, {"ok", false}, {"error", "invalid dialog line"}}));
  auto& dialogs = headless.dialogs();
  EXPECT_EQ(dialogs.save_file({"Save", "main", "a", "A", "vwexp"})->value, "/tmp/out.vwexp");
  EXPECT_FALSE(dialogs.save_file({"Save", "main", "a", "A", "vwexp"}));
  EXPECT_TRUE(dialogs.message({"Confirm", "", shell::MessageDialog::Kind::kInfo, {}, {}, {}}));
}

}  // namespace
}  // namespace tessaline
