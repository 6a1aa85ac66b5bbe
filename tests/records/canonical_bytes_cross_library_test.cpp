// The main library and the policy library write identical canonical bytes
// and digests for one record: each fixture is a canonical payload the policy
// library reads; the record's JSON written back goes through the main
// library's canonical bytes, its canonical writer and the policy library's
// record bytes, and every path must reproduce the fixture byte for byte.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "src/records/canonical_bytes.h"
#include "src/records/canonical_json.h"
#include "src/records/policy_records.h"
#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline {
namespace {
namespace canonical_bytes_cross_library_test {

using policy::testing::must_read;
using policy::testing::read_fixture;

template <class Record>
void expect_identical_bytes(const std::string& fixture_name) {
  SCOPED_TRACE(fixture_name);
  const std::string fixture = read_fixture(fixture_name);
  ASSERT_FALSE(fixture.empty());
  const Record record = must_read<Record>(fixture);
  const Json value = to_json(record);

  EXPECT_EQ(policy::canonical_record_bytes(record), fixture);
  EXPECT_EQ(records::canonical_bytes_value(value), fixture);
  EXPECT_EQ(records::canonical_bytes_of(record), fixture);
  auto written = terminal_identity::canonical_json_bounded(value, 65'536);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, fixture);

  const std::string digest = crypto::sha256_hex(fixture);
  EXPECT_EQ(records::canonical_digest_value(value), digest);
  EXPECT_EQ(records::canonical_digest_of(record), digest);
  EXPECT_EQ(policy::digest_json_value(value), digest);
}

TEST(CrossLibraryCanonical, SignedRecordsHaveOneCanonicalForm) {
  expect_identical_bytes<policy::TrustManifest>("trust_manifest.json");
  expect_identical_bytes<policy::Bundle>("policy_bundle.json");
  expect_identical_bytes<policy::Sync>("policy_sync.json");
  expect_identical_bytes<policy::Authority>("authority.json");
  expect_identical_bytes<policy::Authority>("authority_local.json");
  expect_identical_bytes<policy::command::Grant>("command_grant.json");
  expect_identical_bytes<policy::command::Consumed>("command_consumption.json");
  expect_identical_bytes<policy::runbook::Grant>("runbook_grant.json");
  expect_identical_bytes<policy::runbook::Consumed>("runbook_consumption.json");
}

// The main library's table writers give the policy library's values, and
// its readers take the canonical payloads as the policy library does.
template <class Record>
void expect_main_library_agrees(const std::string& fixture_name) {
  SCOPED_TRACE(fixture_name);
  const std::string fixture = read_fixture(fixture_name);
  const Record strict = must_read<Record>(fixture);
  auto from_text = records::read_json_text<Record>(fixture);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, strict);
  auto from_value = records::read_json_value<Record>(Json::parse(fixture));
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, strict);
  const Json written = records::write_json(strict);
  EXPECT_EQ(written, to_json(strict));
  EXPECT_EQ(records::canonical_bytes_value(written).value(), fixture);
  EXPECT_EQ(records::canonical_digest_value(written).value(), crypto::sha256_hex(fixture));
}

TEST(CrossLibraryCanonical, MainLibraryTablesWriteTheSameBytes) {
  expect_main_library_agrees<policy::TrustManifest>("trust_manifest.json");
  expect_main_library_agrees<policy::Bundle>("policy_bundle.json");
  expect_main_library_agrees<policy::Authority>("authority.json");
  expect_main_library_agrees<policy::Authority>("authority_local.json");
}

TEST(CrossLibraryCanonical, RecordDigestsAgreeAcrossLibraries) {
  const auto manifest = must_read<policy::TrustManifest>(read_fixture("trust_manifest.json"));
  EXPECT_EQ(policy::digest_trust_manifest(manifest), records::canonical_digest_of(manifest));
  const auto bundle = must_read<policy::Bundle>(read_fixture("policy_bundle.json"));
  EXPECT_EQ(policy::digest_policy_bundle(bundle), records::canonical_digest_of(bundle));
  const auto grant = must_read<policy::runbook::Grant>(read_fixture("runbook_grant.json"));
  EXPECT_EQ(policy::digest_runbook_grant(grant), records::canonical_digest_of(grant));
}

}  // namespace canonical_bytes_cross_library_test
}  // namespace
}  // namespace tessaline
