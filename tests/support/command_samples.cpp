/*
 * Turns a record type's name into a sample value by looking up a JSON text and parsing it anew on
 * each call, so a caller may alter what it gets. The texts for a source, a command and a history
 * are nested by joining strings, so a change to an inner one reaches the samples that embed it.
 */
#include "tests/support/command_samples.h"

#include <map>
#include <string>

namespace tessaline::test_support {

namespace {

// Keep these three in this order: strings at namespace scope in one file are constructed from top
// to bottom, and each later one copies the text before it.
const std::string kSource = R"(["rb",1,"m","p","pd","s","sd",0,"c"])";
const std::string kCommand = "[" + kSource + R"(,"p","r","a"])";
const std::string kHistory = R"(["d","g",)" + kCommand + "]";

}  // namespace

Json sample_record(std::string_view type_name) {
  // Built on the first call and only read afterwards. It copies the strings above, so a call from
  // another file's static initializer could come before they exist.
  static const std::map<std::string_view, std::string> samples{
      {"Scope", R"(["t","w"])"},
      {"SessionReference", R"(["o",["t","w"],"d","s"])"},
      {"Stream", R"("server_intents")"},
      {"terminal_proposal::Selection",
       R"({"proposal_id":"p","revision":1,"literal":"ls","timeout_seconds":5,"output_limit_bytes":9})"},
      {"terminal_command_broker::Selection", R"(["o","d","p",3,"r"])"},
      {"terminal_batch::Selection",
       R"({"schema_version":1,"batch_id":"b","proposals":[["q",2,"s"]],"small_batch_size":1,"concurrency":1,"stage_timeout_seconds":60,"exclusions":[]})"},
      {"terminal_batch_broker::Selection", R"(["d","b","r"])"},
      {"terminal_batch_broker::Control", R"("pause")"},
      {"terminal_runbook::Selection", "[" + kSource + R"(,"p",5,9])"},
      {"CompensationSelection", R"({"grant_id":"g","receipt_digest":"r"})"},
      {"GrantSelection", kCommand},
      {"terminal_runbook_broker::Selection",
       R"({"operation_id":"o","device_id":"d","grant_id":"g","command":)" + kCommand + "}"},
      {"HistorySelection", kHistory},
      {"CommitSelection", "[" + kHistory + R"(,0,"x"])"},
      {"AckCommitSelection", "[" + kHistory + R"(,0,"x"])"},
      {"Configuration", R"({"source":"mcp","endpoint":"e","permissions":["read"]})"},
      {"optional Mutation", "null"},
      {"Dimensions", R"({"cols":80,"rows":24})"},
      {"Control", R"({"kind":"inspect"})"},
      {"CaptureAction", R"({"kind":"stop"})"},
      {"StorageAction", R"({"kind":"read"})"},
      {"optional Profile", "null"},
      {"ContextAction", R"(["documents"])"},
      {"Client", R"("codex")"},
  };
  const auto found = samples.find(type_name);
  // A listed type whose text is null yields JSON null, which differs from the empty object for an
  // unknown name.
  return found == samples.end() ? Json::object() : Json::parse(found->second);
}

}  // namespace tessaline::test_support
