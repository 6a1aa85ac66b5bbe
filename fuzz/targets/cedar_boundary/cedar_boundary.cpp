// Coverage-guided fuzz target of the Cedar engine as the policy boundary
// calls it: the input is an authority's policy text, parsed and evaluated
// for the boundary's one fixed request. The context is the one the
// boundary builds for a command on a remote target, or, when the input
// holds a NUL byte, the JSON object after it (so that context values of
// every kind reach the evaluator).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz/support/require.h"
#include "src/records/record_reader.h"
#include "terminal-policy/src/boundary.h"
#include "terminal-policy/src/cedar_evaluation.h"

namespace {

using namespace tessaline::policy;
using tessaline::Json;
using tessaline::fuzz::require;

Json boundary_context() {
  Authority authority;
  authority.scope = Scope{"tenant-1", "workspace-1"};
  authority.actor_id = "user-1";
  authority.device_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  boundary::Target target;
  target.scope = authority.scope;
  target.revision_id = "revision-7";
  target.asset_id = "asset-3";
  target.endpoint = "https://asset.example.test";
  target.accepted = true;
  target.classification = "internal";
  authority.target = target;
  boundary::CommandOperation command;
  command.adapter.id = "kubectl.read";
  command.adapter.executable = "/usr/bin/kubectl";
  command.adapter.environment = {{"KUBECONFIG", "/etc/kube/config"}};
  command.argv = {"get", "pods"};
  command.target = target;
  command.timeout_seconds = 30;
  command.output_limit_bytes = 65'536;
  return boundary_cedar_context(authority, boundary::Operation(command), "read",
                                std::string(64, 'a'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view source = input.substr(0, split);
  Json context = boundary_context();
  if (split != std::string_view::npos) {
    auto given = tessaline::records::read_json_text<Json>(input.substr(split + 1));
    if (!given || !given->is_object()) return 0;
    context = std::move(*given);
  }
  const CedarResult result = evaluate_cedar_boundary(source, context);
  require(result.decision == "Allow" || result.decision == "Deny", "a decision is given");
  // An Allow names the permits that hold; errors and reasons come sorted.
  if (result.decision == "Allow") require(!result.reasons.empty(), "an Allow has its reasons");
  require(std::is_sorted(result.reasons.begin(), result.reasons.end()), "reasons are sorted");
  require(std::is_sorted(result.errors.begin(), result.errors.end()), "errors are sorted");
  // The evaluation is pure: the same input decides the same way.
  require(evaluate_cedar_boundary(source, context) == result, "evaluation repeats");
  return 0;
}
