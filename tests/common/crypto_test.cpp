// AES-256-GCM with a prepared key, sealing and opening both in place and
// from one buffer into another: the GCM reference vectors with the 256-bit
// zero key, then both forms against each other on a message with
// associated data, under one key used for many messages in a row.
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/hex.h"

namespace tessaline {
namespace {
namespace crypto_test {

// Test cases 13 and 14 of the GCM specification: zero key, zero nonce, no
// associated data, an empty and a 16-byte zero plaintext.
TEST(AesGcmKey, SealsTheReferenceVectorsInBothForms) {
  struct Case {
    std::size_t plain_bytes;
    std::string_view sealed;
    std::string_view tag;
  };
  const Case cases[] = {
      {0, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {16, "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  const std::array<std::uint8_t, 32> zero_key{};
  auto key = crypto::AesGcmKey::make(zero_key);
  ASSERT_TRUE(key);
  const crypto::AesGcmNonce nonce{};
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> plain(c.plain_bytes, 0);
    std::vector<std::uint8_t> sealed(plain.size(), 0xee);
    crypto::AesGcmTag tag{};
    ASSERT_TRUE(key->seal_into(nonce, {}, plain, sealed, tag));
    EXPECT_EQ(hex_lower(sealed), c.sealed);
    EXPECT_EQ(hex_lower(tag), c.tag);

    std::vector<std::uint8_t> in_place = plain;
    crypto::AesGcmTag in_place_tag{};
    ASSERT_TRUE(key->seal_in_place(nonce, {}, in_place, in_place_tag));
    EXPECT_EQ(in_place, sealed);
    EXPECT_EQ(in_place_tag, tag);

    std::vector<std::uint8_t> opened(sealed.size(), 0xee);
    ASSERT_TRUE(key->open_into(nonce, {}, sealed, opened, tag));
    EXPECT_EQ(opened, plain);
    ASSERT_TRUE(key->open_in_place(nonce, {}, in_place, tag));
    EXPECT_EQ(in_place, plain);
  }
}

TEST(AesGcmKey, OpensOnlyWhatItSealedUnderTheSameNonceAndAssociatedData) {
  std::array<std::uint8_t, 32> key_bytes{};
  for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(i);
  auto key = crypto::AesGcmKey::make(key_bytes);
  ASSERT_TRUE(key);
  const std::string associated = R"({"event_index":7})";
  const std::span<const std::uint8_t> aad(reinterpret_cast<const std::uint8_t*>(associated.data()),
                                          associated.size());
  std::vector<std::uint8_t> plain(4096 + 5);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<std::uint8_t> original = plain;
  // Several messages in a row on the one prepared context, each with a
  // nonce of its own.
  for (std::uint8_t round = 0; round < 3; ++round) {
    crypto::AesGcmNonce nonce{};
    nonce[11] = round;
    std::vector<std::uint8_t> sealed(plain.size());
    crypto::AesGcmTag tag{};
    ASSERT_TRUE(key->seal_into(nonce, aad, plain, sealed, tag));
    EXPECT_EQ(plain, original);  // the plaintext is read, never written
    EXPECT_NE(sealed, plain);

    std::vector<std::uint8_t> in_place = plain;
    crypto::AesGcmTag in_place_tag{};
    ASSERT_TRUE(key->seal_in_place(nonce, aad, in_place, in_place_tag));
    EXPECT_EQ(in_place, sealed);
    EXPECT_EQ(in_place_tag, tag);

    std::vector<std::uint8_t> opened(sealed.size());
    ASSERT_TRUE(key->open_into(nonce, aad, sealed, opened, tag));
    EXPECT_EQ(opened, original);

    crypto::AesGcmNonce other_nonce = nonce;
    other_nonce[0] ^= 1;
    EXPECT_FALSE(key->open_into(other_nonce, aad, sealed, opened, tag));
    EXPECT_FALSE(key->open_into(nonce, aad.first(aad.size() - 1), sealed, opened, tag));
    crypto::AesGcmTag flipped = tag;
    flipped[15] ^= 0x80;
    EXPECT_FALSE(key->open_into(nonce, aad, sealed, opened, flipped));
    // A failed open leaves the key usable for the next message.
    ASSERT_TRUE(key->open_into(nonce, aad, sealed, opened, tag));
    EXPECT_EQ(opened, original);
  }
  // Buffers of different sizes are refused, not read past.
  std::vector<std::uint8_t> short_out(plain.size() - 1);
  crypto::AesGcmTag tag{};
  EXPECT_FALSE(key->seal_into(crypto::AesGcmNonce{}, aad, plain, short_out, tag));
  EXPECT_FALSE(key->open_into(crypto::AesGcmNonce{}, aad, plain, short_out, tag));
}

}  // namespace crypto_test
}  // namespace
}  // namespace tessaline
