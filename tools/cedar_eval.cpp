// Probes the Cedar evaluation by hand: a policy file and a context JSON
// object in, the CedarResult JSON out.
//   cedar_eval --policy-file <file> [--context '<json object>']
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "terminal-policy/src/cedar_evaluation.h"

// Checks the arguments, opens the policy and parses the context before the single evaluation call,
// so a failure in any of these exits 2 with nothing on standard output; once a result comes back,
// the exit code is 0 whatever it says.
int main(int argc, char** argv) {
  std::string policy_file;
  std::string context_text = "{}";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag given last has no value, fails the bound check and ends in the usage message; a
    // repeated flag keeps its last value.
    if (arg == "--policy-file" && i + 1 < argc) {
      policy_file = argv[++i];
    } else if (arg == "--context" && i + 1 < argc) {
      context_text = argv[++i];
    } else {
      std::cerr << "usage: cedar_eval --policy-file <file> [--context '<json object>']\n";
      return 2;
    }
  }
  if (policy_file.empty()) {
    std::cerr << "usage: cedar_eval --policy-file <file> [--context '<json object>']\n";
    return 2;
  }
  std::ifstream in(policy_file, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << policy_file << "\n";
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions turned off by the false, malformed text comes back as a discarded value,
  // tested next.
  tessaline::Json context = tessaline::Json::parse(context_text, nullptr, false);
  if (context.is_discarded()) {
    std::cerr << "the context is not JSON\n";
    return 2;
  }
  const auto result = tessaline::policy::evaluate_cedar_boundary(text.str(), std::move(context));
  std::cout << tessaline::policy::serialize_cedar_result(result).dump() << "\n";
  return 0;
}
