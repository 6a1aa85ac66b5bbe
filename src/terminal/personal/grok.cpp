/*
 * Prepares a private run directory for the Grok command-line client, builds the commands to be run
 * with it, and interprets the output they produce. prepare_grok_run has to come first, because the
 * commands take their directory and agent file from its GrokRun. Commands are built in layers,
 * from the environment to the base arguments to those of one probe or analysis, and a failure in a
 * lower layer is handed up unchanged. The functions only return commands; the listing reader and
 * the failure classifier work on output the caller has collected.
 */
#include "src/terminal/personal/grok.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/unicode_text.h"
#include "common/utf8.h"
#include "platform/file_io.h"

namespace tessaline::personal_ai {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxListedModels = 4'096;
constexpr std::string_view kBannerStart = "You are logged in with ";
constexpr std::string_view kDefaultModelStart = "Default model: ";
constexpr std::string_view kDefaultRowStart = "  * ";
constexpr std::string_view kDefaultRowEnd = " (default)";
constexpr std::string_view kRowStart = "  - ";

// The settings block between the "---" lines is followed by the assistant's instructions.
// read_file is both the one listed tool and a disallowed one; grok_analysis_arguments passes the
// same pair on the command line, so the two places have to stay in step.
std::string agent_file_text() {
  std::string text =
      "---\n"
      "name: personal-ai\n"
      "description: Bounded terminal analysis\n"
      "promptMode: full\n"
      "discoverSkills: false\n"
      "agentsMd: false\n"
      "tools: [read_file]\n"
      "disallowedTools: [read_file, search_tool, use_tool]\n"
      "---\n";
  text += kAssistantInstructions;
  text += '\n';
  return text;
}

// The name of one model row, or nothing when the row is not one.
std::optional<std::string_view> model_row_name(std::string_view line) {
  if (line.size() < 4) return std::nullopt;
  std::string_view name;
  // The start and end marks take 4 and 10 characters and can share a space: "  * (default)" has 13
  // characters and satisfies both tests, so the size test keeps it out.
  if (line.starts_with(kDefaultRowStart) && line.size() > 13 && line.ends_with(kDefaultRowEnd)) {
    // With 14 characters of marks, these bounds allow a name of 1 to 256 characters.
    if (line.size() < 15 || line.size() > 270) return std::nullopt;
    // For "  * abc (default)", 17 characters long, this takes 3 characters from position 4 and
    // gives "abc".
    name = line.substr(4, line.size() - 14);
  } else if (line.starts_with(kRowStart) && line.size() >= 5 && line.size() <= 260) {
    // This row has only the 4-character start mark, so sizes 5 to 260 again allow names of 1 to
    // 256 characters.
    name = line.substr(4);
  } else {
    return std::nullopt;
  }
  // A name with a space in it makes the whole row invalid, so trailing remarks in a row are not
  // taken for part of a model name.
  if (unicode_text::has_white_space(name) || unicode_text::has_control_character(name))
    return std::nullopt;
  return name;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The directory must exist before "home" and the agent file can be placed in it. Each step reports
// the same failure, grok_unverified, whichever one went wrong.
PersonalResult<GrokRun> prepare_grok_run(fs::path executable, RandomSource& random) {
  auto directory = create_personal_run_dir(random);
  if (!directory) return std::unexpected(PersonalFailure::grok_unverified());
  // From here on a failure drops `directory`, which removes it.
  if (!platform::file_io::system_file_io().make_directory(directory->path() / "home"))
    return std::unexpected(PersonalFailure::grok_unverified());
  auto agent = write_new_run_file(directory->path(), "personal.md", agent_file_text());
  if (!agent) return std::unexpected(agent.error());
  return GrokRun{std::move(executable), std::move(*directory), std::move(*agent)};
}

// A file that fails part way through writing is not deleted here; it stays until its directory is
// removed.
PersonalResult<fs::path> write_new_run_file(const fs::path& directory, std::string_view name,
                                            std::string_view bytes) {
  fs::path path = directory / name;
  const auto& io = platform::file_io::system_file_io();
  auto file = io.create_exclusive(path);
  if (!file || !io.write_all(file->get(), bytes))
    return std::unexpected(PersonalFailure::grok_unverified());
  return path;
}

PersonalResult<ChildCommand> grok_isolated_environment(const GrokRun& run) {
  auto built = personal_cli_environment(run.executable, run.run_directory.path());
  const char* home = std::getenv("HOME");
  if (!built || home == nullptr) return std::unexpected(PersonalFailure::grok_unverified());
  ChildCommand command = std::move(*built);
  // The reference points into `command`, so it is taken after the move out of `built`.
  auto& environment = *command.environment;
  // The client's home is the empty directory of this run, while the login path on the next line
  // leads to the user's own file. The run thus uses the existing login without the settings kept
  // in the user's Grok home.
  environment.emplace_back("GROK_HOME", (run.run_directory.path() / "home").string());
  environment.emplace_back("GROK_AUTH_PATH", (fs::path(home) / ".grok/auth.json").string());
  for (const char* name :
       {"GROK_MEMORY", "GROK_SUBAGENTS", "GROK_MANAGED_MCPS_ENABLED",
        "GROK_MANAGED_MCP_GATEWAY_TOOLS_ENABLED", "GROK_TITLE_REFRESH", "GROK_TURN_SUMMARY"}) {
    environment.emplace_back(name, "0");
  }
  environment.emplace_back("GROK_DISABLE_AUTOUPDATER", "1");
  // The two loops add 15 variables, one for each source and kind, such as
  // GROK_CLAUDE_SKILLS_ENABLED=0.
  for (const char* source : {"CLAUDE", "CURSOR", "CODEX"}) {
    for (const char* kind : {"SKILLS", "RULES", "AGENTS", "MCPS", "HOOKS"}) {
      environment.emplace_back("GROK_" + std::string(source) + "_" + kind + "_ENABLED", "0");
    }
  }
  return command;
}

PersonalResult<ChildCommand> grok_base_command(const GrokRun& run) {
  auto command = grok_isolated_environment(run);
  if (!command) return command;
  command->arguments = {"--no-auto-update", "--agent", run.agent_file.string(), "--cwd",
                        run.run_directory.path().string()};
  return command;
}

PersonalResult<ChildCommand> grok_version_probe(const GrokRun& run) {
  // This starts from the environment alone, not from grok_base_command, so "--version" is the only
  // argument.
  auto command = grok_isolated_environment(run);
  if (command) command->arguments = {"--version"};
  return command;
}

PersonalResult<ChildCommand> grok_listing_probe(const GrokRun& run) {
  auto command = grok_base_command(run);
  if (command) command->arguments.emplace_back("models");
  return command;
}

PersonalResult<std::vector<std::string>> read_grok_model_listing(const ClientOutput& output) {
  // Text on standard error counts as failure even when the exit code is 0.
  if (output.exit_code != 0 || !output.standard_error.empty())
    return std::unexpected(classify_grok_failure(output));
  const std::string_view text = output.standard_output;
  if (!is_valid_utf8(text)) return std::unexpected(PersonalFailure::no_usable_answer());
  std::vector<std::string_view> lines;
  for (std::string_view line : unicode_text::split(text, '\n')) {
    // The carriage return goes first, so a line holding nothing else counts as blank and is
    // dropped. The fixed positions 0, 1 and 2 below therefore count only lines with text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  // The login banner is tested before the catalogue, so a listing without it asks for sign-in even
  // when valid model rows follow.
  if (lines.empty() || lines[0].size() < kBannerStart.size() ||
      !lines[0].starts_with(kBannerStart) || !lines[0].ends_with('.')) {
    return std::unexpected(PersonalFailure::grok_sign_in_required());
  }
  if (lines.size() < 3 || lines[1].size() < kDefaultModelStart.size() ||
      !lines[1].starts_with(kDefaultModelStart) || lines[2] != "Available models:") {
    return std::unexpected(PersonalFailure::no_usable_answer());
  }
  std::vector<std::string> names;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto name = model_row_name(lines[i]);
    // One bad row rejects the whole listing instead of being skipped. The limit counts distinct
    // names and is tested before the duplicate check, so once 4,096 names are held any further row
    // fails, a repeated one included.
    if (!name || names.size() == kMaxListedModels)
      return std::unexpected(PersonalFailure::no_usable_answer());
    // Names keep the order of their first appearance; a repeated row adds nothing.
    if (std::ranges::find(names, *name) == names.end()) names.emplace_back(*name);
  }
  if (names.empty()) return std::unexpected(PersonalFailure::no_usable_answer());
  return names;
}

// The tests search lower-cased text and the first match wins. Output containing both "401" and
// "429" is reported as a sign-in failure, not a rate limit, and text that matches nothing stays
// no_usable_answer.
PersonalFailure classify_grok_failure(const ClientOutput& output) {
  std::string text = combined_client_text(output);
  lower_ascii(text);
  PersonalFailure failure = PersonalFailure::no_usable_answer();
  if (contains(text, "not authenticated") || contains(text, "unauthorized") ||
      contains(text, "401") || contains(text, "not logged in") || contains(text, "please log in")) {
    failure = PersonalFailure::grok_sign_in_required();
  } else if (contains(text, "429") || contains(text, "rate limit")) {
    failure = PersonalFailure::rate_limited();
  } else if (contains(text, "model") &&
             (contains(text, "not found") || contains(text, "not supported"))) {
    failure = PersonalFailure::model_unavailable();
  }
  // The combined text is a local copy of client output, wiped before its memory is released.
  // OPENSSL_cleanse is used because a plain fill just before destruction may be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  return failure;
}

PersonalResult<ChildCommand> grok_analysis_arguments(const GrokRun& run, std::string_view model,
                                                     const fs::path& prompt_file) {
  auto command = grok_base_command(run);
  if (!command) return command;
  // "--model" must stay last in this list, because the model appended after the loop is its value.
  for (std::string_view argument :
       {"--tools", "read_file", "--disallowed-tools", "read_file,search_tool,use_tool",
        "--no-memory", "--no-plan", "--no-subagents", "--disable-web-search", "--permission-mode",
        "dontAsk", "--sandbox", "read-only", "--max-turns", "1", "--output-format",
        "streaming-json", "--model"}) {
    command->arguments.emplace_back(argument);
  }
  command->arguments.emplace_back(model);
  command->arguments.emplace_back("--prompt-file");
  command->arguments.push_back(prompt_file.string());
  return command;
}

}  // namespace tessaline::personal_ai
