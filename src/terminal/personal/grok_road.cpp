/*
 * Carries a Grok run from finding the executable to a model list or a failure. Both entry points
 * go through find_grok and then probe_grok_client; they differ in the time allowed, in the step
 * that launches the client, and in what follows the listing. The deadline fixed in find_grok is
 * passed unchanged to each invocation, so time used by the probes is gone for the analysis. The
 * first failure ends the road and is handed to the caller as it is.
 */
#include "src/terminal/personal/grok_road.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "src/desktop_api.h"

namespace tessaline::personal_ai {

namespace {

using Probe = PersonalResult<ChildCommand> (*)(const GrokRun&);

PersonalResult<ClientOutput> run_probe(Probe probe, const GrokRun& run,
                                       std::chrono::steady_clock::time_point deadline,
                                       const ClientStep& step) {
  auto command = probe(run);
  if (!command) return std::unexpected(command.error());
  return step(ClientInvocation{.command = std::move(*command), .deadline = deadline});
}

// The client found, the deadline set from that moment and the run
// prepared, in this order.
struct FoundGrok {
  std::chrono::steady_clock::time_point deadline;
  GrokRun run;
};
PersonalResult<FoundGrok> find_grok(const ClientRunContext& context, std::chrono::seconds allowed) {
  auto executable = find_grok_executable();
  if (!executable) return std::unexpected(PersonalFailure::grok_unverified());
  const auto owner = terminal::personal_owner::selection_owner(context.selection);
  // Taken before the run directory is made, so preparation counts against the allowance: if 30 s
  // are allowed and preparing takes 2 s, the probes have 28 s left.
  const auto deadline = owner->clock->steady_now() + allowed;
  auto run = prepare_grok_run(std::move(*executable), *owner->random);
  if (!run) return std::unexpected(run.error());
  return FoundGrok{deadline, std::move(*run)};
}

}  // namespace

PersonalResult<std::vector<std::string>> probe_grok_client(
    const GrokRun& run, std::chrono::steady_clock::time_point deadline, const ClientStep& step) {
  auto version = run_probe(grok_version_probe, run, deadline, step);
  if (!version) return std::unexpected(version.error());
  // The listing probe starts only once the version answer is accepted, so a client that fails this
  // check gets no second command.
  if (auto checked = check_grok_version(*version); !checked) {
    return std::unexpected(checked.error());
  }
  auto listing = run_probe(grok_listing_probe, run, deadline, step);
  if (!listing) return std::unexpected(listing.error());
  return read_grok_model_listing(*listing);
}

PersonalResult<std::vector<std::string>> check_grok_client(const ClientRunContext& context) {
  auto found = find_grok(context, kClientCheckDeadline);
  if (!found) return std::unexpected(found.error());
  const ClientStep step = [&context](ClientInvocation invocation) {
    return run_grok_client_for_session(std::move(invocation), context);
  };
  return probe_grok_client(found->run, found->deadline, step);
}

PersonalFailure run_grok_road(SecretString text, const ClientRunContext& context,
                              const PreviewFreshness& preview) {
  auto found = find_grok(context, kClientAnalysisDeadline);
  if (!found) return found.error();
  const GrokRun& run = found->run;
  // The preview goes into the step itself, so the two probes run under its freshness as well as
  // the analysis command.
  const ClientStep step = [&context, &preview](ClientInvocation invocation) {
    return run_grok_client(std::move(invocation), context, preview);
  };
  auto models = probe_grok_client(run, found->deadline, step);
  if (!models) return models.error();
  // Exact bytes: a model differing in case or by spaces is another model.
  if (std::ranges::find(*models, context.lease->model()) == models->end()) {
    return PersonalFailure::model_unavailable();
  }
  // Written only after the probes and the model match, so a road that fails earlier never puts the
  // preview text on disk.
  auto prompt = write_new_run_file(run.run_directory.path(), "prompt.txt", text.view());
  if (!prompt) return prompt.error();
  auto command = grok_analysis_arguments(run, context.lease->model(), *prompt);
  if (!command) return command.error();
  std::error_code error;
  // The error_code form turns an unreadable agent file into a returned failure instead of an
  // exception. The size is added to the prompt's: 4,000 bytes of text and a 600-byte agent file
  // give 4,600 counted bytes.
  const auto agent_size = std::filesystem::file_size(run.agent_file, error);
  if (error) return PersonalFailure::grok_unverified();
  auto answered = step(ClientInvocation{.command = std::move(*command),
                                        .counted_bytes = text.size() + agent_size,
                                        .deadline = found->deadline});
  // No answer is ever read back from the client.
  if (!answered) return answered.error();
  return PersonalFailure::grok_unverified();
}

}  // namespace tessaline::personal_ai
