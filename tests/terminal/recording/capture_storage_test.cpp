/*
 * Checks the sealed index that holds a scope's recording metadata: what an open accepts, what a
 * commit writes, and what is left on disk when a step fails or the process is killed. Tests either
 * commit through register_recording_metadata or put chosen bytes in storage.vmeta, then compare
 * the sentence an open gives. An opened storage holds the scope's lock until it is destroyed, so
 * tests close it in a block before they open the same directory again. File errors and kills come
 * in through the files member of a copied context, and child processes stand for other holders or
 * for a crash.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "src/terminal/recording/capture_store.h"
#include "tests/support/file_faults.h"
#include "tests/terminal/recording/storage_test_helpers.h"

namespace tessaline::terminal::capture_storage {
namespace {
namespace capture_storage_test {

using capture_records::WrapBinding;
using platform::file_io::FileOp;
using storage_testing::binding_for;
using storage_testing::message;
using storage_testing::ScopeDir;
using storage_testing::uuid_number;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file without lock, sealing or commit, so a test can put any bytes where the
// index belongs.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Looks at the ending alone, so it also finds names that a commit would not take for its own
// temporary file.
bool has_temporary(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().ends_with(".vmeta.tmp")) return true;
  return false;
}

// The verdict of an open. An append's open, which builds no entries, must
// give the very same verdict, and the same policy when the index opens.
std::string open_message(const StorageContext& context) {
  std::optional<StoragePolicy> policy;
  std::string verdict;
  {
    // This open must release the lock before the append's open below, or the second would wait for
    // the first. Only the verdict and the policy leave the block.
    auto opened = open_recording_storage(context);
    verdict = message(opened);
    if (opened) policy = opened->state.policy;
  }
  auto appending = open_recording_storage_for_append(context);
  EXPECT_EQ(message(appending), verdict);
  if (appending && policy) {
    EXPECT_EQ(appending->policy(), *policy);
  }
  return verdict;
}

// A sealed index whose plaintext is exactly `plain`.
std::string sealed(const StorageContext& context, std::string plain) {
  return *seal_index_plaintext(context, plain);
}

// Writes the plaintext by hand with the default policy, so tests can spell states that a commit
// would not write. The records go in as they are, between the braces; an empty text means no
// entries.
std::string state_text(std::string_view scope, std::string_view records) {
  return std::string(R"({"version":1,"scope":")") + std::string(scope) +
         R"(","policy":{"raw_retention_days":30,"metadata_retention_days":365,)"
         R"("workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824},"records":{)" +
         std::string(records) + "}}";
}

TEST(StorageIndex, NewStoreHasDefaultsAndLeavesNoFile) {
  ScopeDir s;
  {
    LockedStorage storage = s.open();
    EXPECT_EQ(storage.state.version, 1);
    EXPECT_EQ(storage.state.scope, s.scope);
    // The quotas are 4 GiB for the workspace and 1 GiB for one recording.
    EXPECT_EQ(storage.state.policy, (StoragePolicy{30, 365, 4294967296ULL, 1073741824ULL}));
    EXPECT_TRUE(storage.state.records.empty());
  }
  // Opening creates the lock file but no index; a store without an index is an empty one with the
  // default policy.
  EXPECT_FALSE(std::filesystem::exists(s.dir / "storage.vmeta"));
  EXPECT_TRUE(std::filesystem::is_regular_file(s.dir / ".storage.lock"));
}

TEST(StorageIndex, ScopeText) {
  ScopeDir s;
  const std::string good(64, 'a');
  // A scope is 64 hex digits: one digit fewer or more fails, as does a "g" in the last place,
  // while upper case is accepted.
  const struct {
    std::string scope;
    const char* expected;
  } cases[] = {
      {std::string(63, 'a'), "Recording storage scope invalid."},
      {std::string(65, 'a'), "Recording storage scope invalid."},
      {std::string(63, 'a') + "g", "Recording storage scope invalid."},
      {std::string(64, 'F'), "ok"},
      {good, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message(check_recording_storage_scope(s.dir, s.key, c.scope)), c.expected) << c.scope;
  // A regular file where the scope's directory should be is refused, even with a valid scope.
  write_text(s.temp.path() / "plain", "x");
  EXPECT_EQ(message(check_recording_storage_scope(s.temp.path() / "plain", s.key, good)),
            "Recording directory unavailable.");
}

TEST(StorageIndex, CommitRoundTripsWithoutTemporary) {
  ScopeDir s;
  const auto binding = binding_for(uuid_number(1));
  {
    LockedStorage storage = s.open();
    ASSERT_TRUE(register_recording_metadata(storage, binding, 1234));
    // The same recording cannot be registered twice, even by the same binding with another time.
    EXPECT_EQ(message(register_recording_metadata(storage, binding, 99)),
              "Recording metadata scope or identity conflict.");
    // A new recording id does not help when the binding belongs to another workspace than the
    // opened scope.
    WrapBinding foreign = binding_for(uuid_number(2));
    foreign.workspace_id = "elsewhere";
    EXPECT_EQ(message(register_recording_metadata(storage, foreign, 1)),
              "Recording metadata scope or identity conflict.");
  }
  EXPECT_FALSE(has_temporary(s.dir));
  const std::string file = read_text(s.dir / "storage.vmeta");
  EXPECT_TRUE(file.starts_with(R"({"version":1,"nonce":")")) << file;
  EXPECT_EQ(file.find(' '), std::string::npos);
  // 12 nonce bytes make 12 / 3 * 4 = 16 base64 characters, without padding.
  EXPECT_EQ(read_envelope(file)->nonce.size(), 16u);
  LockedStorage again = s.open();
  ASSERT_EQ(again.state.records.size(), 1u);
  const Metadata& entry = again.state.records.at(uuid_number(1));
  // The creation time is still 1234, so the refused second registration with 99 changed nothing,
  // and the foreign one added no entry.
  EXPECT_EQ(entry, (Metadata{binding.session_id, 1234, false, std::nullopt}));
}

TEST(StorageIndex, StateTextIsCompactInDeclarationOrder) {
  State state;
  state.scope = "ab";
  state.policy = new_store_policy();
  // "b" goes in before "a", but the text lists "a" first: entries are written in the order of
  // their ids, whatever the order of registration.
  state.records["b"] = Metadata{"s", 5, true, 7};
  state.records["a"] = Metadata{"t", 6, false, std::nullopt};
  std::string out;
  ASSERT_TRUE(write_state(state, out));
  EXPECT_EQ(out, state_text("ab", R"("a":{"session_id":"t","created_ms":6,"hold":false,)"
                                  R"("deleted_ms":null},"b":{"session_id":"s","created_ms":5,)"
                                  R"("hold":true,"deleted_ms":7})"));
  auto back = read_state(out);
  ASSERT_TRUE(back) << message(back);
  EXPECT_EQ(back->records, state.records);
  // An entry with a member the format does not know fails the read instead of being skipped over.
  EXPECT_FALSE(read_state(state_text("ab", R"("a":{"session_id":"t","created_ms":6,"hold":false,)"
                                           R"("deleted_ms":null,"x":1})")));
}

TEST(StorageIndex, DamagedIndexesFailWithTheirSentence) {
  ScopeDir s;
  const std::string nonce12 = base64_encode(std::vector<std::uint8_t>(12, 1));
  const std::string cipher = base64_encode(std::vector<std::uint8_t>(40, 2));
  auto envelope = [](int version, std::string_view nonce, std::string_view ciphertext) {
    return R"({"version":)" + std::to_string(version) + R"(,"nonce":")" + std::string(nonce) +
           R"(","ciphertext":")" + std::string(ciphertext) + R"("})";
  };
  // The rows also pin the order of the checks. Version 2 with a nonce that is not base64 reports
  // damaged metadata, so the text is decoded before the version is judged. "AAAAAAAAAAAAAAB=" and
  // "AB==" have set bits left over after their last whole byte and are refused as base64, not by
  // their length. A ciphertext of 15 bytes passes the size check and fails in authentication.
  const struct {
    std::string file;
    const char* expected;
  } cases[] = {
      {envelope(1, base64_encode(std::vector<std::uint8_t>(11, 1)), cipher),
       "Recording storage nonce invalid."},
      {envelope(1, base64_encode(std::vector<std::uint8_t>(13, 1)), cipher),
       "Recording storage nonce invalid."},
      {envelope(2, "not*base64******", cipher), "Recording storage metadata invalid."},
      {envelope(1, "AAAAAAAAAAAAAAB=", cipher), "Recording storage metadata invalid."},
      {envelope(1, nonce12, "AB=="), "Recording storage metadata invalid."},
      {envelope(2, nonce12, cipher), "Recording storage metadata version or size invalid."},
      {envelope(1, nonce12, base64_encode(std::vector<std::uint8_t>(1'048'593, 0))),
       "Recording storage metadata version or size invalid."},
      {envelope(1, nonce12, base64_encode(std::vector<std::uint8_t>(15, 0))),
       "Recording storage metadata authentication failed."},
      {envelope(1, nonce12, cipher), "Recording storage metadata authentication failed."},
      {R"({"version":1,"nonce":")" + nonce12 + R"("})", "Recording storage metadata invalid."},
      {"", "Recording storage metadata invalid."},
  };
  for (const auto& c : cases) {
    write_text(s.dir / "storage.vmeta", c.file);
    EXPECT_EQ(open_message(s.context), c.expected) << c.file.substr(0, 80);
  }

  // These texts are sealed with the right key and scope, so they authenticate and the checks of
  // the content itself have to refuse them.
  const struct {
    std::string plain;
    const char* expected;
  } plains[] = {
      {state_text(std::string(64, '0'), ""), "Recording storage metadata scope or limit invalid."},
      {"[1]", "Recording storage metadata invalid."},
      {state_text(s.scope, R"("nope":{"session_id":")" + std::string(test_support::kSessionId) +
                               R"(","created_ms":1,"hold":false,"deleted_ms":null})"),
       "Recording storage identity invalid."},
      {state_text(
           s.scope,
           std::string("\"")
               .append(uuid_number(1))
               .append(R"(":{"session_id":"nope","created_ms":1,"hold":false,"deleted_ms":null})")),
       "Recording storage session invalid."},
      // A recording id given twice is refused, not resolved to either entry.
      {state_text(s.scope, std::string("\"")
                               .append(uuid_number(1))
                               .append(R"(":{"session_id":")")
                               .append(test_support::kSessionId)
                               .append(R"(","created_ms":1,"hold":false,"deleted_ms":null},")")
                               .append(uuid_number(1))
                               .append(R"(":{"session_id":")")
                               .append(test_support::kSessionId)
                               .append(R"(","created_ms":2,"hold":false,"deleted_ms":null})")),
       "Recording storage metadata invalid."},
  };
  for (const auto& c : plains) {
    write_text(s.dir / "storage.vmeta", sealed(s.context, c.plain));
    EXPECT_EQ(open_message(s.context), c.expected) << c.plain.substr(0, 80);
  }
  std::string policy = state_text(s.scope, "");
  // The first ":30," in the text belongs to the raw retention, which becomes 0 days, below what
  // the policy allows.
  policy.replace(policy.find(":30,"), 4, ":0,");
  write_text(s.dir / "storage.vmeta", sealed(s.context, policy));
  EXPECT_EQ(open_message(s.context), "Recording storage policy is outside supported limits.");

  // Another scope's index does not authenticate here.
  ScopeDir other;
  // The copied file is a sound index for the other scope. It fails in authentication, so the
  // refusal does not depend on comparing the scope written inside.
  other.context.scope = std::string(64, 'b');
  write_text(other.dir / "storage.vmeta",
             sealed(other.context, state_text(other.context.scope, "")));
  std::filesystem::copy_file(other.dir / "storage.vmeta", s.dir / "storage.vmeta",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(open_message(s.context), "Recording storage metadata authentication failed.");
}

// A commit writes one spelling of the index; every other spelling of the
// same JSON (blanks, the array forms, escapes, another member order of the
// entries) opens to the same state, and the written one to exactly what was
// committed.
TEST(StorageIndex, EverySpellingOfAnIndexOpensToTheSameState) {
  ScopeDir s;
  {
    LockedStorage storage = s.open();
    // All four values differ from the defaults, so a reader that fell back to the default policy
    // would be noticed.
    storage.state.policy = {7, 9, 2'097'152, 65'536};
    for (int i = 0; i < 5; ++i)
      storage.state.records[uuid_number(i)] =
          Metadata{std::string(test_support::kSessionId), 1'765'000'000'000ULL + i, i == 1,
                   i == 3 ? std::optional<std::uint64_t>(42) : std::nullopt};
    ASSERT_TRUE(save_recording_storage(storage));
  }
  // The temporary storage goes away at the end of this statement and its lock with it, which the
  // opens below need.
  const State written = s.open().state;
  ASSERT_EQ(written.records.size(), 5u);
  EXPECT_EQ(written.policy, (StoragePolicy{7, 9, 2'097'152, 65'536}));
  EXPECT_TRUE(written.records.at(uuid_number(1)).hold);
  EXPECT_EQ(written.records.at(uuid_number(3)).deleted_ms, 42u);
  std::string plain;
  ASSERT_TRUE(write_state(written, plain));

  // Puts one spelling in place and compares the state member by member. A failed ASSERT leaves
  // just this lambda, so the spellings after it are still tried; the label tells which one failed.
  auto expect_same = [&](const std::string& file, std::string_view label) {
    write_text(s.dir / "storage.vmeta", file);
    auto opened = open_recording_storage(s.context);
    ASSERT_TRUE(opened) << label << ": " << message(opened);
    EXPECT_EQ(opened->state.version, written.version) << label;
    EXPECT_EQ(opened->state.scope, written.scope) << label;
    EXPECT_EQ(opened->state.policy, written.policy) << label;
    EXPECT_EQ(opened->state.records, written.records) << label;
  };
  const std::string file = read_text(s.dir / "storage.vmeta");
  Envelope envelope = *read_envelope(file);
  expect_same(R"({ "version" : 1 , "nonce" : ")" + envelope.nonce + R"(", "ciphertext" : ")" +
                  envelope.ciphertext + "\" }\n",
              "blanks");
  // The array form has no names, so the values must stand in declaration order: version, nonce,
  // ciphertext.
  expect_same(R"([1,")" + envelope.nonce + R"(",")" + envelope.ciphertext + R"("])", "array");
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", envelope.nonce[0]);
  expect_same(R"({"version":1,"nonce":")" + std::string(escaped) + envelope.nonce.substr(1) +
                  R"(","ciphertext":")" + envelope.ciphertext + R"("})",
              "escaped nonce");

  // The plaintext, spelled otherwise and sealed again.
  std::string blanks;
  // Blanks are added after each colon and comma without looking at quotes, which works as long as
  // no string in the state holds either character.
  for (const char c : plain) {
    blanks.push_back(c);
    if (c == ':' || c == ',') blanks.push_back(' ');
  }
  expect_same(sealed(s.context, blanks), "blanks in the state");
  // Spells one entry in a way a commit does not: as an array in declaration order, or as an object
  // with its members in reverse order.
  auto entry = [](const std::string& id, const Metadata& m, bool as_array) {
    const std::string deleted = m.deleted_ms ? std::to_string(*m.deleted_ms) : "null";
    const std::string hold = m.hold ? "true" : "false";
    if (as_array)
      return "\"" + id + R"(":[")" + m.session_id + "\"," + std::to_string(m.created_ms) + "," +
             hold + "," + deleted + "]";
    return "\"" + id + R"(":{"deleted_ms":)" + deleted + R"(,"hold":)" + hold +
           R"(,"created_ms":)" + std::to_string(m.created_ms) + R"(,"session_id":")" +
           m.session_id + "\"}";
  };
  std::string reversed;
  std::string arrays;
  // Walking the map backwards puts the ids in descending order, the opposite of what a commit
  // writes.
  for (auto it = written.records.rbegin(); it != written.records.rend(); ++it) {
    if (!reversed.empty()) reversed += ",";
    reversed += entry(it->first, it->second, false);
  }
  for (const auto& [id, m] : written.records) {
    if (!arrays.empty()) arrays += ",";
    arrays += entry(id, m, true);
  }
  const std::string head = R"({"version":1,"scope":")" + s.scope +
                           R"(","policy":{"raw_retention_days":7,"metadata_retention_days":9,)"
                           R"("workspace_quota_bytes":2097152,"recording_quota_bytes":65536},)";
  expect_same(sealed(s.context, head + R"("records":{)" + reversed + "}}"),
              "entries in descending order, members reordered");
  expect_same(sealed(s.context, R"([1,")" + s.scope + R"(",[7,9,2097152,65536],{)" + arrays + "}]"),
              "array forms");
  std::string escaped_session = plain;
  const std::size_t session = escaped_session.find(test_support::kSessionId);
  escaped_session.replace(session, 1, "\\u0036");
  ASSERT_EQ(test_support::kSessionId.front(), '6');
  expect_same(sealed(s.context, escaped_session), "escaped session id");
}

// An append reads the entries without building them; wherever its reader
// gives up, the open's own reader and checks decide, so both opens give
// one verdict on every index, written by a commit or not.
TEST(StorageIndex, AnAppendsOpenGivesTheVerdictOfTheOpen) {
  ScopeDir s;
  const std::string session(test_support::kSessionId);
  // The id and session are pasted in without escaping, so a row can bring raw control characters
  // or JSON escapes into the text.
  auto entry = [&](std::string_view id, std::string_view session_id) {
    return std::string("\"")
        .append(id)
        .append(R"(":{"session_id":")")
        .append(session_id)
        .append(R"(","created_ms":1,"hold":false,"deleted_ms":null})");
  };
  // Builds `count` entries with ascending ids and replaces the one at index `odd_one`; with -1
  // none is replaced.
  auto many = [&](int count, int odd_one, std::string_view odd_id, std::string_view odd_session) {
    std::string records;
    for (int i = 0; i < count; ++i) {
      if (i > 0) records += ",";
      records += i == odd_one ? entry(odd_id, odd_session) : entry(uuid_number(i), session);
    }
    return state_text(s.scope, records);
  };
  // In the rows of 600 the fault sits in the middle or at the very end, so the append's reader has
  // already gone through hundreds of good entries when it meets it. The sentence must still be the
  // one the full open gives.
  const struct {
    std::string plain;
    const char* expected;
  } cases[] = {
      {many(600, -1, "", ""), "ok"},
      {many(600, 300, uuid_number(300), "nope"), "Recording storage session invalid."},
      // A bad id that also breaks the order is found by the general reader.
      {many(600, 300, "nope", session), "Recording storage identity invalid."},
      {many(600, 599, "nope", session), "Recording storage identity invalid."},
      // Other spellings of a valid id, in ascending order.
      {many(3, 2, "{00000000-0000-4000-8000-000000000002}", session), "ok"},
      {many(3, 2, "00000000-0000-4000-8000-00000000000A", session), "ok"},
      {many(3, 2, "00000000000040008000000000000002", session), "ok"},
      // Strings the written form never holds: a raw control character, a
      // character beyond ASCII and an escape, deep inside an id.
      {many(3, 2,
            "00000000-0000-4000-8000-0000000\x01"
            "0002",
            session),
       "Recording storage metadata invalid."},
      {many(3, 2,
            "00000000-0000-4000-8000-0000000\xc3\xa9"
            "002",
            session),
       "Recording storage identity invalid."},
      {many(3, 2, "00000000-0000-4000-8000-00000000000\\u0032", session), "ok"},
      // Entries out of order are for the general reader, which reads them.
      {state_text(s.scope, entry(uuid_number(2), session) + "," + entry(uuid_number(1), session)),
       "ok"},
      {state_text(s.scope, entry(uuid_number(1), session) + "," + entry(uuid_number(1), session)),
       "Recording storage metadata invalid."},
      {many(1024, -1, "", ""), "ok"},
      {many(1025, -1, "", ""), "Recording storage metadata scope or limit invalid."},
      {many(1026, -1, "", ""), "Recording storage metadata invalid."},
  };
  for (const auto& c : cases) {
    write_text(s.dir / "storage.vmeta", sealed(s.context, c.plain));
    // open_message runs both opens and compares them, so each row holds for the full open and for
    // the append's.
    EXPECT_EQ(open_message(s.context), c.expected) << c.plain.substr(0, 80);
  }
  std::string policy = state_text(s.scope, entry(uuid_number(1), session));
  // Raises the recording quota from 1 GiB to 5 GiB, above the workspace's 4 GiB. The closing brace
  // in the search text picks the last member of the policy.
  policy.replace(policy.find(":1073741824}"), 12, ":5368709120}");
  write_text(s.dir / "storage.vmeta", sealed(s.context, policy));
  EXPECT_EQ(open_message(s.context), "Recording storage policy is outside supported limits.");
  std::string version = state_text(s.scope, "");
  // This is the version inside the sealed text, not the envelope's. It is reported together with
  // scope and limit, where a wrong envelope version has a sentence of its own.
  version.replace(version.find(R"("version":1)"), 11, R"("version":2)");
  write_text(s.dir / "storage.vmeta", sealed(s.context, version));
  EXPECT_EQ(open_message(s.context), "Recording storage metadata scope or limit invalid.");
  // With no index at all, the append's open must also succeed and report the same policy as the
  // full one.
  std::filesystem::remove(s.dir / "storage.vmeta");
  EXPECT_EQ(open_message(s.context), "ok");
}

TEST(StorageIndex, EntryAndSizeLimits) {
  ScopeDir s;
  auto entries = [&](int count) {
    std::string records;
    for (int i = 0; i < count; ++i) {
      if (i > 0) records += ",";
      records.append("\"").append(uuid_number(i)).append(R"(":{"session_id":")");
      records.append(test_support::kSessionId)
          .append(R"(","created_ms":1,"hold":false,"deleted_ms":null})");
    }
    return state_text(s.scope, records);
  };
  // One entry above the limit of 1024 can still be read, so the limit check is what refuses it.
  write_text(s.dir / "storage.vmeta", sealed(s.context, entries(1025)));
  EXPECT_EQ(open_message(s.context), "Recording storage metadata scope or limit invalid.");
  // One more is refused while the index is read, before the limit check.
  write_text(s.dir / "storage.vmeta", sealed(s.context, entries(1026)));
  EXPECT_EQ(open_message(s.context), "Recording storage metadata invalid.");

  write_text(s.dir / "storage.vmeta", sealed(s.context, entries(1024)));
  const std::string before = read_text(s.dir / "storage.vmeta");
  {
    // A full store opens normally; it is the registration of one more recording that fails.
    LockedStorage storage = s.open();
    ASSERT_EQ(storage.state.records.size(), 1024u);
    EXPECT_EQ(message(register_recording_metadata(storage, binding_for(uuid_number(5000)), 1)),
              "Recording metadata quota reached.");
  }
  // The same bytes as before and no temporary file: the quota is checked before anything is
  // written.
  EXPECT_EQ(read_text(s.dir / "storage.vmeta"), before);
  EXPECT_FALSE(has_temporary(s.dir));

  // Exactly 2 MiB on disk passes the size check (blanks may surround the
  // envelope); one byte more does not.
  std::string padded = sealed(s.context, state_text(s.scope, ""));
  // The padding is blanks, which JSON allows after the envelope, so the size alone separates the
  // two cases.
  padded.resize(2'097'152, ' ');
  write_text(s.dir / "storage.vmeta", padded);
  EXPECT_EQ(open_message(s.context), "ok");
  padded.push_back(' ');
  write_text(s.dir / "storage.vmeta", padded);
  EXPECT_EQ(open_message(s.context), "Recording storage metadata invalid.");

  std::filesystem::remove(s.dir / "storage.vmeta");
  // Something other than a regular file in the index's place must be refused, not taken for a
  // store without an index.
  std::filesystem::create_directory(s.dir / "storage.vmeta");
  EXPECT_EQ(open_message(s.context), "Recording storage metadata invalid.");
  std::filesystem::remove(s.dir / "storage.vmeta");
  // The link leads nowhere. A check that followed it would find nothing and open an empty store,
  // and a later commit would then hide the problem.
  std::filesystem::create_symlink(s.dir / "elsewhere", s.dir / "storage.vmeta");
  EXPECT_EQ(open_message(s.context), "Recording storage metadata invalid.");
  std::filesystem::remove(s.dir / "storage.vmeta");
  // The lock file must be a regular file too; a link in its place has a sentence of its own.
  std::filesystem::create_symlink(s.dir / "elsewhere", s.dir / ".storage.lock.new");
  std::filesystem::remove(s.dir / ".storage.lock");
  std::filesystem::rename(s.dir / ".storage.lock.new", s.dir / ".storage.lock");
  EXPECT_EQ(open_message(s.context), "Recording storage file type invalid.");
}

TEST(StorageIndex, FailedRenameKeepsThePreviousIndex) {
  ScopeDir s;
  // Opened before the directory is put in place, because an open that finds a directory there is
  // refused.
  LockedStorage storage = s.open();
  // A non-empty directory where the index goes: the rename over it fails.
  std::filesystem::create_directories(s.dir / "storage.vmeta" / "inside");
  EXPECT_EQ(message(register_recording_metadata(storage, binding_for(uuid_number(1)), 1)),
            "Recording metadata commit failed.");
  // A failed rename must also take its temporary file away.
  EXPECT_FALSE(has_temporary(s.dir));
  EXPECT_TRUE(std::filesystem::is_directory(s.dir / "storage.vmeta"));
  // The change stays in memory.
  EXPECT_EQ(storage.state.records.size(), 1u);
}

TEST(StorageIndex, ScopeDigestOfBinding) {
  WrapBinding binding = test_support::test_binding();
  const std::string plain = *recording_scope_digest(binding);
  // Slashes at the end of the origin do not count, so both spellings give the same digest and lead
  // to the same scope.
  binding.origin += "//";
  EXPECT_EQ(*recording_scope_digest(binding), plain);
  // An origin of nothing but slashes is reduced to an empty one.
  binding.origin = "///";
  EXPECT_EQ(*recording_scope_digest(binding),
            *capture_store::digest_scope_parts("", binding.owner_id, binding.tenant_id,
                                               binding.workspace_id));
  // A lone 0xff byte is not valid UTF-8, and the binding is refused instead of digested.
  binding.owner_id = "\xff";
  EXPECT_EQ(message(recording_scope_digest(binding)), "Recording scope invalid.");
}

TEST(StorageIndex, SecondOpenInThisProcessWaitsForTheHolder) {
  ScopeDir s;
  storage_testing::RacingClock clock;
  // The other clock goes into a copy, so the second half of the test still waits with the context
  // as it was set up.
  StorageContext racing = s.context;
  racing.clock = &clock;
  {
    LockedStorage held = s.open();
    // open_message opens twice, so the full open and the append's must both give up while `held`
    // lives.
    EXPECT_EQ(open_message(racing),
              "Recording storage is busy; capture is incomplete. Try again after the other "
              "operation finishes.");
  }
  // A holder that lets go within the 3 seconds: the waiter gets the store.
  auto held = std::make_optional(s.open());
  // The storage sits in an optional so that this thread can destroy it, and so release the lock,
  // while the main thread is waiting in its open.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    held.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_message(s.context), "ok");
  releaser.join();
  // The clock is read after the releasing thread has started, so part of its 150 ms may already be
  // gone; 100 ms leaves room for that and still shows that the open waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// A recording tab whose shell writes without pause, on a disk whose every
// flush takes a large part of a second: its writer lets the lock go and
// takes it again for the next event at once. Another writer of this
// process (a second recording tab) still gets its turn, not the busy
// sentence that would end its session's capture.
TEST(StorageIndex, AWriterAlwaysReadyAgainLeavesOthersOfThisProcessTheirTurn) {
  ScopeDir s;
  std::atomic<bool> stop{false};
  std::atomic<int> holds{0};
  std::thread eager([&] {
    while (!stop) {
      // The storage is destroyed at the end of each turn of the loop and the next open follows at
      // once, which leaves others hardly any time between two holds.
      auto storage = open_recording_storage_for_append(s.context);
      if (!storage) continue;
      ++holds;
      // One event's frame flushed to a busy disk.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Waits until the eager writer has come round a second time, so the contest is under way, but
  // for no more than 30 seconds, so that a writer that cannot get the lock fails the test instead
  // of hanging it.
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (holds < 2 && std::chrono::steady_clock::now() < hang) std::this_thread::yield();
  // The outcome is kept and asserted after the join. An ASSERT that returned here would destroy a
  // thread still running, which ends the whole process.
  const bool eager_writing = holds >= 2;
  // Each of the other writer's events, as its session writes them.
  std::vector<std::string> verdicts;
  for (int event = 0; event < 3 && eager_writing; ++event) {
    // The opened storage is a temporary, gone at the end of the statement, so each of the three
    // events has to win the lock anew.
    verdicts.push_back(message(open_recording_storage_for_append(s.context)));
  }
  stop = true;
  eager.join();
  ASSERT_TRUE(eager_writing) << "the eager writer never took the lock twice";
  EXPECT_EQ(verdicts, std::vector<std::string>(3, "ok"));
}

TEST(StorageIndex, AnotherProcessHoldingTheLockMakesTheOpenBusy) {
  ScopeDir s;
  // Two pipes order the processes: the child reports on `ready` that it holds the lock and keeps
  // it until a byte arrives on `done`.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not go on to run the rest of the tests or the
  // parent's cleanup.
  if (child == 0) {
    auto storage = open_recording_storage(s.context);
    const char byte = storage ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    char wait_byte = 0;
    (void)!::read(done[0], &wait_byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried its open. Without this the parent could take the lock first
  // and the test would measure nothing.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  const auto start = std::chrono::steady_clock::now();
  // One open alone: each waits out the holder.
  EXPECT_EQ(message(open_recording_storage(s.context)),
            "Recording storage is busy; capture is incomplete. Try again after the other "
            "operation finishes.");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The wait is about 3 seconds. The lower bound allows for timer rounding, the upper one for a
  // slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  (void)!::write(done[1], "x", 1);
  // Once the child has been reaped its lock is gone, so the open below must succeed.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(open_message(s.context), "ok");
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Registers `recording` in a child process that the file layer kills just
// before the first `step`; true when the child died of that SIGKILL.
bool register_killed_at(const StorageContext& context, FileOp step, const std::string& recording) {
  // The fault is set up after the fork, in the child alone, and it is already active during the
  // open. `step` must therefore be one that the open does not take, or the child dies before it
  // registers anything. If the kill does not come, the child exits with 3 and the result is false.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    test_support::FileFaults faults;
    faults.kill_at({step, "", 1});
    StorageContext dying = context;
    dying.files = &faults.io();
    auto storage = open_recording_storage(dying);
    if (storage) (void)register_recording_metadata(*storage, binding_for(recording), 20);
    ::_exit(3);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

// The file steps of one commit, in order, as the layer's seam sees them.
constexpr FileOp kCommitSteps[] = {FileOp::create_exclusive, FileOp::write, FileOp::sync_file,
                                   FileOp::rename, FileOp::sync_directory};

TEST(StorageIndex, KilledAtEveryCommitStepLeavesOldOrNewIndex) {
  for (const FileOp step : kCommitSteps) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(step)));
    ScopeDir s;
    {
      LockedStorage storage = s.open();
      ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(1)), 10));
    }
    ASSERT_TRUE(register_killed_at(s.context, step, uuid_number(2)));
    // The dead child's lock must have gone with it, or this open would be busy. Opening also
    // proves that the index is whole: a half-written one would not authenticate.
    auto reopened = open_recording_storage(s.context);
    ASSERT_TRUE(reopened) << message(reopened);
    const MetadataMap& records = reopened->state.records;
    EXPECT_TRUE(records.contains(uuid_number(1)));
    // Only the directory's flush comes after the rename.
    const bool renamed = step == FileOp::sync_directory;
    // A kill before the rename or any earlier step leaves the old index with one entry; a kill
    // before the directory's flush leaves the new one with two.
    EXPECT_EQ(records.contains(uuid_number(2)), renamed);
    EXPECT_EQ(records.size(), renamed ? 2u : 1u);
  }
}

// Each file step of a commit failed through the layer: its sentence, the
// previous index in place and no temporary file left behind (a failed
// directory flush comes after the rename, so the new index is in place).
TEST(FileIoStorageCommit, EveryFileStepFailsWithItsSentence) {
  {
    ScopeDir s;
    test_support::FileFaults faults;
    StorageContext context = s.context;
    context.files = &faults.io();
    auto storage = open_recording_storage(context);
    ASSERT_TRUE(storage) << message(storage);
    // Drops the steps of the open, so that the log holds just those of the commit.
    faults.clear_log();
    ASSERT_TRUE(register_recording_metadata(*storage, binding_for(uuid_number(1)), 10));
    const std::vector<std::string> log = faults.log();
    // Stops here on a wrong count, since the next line reads the second entry of the log.
    ASSERT_EQ(log.size(), 6u);
    // The temporary name differs from commit to commit, so it is taken from the create step, after
    // the blank, and then expected in each later step.
    const std::string temporary = log[1].substr(log[1].find(' ') + 1);
    EXPECT_TRUE(temporary.ends_with(".vmeta.tmp")) << temporary;
    // The order is what makes a commit survive a crash: the file is flushed before the rename, so
    // the index's name does not come to point at unwritten data, and the directory is flushed
    // last, so the rename itself lasts.
    EXPECT_EQ(log,
              (std::vector<std::string>{"list_directory scope", "create_exclusive " + temporary,
                                        "write " + temporary, "sync_file " + temporary,
                                        "rename " + temporary, "sync_directory scope"}));
  }
  struct Case {
    FileOp op;
    const char* sentence;
    bool new_index;
  };
  // The last row is the one where a reported failure still leaves the new index in place. A caller
  // told that the commit failed cannot conclude that the old one is there.
  const Case cases[] = {
      {FileOp::create_exclusive, "Recording metadata write failed.", false},
      {FileOp::write, "Recording metadata write failed.", false},
      {FileOp::sync_file, "Recording metadata write failed.", false},
      {FileOp::rename, "Recording metadata commit failed.", false},
      {FileOp::sync_directory, "Recording metadata commit failed.", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(row.op)));
    ScopeDir s;
    {
      LockedStorage storage = s.open();
      ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(1)), 10));
    }
    {
      test_support::FileFaults faults;
      faults.fail_at({row.op, "", 1}, row.op == FileOp::write ? ENOSPC : EIO, 7);
      StorageContext context = s.context;
      context.files = &faults.io();
      auto storage = open_recording_storage(context);
      // The open has to succeed with the fault already set, which shows that the failure below
      // comes from the commit.
      ASSERT_TRUE(storage) << message(storage);
      EXPECT_EQ(message(register_recording_metadata(*storage, binding_for(uuid_number(2)), 20)),
                row.sentence);
    }
    EXPECT_FALSE(has_temporary(s.dir));
    // Reads the index again from disk without the faults, since the failed storage may still hold
    // the change in memory.
    EXPECT_EQ(s.open().state.records.size(), row.new_index ? 2u : 1u);
  }
}

// Reading the index through the layer: a failed status or read of the
// index, or a failed open, is a sentence of its own, and the storage is not
// opened on a guess.
TEST(FileIoStorageIndex, EveryReadStepFailsWithItsSentence) {
  struct Case {
    FileOp op;
    const char* sentence;
  };
  const Case cases[] = {
      {FileOp::status, "Recording storage metadata unavailable."},
      {FileOp::open_read, "Recording storage file unavailable."},
      {FileOp::read, "Recording storage metadata unavailable."},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(platform::file_io::op_name(row.op)));
    ScopeDir s;
    {
      LockedStorage storage = s.open();
      // An index must be there first; without one there would be nothing to open or read.
      ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(1)), 10));
    }
    test_support::FileFaults faults;
    // The fault names the index, so that the same steps on other files, such as the lock, are not
    // the ones that fail.
    faults.fail_at({row.op, "storage.vmeta", 1}, EIO);
    StorageContext context = s.context;
    context.files = &faults.io();
    EXPECT_EQ(message(open_recording_storage(context)), row.sentence);
  }
}

// An index that grows past its limit after its status was read (another
// writer that ignores the lock) is refused as it is read, not trusted up to
// what the status said.
TEST(FileIoStorageIndex, AnIndexThatGrowsPastTheLimitIsRefused) {
  ScopeDir s;
  {
    LockedStorage storage = s.open();
    ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(1)), 10));
  }
  const std::filesystem::path index = s.dir / "storage.vmeta";
  const platform::file_io::FileIo growing([&](const platform::file_io::FileStep& step) {
    // The hook runs as the index is about to be opened, after its status was read, and adds a full
    // limit's worth of blanks. The file was not empty, so it now exceeds the limit, and blanks
    // keep the JSON valid, so size is the sole ground for refusal. The empty Fault lets each step
    // go ahead.
    if (step.op == FileOp::open_read && step.path != nullptr && *step.path == index)
      std::ofstream(index, std::ios::app) << std::string(kIndexFileLimit, ' ');
    return platform::file_io::Fault{};
  });
  StorageContext context = s.context;
  context.files = &growing;
  EXPECT_EQ(message(open_recording_storage(context)), "Recording storage metadata exceeds limit.");
}

// A commit killed after its temporary file was written leaves that file; the
// next commit, under the lock, removes it (and only files of that form).
TEST(StorageTempCleanup, TheNextCommitRemovesLeftoverTemporaries) {
  ScopeDir s;
  // Killed just before the rename, the child leaves a complete temporary file and no index.
  ASSERT_TRUE(register_killed_at(s.context, FileOp::rename, uuid_number(1)));
  ASSERT_TRUE(has_temporary(s.dir));
  // Look-alikes that are not a commit's temporary file stay.
  const std::vector<std::string> kept = {".not-a-uuid.vmeta.tmp",
                                         ".00000000-0000-4000-8000-00000000000A.vmeta.tmp",
                                         "00000000-0000-4000-8000-000000000001.vmeta.tmp"};
  for (const std::string& name : kept) write_text(s.dir / name, "x");
  // Opening alone changes nothing on disk.
  { LockedStorage storage = s.open(); }
  ASSERT_TRUE(has_temporary(s.dir));

  LockedStorage storage = s.open();
  // The commit removes the leftover while it holds the lock, when no other commit can be using a
  // temporary file.
  ASSERT_TRUE(register_recording_metadata(storage, binding_for(uuid_number(2)), 20));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(s.dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".vmeta.tmp")) left.push_back(name);
  }
  // A directory is listed in no particular order, so both lists are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // Just the recording registered here counts; the killed child's never reached the index.
  EXPECT_EQ(storage.state.records.size(), 1u);
}

}  // namespace capture_storage_test
}  // namespace
}  // namespace tessaline::terminal::capture_storage
