// The Grok command-line client run in isolation: a private home inside the
// run directory, a private agent file that restricts its tools, an
// environment that switches off its memory, sub-agents, managed MCP
// servers, auto-updater and the skills, rules, agents, MCP servers and hooks
// it would borrow from other assistants, keeping of the user's own set-up
// only the sign-in file. Also the reader of its model listing and the
// classification of a failed run. Nothing here starts a process.
//
// Thread-safety: no shared state. A GrokRun belongs to one run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/terminal/personal/cli.h"

namespace tessaline::personal_ai {

// One Grok run; releasing it removes its run directory with "home",
// "personal.md" and any prompt file.
struct GrokRun {
  std::filesystem::path executable;
  RunDirectory run_directory;
  std::filesystem::path agent_file;  // "personal.md" in the run directory
};

// The run directory with its "home" and its agent file, or the Grok
// failure (the run directory removed).
PersonalResult<GrokRun> prepare_grok_run(std::filesystem::path executable,
                                         RandomSource& random = system_random());

// Creates `name` in `directory` as a new file with `bytes`; an existing file
// fails. Answers the file's path.
PersonalResult<std::filesystem::path> write_new_run_file(const std::filesystem::path& directory,
                                                         std::string_view name,
                                                         std::string_view bytes);

// The client command with the isolated environment and no arguments.
PersonalResult<ChildCommand> grok_isolated_environment(const GrokRun& run);
// The isolated command with "--no-auto-update", "--agent", the agent file,
// "--cwd" and the run directory.
PersonalResult<ChildCommand> grok_base_command(const GrokRun& run);
// The version probe: the isolated command with "--version" alone.
PersonalResult<ChildCommand> grok_version_probe(const GrokRun& run);
// The listing probe: the base command with "models".
PersonalResult<ChildCommand> grok_listing_probe(const GrokRun& run);

// The model names of a signed-in listing, in order, without duplicates.
PersonalResult<std::vector<std::string>> read_grok_model_listing(const ClientOutput& output);
// The one sentence and class of a failed client run.
PersonalFailure classify_grok_failure(const ClientOutput& output);
// The analysis command: one turn, read-only, streaming JSON, the prompt
// from `prompt_file`.
PersonalResult<ChildCommand> grok_analysis_arguments(const GrokRun& run, std::string_view model,
                                                     const std::filesystem::path& prompt_file);

}  // namespace tessaline::personal_ai
