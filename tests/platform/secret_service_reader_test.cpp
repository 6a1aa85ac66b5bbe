#include "platform/secret_service_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "platform/credential_store_secret.h"
#include "tests/support/keyring_session.h"

namespace tessaline {
namespace {
namespace secret_service_reader_test {

using Attribute = platform::SecretServiceReader::Attribute;

std::array<Attribute, 3> attributes_of(const std::string& account) {
  static const std::string service = "org.tessaline.test.v1";
  return {{{"service", service},
           {"account", account},
           {"xdg:schema", "org.tessaline.CredentialEntry"}}};
}

// Each reader negotiates a transfer session of its own with the real
// keyring daemon; two thousand of them meet shared values of every length
// (one in 256 has a leading zero byte), and each must open what libsecret
// stored, byte for byte, whatever its length against the cipher's block.
TEST(SecretServiceReader, ReadsWhatLibsecretStoredThroughSessionsOfItsOwn) {
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "SecretServiceReader.ReadsWhatLibsecretStoredThroughSessionsOfItsOwn",
        std::chrono::seconds(240));
    return;
  }
  auto store = platform::SecretServiceCredentialStore::open();
  ASSERT_TRUE(store) << store.error().message;
  struct Case {
    std::string account;
    std::size_t length;
  };
  const Case cases[] = {{"one-byte", 1},
                        {"a-block-less-one", 15},
                        {"a-block", 16},
                        {"a-device-key", 83},
                        {"a-kilobyte", 1024}};
  for (const Case& c : cases) {
    SecretBytes secret(c.length);
    for (std::size_t i = 0; i < secret.size(); ++i)
      secret[i] = static_cast<std::uint8_t>(i * 31 + c.length);
    ASSERT_TRUE((*store)->write({"org.tessaline.test.v1", c.account}, secret)) << c.account;
    platform::SecretServiceReader reader;
    const auto read = reader.read_unlocked(attributes_of(c.account));
    ASSERT_TRUE(read) << c.account << ": " << read.error().message;
    ASSERT_TRUE(read->has_value()) << c.account;
    EXPECT_EQ(**read, secret) << c.account;
  }

  const SecretBytes device_key(83, 0x5a);
  ASSERT_TRUE((*store)->write({"org.tessaline.test.v1", "many-sessions"}, device_key));
  for (int session = 0; session < 2'000; ++session) {
    platform::SecretServiceReader reader;
    const auto read = reader.read_unlocked(attributes_of("many-sessions"));
    ASSERT_TRUE(read) << "session " << session << ": " << read.error().message;
    ASSERT_TRUE(read->has_value()) << "session " << session;
    ASSERT_EQ(**read, device_key) << "session " << session;
  }

  platform::SecretServiceReader reader;
  const auto absent = reader.read_unlocked(attributes_of("never-written"));
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(absent->has_value());
}

}  // namespace secret_service_reader_test
}  // namespace
}  // namespace tessaline
