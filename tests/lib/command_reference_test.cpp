// The command reference: the checked-in docs/COMMANDS.md is the text the
// program's command table and the command examples write, its channel
// examples are whole messages of the channel, README's list of the
// commands not built yet is the table's, and README gives the governed
// commands' answers as their examples do.
#include "src/lib/command_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "src/lib/command_examples.h"
#include "src/lib/dispatch.h"
#include "tests/support/process.h"
#include "tests/support/readme_section.h"

namespace tessaline {
namespace {
namespace command_reference_test {

constexpr const char* kRegenerate =
    "Regenerate it: scripts/build && build/tools/command_reference > docs/COMMANDS.md";

std::string read_source_file(const std::string& relative) {
  std::ifstream in(test_support::source_path(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pieces appended in order (g++ 12 warns, wrongly, about literal + string
// chains at -O3).
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

// The examples file, read against the program's table.
lib::CommandExamples checked_in_examples() {
  auto examples = lib::read_command_examples(
      read_source_file("tools/command_reference/examples.json"), lib::command_table());
  EXPECT_TRUE(examples) << examples.error().message;
  return examples ? std::move(*examples) : lib::CommandExamples{};
}

std::string program_reference() {
  return lib::write_command_reference(lib::command_table(), checked_in_examples());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandReference, TheCheckedInReferenceIsTheGeneratedOne) {
  const std::string generated = program_reference();
  const std::string checked_in = read_source_file("docs/COMMANDS.md");
  if (checked_in == generated) return;
  const auto want = lines_of(generated);
  const auto have = lines_of(checked_in);
  std::size_t line = 0;
  while (line < want.size() && line < have.size() && want[line] == have[line]) ++line;
  FAIL() << "docs/COMMANDS.md differs from the command table's reference at line " << line + 1
         << "\n  checked in: " << (line < have.size() ? have[line] : "<end of file>")
         << "\n  generated:  " << (line < want.size() ? want[line] : "<end of file>") << "\n"
         << kRegenerate;
}

// Every command has its section, in table order, and each channel example
// is one JSON event of its kind, so the page stays readable as well as
// equal.
TEST(CommandReference, EveryCommandInOrderAndTheChannelEventsAsJson) {
  const std::string text = program_reference();
  std::size_t at = 0;
  for (const lib::CommandEntry& entry : lib::command_table()) {
    const std::size_t found = text.find(joined({"\n### `", entry.name, "`\n"}), at);
    ASSERT_NE(found, std::string::npos) << entry.name;
    at = found + 1;
    if (entry.window == lib::WindowRule::kMainWindow ||
        entry.window == lib::WindowRule::kMainWindowInBody) {
      const std::size_t end = text.find("\n### ", at);
      EXPECT_NE(text.substr(at, end - at).find(joined({"\"", entry.main_window_sentence, "\""})),
                std::string::npos)
          << entry.name;
    }
  }
  std::vector<std::string> kinds;
  const std::string open = "```json\n";
  // The command examples come before, each a request line of the runner.
  for (std::size_t block = text.find(open, text.find("\n## Channel messages\n"));
       block != std::string::npos; block = text.find(open, block + 1)) {
    const std::size_t begin = block + open.size();
    const Json event = Json::parse(text.substr(begin, text.find("\n```", begin) - begin));
    kinds.push_back(event.at("kind").get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"attached", "state", "output"}));
}

// Each command's section shows at least one example, each a request line
// of the headless runner for that command.
TEST(CommandReference, EachCommandShowsItsExampleRequestLines) {
  const std::string text = program_reference();
  const std::string open = "```json\n";
  for (const lib::CommandEntry& entry : lib::command_table()) {
    const std::size_t section = text.find(joined({"\n### `", entry.name, "`\n"}));
    ASSERT_NE(section, std::string::npos) << entry.name;
    const std::size_t end = text.find("\n### ", section + 1);
    int shown = 0;
    for (std::size_t block = text.find(open, section); block < end;
         block = text.find(open, block + 1)) {
      const std::size_t begin = block + open.size();
      // The request line comes last; the runner's dialog lines that answer
      // its dialogs, if any, come before it and name it.
      std::istringstream lines(text.substr(begin, text.find("\n```", begin) - begin));
      std::vector<Json> block_lines;
      for (std::string one; std::getline(lines, one);) block_lines.push_back(Json::parse(one));
      ASSERT_FALSE(block_lines.empty()) << entry.name;
      const Json line = block_lines.back();
      for (std::size_t i = 0; i + 1 < block_lines.size(); ++i) {
        EXPECT_TRUE(block_lines[i].contains("dialog")) << block_lines[i].dump();
        EXPECT_EQ(block_lines[i]["request"], line["id"]) << block_lines[i].dump();
      }
      EXPECT_EQ(line["cmd"], entry.name);
      EXPECT_EQ(line["window"], "main");
      EXPECT_TRUE(line["args"].is_object()) << line.dump();
      ++shown;
    }
    EXPECT_GE(shown, 1) << entry.name;
  }
}

// README's list under "What it does not do (yet)": the backticked command
// names of its first item, and nothing else, are the rows not built.
std::set<std::string> readme_commands_not_built() {
  const std::string readme = read_source_file("README.md");
  const std::string heading = "## What it does not do (yet)\n";
  const std::size_t section = readme.find(heading);
  if (section == std::string::npos) return {};
  const std::size_t first = readme.find("\n- ", section);
  if (first == std::string::npos) return {};
  // The item ends at the next item or section (npos: the end of the file).
  const std::size_t end = std::min(readme.find("\n- ", first + 1), readme.find("\n## ", first));
  const std::string item = readme.substr(first, end - first);
  // Every `name` of lower-case letters and underscores.
  std::set<std::string> names;
  for (std::size_t open = item.find('`'); open != std::string::npos;) {
    const std::size_t close = item.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string token = item.substr(open + 1, close - open - 1);
    if (!token.empty() &&
        token.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos)
      names.insert(token);
    open = item.find('`', close + 1);
  }
  return names;
}

TEST(CommandReference, ReadmeListsExactlyTheCommandsNotBuilt) {
  std::set<std::string> not_built;
  for (const lib::CommandEntry& entry : lib::command_table())
    if (!entry.built) not_built.insert(std::string(entry.name));
  const std::set<std::string> listed = readme_commands_not_built();
  std::string missing;
  std::string extra;
  for (const auto& name : not_built)
    if (!listed.contains(name)) missing += " " + name;
  for (const auto& name : listed)
    if (!not_built.contains(name)) extra += " " + name;
  EXPECT_TRUE(missing.empty() && extra.empty())
      << "README.md, first item of \"What it does not do (yet)\": not listed but not built:"
      << missing << "; listed but built or unknown:" << extra;
  // With every command built the item says so, rather than listing none.
  if (not_built.empty()) {
    const std::string readme = read_source_file("README.md");
    EXPECT_NE(readme.find("## What it does not do (yet)\n\n- Every command in `docs/COMMANDS.md` "
                          "is built;"),
              std::string::npos);
  }
}

// Each example that ends with a sentence and whose command `tells` picks
// must be named by an item of README's "What it does not do (yet)" that
// quotes the sentence (a platform's "... unavailable on this platform."
// sentence may stand in that form).
template <class Tells>
void expect_readme_tells_example_answers(Tells tells) {
  const std::vector<std::string> items = test_support::readme_limit_items();
  ASSERT_FALSE(items.empty()) << "README.md has no \"What it does not do (yet)\" items";
  constexpr std::string_view kUnavailable = "unavailable on this platform.";
  const std::string generic = joined({"\"... ", kUnavailable, "\""});
  for (const lib::ExampleStep& step : checked_in_examples().steps) {
    if (!step.error || !tells(step)) continue;
    const std::string name = joined({"`", step.command, "`"});
    const std::string quoted = joined({"\"", *step.error, "\""});
    bool named = false;
    bool told = false;
    for (const std::string& item : items) {
      if (item.find(name) == std::string::npos) continue;
      named = true;
      if (item.find(quoted) != std::string::npos ||
          (step.error->ends_with(kUnavailable) && item.find(generic) != std::string::npos))
        told = true;
    }
    EXPECT_TRUE(named) << "README.md does not name " << name << " under \"What it does not do\"";
    EXPECT_TRUE(told) << "README.md does not give " << quoted << " for " << name
                      << ", as its example answers";
  }
}

// README tells what the governed commands answer on this platform.
TEST(CommandReference, ReadmeGivesTheGovernedCommandsAnswersOfTheExamples) {
  constexpr std::string_view kGoverned[] = {"terminal_proposal_", "terminal_command_",
                                            "terminal_batch_", "terminal_runbook_"};
  expect_readme_tells_example_answers([&](const lib::ExampleStep& step) {
    return std::ranges::any_of(
        kGoverned, [&](std::string_view prefix) { return step.command.starts_with(prefix); });
  });
}

// Every command whose example ends at a platform's sentence (a service
// "unavailable on this platform", a feature "currently available on Mac")
// is named there with it, whichever family it belongs to.
TEST(CommandReference, ReadmeNamesEveryCommandThatEndsAtAPlatformSentence) {
  expect_readme_tells_example_answers([](const lib::ExampleStep& step) {
    return step.error->ends_with("unavailable on this platform.") ||
           step.error->ends_with("currently available on Mac.");
  });
}

}  // namespace command_reference_test
}  // namespace
}  // namespace tessaline
