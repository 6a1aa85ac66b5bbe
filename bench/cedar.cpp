// evaluate_cedar_boundary on a 50-policy text, parsed and authorized on
// every call, next to the reference engine (npm @cedar-policy/cedar-wasm
// under node) timed on the same cases by tests/oracle/cedar_bench.js.
// Prints "cedar: <ours>/<reference> = <ratio>" (reference time over ours).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "terminal-policy/src/cedar_evaluation.h"

namespace {

using tessaline::Json;

std::string fifty_policies() {
  static const char* const kConditions[] = {
      R"(context.kind == "command" && context.risk == "read_only")",
      R"(context has capability && context.capability like "shell*")",
      R"(context.argv.containsAny(["-rf", "--force"]))",
      R"(context.timeout_seconds <= 300 && context.output_limit_bytes < 1048576)",
      R"(context.environment has PATH && context.environment.PATH like "/usr/*")",
      R"(context.classification == "production" || context.classification == "restricted")",
      R"(context.kind == "provider" && context.consent_bound && !context.fallback)",
      R"(context.endpoint like "https://*" && context.redirects.isEmpty())",
      R"(context.tenant == "t-1" && ["w-1", "w-2"].contains(context.workspace))",
      R"((if context has target_kind then context.target_kind == "local_shell" else context.target like "asset-*"))",
  };
  std::string text;
  for (int i = 0; i < 50; ++i) {
    const bool forbid = i % 7 == 3;
    text += "@id(\"rule-" + std::to_string(i) + "\")\n";
    text += forbid ? "forbid" : "permit";
    text +=
        "(principal == Principal::\"authenticated\", action == Action::\"evaluate\", resource in "
        "Resource::\"bound\")\n";
    text += "  when { context.actor == \"a-" + std::to_string(i % 5) + "\" || ";
    text += kConditions[i % std::size(kConditions)];
    text += " }\n  unless { context.device == \"blocked-" + std::to_string(i) + "\" };\n";
  }
  return text;
}

std::vector<Json> contexts() {
  Json command = {{"tenant", "t-1"},
                  {"workspace", "w-1"},
                  {"actor", "a-1"},
                  {"device", "d-1"},
                  {"kind", "command"},
                  {"risk", "read_only"},
                  {"input_digest", std::string(64, 'a')},
                  {"target", "asset-1"},
                  {"target_endpoint", "ssh://host:22"},
                  {"target_revision", "rev-1"},
                  {"classification", "production"},
                  {"capability", "shell"},
                  {"executable", "/bin/ls"},
                  {"executable_digest", std::string(64, 'b')},
                  {"argv", {"/bin/ls", "-l"}},
                  {"environment", {{"LANG", "C"}, {"PATH", "/usr/bin"}}},
                  {"cwd", "/home/u"},
                  {"config_path", "/etc/x"},
                  {"config_digest", std::string(64, 'c')},
                  {"credential_handle", ""},
                  {"endpoint", "ssh://host:22"},
                  {"stdin_mode", "closed"},
                  {"timeout_seconds", 30},
                  {"output_limit_bytes", 65536}};
  Json provider = {{"tenant", "t-1"},
                   {"workspace", "w-2"},
                   {"actor", "a-3"},
                   {"device", "d-1"},
                   {"kind", "provider"},
                   {"risk", "egress"},
                   {"input_digest", std::string(64, 'd')},
                   {"target_kind", "local_shell"},
                   {"local_session", "s-1"},
                   {"local_generation", 7},
                   {"target_revision", "b-1"},
                   {"classification", "internal"},
                   {"provider_id", "p"},
                   {"model_id", "m"},
                   {"endpoint", "https://api.example.com/v1"},
                   {"upstream", "https://api.example.com"},
                   {"redirects", Json::array()},
                   {"redacted_content_digest", std::string(64, 'e')},
                   {"consent_bound", true},
                   {"fallback", false}};
  return {command, provider};
}

const std::string& policy_text() {
  static const std::string text = fifty_policies();
  return text;
}

void BM_OursBoundary(benchmark::State& state) {
  const auto cases = contexts();
  for (const Json& c : cases)
    if (tessaline::policy::evaluate_cedar_boundary(policy_text(), c).errors ==
        std::vector<std::string>{"invalid_cedar_input"}) {
      state.SkipWithError("the benchmark policies do not parse");
      return;
    }
  std::size_t i = 0;
  for (auto _ : state) {
    auto result =
        tessaline::policy::evaluate_cedar_boundary(policy_text(), cases[i++ % cases.size()]);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_OursBoundary);

// The reference's time per request, or 0 when node or the oracle is missing.
double reference_ns_per_request() {
  const std::string oracle = std::string(TESSALINE_SOURCE_DIR) + "/tests/oracle";
  struct stat info {};
  if (::stat((oracle + "/node_modules").c_str(), &info) != 0) return 0;
  const Json input = {{"policies", policy_text()}, {"contexts", contexts()}, {"seconds", 2}};
  const std::string input_path =
      "/tmp/tessaline-cedar-bench-" + std::to_string(::getpid()) + ".json";
  if (FILE* f = std::fopen(input_path.c_str(), "w")) {
    const std::string text = input.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  const std::string command = "node '" + oracle + "/cedar_bench.js' < '" + input_path + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  std::remove(input_path.c_str());
  const Json answer = Json::parse(out, nullptr, false);
  if (answer.is_discarded() || !answer.contains("ns_per_request")) return 0;
  return answer["ns_per_request"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  return tessaline::bench::run_then(
      argc, argv, [](const tessaline::bench::RecordingReporter& reporter) {
        const double reference = reference_ns_per_request();
        std::printf("reference (cedar-wasm 4.12.0 under node): %.0f ns per request\n", reference);
        const std::vector<double>* ours = reporter.times("BM_OursBoundary");
        if (ours == nullptr || reference <= 0) return;
        // The reference reports one figure; each of our runs is set against it.
        tessaline::bench::print_ratio({"cedar", "BM_OursBoundary", "cedar_wasm_node"}, *ours,
                                      std::vector<double>(ours->size(), reference * 1e-9));
      });
}
