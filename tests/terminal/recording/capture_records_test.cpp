#include "src/terminal/recording/capture_records.h"

#include <gtest/gtest.h>

#include <string>

#include "src/terminal/recording/capture_crypto.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::terminal::capture_records {
namespace {
namespace capture_records_test {

using test_support::test_binding;
using test_support::test_header;

std::string header_text(const RecordHeader& header) {
  std::string text;
  EXPECT_TRUE(encode_record_header(header, text));
  return text;
}

constexpr std::string_view kOutputHeader =
    R"({"version":1,"origin":"o","owner_id":"u1","tenant_id":"t1","workspace_id":"w1",)"
    R"("session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
    R"("recording_id":"0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9","event_index":1,"sequence":7,)"
    R"("kind":"output","gap_reason":null,"wall_time_ms":1765843200000,"monotonic_ns":42,)"
    R"("resource_id":null,"start_offset":0,"end_offset":5})";

RecordHeader example_header() {
  WrapBinding binding{1,
                      "o",
                      "u1",
                      "t1",
                      "w1",
                      std::string(test_support::kSessionId),
                      std::string(test_support::kRecordingId)};
  RecordHeader header = test_header(binding, 1, 7, RecordKind::output, 0, 5);
  header.wall_time_ms = 1765843200000;
  header.monotonic_ns = 42;
  return header;
}

TEST(RecordRecords, HeaderTextIsTheWriterForm) {
  EXPECT_EQ(header_text(example_header()), kOutputHeader);
  // Read back from the array form, from another member order and with
  // blanks, the text is the same.
  auto read = read_record_header(kOutputHeader);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, example_header());
  const std::string reordered =
      R"( { "end_offset" : 5, "start_offset":0, "kind":"output", "sequence":7, "event_index":1,)"
      R"("recording_id":"0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9","workspace_id":"w1",)"
      R"("session_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","tenant_id":"t1","owner_id":"u1",)"
      R"("origin":"o","version":1,"wall_time_ms":1765843200000,"monotonic_ns":42} )";
  auto reread = read_record_header(reordered);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(header_text(*reread), kOutputHeader);
  const std::string array =
      R"([1,"o","u1","t1","w1","6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
      R"("0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9",1,7,"output",null,1765843200000,42,null,0,5])";
  auto from_array = read_record_header(array);
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(header_text(*from_array), kOutputHeader);
  // The object form of an enum variant reads too.
  std::string tagged(kOutputHeader);
  tagged.replace(tagged.find(R"("output")"), 8, R"({"output":null})");
  auto from_tagged = read_record_header(tagged);
  ASSERT_TRUE(from_tagged) << from_tagged.error().message;
  EXPECT_EQ(from_tagged->kind, RecordKind::output);
}

TEST(RecordRecords, StringsKeepTheirBytes) {
  RecordHeader header = example_header();
  header.owner_id = "a\tb\"c\\d\x1f/\x7f\xc3\xa9";
  const std::string text = header_text(header);
  EXPECT_NE(text.find(R"("owner_id":"a\tb\"c\\d\u001f/)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << text;
  auto read = read_record_header(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->owner_id, header.owner_id);
  header.owner_id = "\xff";
  std::string refused;
  EXPECT_EQ(encode_record_header(header, refused).error().message, "Invalid recording header.");
}

TEST(RecordRecords, ReaderRefusals) {
  const std::string header(kOutputHeader);
  const auto without_last = [](std::string text) { return text.substr(0, text.size() - 1); };
  const std::string nonce12 = "[1,2,3,4,5,6,7,8,9,10,11,12]";
  const auto record = [&](std::string nonce, std::string sealed) {
    return R"({"header":)" + header + R"(,"nonce":)" + nonce + R"(,"ciphertext_and_tag":)" +
           sealed + "}";
  };
  ASSERT_TRUE(read_encrypted_record(record(nonce12, "[0,255]")));
  struct Case {
    const char* what;
    std::string text;
    const char* needle;  // part of the reader's error
  };
  const Case cases[] = {
      {"extra member", without_last(header) + R"(,"extra":1})", "unknown field `extra`"},
      {"duplicate member", without_last(header) + R"(,"sequence":8})",
       "duplicate field `sequence`"},
      {"15 values",
       R"([1,"o","u1","t1","w1","6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
       R"("0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9",1,7,"output",null,1765843200000,42,null,0])",
       "struct RecordHeader with 16 elements"},
      {"version 256", R"({"version":256)" + header.substr(header.find(',')), "u8"},
      {"unknown kind", std::string(header).replace(header.find("output"), 6, "outpt"),
       "unknown variant `outpt`"},
      {"missing member", R"({"version":1})", "missing field"},
      {"not a record", "7", "invalid type"},
  };
  for (const Case& c : cases) {
    auto read = read_record_header(c.text);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().message.find(c.needle), std::string::npos)
        << c.what << ": " << read.error().message;
  }
  const Case record_cases[] = {
      {"nonce of 11", record("[1,2,3,4,5,6,7,8,9,10,11]", "[]"), "an array of length 12"},
      {"nonce of 13", record("[1,2,3,4,5,6,7,8,9,10,11,12,13]", "[]"), "trailing"},
      {"byte 256", record(nonce12, "[1,256]"), "u8"},
      {"hex ciphertext", record(nonce12, R"("00ff")"), "invalid type"},
      {"trailing text", record(nonce12, "[]") + " x", "trailing characters"},
      {"short array", R"([)" + header + R"(,[1,2,3,4,5,6,7,8,9,10,11,12]])",
       "struct EncryptedRecord with 3 elements"},
  };
  for (const Case& c : record_cases) {
    auto read = read_encrypted_record(c.text);
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().message.find(c.needle), std::string::npos)
        << c.what << ": " << read.error().message;
  }
  // Deep nesting is refused at the first value of the wrong shape, never by
  // recursing into it.
  EXPECT_FALSE(read_wrapped_dek(std::string(100000, '[')));
  EXPECT_FALSE(read_encrypted_record(std::string(100000, '{')));
}

TEST(RecordRecords, AbsentOptionalsReadAsNullAndWriteAsNull) {
  std::string without(kOutputHeader);
  without.erase(without.find(R"(,"gap_reason":null)"), 18);
  without.erase(without.find(R"(,"resource_id":null)"), 19);
  auto read = read_record_header(without);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(header_text(*read), kOutputHeader);
}

TEST(RecordRecords, RecordsRoundTripThroughTheirTexts) {
  const WrapBinding binding = test_binding();
  std::string binding_text;
  ASSERT_TRUE(serialize_wrap_binding(binding_text, binding));
  EXPECT_EQ(*read_wrap_binding(binding_text), binding);
  WrappedDek dek{binding, {}, std::vector<std::uint8_t>(48, 200)};
  dek.nonce[11] = 9;
  std::string dek_text;
  ASSERT_TRUE(serialize_wrapped_dek(dek_text, dek));
  auto read_dek = read_wrapped_dek(dek_text);
  ASSERT_TRUE(read_dek);
  EXPECT_EQ(read_dek->binding, binding);
  EXPECT_EQ(read_dek->nonce, dek.nonce);
  EXPECT_EQ(read_dek->ciphertext_and_tag, dek.ciphertext_and_tag);
  EncryptedRecord record{example_header(), {}, {}};
  std::string record_text;
  ASSERT_TRUE(serialize_encrypted_record(record_text, record));
  EXPECT_EQ(record_text, R"({"header":)" + std::string(kOutputHeader) +
                             R"(,"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext_and_tag":[]})");
  PortableKeyFile key_file{1, "PBKDF2-SHA256", 600000, {}, "AES-256-GCM", binding};
  key_file.salt[0] = 255;
  std::string key_text;
  ASSERT_TRUE(serialize_portable_key_file(key_text, key_file));
  EXPECT_EQ(key_text, R"({"version":1,"kdf":"PBKDF2-SHA256","iterations":600000,)"
                      R"("salt":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"cipher":"AES-256-GCM",)"
                      R"("binding":)" +
                          binding_text + "}");
}

TEST(RecordRecords, HeaderRules) {
  const WrapBinding binding = test_binding();
  struct Case {
    const char* what;
    RecordHeader header;
    std::optional<std::size_t> length;
    bool valid;
  };
  auto with = [&](auto change) {
    RecordHeader header = test_header(binding, 2, 1, RecordKind::output, 10, 15);
    change(header);
    return header;
  };
  const auto gap = [&](GapReason reason, std::uint64_t index, std::uint64_t start,
                       std::uint64_t end) {
    return test_header(binding, index, 1, RecordKind::gap, start, end, reason);
  };
  const Case cases[] = {
      {"output 10..15 with 5 bytes", with([](auto&) {}), 5, true},
      {"output 10..15 with 4 bytes", with([](auto&) {}), 4, false},
      {"output of 4096", test_header(binding, 1, 1, RecordKind::output, 0, 4096), 4096, true},
      {"output of 4097", test_header(binding, 1, 1, RecordKind::output, 0, 4097), 4097, false},
      {"output of 100 over 99", test_header(binding, 1, 1, RecordKind::output, 0, 99), 100, false},
      {"output unknown length", with([](auto&) {}), std::nullopt, true},
      {"output with gap reason", with([](auto& h) { h.gap_reason = GapReason::paused; }), 5, false},
      {"version 2", with([](auto& h) { h.version = 2; }), 5, false},
      {"event 0", with([](auto& h) { h.event_index = 0; }), 5, false},
      {"start above end", with([](auto& h) { h.start_offset = 16; }), std::nullopt, false},
      {"origin 513", with([](auto& h) { h.origin = std::string(513, 'o'); }), 5, false},
      {"owner empty", with([](auto& h) { h.owner_id.clear(); }), 5, false},
      {"resource 128", with([](auto& h) { h.resource_id = std::string(128, 'r'); }), 5, true},
      {"resource empty", with([](auto& h) { h.resource_id = ""; }), 5, false},
      {"session braces", with([](auto& h) { h.session_id = "{" + h.session_id + "}"; }), 5, true},
      {"session urn", with([](auto& h) { h.session_id = "urn:uuid:" + h.session_id; }), 5, true},
      {"session 32 hex upper",
       with([](auto& h) { h.session_id = "6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B"; }), 5, true},
      {"session not uuid", with([](auto& h) { h.session_id = "6f1c2a3b-4d5e-4f60-8a7b"; }), 5,
       false},
      {"snapshot empty with length", test_header(binding, 2, 1, RecordKind::snapshot, 3, 3), 0,
       false},
      {"snapshot empty without length", test_header(binding, 2, 1, RecordKind::snapshot, 3, 3),
       std::nullopt, true},
      {"snapshot with range", test_header(binding, 2, 1, RecordKind::snapshot, 3, 4), 9, false},
      {"end with range", test_header(binding, 2, 1, RecordKind::end, 3, 4), 0, false},
      {"end with payload", test_header(binding, 2, 1, RecordKind::end, 3, 3), 1, false},
      {"gap without reason", test_header(binding, 2, 1, RecordKind::gap, 3, 9), 0, false},
      {"gap with payload", gap(GapReason::paused, 2, 3, 9), 1, false},
      {"paused gap anywhere", gap(GapReason::paused, 9, 3, 9), 0, true},
      {"before_consent first", gap(GapReason::before_consent, 1, 0, 1), 0, true},
      {"before_consent later", gap(GapReason::before_consent, 2, 0, 1), 0, false},
      {"before_consent from 1", gap(GapReason::before_consent, 1, 1, 2), 0, false},
      {"before_consent empty", gap(GapReason::before_consent, 1, 0, 0), 0, false},
  };
  for (const Case& c : cases) {
    auto checked = validate_record_header(c.header, c.length);
    EXPECT_EQ(checked.has_value(), c.valid) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Invalid recording header.");
    }
  }
}

}  // namespace capture_records_test
}  // namespace
}  // namespace tessaline::terminal::capture_records
