// The name, size and content rules of plan and procedure exports, and the
// written save outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/plan_export.h"
#include "src/procedure_export.h"

namespace tessaline::plan_export {
namespace {
namespace export_checks_test {

// Runs tables of names and contents through the plan and procedure export checks, then covers the
// extension of a chosen path and the JSON of a save outcome. The helpers plan() and procedure()
// fold a check's result into one string, the extension when it passes and the error message when
// it fails, so each row needs a single expected value.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string plan(std::string_view name, std::string_view content) {
  const auto checked = check_plan_export(name, bytes(content));
  return checked ? *checked : checked.error().message;
}

std::string procedure(std::string_view name, std::string_view content) {
  const auto checked = procedure_export::check_procedure_export(name, bytes(content));
  return checked ? *checked : checked.error().message;
}

// Two messages per kind of export tell which rule refused a row: the name's characters, prefix and
// length and the content's size share one, while the extension and the content's form share the
// other.
constexpr const char* kPlanName = "The plan export name or size is invalid.";
constexpr const char* kPlanFormat = "The plan export format is invalid.";
constexpr const char* kProcName = "Invalid procedure export name or size.";
constexpr const char* kProcFormat = "Invalid procedure export format.";

TEST(ExportChecks, PlanExports) {
  struct Case {
    const char* label;
    std::string name;
    std::string content;
    std::string expected;
  };
  // The prefix has 12 bytes and ".csv" has 4, so 164 letters bring the name to exactly 180. The
  // 181-byte row puts one more letter after the prefix.
  const std::string longest = "varex-works-" + std::string(180 - 12 - 4, 'a') + ".csv";
  // Most rows differ from an accepted one in a single point, so a failure names the broken rule.
  // JSON must be one value, with white space allowed around it but no byte-order mark, and a PDF
  // needs all five bytes of "%PDF-". Names without a usable extension get the format message, not
  // the name message.
  const std::vector<Case> cases = {
      {"csv", "varex-works-plan.csv", "a,b\n\xc3\xa9", "csv"},
      {"csv not UTF-8", "varex-works-plan.csv", "a\xff", kPlanFormat},
      {"md", "varex-works-plan.md", "# Plan", "md"},
      {"json with white space", "varex-works-x.json", " {\"a\":[1]} \n", "json"},
      {"json trailing text", "varex-works-x.json", "{} x", kPlanFormat},
      {"json two values", "varex-works-x.json", "1 2", kPlanFormat},
      {"json after a byte-order mark", "varex-works-x.json", "\xEF\xBB\xBF{}", kPlanFormat},
      {"pdf of 5 bytes", "varex-works-x.pdf", "%PDF-", "pdf"},
      {"pdf of 4 bytes", "varex-works-x.pdf", "%PDF", kPlanFormat},
      {"PDF in capitals", "varex-works-x.PDF", "%PDF-1.7", kPlanFormat},
      {"a procedure format", "varex-works-x.sh", "#!/bin/sh\necho", kPlanFormat},
      {"no dot", "varex-works-csv", "a", kPlanFormat},
      {"trailing dot", "varex-works-x.", "a", kPlanFormat},
      {"last dot counts", "varex-works-x.csv.md", "a", "md"},
      {"blank", "varex-works-a b.csv", "a", kPlanName},
      {"slash", "varex-works-a/b.csv", "a", kPlanName},
      {"non-ASCII letter", "varex-works-\xc3\xa9.csv", "a", kPlanName},
      {"wrong prefix", "varex-work-a.csv", "a", kPlanName},
      {"prefix case", "Varex-works-a.csv", "a", kPlanName},
      {"180 bytes", longest, "a", "csv"},
      {"181 bytes", "varex-works-a" + longest.substr(12), "a", kPlanName},
      {"empty content", "varex-works-a.csv", "", kPlanName},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.name, c.content), c.expected) << c.label;
}

TEST(ExportChecks, ContentSizeLimits) {
  // The limit itself is accepted and one byte more is refused, which pins the comparison as
  // inclusive.
  std::vector<std::uint8_t> largest(kMaxExportBytes, 'a');
  EXPECT_EQ(check_plan_export("varex-works-a.csv", largest).value(), "csv");
  largest.push_back('a');
  EXPECT_EQ(check_plan_export("varex-works-a.csv", largest).error().message, kPlanName);
  // The oversized content also lacks the shell first line, so getting the size message shows that
  // size is judged before format.
  EXPECT_EQ(
      procedure_export::check_procedure_export("tessaline-procedure-a.sh", largest).error().message,
      kProcName);
}

TEST(ExportChecks, ProcedureExports) {
  struct Case {
    const char* label;
    std::string name;
    std::string content;
    std::string expected;
  };
  // The markers must stand at the very first byte: a byte-order mark moves the ps1 marker to
  // offset 3 and the row is refused. The shell line must end in a bare LF, so both CRLF and a
  // missing newline fail. A docx needs all four of its leading bytes.
  const std::vector<Case> cases = {
      {"ps1 exactly the marker", "tessaline-procedure-a.ps1", "$ErrorActionPreference", "ps1"},
      {"ps1 shorter", "tessaline-procedure-a.ps1", "$ErrorActionPreferenc", kProcFormat},
      {"ps1 with a byte-order mark", "tessaline-procedure-a.ps1",
       "\xef\xbb\xbf$ErrorActionPreference = 'Stop'", kProcFormat},
      {"ps1 not UTF-8", "tessaline-procedure-a.ps1", "$ErrorActionPreference\xff", kProcFormat},
      {"sh with LF", "tessaline-procedure-a.sh", "#!/bin/sh\n", "sh"},
      {"sh with CRLF", "tessaline-procedure-a.sh", "#!/bin/sh\r\n", kProcFormat},
      {"sh without a newline", "tessaline-procedure-a.sh", "#!/bin/sh", kProcFormat},
      {"docx", "tessaline-procedure-a.docx", std::string("PK\x03\x04", 4), "docx"},
      {"docx other start", "tessaline-procedure-a.docx", std::string("PK\x05\x06", 4), kProcFormat},
      {"docx 3 bytes", "tessaline-procedure-a.docx", std::string("PK\x03", 3), kProcFormat},
      {"pdf", "tessaline-procedure-a.pdf", "%PDF-1", "pdf"},
      {"a plan format", "tessaline-procedure-a.csv", "a", kProcFormat},
      {"plan prefix", "varex-works-a.sh", "#!/bin/sh\n", kProcName},
      {"empty content", "tessaline-procedure-a.sh", "", kProcName},
  };
  for (const Case& c : cases) EXPECT_EQ(procedure(c.name, c.content), c.expected) << c.label;
}

// The extension comes back as written, with its case kept, so comparing it is left to the caller.
// A trailing dot gives an empty extension, while no dot, or only a leading one as in ".pdf", gives
// none. An extension that is not UTF-8 also counts as none.
TEST(ExportChecks, ChosenExtensions) {
  EXPECT_EQ(chosen_extension("/tmp/report.pdf"), "pdf");
  EXPECT_EQ(chosen_extension("/tmp/report.PDF"), "PDF");
  EXPECT_EQ(chosen_extension("/tmp/a.tar.gz"), "gz");
  EXPECT_EQ(chosen_extension("/tmp/.pdf"), std::nullopt);
  EXPECT_EQ(chosen_extension("/tmp/report"), std::nullopt);
  EXPECT_EQ(chosen_extension("/tmp/report."), "");
  EXPECT_EQ(chosen_extension("/tmp/r.\xff"), std::nullopt);
}

TEST(ExportChecks, SaveOutcomeJson) {
  EXPECT_EQ(serialize_save_outcome(SaveOutcome::saved(12)),
            R"({"status":"saved","file_bytes":12})");
  // A size of zero is still written out; only the cancelled outcome has no file_bytes member.
  EXPECT_EQ(serialize_save_outcome(SaveOutcome::saved(0)), R"({"status":"saved","file_bytes":0})");
  EXPECT_EQ(serialize_save_outcome(SaveOutcome::cancelled()), R"({"status":"cancelled"})");
}

}  // namespace export_checks_test
}  // namespace
}  // namespace tessaline::plan_export
