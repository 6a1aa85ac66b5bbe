/*
 * Feeds JSON text to the typed readers of the policy records and checks which texts are accepted
 * and which values come out. A good record, from a fixture or a literal, is first shown to read
 * alike in its object form and its positional array form, and is then altered piece by piece. The
 * readers judge structure and number form here, not meaning, so an empty string or an unknown
 * status word still reads. Refused texts sit in loops that print the text when an expectation
 * fails.
 */
#include <gtest/gtest.h>

#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace policy_doc_readers_test {

using namespace testing;

// The largest unsigned 64-bit value and the value one above it, kept as text because no uint64
// could hold the second.
constexpr const char* kMax64 = "18446744073709551615";
constexpr const char* kOver64 = "18446744073709551616";

// Splices a raw number text into a dumped value in place of a marker, since
// the JSON model cannot hold the refused forms.
std::string with_raw(Json object, const std::string& member, const std::string& raw) {
  // The marker dumps as a quoted string of nine characters, quotes included, and all nine are
  // replaced. A raw -1 therefore lands as a bare number, and "3" with its own quotes lands as a
  // string. The object is a copy, so the caller's fixture stays as it was.
  object[member] = "@@raw@@";
  std::string text = object.dump();
  return text.replace(text.find("\"@@raw@@\""), 9, raw);
}

TEST(PolicyDocReaders, TrustManifest) {
  const Json manifest = fixture_value("trust_manifest.json");
  const TrustManifest read = must_read<TrustManifest>(manifest.dump());
  EXPECT_EQ(read.kind, "policy_trust");
  EXPECT_EQ(read.keys.size(), 2u);
  // The map orders names by byte, and uppercase K sorts before the lowercase k of key-a.
  EXPECT_EQ(read.keys.begin()->first, "Key-B");
  Json array = array_form(manifest, match_trust_manifest_field);
  EXPECT_EQ(must_read<TrustManifest>(array.dump()), read);
  // The nested scope has an array form too, and mixing it with either outer form reads to the same
  // record.
  array[1] = Json::array({"tenant-1", "workspace-1"});
  EXPECT_EQ(must_read<TrustManifest>(array.dump()), read);
  // Array elements are matched by position alone, so exchanging the first two is refused.
  std::swap(array[0], array[1]);
  EXPECT_FALSE(reads<TrustManifest>(array.dump()));

  // After the rename both members of keys are called Key-B. A repeat inside this map is not an
  // error: one entry is left, unlike a repeat of a declared member, which is refused below.
  std::string repeated_key = manifest.dump();
  repeated_key.replace(repeated_key.find("\"key-a\""), 7, "\"Key-B\"");
  EXPECT_EQ(must_read<TrustManifest>(repeated_key).keys,
            (std::map<std::string, std::string>{{"Key-B", std::string(64, 'a')}}));
  // Empty keys and version 0 pass the reader. It is check_trust_manifest that turns both down with
  // invalid_trust.
  EXPECT_TRUE(must_read<TrustManifest>(with(manifest, "keys", Json::object()).dump()).keys.empty());
  EXPECT_EQ(must_read<TrustManifest>(with(manifest, "version", 0).dump()).version, 0u);
  EXPECT_TRUE(reads<TrustManifest>(with(manifest, "activates_at", 1).dump()));
  // The full 64 bits must survive: a detour through a double would round this value up to 2^64.
  EXPECT_EQ(must_read<TrustManifest>(with_raw(manifest, "expires_at", kMax64)).expires_at,
            UINT64_MAX);

  // A second keys member goes in just before the closing brace. It has to be spliced as text,
  // since assigning to the JSON object would only overwrite the first.
  std::string keys_twice = manifest.dump();
  keys_twice.insert(keys_twice.size() - 1, R"(,"keys":{})");
  // The written form of a number counts as well as its value: 1e3 equals 1000 and is still refused
  // for version.
  for (const std::string& refused : {
           without(manifest, "keys").dump(),
           without(manifest, "kind").dump(),
           with(manifest, "extra", 1).dump(),
           keys_twice,
           with(manifest, "keys", Json::array({"a"})).dump(),
           with(manifest, "keys", Json::object({{"k", 1}})).dump(),
           with_raw(manifest, "version", "-1"),
           with_raw(manifest, "version", "1.5"),
           with_raw(manifest, "version", "1e3"),
           with_raw(manifest, "version", "\"3\""),
           with_raw(manifest, "version", kOver64),
       })
    EXPECT_FALSE(reads<TrustManifest>(refused)) << refused;
}

TEST(PolicyDocReaders, PolicyBundle) {
  const Json bundle = fixture_value("policy_bundle.json");
  const Bundle read = must_read<Bundle>(bundle.dump());
  Json array = array_form(bundle, match_policy_bundle_field);
  EXPECT_EQ(must_read<Bundle>(array.dump()), read);
  // This field is 32 bits wide: 4294967295 is the last value that reads and 4294967296 is refused
  // below. The revision takes the full 64 bits.
  EXPECT_EQ(must_read<Bundle>(with(bundle, "normalization_version", 4294967295u).dump())
                .normalization_version,
            4294967295u);
  EXPECT_EQ(must_read<Bundle>(with_raw(bundle, "revision", kMax64)).revision, UINT64_MAX);
  // The policy text is an opaque string. JSON inside the string comes back unchanged, while a real
  // JSON object in its place is refused.
  EXPECT_EQ(must_read<Bundle>(with(bundle, "policy_source", R"({"a":"b"})").dump()).policy_source,
            R"({"a":"b"})");
  EXPECT_TRUE(reads<Bundle>(with(bundle, "schema", "").dump()));
  EXPECT_TRUE(reads<Bundle>(with(bundle, "candidate_digest", "not hex").dump()));
  // The record has twelve members and the array form needs exactly that many, so one fewer and one
  // more both fail.
  Json eleven = array;
  eleven.erase(eleven.size() - 1);
  Json thirteen = array;
  thirteen.push_back(1);
  // An undeclared member is refused even when its value is null, and null does not pass for a
  // missing kind.
  for (const std::string& refused : {
           with(bundle, "normalization_version", 4294967296u).dump(),
           with_raw(bundle, "normalization_version", "1.0"),
           with_raw(bundle, "revision", "-1"),
           with(bundle, "revision", "7").dump(),
           with(bundle, "policy_source", Json::object()).dump(),
           with(bundle, "extra", nullptr).dump(),
           without(bundle, "activates_at").dump(),
           std::string("{}"),
           eleven.dump(),
           thirteen.dump(),
           with(bundle, "kind", nullptr).dump(),
       })
    EXPECT_FALSE(reads<Bundle>(refused)) << refused;
}

TEST(PolicyDocReaders, PolicySync) {
  const Json sync = fixture_value("policy_sync.json");
  // A missing digest reads as nullopt, just like the fixture's own. An empty string is a present
  // value and must stay distinct from that.
  EXPECT_EQ(must_read<Sync>(sync.dump()).bundle_digest, std::nullopt);
  EXPECT_EQ(must_read<Sync>(without(sync, "bundle_digest").dump()).bundle_digest, std::nullopt);
  EXPECT_EQ(must_read<Sync>(with(sync, "bundle_digest", "").dump()).bundle_digest,
            std::optional<std::string>(""));
  const Json array = array_form(sync, match_policy_sync_field);
  EXPECT_EQ(must_read<Sync>(array.dump()), must_read<Sync>(sync.dump()));
  // Status words are free text at this stage; verify_policy_sync answers unknown ones with
  // invalid_sync.
  EXPECT_TRUE(reads<Sync>(with(sync, "device_status", "").dump()));
  EXPECT_TRUE(reads<Sync>(with(sync, "policy_status", "whatever").dump()));
  EXPECT_EQ(must_read<Sync>(with_raw(sync, "trust_version", kMax64)).trust_version, UINT64_MAX);
  EXPECT_EQ(must_read<Sync>(with(sync, "trust_version", 0).dump()).trust_version, 0u);
  std::string digest_twice = sync.dump();
  digest_twice.insert(digest_twice.size() - 1, R"(,"bundle_digest":"x")");
  // The digest may be absent from the object form, but its slot may not be absent from the array:
  // dropping any one of the twelve elements is refused.
  for (std::size_t left_out = 0; left_out < 12; ++left_out) {
    Json eleven = array;
    eleven.erase(left_out);
    EXPECT_FALSE(reads<Sync>(eleven.dump())) << left_out;
  }
  // Being optional does not loosen the type: a number or an array as bundle_digest is refused.
  for (const std::string& refused : {
           digest_twice,
           with(sync, "bundle_digest", 5).dump(),
           with(sync, "bundle_digest", Json::array()).dump(),
           with_raw(sync, "trust_version", "-1"),
           with_raw(sync, "trust_version", "1.5"),
           without(sync, "nonce").dump(),
           std::string("{}"),
           with(sync, "thirteenth", "x").dump(),
           with(sync, "device_id", nullptr).dump(),
       })
    EXPECT_FALSE(reads<Sync>(refused)) << refused;
}

TEST(PolicyDocReaders, ConsentAndApprovalReference) {
  // The initialiser and the array form share one order: operation digest, content digest, expiry.
  // The object text below runs the other way round, as names decide there.
  const Consent consent{"o", "r", 5};
  EXPECT_EQ(must_read<Consent>(
                R"({"expires_at":5,"redacted_content_digest":"r","operation_digest":"o"})"),
            consent);
  EXPECT_EQ(must_read<Consent>(R"(["o","r",5])"), consent);
  EXPECT_EQ(must_read<Consent>(std::string(R"(["","r",)") + kMax64 + "]").expires_at, UINT64_MAX);
  EXPECT_TRUE(reads<Consent>(R"(["o","r",0])"));
  // Some of these are close to valid: -0 equals zero, and the repeated expires_at carries the same
  // value twice, yet both are refused.
  for (
      const std::string& refused : {
          std::string(R"(["o","r"])"),
          std::string(R"(["o","r",5,6])"),
          std::string(R"(["o","r",5,])"),
          std::string(R"({"operation_digest":"o","redacted_content_digest":"r"})"),
          std::string(
              R"({"operation_digest":"o","redacted_content_digest":"r","expires_at":5,"issued_at":1})"),
          std::string(
              R"({"operation_digest":"o","redacted_content_digest":"r","expires_at":5,"expires_at":5})"),
          std::string(R"(["o","r",)") + kOver64 + "]",
          std::string(R"(["o","r",-1])"),
          std::string(R"(["o","r",-0])"),
          std::string(R"(["o","r",1.5])"),
          std::string(R"(["o","r",1e3])"),
          std::string(R"(["o","r","5"])"),
          std::string(R"([5,"r",5])"),
          std::string(R"([null,"r",5])"),
          std::string("[]"),
      })
    EXPECT_FALSE(reads<Consent>(refused)) << refused;

  // The initialiser takes the vote first and the digest second, while the object text names the
  // digest first.
  EXPECT_EQ(must_read<ApprovalReference>(R"({"digest":"d","vote_id":"v"})"),
            (ApprovalReference{"v", "d"}));
  EXPECT_EQ(must_read<ApprovalReference>(R"(["v","d"])"), (ApprovalReference{"v", "d"}));
  for (const char* refused :
       {R"({"vote_id":"v"})", R"({"vote_id":"v","digest":"d","x":"y"})", R"(["v"])", "null"})
    EXPECT_FALSE(reads<ApprovalReference>(refused)) << refused;
}

}  // namespace policy_doc_readers_test
}  // namespace
}  // namespace tessaline::policy
