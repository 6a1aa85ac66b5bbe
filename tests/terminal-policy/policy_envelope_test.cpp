/*
 * Checks the Ed25519 primitives against published vectors and edge-case points, then the envelope
 * verifier on top of them. The fixture signs a payload, and code_of reduces the verifier's answer
 * to "ok" or a refusal code, so a test can name the stage that turned an envelope down. Sizes are
 * checked before the key is looked up, and a payload under a good signature must still be the
 * exact canonical text of its record. Tests replace the fixture's keys between calls to change
 * what is trusted. The last test hands the same signed text to openssl and node, so both programs
 * must be available where it runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/hex.h"
#include "tests/support/policy_signer.h"
#include "tests/terminal-policy/record_fixtures.h"

namespace tessaline::policy {
namespace {
namespace policy_envelope_test {

using tessaline::test_support::TestSigner;
using testing::read_fixture;

// The result is unwrapped at once, so the input has to be well-formed hex with an even number of
// digits.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  return hex_decode(hex).value();
}

// The hex may hold at most N bytes, because the copy writes every decoded byte into an array of
// that size. Shorter input leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = bytes_of(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// One signing case with every field in hex. An empty message is a real input and means zero bytes.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// Messages of zero, one and two bytes. Each signature is split over adjacent literals, which the
// language joins into 128 digits.
constexpr Rfc8032Vector kRfc8032Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(PolicyEnvelope, Rfc8032Vectors) {
  for (const Rfc8032Vector& vector : kRfc8032Vectors) {
    const auto seed = array_of<32>(vector.seed);
    const auto public_key = array_of<32>(vector.public_key);
    const std::vector<std::uint8_t> message = bytes_of(vector.message);
    EXPECT_EQ(hex_lower(crypto::ed25519_public_key(seed).value()), vector.public_key);
    // Ed25519 signing uses no randomness: seed and message fix the signature, so it can be
    // compared digit by digit.
    const auto signature = crypto::ed25519_sign(seed, message).value();
    EXPECT_EQ(hex_lower(signature), vector.signature);
    EXPECT_TRUE(crypto::ed25519_verify_strict(public_key, signature, message));
    auto tampered = signature;
    // Byte 10 lies in R, the first 32 bytes of the signature; S, the second half, stays intact.
    tampered[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify_strict(public_key, tampered, message));
  }
}

TEST(PolicyEnvelope, PointAndScalarChecks) {
  // A point is 32 little-endian bytes: the low 255 bits are y, and the top bit of byte 31 is the
  // sign of x. Setting only byte 0 therefore chooses a small y.
  std::array<std::uint8_t, 32> point{};
  point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(crypto::ed25519_point_decodes(point));
  point[0] = 3;
  EXPECT_TRUE(crypto::ed25519_point_decodes(point));
  point[0] = 1;  // the neutral point
  EXPECT_TRUE(crypto::ed25519_point_decodes(point));
  // Decoding and small order are separate questions. This point is a valid encoding and still has
  // order 1.
  EXPECT_TRUE(crypto::ed25519_small_order(point));
  // Byte 0 is still 1, so y = 1 and x must be 0. Zero has no negative, which makes the set sign
  // bit a second spelling of the same point.
  point[31] = 0x80;  // x = 0 with the sign bit set
  EXPECT_FALSE(crypto::ed25519_point_decodes(point));
  const auto prime =
      array_of<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(crypto::ed25519_point_decodes(prime));  // y = p is not canonical
  // Modulo p this is y = 0, which belongs to a point of order 4, so it counts as small order even
  // though the encoding itself is refused.
  EXPECT_TRUE(crypto::ed25519_small_order(prime));
  EXPECT_FALSE(crypto::ed25519_small_order(array_of<32>(kRfc8032Vectors[0].public_key)));

  // A small-order R with S = 0 satisfies the equation for A of small order,
  // and the strict check refuses it.
  std::array<std::uint8_t, 64> signature{};
  signature[0] = 1;
  std::array<std::uint8_t, 32> neutral{};
  neutral[0] = 1;
  // With A neutral, the equation S*B = R + k*A becomes neutral = neutral for any message. Only the
  // rule against small-order points stops one signature from fitting every text.
  EXPECT_FALSE(crypto::ed25519_verify_strict(neutral, signature, {}));
  EXPECT_FALSE(
      crypto::ed25519_verify_strict(array_of<32>(kRfc8032Vectors[0].public_key), signature, {}));
}

// S + l in place of S, little-endian.
std::string with_scalar_plus_order(const std::string& signature_hex) {
  // Adding the group order l changes the bytes of S but not S*B, since l*B is the neutral point.
  // Only a check that S is below l can tell the two signatures apart.
  auto signature = array_of<64>(signature_hex);
  constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                       0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                       0,    0,    0,    0,    0,    0,    0,    0,
                                       0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Each step adds at most 255 + 255 + 1 = 511, so the carry is 0 or 1. A low byte of 0x20 plus
    // 0xed gives 0x10d: 0x0d is stored and 1 carried. Both numbers are below 2^253, so nothing is
    // carried out of the last byte.
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return hex_lower(signature);
}

// The test framework builds a new instance for each test, so one test may reassign the keys
// without touching another.
class PolicyEnvelopeVerify : public ::testing::Test {
 protected:
  TestSigner signer{"policy-root-1"};
  // Computed from signer, which must stay declared above it because members are initialised in
  // declaration order.
  TrustedKeys keys = signer.trusted_keys("root-1");
  // Signed as it stands, so this text must already be canonical; one trailing newline would change
  // the answer to noncanonical_payload.
  std::string manifest = read_fixture("trust_manifest.json");

  // The payload is read as a TrustManifest whatever tag is passed; the tag changes only the domain
  // in which the signature is checked.
  std::string code_of(const Envelope& envelope, std::string_view tag = domain_tag::kPolicyTrust) {
    Result<TrustManifest> verified = verify_policy_envelope<TrustManifest>(keys, envelope, tag);
    return verified ? std::string("ok") : verified.error().message;
  }
  // Accepts text that is no valid record, so that payload checks can be reached under a good
  // signature.
  Envelope signed_manifest(std::string payload) {
    return signer.sign("root-1", domain_tag::kPolicyTrust, std::move(payload));
  }
};

TEST_F(PolicyEnvelopeVerify, VerifiesTheCanonicalRecord) {
  const Envelope envelope = signed_manifest(manifest);
  Result<TrustManifest> verified =
      verify_policy_envelope<TrustManifest>(keys, envelope, domain_tag::kPolicyTrust);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->version, 3u);
  // Encoding the parsed record again gives the very bytes that were signed, so the record's digest
  // equals the hash of the payload.
  EXPECT_EQ(digest_trust_manifest(*verified), crypto::sha256_hex(manifest));
}

TEST_F(PolicyEnvelopeVerify, SizeGateComesFirst) {
  Envelope envelope = signed_manifest(manifest);
  // The unknown key id stays in all the copies below. Alone it gives untrusted_key; with a
  // signature one digit short or long the answer becomes invalid_signature, which shows that the
  // length is judged first.
  envelope.key_id = "unknown";
  EXPECT_EQ(code_of(envelope), "untrusted_key");
  Envelope short_signature = envelope;
  short_signature.signature.pop_back();
  EXPECT_EQ(code_of(short_signature), "invalid_signature");
  Envelope long_signature = envelope;
  long_signature.signature.push_back('0');
  EXPECT_EQ(code_of(long_signature), "invalid_signature");
  Envelope oversized = envelope;
  oversized.payload.assign(kMaxEnvelopePayloadBytes + 1, ' ');
  EXPECT_EQ(code_of(oversized), "invalid_signature");

  // Exactly 49,152 bytes pass the gate: a bundle whose policy text fills it.
  Json bundle = testing::fixture_value("policy_bundle.json");
  // The base is the canonical size without the policy text. The letter p needs no JSON escape and
  // adds one byte each, so the filler brings the payload to the limit exactly. The assertion below
  // would catch a fixture text with escapes, whose decoded size is smaller than its encoded one.
  const std::size_t base =
      canonical_value_bytes(bundle)->size() - bundle["policy_source"].get<std::string>().size();
  bundle["policy_source"] = std::string(kMaxEnvelopePayloadBytes - base, 'p');
  const std::string payload = *canonical_value_bytes(bundle);
  ASSERT_EQ(payload.size(), kMaxEnvelopePayloadBytes);
  const Envelope full = signer.sign("root-1", domain_tag::kPolicyBundle, payload);
  EXPECT_TRUE(verify_policy_envelope<Bundle>(keys, full, domain_tag::kPolicyBundle).has_value());
}

TEST_F(PolicyEnvelopeVerify, KeyLookupAndDecoding) {
  const Envelope envelope = signed_manifest(manifest);
  const std::string key = signer.public_key_hex();
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(envelope), "ok");
  // The envelope stays the same from here on; code_of reads the member, so each assignment changes
  // only what is trusted.
  keys = {};
  EXPECT_EQ(code_of(envelope), "untrusted_key");
  keys = {{"root-1", upper}};
  EXPECT_EQ(code_of(envelope), "ok");
  // In order: 63 digits, 65 digits, a 0x prefix within 64 characters, 31 bytes, a tail that is not
  // hex, and y = 2, which is well-formed hex but no point. All of them count as a key problem, not
  // a signature problem.
  for (const std::string& refused :
       {key.substr(0, 63), key + "0", "0x" + key.substr(2), key.substr(0, 62),
        key.substr(0, 62) + "zz", "02" + std::string(62, '0')}) {
    keys = {{"root-1", refused}};
    EXPECT_EQ(code_of(envelope), "untrusted_key") << refused;
  }
  keys = {{"root-1", "01" + std::string(62, '0')}};  // the neutral point: decodes, small order
  EXPECT_EQ(code_of(envelope), "invalid_signature");
  // Hex digits may differ in case, but key ids may not.
  keys = {{"Root-1", key}};
  EXPECT_EQ(code_of(envelope), "untrusted_key");
}

TEST_F(PolicyEnvelopeVerify, SignatureForms) {
  Envelope envelope = signed_manifest(manifest);
  Envelope upper = envelope;
  for (char& c : upper.signature)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code_of(upper), "ok");
  Envelope not_hex = envelope;
  // The length is still right, so this gets past the size gate and fails on the digit itself.
  not_hex.signature[5] = 'g';
  EXPECT_EQ(code_of(not_hex), "invalid_signature");
  // The tag is part of what is signed, so a signature for one kind of record does not carry over
  // to another. Here the verifier's tag differs; in the next case the signer's does.
  EXPECT_EQ(code_of(envelope, domain_tag::kGrantTrust), "invalid_signature");
  Envelope other_tag = signer.sign("root-1", domain_tag::kPolicySync, manifest);
  EXPECT_EQ(code_of(other_tag), "invalid_signature");
  Envelope scalar_plus_order = envelope;
  scalar_plus_order.signature = with_scalar_plus_order(envelope.signature);
  EXPECT_EQ(code_of(scalar_plus_order), "invalid_signature");
  Envelope changed_payload = envelope;
  changed_payload.payload[changed_payload.payload.size() - 2] ^= 1;
  EXPECT_EQ(code_of(changed_payload), "invalid_signature");
}

TEST_F(PolicyEnvelopeVerify, PayloadMustBeTheCanonicalRecord) {
  const Json value = Json::parse(manifest);
  std::string spaced = manifest;
  spaced.insert(spaced.find(':') + 1, " ");
  // The JSON model keeps insertion order, so kind stays in front when the loop assigns it again.
  // The members are equal and only their order differs.
  Json kind_first = Json::object({{"kind", value["kind"]}});
  for (const auto& [name, member] : value.items()) kind_first[name] = member;
  const std::string reordered = kind_first.dump();
  Json array = testing::array_form(value, match_trust_manifest_field);
  // 2^53 is refused and 2^53 - 1 accepted. The canonical form stops at the integers a double holds
  // exactly, a tighter limit than the 64 bits the plain reader takes.
  std::string big = manifest;
  big.replace(big.find("\"version\":3"), 11, "\"version\":9007199254740992");
  std::string safe = manifest;
  safe.replace(safe.find("\"version\":3"), 11, "\"version\":9007199254740991");
  std::string odd_key = manifest;
  odd_key.replace(odd_key.find("\"key-a\""), 7, "\"key a\"");
  std::string undeclared = manifest;
  undeclared.insert(undeclared.size() - 1, ",\"zz\":1");
  // A payload is noncanonical when it reads as a record but is not that record's canonical text,
  // and invalid when it gives no acceptable record. A trailing newline is JSON whitespace and
  // falls in the first group; a trailing x breaks the JSON and falls in the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {manifest, "ok"},
      {spaced, "noncanonical_payload"},
      {manifest + "\n", "noncanonical_payload"},
      {" " + manifest, "noncanonical_payload"},
      {reordered, "noncanonical_payload"},
      {array.dump(), "noncanonical_payload"},
      {undeclared, "invalid_payload"},
      {manifest + "x", "invalid_payload"},
      {big, "invalid_payload"},
      {safe, "ok"},
      {odd_key, "invalid_payload"},
      {"", "invalid_payload"},
  };
  for (const auto& [payload, code] : cases)
    EXPECT_EQ(code_of(signed_manifest(payload)), code) << payload;
}

// The signatures agree with two independent Ed25519 implementations.
TEST_F(PolicyEnvelopeVerify, OpensslAndNodeAgree) {
  const std::string tag(domain_tag::kPolicyTrust);
  // The signed text is the tag, a newline and the payload. It is put together by hand here, so a
  // change to that framing in the signer would show up as a mismatch.
  const std::string signed_text = tag + "\n" + manifest;
  const std::string signature = signer.sign_hex(domain_tag::kPolicyTrust, manifest);

  // The process id keeps parallel runs out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("policy-envelope-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // openssl is started.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const auto as_text = [](const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  // The SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the key.
  const std::string key =
      write("key.der", as_text(bytes_of("302a300506032b6570032100" + signer.public_key_hex())));
  const std::string message = write("message", signed_text);
  const std::string good = write("good.sig", as_text(bytes_of(signature)));
  std::string bad_signature = signature;
  // The first digit becomes a different one whatever it was. The failing run is needed to show
  // that exit code 0 really means a verified signature.
  bad_signature[0] = bad_signature[0] == '0' ? '1' : '0';
  const std::string bad = write("bad.sig", as_text(bytes_of(bad_signature)));
  const auto openssl_verify = [&](const std::string& sigfile) {
    return tessaline::test_support::run_program({"openssl", "pkeyutl", "-verify", "-pubin",
                                                 "-keyform", "DER", "-inkey", key, "-rawin", "-in",
                                                 message, "-sigfile", sigfile})
        .exit_code;
  };
  EXPECT_EQ(openssl_verify(good), 0);
  EXPECT_NE(openssl_verify(bad), 0);

  // Under node -e the extra arguments start at index 1. The hex prefix wraps the 32-byte seed as a
  // PKCS#8 key, and the message travels as hex so that its newline and quotes need no care on the
  // command line.
  const std::string script =
      "const c=require('crypto');const [seed,msg]=process.argv.slice(1);"
      "const k=c.createPrivateKey({key:Buffer.from('302e020100300506032b657004220420'+seed,'hex'),"
      "format:'der',type:'pkcs8'});"
      "process.stdout.write(c.sign(null,Buffer.from(msg,'hex'),k).toString('hex'));";
  std::string message_hex;
  hex_encode_lower(
      std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()),
      message_hex);
  const auto node = tessaline::test_support::run_program(
      {"node", "-e", script, hex_lower(signer.seed()), message_hex});
  EXPECT_EQ(node.exit_code, 0) << node.err;
  // As signing is deterministic, the two programs must produce identical digits, not merely
  // signatures that both verify.
  EXPECT_EQ(node.out, signature);
  std::filesystem::remove_all(dir);
}

}  // namespace policy_envelope_test
}  // namespace
}  // namespace tessaline::policy
