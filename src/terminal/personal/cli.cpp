/*
 * Turns an installed Codex client into one restricted command line in stages, each of which can
 * refuse the run. A located executable and a fresh run directory give the probe commands; their
 * captured output comes back through the acceptance checks, which yield the feature switches and
 * the edited model catalogue. Those two results, held in a CodexRun with the directory, are what
 * the analysis command is built from. The directory must outlive that command, since its working
 * directory, TMPDIR and catalogue file all lie inside. For Grok, only the lookup and the version
 * check are here.
 */
#include "src/terminal/personal/cli.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/unicode_text.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/file_io.h"
#include "platform/installed_programs.h"
#include "src/records/record_reader.h"

namespace tessaline::personal_ai {
namespace {

namespace fs = std::filesystem;

// Compared with the whole trimmed output, not searched for in it, so an extra banner line or a
// suffix is refused. The first lookup candidate of each client carries the same version number in
// its path, so the two change together.
constexpr std::string_view kCodexVersion = "codex-cli 0.163.0";
constexpr std::string_view kGrokVersion = "grok 1.0.62 (1474f9cbdd91)";
constexpr std::size_t kMaxFeatureOverrides = 512;
constexpr std::size_t kMaxFeatureName = 128;
constexpr std::size_t kMaxModels = 4'096;
constexpr std::size_t kMaxSlug = 256;

using platform::installed_programs::home_directory;
using platform::installed_programs::system_path;

PersonalResult<ChildCommand> codex_probe(const fs::path& executable, const fs::path& run_directory,
                                         std::initializer_list<std::string_view> arguments) {
  auto command = personal_cli_environment(executable, run_directory);
  if (!command) return command;
  for (std::string_view argument : arguments) command->arguments.emplace_back(argument);
  return command;
}

// A trailing newline is accepted: "codex-cli 0.163.0\n" trims to the pinned text, while "codex-cli
// 0.163.1" does not match. The exit code and the encoding are tested first, so the trim sees only
// valid UTF-8 from a successful exit.
bool exact_trimmed_version(const ClientOutput& output, std::string_view version) {
  return output.exit_code == 0 && is_valid_utf8(output.standard_output) &&
         unicode_text::trim_whitespace(output.standard_output) == version;
}

// An accepted name is pasted unquoted into "features.<name>=false". Allowing only lower-case
// letters, digits and underscores keeps out a dot, an equals sign or a space, which would alter
// the key or the value of that override.
bool is_feature_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFeatureName && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_slug(const Json& slug) {
  if (!slug.is_string()) return false;
  const auto& text = slug.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxSlug && !unicode_text::has_control_character(text);
}

// Sets a member in place when present, at the end otherwise.
void force_member(Json& entry, const char* name, Json value) {
  entry[name] = std::move(value);
}

}  // namespace

// A moved-from holder has an empty path and must not remove anything, or returning the directory
// by move would delete it. The error-code form of remove_all keeps a failed removal from throwing
// a filesystem error out of the destructor.
RunDirectory::~RunDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// The order is the preference: the version-specific installation comes before the general ones.
// Only the location is decided here; whether the file found is the accepted version is settled
// later by check_codex_version on its probe output.
std::optional<fs::path> find_codex_executable() {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  const fs::path candidates[] = {
      *home / ".local/share/tessaline/codex-0.163.0/node_modules/.bin/codex",
      *home / ".local/bin/codex",
      system_path("/opt/homebrew/bin/codex"),
      system_path("/usr/local/bin/codex"),
      system_path(platform::installed_programs::kDistributionDirectory) / "codex",
  };
  return platform::installed_programs::first_regular_file(candidates);
}

std::optional<fs::path> find_grok_executable() {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  const fs::path candidates[] = {
      *home / ".local/share/tessaline/grok-1.0.62/grok",
      *home / ".grok/bin/grok",
      *home / ".local/bin/grok",
      system_path("/opt/homebrew/bin/grok"),
      system_path("/usr/local/bin/grok"),
      system_path(platform::installed_programs::kDistributionDirectory) / "grok",
  };
  return platform::installed_programs::first_regular_file(candidates);
}

// The holder is built only after the directory has been created. A failed creation therefore
// returns with a plain path, and no destructor runs that could remove a directory this run does
// not own.
PersonalResult<RunDirectory> create_personal_run_dir(RandomSource& random) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return std::unexpected(PersonalFailure::codex_unverified());
  const auto id = uuid::random_v4(random);
  if (!id) return std::unexpected(PersonalFailure::codex_unverified());
  fs::path path = temporary / ("varex-personal-ai-" + *id);
  if (!platform::file_io::system_file_io().make_directory(path))
    return std::unexpected(PersonalFailure::codex_unverified());
  return RunDirectory(std::move(path));
}

PersonalResult<ChildCommand> personal_cli_environment(const fs::path& executable,
                                                      const fs::path& run_directory) {
  const auto home = home_directory();
  if (!home) return std::unexpected(PersonalFailure::codex_unverified());
  ChildCommand command;
  command.program = executable.string();
  // This list is the child's complete environment, so variables of the parent, such as keys or
  // proxy settings, are not passed on. With HOME at /home/u, PATH starts with /home/u/.local/bin.
  // TMPDIR points into the run directory, so temporary files the client puts there disappear with
  // the run.
  command.environment = std::vector<std::pair<std::string, std::string>>{
      {"HOME", home->string()},
      {"PATH", (*home / ".local/bin").string() + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "en_US.UTF-8"},
      {"TMPDIR", run_directory.string()},
  };
  command.working_directory = run_directory.string();
  command.standard_input_pipe = true;
  return command;
}

PersonalResult<ChildCommand> codex_version_probe(const fs::path& executable,
                                                 const fs::path& run_directory) {
  return codex_probe(executable, run_directory, {"--version"});
}
PersonalResult<ChildCommand> codex_sign_in_probe(const fs::path& executable,
                                                 const fs::path& run_directory) {
  return codex_probe(executable, run_directory, {"login", "status"});
}
PersonalResult<ChildCommand> codex_feature_probe(const fs::path& executable,
                                                 const fs::path& run_directory) {
  return codex_probe(executable, run_directory, {"features", "list"});
}
PersonalResult<ChildCommand> codex_model_probe(const fs::path& executable,
                                               const fs::path& run_directory) {
  return codex_probe(executable, run_directory, {"debug", "models", "--bundled"});
}

PersonalResult<void> check_codex_version(const ClientOutput& output) {
  if (!exact_trimmed_version(output, kCodexVersion))
    return std::unexpected(PersonalFailure::codex_unverified());
  return {};
}

PersonalResult<void> check_grok_version(const ClientOutput& output) {
  if (!output.standard_error.empty() || !exact_trimmed_version(output, kGrokVersion))
    return std::unexpected(PersonalFailure::grok_unverified());
  return {};
}

// "Not logged in" itself contains "logged in", so finding the positive phrase is not enough and
// the negative one must be absent too. Output with neither phrase counts as signed out, even with
// exit code 0.
PersonalResult<void> check_codex_sign_in(const ClientOutput& output) {
  if (output.exit_code != 0) return std::unexpected(PersonalFailure::codex_sign_in_required());
  std::string text = combined_client_text(output);
  lower_ascii(text);
  const bool signed_in = text.find("logged in") != std::string::npos &&
                         text.find("not logged in") == std::string::npos;
  // The wipe follows the last search and precedes both returns. OPENSSL_cleanse is used because an
  // ordinary overwrite of a buffer about to be freed may be optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  if (!signed_in) return std::unexpected(PersonalFailure::codex_sign_in_required());
  return {};
}

// Reads a table by white space: the line "view_image stable true" gives
// "features.view_image=false". The name is the first token, and the listed state is not consulted,
// so a feature already off is switched off again. Lines with fewer than three tokens, blank ones
// included, are skipped.
PersonalResult<std::vector<std::string>> read_codex_feature_overrides(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(PersonalFailure::codex_unverified());
  std::vector<std::string> overrides;
  for (std::string_view line : unicode_text::split(bytes, '\n')) {
    const auto tokens = unicode_text::split_white_space(line);
    if (tokens.size() < 3) continue;
    // The two words count as whole tokens anywhere in the line. This comes before the name check,
    // so an oddly named feature that is removed or deprecated is passed over instead of failing
    // the listing.
    if (std::ranges::find(tokens, std::string_view("removed")) != tokens.end()) continue;
    if (std::ranges::find(tokens, std::string_view("deprecated")) != tokens.end()) continue;
    // Refuses the whole listing instead of dropping a line, because a dropped feature would stay
    // enabled without notice. The count is tested before the append: 512 overrides fit, and one
    // more fails.
    if (!is_feature_name(tokens[0]) || overrides.size() == kMaxFeatureOverrides)
      return std::unexpected(PersonalFailure::codex_unverified());
    overrides.push_back("features." + std::string(tokens[0]) + "=false");
  }
  // Also fails when the listing does name view_image but marks it removed or deprecated, since
  // such a line produced no override above.
  if (std::ranges::find(overrides, std::string("features.view_image=false")) == overrides.end())
    return std::unexpected(PersonalFailure::codex_unverified());
  return overrides;
}

// Edits the parsed catalogue in place through references, so members other than the forced ones
// keep their values. A single malformed entry refuses the whole catalogue, as does an empty list
// or one above 4,096 entries.
PersonalResult<Json> read_codex_models(std::string_view bytes) {
  auto parsed = records::read_json_text<Json>(bytes);
  if (!parsed) return std::unexpected(PersonalFailure::codex_unverified());
  Json catalogue = std::move(*parsed);
  if (!catalogue.is_object() || !catalogue.contains("models"))
    return std::unexpected(PersonalFailure::codex_unverified());
  Json& models = catalogue["models"];
  if (!models.is_array() || models.empty() || models.size() > kMaxModels)
    return std::unexpected(PersonalFailure::codex_unverified());
  for (Json& entry : models) {
    if (!entry.is_object() || !entry.contains("slug") || !is_slug(entry["slug"]))
      return std::unexpected(PersonalFailure::codex_unverified());
    // The values are written whether or not the entry had the member, so an entry that says
    // nothing about a tool does not fall back to a client default. The nullptr values become an
    // explicit JSON null, not a missing member.
    force_member(entry, "shell_type", "disabled");
    force_member(entry, "apply_patch_tool_type", nullptr);
    force_member(entry, "experimental_supported_tools", Json::array());
    force_member(entry, "tool_mode", "direct");
    force_member(entry, "supports_search_tool", false);
    force_member(entry, "multi_agent_version", nullptr);
  }
  return catalogue;
}

// The exit code is tested before the text is read, so a listing cut short by a failing client is
// not taken for a complete one.
PersonalResult<std::vector<std::string>> read_codex_feature_output(const ClientOutput& output) {
  if (output.exit_code != 0) return std::unexpected(PersonalFailure::codex_unverified());
  return read_codex_feature_overrides(output.standard_output);
}

PersonalResult<Json> read_codex_model_output(const ClientOutput& output) {
  if (output.exit_code != 0) return std::unexpected(PersonalFailure::codex_unverified());
  return read_codex_models(output.standard_output);
}

// The model is looked up before anything touches the disk, so an unknown one answers
// model_unavailable without leaving a file. With duplicate slugs the first entry wins.
PersonalResult<ChildCommand> run_codex_analysis(const CodexRun& run, std::string_view model) {
  const Json* selected = nullptr;
  if (run.models.is_object() && run.models.contains("models") && run.models["models"].is_array()) {
    for (const Json& entry : run.models["models"]) {
      if (entry.is_object() && entry.contains("slug") && entry["slug"].is_string() &&
          entry["slug"].get_ref<const std::string&>() == model) {
        selected = &entry;
        break;
      }
    }
  }
  if (selected == nullptr) return std::unexpected(PersonalFailure::model_unavailable());
  // The file is a new object of the form {"models": [entry]}. Other top-level members of the
  // catalogue are not carried over, and the client is offered no model but the selected one.
  Json single = Json::object();
  single["models"] = Json::array({*selected});
  const fs::path catalogue_path = run.run_directory.path() / "models.json";
  const auto& io = platform::file_io::system_file_io();
  auto file = io.create_exclusive(catalogue_path);
  if (!file) return std::unexpected(PersonalFailure::codex_unverified());
  if (!io.write_all(file->get(), single.dump())) {
    return std::unexpected(PersonalFailure::codex_unverified());
  }
  // The file is let go before the command that names it is returned, so it is not still held open
  // for writing when the client is to read it.
  file->reset();

  auto built = personal_cli_environment(run.executable, run.run_directory.path());
  if (!built) return built;
  ChildCommand command = std::move(*built);
  const std::string directory = run.run_directory.path().string();
  // A path may hold bytes that are not UTF-8, which the JSON string built from it below cannot
  // carry, so they are replaced first.
  std::string path_text;
  (void)append_utf8_lossy(catalogue_path.string(), path_text);
  command.arguments = {"exec",
                       "--ignore-user-config",
                       "--ignore-rules",
                       "--strict-config",
                       "--ephemeral",
                       "--skip-git-repo-check",
                       "-s",
                       "read-only",
                       "--json",
                       "-C",
                       directory,
                       "-m",
                       std::string(model)};
  // Values are written with their own quotes. Dumping a JSON string adds them and escapes quotes
  // and line breaks inside: /tmp/r/models.json becomes model_catalog_json="/tmp/r/models.json".
  // The multi-sentence instructions thus stay a single value.
  const std::vector<std::string> overrides{
      "model_catalog_json=" + Json(path_text).dump(),
      "instructions=" + Json(std::string(kAssistantInstructions)).dump(),
      R"(web_search="disabled")",
      "tools.update_plan.enabled=false",
      "tools.experimental_request_user_input.enabled=false",
      "skills.include_instructions=false",
      "project_doc_max_bytes=0",
      "mcp_servers={}",
      R"(approval_policy="never")",
      "analytics.enabled=false",
      "feedback.enabled=false",
      R"(shell_environment_policy.inherit="none")",
  };
  for (const std::string& value : overrides) {
    command.arguments.emplace_back("-c");
    command.arguments.push_back(value);
  }
  // The feature switches come from the probe, not from a fixed list, so they cover what the
  // installed client reported. Each one needs its own "-c" in front.
  for (const std::string& value : run.feature_overrides) {
    command.arguments.emplace_back("-c");
    command.arguments.push_back(value);
  }
  // The lone dash stands for standard input, so the prompt travels through the pipe and does not
  // appear among the process arguments. It must stay last, after the options.
  command.arguments.emplace_back("-");
  return command;
}

// Working on the ASCII range alone makes the result independent of the locale. Bytes of multi-byte
// UTF-8 characters lie outside A to Z and are left intact.
void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The space is added even when a stream is empty, so two empty streams give " ". It keeps the last
// word of one stream from fusing with the first of the other. The caller owns the copy and has to
// wipe it if it is sensitive.
std::string combined_client_text(const ClientOutput& output) {
  std::string text;
  (void)append_utf8_lossy(output.standard_output, text);
  text.push_back(' ');
  (void)append_utf8_lossy(output.standard_error, text);
  return text;
}

// A false answer does not mean signed in: a missing member, a non-object or the string "false"
// gives it too. The presence test comes before the indexing, which would otherwise insert the
// member into this copy.
bool reports_logged_out(Json value) {
  return value.is_object() && value.contains("loggedIn") && value["loggedIn"].is_boolean() &&
         !value["loggedIn"].get<bool>();
}

}  // namespace tessaline::personal_ai
