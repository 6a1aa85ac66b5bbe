/*
 * Drives the Codex client through a discovery check and an analysis, both built on the same two
 * helpers. find_codex gathers the executable, the deadline and the run directory, and
 * probe_codex_client turns them into a CodexRun or the first failure met. The two roads differ in
 * the step function they pass in, which fixes the form of freshness the run is held to. Ownership
 * of the run directory moves from FoundCodex into the CodexRun, so that object must outlive any
 * command that works in the directory.
 */
#include "src/terminal/personal/codex_road.h"

#include <utility>

#include "src/desktop_api.h"

namespace tessaline::personal_ai {

namespace {

using Probe = PersonalResult<ChildCommand> (*)(const std::filesystem::path&,
                                               const std::filesystem::path&);

// One probe with no input; the probe's command failure ends the road.
PersonalResult<ClientOutput> run_probe(Probe probe, const std::filesystem::path& executable,
                                       const RunDirectory& run_directory,
                                       std::chrono::steady_clock::time_point deadline,
                                       const ClientStep& step) {
  auto command = probe(executable, run_directory.path());
  if (!command) return std::unexpected(command.error());
  // The deadline is a fixed point in time, not an allowance per probe: with 30 s in all, a version
  // probe that takes 10 s leaves 20 s for everything after it.
  return step(ClientInvocation{.command = std::move(*command), .deadline = deadline});
}

// Held by the application as long as the run's application handle is.
std::shared_ptr<terminal::personal_owner::PersonalOwner> owner_of(const ClientRunContext& context) {
  return terminal::personal_owner::selection_owner(context.selection);
}

// The client found, the deadline set from that moment and the run
// directory made, in this order.
struct FoundCodex {
  std::filesystem::path executable;
  std::chrono::steady_clock::time_point deadline;
  RunDirectory run_directory;
};
PersonalResult<FoundCodex> find_codex(const ClientRunContext& context,
                                      std::chrono::seconds allowed) {
  // The reason the search failed is dropped here; callers see the one Codex failure whatever went
  // wrong.
  auto executable = find_codex_executable();
  if (!executable) return std::unexpected(PersonalFailure::codex_unverified());
  const auto owner = owner_of(context);
  // Taken from the owner's clock, the same steady clock type the step's deadline uses, and after
  // the search, so a slow search does not eat into the allowed time.
  const auto deadline = owner->clock->steady_now() + allowed;
  auto directory = create_personal_run_dir(*owner->random);
  if (!directory) return std::unexpected(directory.error());
  return FoundCodex{std::move(*executable), deadline, std::move(*directory)};
}

}  // namespace

// Takes the run directory by value, so an early return destroys it here, while success hands it on
// inside the CodexRun. The probes borrow both arguments by reference; they may be moved from only
// after the last probe has run.
PersonalResult<CodexRun> probe_codex_client(std::filesystem::path executable,
                                            RunDirectory run_directory,
                                            std::chrono::steady_clock::time_point deadline,
                                            const ClientStep& step) {
  auto version = run_probe(codex_version_probe, executable, run_directory, deadline, step);
  if (!version) return std::unexpected(version.error());
  // A probe that ran is not yet a pass: its output is judged before the next probe starts, so a
  // refused version means sign-in is never asked about.
  if (auto checked = check_codex_version(*version); !checked) {
    return std::unexpected(checked.error());
  }
  auto sign_in = run_probe(codex_sign_in_probe, executable, run_directory, deadline, step);
  if (!sign_in) return std::unexpected(sign_in.error());
  if (auto checked = check_codex_sign_in(*sign_in); !checked) {
    return std::unexpected(checked.error());
  }
  auto features = run_probe(codex_feature_probe, executable, run_directory, deadline, step);
  if (!features) return std::unexpected(features.error());
  auto overrides = read_codex_feature_output(*features);
  if (!overrides) return std::unexpected(overrides.error());
  auto catalogue = run_probe(codex_model_probe, executable, run_directory, deadline, step);
  if (!catalogue) return std::unexpected(catalogue.error());
  auto models = read_codex_model_output(*catalogue);
  if (!models) return std::unexpected(models.error());
  return CodexRun{.executable = std::move(executable),
                  .run_directory = std::move(run_directory),
                  .feature_overrides = std::move(*overrides),
                  .models = std::move(*models)};
}

PersonalResult<std::vector<std::string>> check_codex_client(const ClientRunContext& context) {
  auto found = find_codex(context, kClientCheckDeadline);
  if (!found) return std::unexpected(found.error());
  const ClientStep step = [&context](ClientInvocation invocation) {
    return run_local_client_for_session(std::move(invocation), context);
  };
  auto run = probe_codex_client(std::move(found->executable), std::move(found->run_directory),
                                found->deadline, step);
  if (!run) return std::unexpected(run.error());
  // The contains test comes first because operator[] on a non-const object would insert a missing
  // "models" member. The pointer refers into run, which stays alive to the end of the function.
  const Json* models =
      run->models.is_object() && run->models.contains("models") ? &run->models["models"] : nullptr;
  if (models == nullptr || !models->is_array()) {
    return std::unexpected(PersonalFailure::codex_unverified());
  }
  std::vector<std::string> slugs;
  for (const Json& entry : *models) {
    // Entries without a string slug are skipped, not treated as an error:
    // [{"slug":"a"},{"slug":7},{}] gives just "a", and an empty array gives an empty list that
    // still counts as success.
    if (entry.is_object() && entry.contains("slug") && entry["slug"].is_string()) {
      slugs.push_back(entry["slug"].get<std::string>());
    }
  }
  return slugs;
}

PersonalFailure run_codex_road(SecretString text, const ClientRunContext& context,
                               const PreviewFreshness& preview) {
  auto found = find_codex(context, kClientAnalysisDeadline);
  if (!found) return found.error();
  // Captures by reference, which holds because the step is used only within this call.
  const ClientStep step = [&context, &preview](ClientInvocation invocation) {
    return run_local_client(std::move(invocation), context, preview);
  };
  auto run = probe_codex_client(std::move(found->executable), std::move(found->run_directory),
                                found->deadline, step);
  if (!run) return run.error();
  auto command = run_codex_analysis(*run, context.lease->model());
  if (!command) return command.error();
  // The executable and directory have been moved out of found, but its deadline is a plain value
  // and still good. The analysis gets what the probes left: if they took 15 s of the 120 s, 105 s
  // remain.
  auto answered = step(
      ClientInvocation{.command = std::move(*command), .input = text, .deadline = found->deadline});
  // No answer is ever read back from the client.
  if (!answered) return answered.error();
  return PersonalFailure::codex_unverified();
}

}  // namespace tessaline::personal_ai
