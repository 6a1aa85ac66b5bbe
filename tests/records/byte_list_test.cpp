#include "src/records/byte_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/records/record_reader.h"

namespace tessaline::records {
namespace {
namespace byte_list_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

// The compact fast path and the general path must agree on every text: the
// same bytes when accepted, a failure when not.
TEST(RecordingSearchByteLists, CompactAndGeneralFormsAgree) {
  const struct {
    const char* text;
    std::optional<Bytes> expected;
  } cases[] = {
      {"[]", Bytes{}},
      {"[0]", Bytes{0}},
      {"[0,255,7,10,99,100]", Bytes{0, 255, 7, 10, 99, 100}},
      {"[1, 2]", Bytes{1, 2}},
      {" [ 3 ,4 ] ", Bytes{3, 4}},
      {"[256]", std::nullopt},
      {"[1000]", std::nullopt},
      {"[01]", std::nullopt},
      {"[-1]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[1", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1,2]x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_json_text<Bytes>(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
  // The failure text is the general path's, with its position.
  const auto result = read_json_text<Bytes>("[1,256]");
  ASSERT_FALSE(result);
  const std::string refused = result.error().message;
  EXPECT_NE(refused.find("u8"), std::string::npos) << refused;
  EXPECT_NE(refused.find("column"), std::string::npos) << refused;
}

// --- writer ---------------------------------------------------------------

// The writer the word-at-a-time one replaced, kept as the reference: one
// number's text at a time through the sink's bounds-checked put.
void reference_write(canonical_text::TextSink& out, std::span<const std::uint8_t> bytes) {
  out.put('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.put(',');
    out.put(std::to_string(bytes[i]));
  }
  out.put(']');
}

std::string written(std::string before, std::span<const std::uint8_t> bytes, bool reference) {
  {
    canonical_text::TextSink sink(before);
    if (reference)
      reference_write(sink, bytes);
    else
      append_byte_list(sink, bytes);
    sink.put('}');
  }
  return before;
}

Bytes every_value() {
  Bytes all(256);
  for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  return all;
}

TEST(ByteListWriter, WritesWhatTheReferenceWrites) {
  const Bytes cases[] = {
      {},     {0},        {9},          {10},      {99},          {100},          {255},
      {0, 0}, {255, 255}, {1, 22, 133}, {7, 0, 7}, every_value(), Bytes(64, 200), Bytes(1000, 3),
  };
  // Text already in the string, and the string at several fill levels, so
  // that the claim meets a full, nearly full and empty capacity.
  for (const Bytes& bytes : cases) {
    for (const std::string& before : {std::string(), std::string("{\"a\":"), std::string(61, 'x'),
                                      std::string(64, 'y'), std::string(1000, 'z')}) {
      EXPECT_EQ(written(before, bytes, false), written(before, bytes, true))
          << bytes.size() << " bytes after " << before.size();
    }
  }
  EXPECT_EQ(written("", Bytes{0, 10, 255}, false), "[0,10,255]}");
}

TEST(ByteListWriter, AgreesWithTheReferenceOnRandomInput) {
  std::mt19937 random(4711);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes(random() % (round < 2500 ? 40 : 5000));
    // Mostly uniform bytes (ciphertext), sometimes only short numbers.
    const unsigned limit = round % 3 == 0 ? 10 : round % 3 == 1 ? 100 : 256;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % limit);
    const std::string before(random() % 100, 'p');
    ASSERT_EQ(written(before, bytes, false), written(before, bytes, true)) << round;
  }
}

// --- readers --------------------------------------------------------------

// The readers this CPU runs, with the skipped ones named in the output.
std::vector<ByteListReader> runnable_readers() {
  std::vector<ByteListReader> readers;
  std::string compared;
  for (const ByteListReader reader : kByteListReaders) {
    if (byte_list_reader_runs(reader)) {
      readers.push_back(reader);
      compared += " " + std::string(byte_list_reader_name(reader));
    } else {
      std::printf("[ SKIPPED  ] byte list reader %s: this CPU lacks its instructions\n",
                  std::string(byte_list_reader_name(reader)).c_str());
    }
  }
  std::printf("byte list readers compared:%s\n", compared.c_str());
  return readers;
}

const std::vector<ByteListReader>& readers() {
  static const std::vector<ByteListReader> list = runnable_readers();
  return list;
}

struct Outcome {
  std::optional<std::size_t> close;
  Bytes bytes;
};

// The fast path alone, from `at`, after bytes already in the list.
Outcome fast_path(std::string_view text, std::size_t at, ByteListReader reader) {
  Outcome outcome;
  outcome.bytes = {1, 2, 3};
  outcome.close = read_compact_byte_list(text, at, outcome.bytes, reader);
  return outcome;
}

// The whole reading of a text as a byte list, as a record field reads it:
// the value or the failure sentence.
std::string full_read(std::string_view text, ByteListReader byte_lists) {
  JsonTextReader reader(text, byte_lists);
  auto value = Codec<Bytes>::read_text(reader);
  if (!value) return "error: " + value.error().message;
  if (auto end = reader.end_document(); !end) return "error: " + end.error().message;
  std::string out = "bytes:";
  for (const std::uint8_t byte : *value) out += " " + std::to_string(byte);
  return out;
}

// Every reader gives the scalar reader's outcome on the text, both on the
// fast path alone and on the whole reading.
void expect_readers_agree(std::string_view text, const std::string& label) {
  const std::size_t open = text.find('[');
  const Outcome reference =
      fast_path(text, open == std::string_view::npos ? 0 : open + 1, ByteListReader::scalar);
  const std::string reference_read = full_read(text, ByteListReader::scalar);
  for (const ByteListReader reader : readers()) {
    const Outcome outcome = fast_path(text, open == std::string_view::npos ? 0 : open + 1, reader);
    EXPECT_EQ(outcome.close, reference.close) << byte_list_reader_name(reader) << ": " << label;
    EXPECT_EQ(outcome.bytes, reference.bytes) << byte_list_reader_name(reader) << ": " << label;
    EXPECT_EQ(full_read(text, reader), reference_read)
        << byte_list_reader_name(reader) << ": " << label;
  }
}

std::string list_text(const Bytes& bytes) {
  std::string text;
  {
    canonical_text::TextSink sink(text);
    append_byte_list(sink, bytes);
  }
  return text;
}

// A long list of varied numbers, so an edit lands deep inside the vector
// steps and not only in the scalar tail.
Bytes long_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(ByteListReader, ReadersAgreeOnEditedTexts) {
  // 300 numbers; the comma between the 150th (7) and the 151st (8) is
  // where each edit goes.
  Bytes numbers = long_bytes(300, 1);
  numbers[149] = 7;
  numbers[150] = 8;
  const std::string base = list_text(numbers);
  const std::size_t middle = list_text(Bytes(numbers.begin(), numbers.begin() + 150)).size() - 1;
  ASSERT_EQ(base.substr(middle - 1, 3), "7,8");
  // Edits at a comma deep in the list: (offset from that comma, removed
  // characters, inserted text, whether the fast path still takes the text).
  const struct {
    const char* label;
    std::ptrdiff_t offset;
    std::size_t removed;
    std::string_view inserted;
    bool compact;
  } edits[] = {
      {"space after a comma", 1, 0, " ", false},
      {"space before a comma", 0, 0, " ", false},
      {"tab", 1, 0, "\t", false},
      {"line feed", 1, 0, "\n", false},
      {"leading zero", 1, 0, "0", false},
      {"two leading zeros", 1, 0, "00", false},
      {"256", 1, 0, "256,", false},
      {"300", 1, 0, "300,", false},
      {"999", 1, 0, "999,", false},
      {"1000", 1, 0, "1000,", false},
      {"four digits", 1, 0, "1234,", false},
      {"huge number", 1, 0, "18446744073709551616,", false},
      {"negative", 1, 0, "-1,", false},
      {"minus zero", 1, 0, "-0,", false},
      {"plus", 1, 0, "+1,", false},
      {"fraction", 1, 0, "1.5,", false},
      {"exponent", 1, 0, "1e2,", false},
      {"missing comma", 0, 1, "", true},                 // "78"
      {"missing comma, above 255", -1, 2, "99", false},  // "998"
      {"double comma", 0, 0, ",", false},
      {"letter", 1, 0, "a,", false},
      {"string", 1, 0, "\"7\",", false},
      {"null", 1, 0, "null,", false},
      {"nested list", 1, 0, "[1],", false},
      // The list ends at the first "]"; what follows is the caller's to read.
      {"closing early", 0, 0, "]", true},
      {"closing early then junk", 0, 0, "],x", true},
      {"nul byte", 1, 0, "\0,"sv, false},
      {"high byte", 1, 0, "\xc3\xa9,", false},
      {"255 kept", 1, 0, "255,", true},
      {"0 kept", 1, 0, "0,", true},
      {"249 kept", 1, 0, "249,", true},
      {"100 kept", 1, 0, "100,", true},
  };
  for (const auto& edit : edits) {
    std::string text = base;
    const std::size_t at =
        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(middle) + edit.offset);
    text.replace(at, edit.removed, edit.inserted);
    expect_readers_agree(text, edit.label);
    EXPECT_EQ(fast_path(text, 1, ByteListReader::scalar).close.has_value(), edit.compact)
        << edit.label;
  }
  // Endings and beginnings.
  const char* const whole_texts[] = {
      "[]",   "[ ]",   "[",        "[1",       "[1,",     "[1,]",     "[,1]",    "[0]",
      "[00]", "[255]", "[256]",    "[1,2,3]",  "[1,2,3",  "[1,2,3,]", "[1 ,2]",  "[-1]",
      "[1]]", "[1],",  "[7,7,7]x", "[7,7,7] ", "  [9]  ", "[12,345]", "[1,2.0]", "[\"a\"]",
  };
  for (const char* text : whole_texts) expect_readers_agree(text, text);
  // A trailing comma and a missing "]" at the end of a long list.
  expect_readers_agree(base.substr(0, base.size() - 1) + ",]", "trailing comma");
  expect_readers_agree(base.substr(0, base.size() - 1), "no closing bracket");
  expect_readers_agree(base.substr(0, base.size() - 1) + ",", "ends after a comma");
}

// Every value at every offset of a vector step, and lists starting at
// every alignment within a larger text.
TEST(ByteListReader, ReadersAgreeOnEveryValueAndAlignment) {
  for (unsigned value = 0; value < 1000; ++value) {
    std::string text = list_text(long_bytes(40, value));
    text.replace(text.find(',', 37) + 1, 0, std::to_string(value) + ",");
    expect_readers_agree(text, std::to_string(value));
  }
  const std::string list = list_text(long_bytes(500, 9));
  for (std::size_t lead = 0; lead < 130; ++lead) {
    const std::string text = "{\"" + std::string(lead, 'k') + "\":" + list + "}";
    const std::size_t open = text.find('[');
    const Outcome reference = fast_path(text, open + 1, ByteListReader::scalar);
    ASSERT_TRUE(reference.close) << lead;
    for (const ByteListReader reader : readers()) {
      const Outcome outcome = fast_path(text, open + 1, reader);
      EXPECT_EQ(outcome.close, reference.close) << byte_list_reader_name(reader) << " " << lead;
      EXPECT_EQ(outcome.bytes, reference.bytes) << byte_list_reader_name(reader) << " " << lead;
    }
  }
}

// Random edits of random lists: the readers agree on all of them.
TEST(ByteListReader, ReadersAgreeOnFuzzedInput) {
  std::mt19937 random(20250601);
  const std::string alphabet = "0123456789,,,,]  -.x[\"e0012255256";
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes(random() % (round % 10 == 0 ? 20000 : 400));
    const unsigned limit = round % 4 == 0 ? 10 : round % 4 == 1 ? 100 : 256;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % limit);
    std::string text = list_text(bytes);
    const int edits = static_cast<int>(random() % 4);
    for (int e = 0; e < edits && text.size() > 2; ++e) {
      const std::size_t at = 1 + random() % (text.size() - 1);
      switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        default:
          text.insert(at, std::to_string(random() % 1200) + ",");
          break;
      }
    }
    if (random() % 8 == 0) text.resize(random() % (text.size() + 1));
    expect_readers_agree(text, "round " + std::to_string(round));
    if (HasFailure()) return;
  }
}

TEST(ByteListReader, TheDefaultReaderIsTheFastestThisCpuRuns) {
  const ByteListReader fastest = fastest_byte_list_reader();
  EXPECT_TRUE(byte_list_reader_runs(fastest));
  std::printf("fastest byte list reader here: %s\n",
              std::string(byte_list_reader_name(fastest)).c_str());
  for (const ByteListReader reader : readers())
    EXPECT_LE(static_cast<int>(reader), static_cast<int>(fastest)) << byte_list_reader_name(reader);
}

}  // namespace byte_list_test
}  // namespace
}  // namespace tessaline::records
