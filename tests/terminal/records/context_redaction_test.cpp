// Projection and redaction of context text: the escaping and its exact
// inverse, the control-sequence walk, the six masking patterns and their
// block pass, the projection of whole items (recording, document and graph
// citations) and the free-text summary; and the whole redaction held to a
// reference engine (Rust's regex crate) case by case, through the
// checked-in fixture that scripts/redaction-fixtures writes.
#include "src/terminal/records/context_redaction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "src/terminal/context/context.h"
#include "tests/support/process.h"

namespace tessaline::terminal::context_redaction {
namespace {
namespace context_redaction_test {

using context::ContextItem;

const std::string kRecording = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kSession = "0f0e0d0c-0b0a-4908-8706-050403020100";
const std::string kRevision = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kDigest(64, 'a');
const std::string kAws = "AKIAIOSFODNN7EXAMPLE";

std::string message(const auto& result) {
  return result ? std::string("ok") : result.error().message;
}

struct Redacted {
  std::string text;  // or the reason
  std::uint64_t masked = 0;
  std::uint64_t removed = 0;
  friend bool operator==(const Redacted&, const Redacted&) = default;
};

std::ostream& operator<<(std::ostream& out, const Redacted& r) {
  return out << Json(r.text).dump() << " masked " << r.masked << " removed " << r.removed;
}

Redacted redact(std::string_view text) {
  Redacted out;
  auto result = redact_captured_output(text, out.masked, out.removed);
  out.text = result ? std::string(result->view()) : "!" + result.error().message;
  return out;
}

context::Citation recording_citation() {
  return context::Citation{kRecording, kSession, 2,     4,    7,   9,    100,
                           180,        kDigest,  false, true, {3}, true, false};
}

context::DocumentCitation document_citation(std::string name) {
  return context::DocumentCitation{kDigest,
                                   records::DocumentKind::file,
                                   std::move(name),
                                   1,
                                   2,
                                   0,
                                   9,
                                   kDigest,
                                   kDigest,
                                   std::string(context_documents::kDocumentCitationBasis)};
}

context::GraphCitation graph_citation() {
  return context::GraphCitation{kRevision,
                                "asset-1",
                                kDigest,
                                kDigest,
                                {"0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d"},
                                std::string(context_graph::kGraphCitationBasis)};
}

ContextItem unprojected(context::ContextCitation citation, std::string_view escaped) {
  return ContextItem{std::move(citation), SecretString(escaped), std::nullopt};
}

// ---- Escaping and its inverse ----------------------------------------------

TEST(ContextRedactionEscaping, UnescapingGivesBackTheSourceText) {
  const struct {
    std::string name;
    std::string source;
    std::string escaped;
  } cases[] = {
      {"tab", "a\tb", "a\\u{0009}b"},
      {"backslash", "\\", "\\\\"},
      {"narrow space copied, override escaped", "\xE2\x80\xAF\xE2\x80\xAE",
       "\xE2\x80\xAF\\u{202e}"},
      {"an escape-shaped source text stays text", "\\u{41}", "\\\\u{41}"},
      {"line feed and C1", "x\n\xC2\x9B", "x\\u{000a}\\u{009b}"},
      {"four-byte character", "\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
  };
  for (const auto& c : cases) {
    const auto escaped = escape_context_control_characters(c.source);
    ASSERT_TRUE(escaped) << c.name;
    EXPECT_EQ(escaped->view(), c.escaped) << c.name;
    const auto plain = unescape_context_projection(escaped->view());
    ASSERT_TRUE(plain) << c.name;
    EXPECT_EQ(plain->view(), c.source) << c.name;
  }
}

TEST(ContextRedactionEscaping, EscapeFormsAndRefusals) {
  const struct {
    std::string escaped;
    std::string expected;  // the plain text, or "!" and the reason
  } cases[] = {
      {"\\u{1B}", "\x1B"},
      {"\\u{001b}", "\x1B"},
      {"\\u{0001b}", "\x1B"},
      {"\\u{10FFFF}", "\xF4\x8F\xBF\xBF"},
      {"a\nb", "a\nb"},  // the pinned-document form keeps its line feeds
      {"\\u{}", "!source_projection_invalid"},
      {"\\u{1234567}", "!source_projection_invalid"},
      {"\\x41", "!source_projection_invalid"},
      {"\\u{D800}", "!source_projection_invalid"},
      {"\\u{110000}", "!source_projection_invalid"},
      {"\\u{12g}", "!source_projection_invalid"},
      {"\\u{12", "!source_projection_invalid"},
      {"\\u41", "!source_projection_invalid"},
      {"ab\\", "!source_projection_invalid"},
  };
  for (const auto& c : cases) {
    const auto plain = unescape_context_projection(c.escaped);
    EXPECT_EQ(plain ? std::string(plain->view()) : "!" + plain.error().message, c.expected)
        << c.escaped;
  }
  EXPECT_TRUE(unescape_context_projection(std::string(kProjectionLimit, 'a')));
  EXPECT_EQ(message(unescape_context_projection(std::string(kProjectionLimit + 1, 'a'))),
            "source_memory_budget");
}

// ---- One text -------------------------------------------------------------

TEST(ContextRedactionText, ControlSequencesAndPatterns) {
  const struct {
    std::string name;
    std::string text;
    Redacted expected;
  } cases[] = {
      {"colours and carriage returns only", "\x1B[31m\x1B[0m\r", {"", 0, 10}},
      {"a carriage return before the line feed", "ls\r\n", {"ls\n", 0, 1}},
      {"window title ended by BEL",
       "a\x1B]0;title\x07"
       "b",
       {"ab", 0, 10}},
      {"window title without a terminator", "a\x1B]0;title b", {"a", 0, 11}},
      {"BEL does not end a device control string",
       "a\xC2\x90q\x07x\xC2\x9C"
       "b",
       {"ab", 0, 5}},
      {"unclosed private key replaces the rest",
       "keep\n-----BEGIN PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nrest",
       {"keep\n[REDACTED PRIVATE KEY]", 1, 0}},
      {"a closed block keeps what follows",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nrest",
       {"[REDACTED PRIVATE KEY]\nrest", 1, 0}},
      {"authorization header masked twice",
       "Authorization: Bearer abcdef0123456789",
       {"Authorization: [REDACTED] [REDACTED]", 2, 0}},
      {"URL credentials",
       "https://user:pa55@example.test/x",
       {"https://[REDACTED CREDENTIALS]@example.test/x", 1, 0}},
      {"a key whose value was a token", "api_key: " + kAws, {"api_key: [REDACTED]", 2, 0}},
      {"unterminated quote at the end", "password=\"abc def", {"password=[REDACTED]", 1, 0}},
      {"a lone backslash ends an unterminated quote", "token='abc\\", {"token=[REDACTED]", 1, 0}},
      {"a line feed after the quote is not the end", "token=\"abc\n", {"token=[REDACTED]", 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.expected) << c.name;
}

TEST(ContextRedactionText, CountersAddUp) {
  std::uint64_t masked = 5;
  std::uint64_t removed = 7;
  ASSERT_TRUE(redact_captured_output("token=a\r", masked, removed));
  EXPECT_EQ(masked, 6u);
  EXPECT_EQ(removed, 8u);
}

TEST(ContextRedactionText, SizeBoundsAtEveryStage) {
  EXPECT_EQ(redact(std::string(kProjectionLimit + 1, 'a')).text, "!source_memory_budget");
  // A text at the bound that only shrinks passes.
  EXPECT_EQ(redact(std::string(kProjectionLimit, 'a')).text.size(), kProjectionLimit);
  // Short values grow into markers past the bound.
  std::string growing;
  while (growing.size() + 8 <= kProjectionLimit) growing += "token=a ";
  EXPECT_EQ(redact(growing).text, "!source_memory_budget");
}

// Texts that make a backtracking engine rescan long runs; each must finish
// (a quadratic scan of these would not end within the test's time) with
// the same result as a short one.
TEST(ContextRedactionText, LongRunsFinish) {
  const std::string run(kProjectionLimit - 16, 'a');
  EXPECT_EQ(redact(run), (Redacted{run, 0, 0}));
  std::string words;
  while (words.size() + 4 <= kProjectionLimit) words += "x_y-";
  EXPECT_EQ(redact(words), (Redacted{words, 0, 0}));
  std::string keyed = "x_" + std::string(kProjectionLimit / 2, 'b') + "_token=v";
  EXPECT_EQ(redact(keyed).text,
            "x_" + std::string(kProjectionLimit / 2, 'b') + "_token=[REDACTED]");
  const std::string open_quote = "password=\"" + std::string(kProjectionLimit - 64, 'q');
  EXPECT_EQ(redact(open_quote), (Redacted{"password=[REDACTED]", 1, 0}));
  std::string escapes = "secret='";
  while (escapes.size() + 2 <= kProjectionLimit - 64) escapes += "\\'";
  EXPECT_EQ(redact(escapes), (Redacted{"secret=[REDACTED]", 1, 0}));
}

TEST(ContextRedactionText, RedactingTwiceGivesTheSameText) {
  const std::string texts[] = {
      "password=hunter2 and Authorization: Bearer abc.def",
      "https://user:pw@host " + kAws,
      "-----BEGIN PRIVATE KEY-----\nx",
      "token=\"open",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl",
  };
  for (const std::string& text : texts) {
    const Redacted once = redact(text);
    const Redacted twice = redact(once.text);
    EXPECT_EQ(twice.text, once.text) << text;
    EXPECT_EQ(twice.removed, 0u) << text;
  }
}

TEST(ContextRedactionText, SummaryOfFreeText) {
  const auto summary = redaction_summary("why does ghp_abcdefghijklmnopqrstuvwxyz fail?\r");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->text.view(), "why does [REDACTED TOKEN] fail?");
  EXPECT_EQ(summary->redaction, (Redaction{"varex-context-redaction-1", 1, 1,
                                           crypto::sha256_hex("why does [REDACTED TOKEN] fail?"),
                                           "heuristic_not_complete"}));
  // The summary's text is taken as it is: an escape stays text.
  EXPECT_EQ(redaction_summary("\\u{0041}")->text.view(), "\\u{0041}");
  EXPECT_EQ(message(redaction_summary(std::string(kProjectionLimit + 1, 'a'))),
            "source_memory_budget");
}

// ---- Items -------------------------------------------------------------------

TEST(ContextRedactionProjection, RecordingItem) {
  ContextItem item = unprojected(recording_citation(), "ls\\u{000d}\\u{000a}token=abc\\\\");
  ASSERT_TRUE(context::project_redacted_source(item));
  EXPECT_EQ(item.text.view(), "ls\ntoken=[REDACTED]");
  ASSERT_TRUE(item.redaction);
  EXPECT_EQ(*item.redaction,
            (Redaction{"varex-context-redaction-1", 1, 1,
                       crypto::sha256_hex("ls\ntoken=[REDACTED]"), "heuristic_not_complete"}));
  EXPECT_TRUE(context_live::check_live_redaction_profile(*item.redaction, item.text.view()));
  // A projected item is never projected again.
  EXPECT_EQ(message(context::project_redacted_source(item)), "source_projection_invalid");
  EXPECT_EQ(item.text.view(), "ls\ntoken=[REDACTED]");
}

TEST(ContextRedactionProjection, FailuresLeaveTheItem) {
  const struct {
    std::string name;
    std::string escaped;
    std::string reason;
  } cases[] = {
      {"nothing left", "\\u{001b}[0m\\u{000d}", "no_output"},
      {"malformed escape", "ok \\q", "source_projection_invalid"},
      {"above the bound", std::string(kProjectionLimit + 1, 'a'), "source_memory_budget"},
  };
  for (const auto& c : cases) {
    ContextItem item = unprojected(recording_citation(), c.escaped);
    EXPECT_EQ(message(context::project_redacted_source(item)), c.reason) << c.name;
    EXPECT_EQ(item.text.view(), c.escaped) << c.name;
    EXPECT_FALSE(item.redaction) << c.name;
  }
}

TEST(ContextRedactionProjection, DocumentNames) {
  ContextItem item =
      unprojected(document_citation("notes\\u{0009}for " + kAws + ".md"), "body\\u{000a}");
  ASSERT_TRUE(context::project_redacted_source(item));
  EXPECT_EQ(std::get<context::DocumentCitation>(item.citation).name,
            "notes\tfor [REDACTED TOKEN].md");
  EXPECT_EQ(item.text.view(), "body\n");
  EXPECT_EQ(item.redaction->masked_spans, 1u);

  ContextItem token_only = unprojected(document_citation("\\u{200b}"), "body");
  ASSERT_TRUE(context::project_redacted_source(token_only));
  EXPECT_EQ(std::get<context::DocumentCitation>(token_only.citation).name, "[file name removed]");

  ContextItem long_name = unprojected(document_citation(std::string(513, 'n')), "body");
  EXPECT_EQ(message(context::project_redacted_source(long_name)), "source_memory_budget");
  ContextItem longest = unprojected(document_citation(std::string(512, 'n')), "body");
  EXPECT_TRUE(context::project_redacted_source(longest));

  // The name was already replaced when the text turned out empty.
  ContextItem empty_text = unprojected(document_citation("a\\u{000d}b"), "\\u{000d}");
  EXPECT_EQ(message(context::project_redacted_source(empty_text)), "no_output");
  EXPECT_EQ(std::get<context::DocumentCitation>(empty_text.citation).name, "ab");
  EXPECT_FALSE(empty_text.redaction);
}

TEST(ContextRedactionProjection, GraphItems) {
  ContextItem item = unprojected(
      graph_citation(),
      R"({"facts":[{"note":"Bearer abc.def","count":3,"ok":true,"none":null}],"asset":"a"})");
  ASSERT_TRUE(context::project_redacted_source(item));
  EXPECT_EQ(
      item.text.view(),
      R"({"asset":"a","facts":[{"count":3,"none":null,"note":"Bearer [REDACTED]","ok":true}]})");
  EXPECT_EQ(item.redaction->masked_spans, 1u);

  const struct {
    std::string name;
    std::string text;
  } refused[] = {
      {"not JSON", "{\"a\":"},
      {"a fractional number", R"({"a":1.5})"},
      {"canonical text above 65,536 bytes",
       R"({"a":")" + std::string(kGraphProjectionLimit - 7, 'x') + "\"}"},
  };
  for (const auto& c : refused) {
    ContextItem graph = unprojected(graph_citation(), c.text);
    EXPECT_EQ(message(context::project_redacted_source(graph)), "source_projection_invalid")
        << c.name;
  }
  ContextItem largest = unprojected(
      graph_citation(), R"({"a":")" + std::string(kGraphProjectionLimit - 8, 'x') + "\"}");
  EXPECT_TRUE(context::project_redacted_source(largest));
  EXPECT_EQ(largest.text.size(), kGraphProjectionLimit);
}

TEST(ContextRedactionProjection, JsonWalks) {
  Json value = Json::parse(R"({"password":"x","list":["token=a",1,{"k":"Bearer z"}]})");
  std::uint64_t masked = 0;
  std::uint64_t removed = 0;
  ASSERT_TRUE(redact_json_strings(value, masked, removed));
  // Keys are not values: the member named "password" keeps its name and
  // its value "x" has nothing to mask by itself.
  EXPECT_EQ(value.dump(),
            R"({"password":"x","list":["token=[REDACTED]",1,{"k":"Bearer [REDACTED]"}]})");
  EXPECT_EQ(masked, 2u);
  zeroize_json_strings(value);
  EXPECT_EQ(value["list"][0].get<std::string>(), "");
  EXPECT_EQ(value["list"][1].get<int>(), 1);
}

// ---- The reference engine ----------------------------------------------------

struct OracleCase {
  std::string name;
  std::string input;
  Redacted expected;
};

std::vector<OracleCase> oracle_cases() {
  std::ifstream in(test_support::source_path("tests/terminal/fixtures/redaction_oracle.tsv"));
  std::vector<OracleCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    if (fields.size() != 5) continue;
    OracleCase c;
    c.name = fields[0];
    c.input = Json::parse(fields[1]).get<std::string>();
    c.expected.text =
        fields[2].starts_with("!") ? fields[2] : Json::parse(fields[2]).get<std::string>();
    c.expected.masked = std::stoull(fields[3]);
    c.expected.removed = std::stoull(fields[4]);
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(RedactionOracle, MatchesTheReferenceEngine) {
  const std::vector<OracleCase> cases = oracle_cases();
  ASSERT_GE(cases.size(), 600u);
  for (const OracleCase& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

TEST(RedactionOracle, RedactingTheReferenceOutputsAgainChangesNoText) {
  for (const OracleCase& c : oracle_cases()) {
    if (c.expected.text.starts_with("!")) continue;
    EXPECT_EQ(redact(c.expected.text).text, c.expected.text) << c.name;
  }
}

}  // namespace context_redaction_test
}  // namespace
}  // namespace tessaline::terminal::context_redaction
