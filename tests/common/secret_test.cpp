// SecretString keeps a short text in its own object; what it leaves there
// when the text grows onto the heap, and when it is released, is read from
// storage the test owns (the object is built in place in it).
#include "common/secret.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

namespace tessaline {
namespace {
namespace secret_test {

// Any run of `window` bytes of the secret inside the storage.
bool holds_part_of(std::span<const unsigned char> storage, std::string_view secret,
                   std::size_t window) {
  for (std::size_t at = 0; at + window <= secret.size(); ++at) {
    const std::string_view part = secret.substr(at, window);
    for (std::size_t i = 0; i + window <= storage.size(); ++i)
      if (std::memcmp(storage.data() + i, part.data(), window) == 0) return true;
  }
  return false;
}

struct Growth {
  const char* name;
  std::string_view secret;  // held inline at first
  std::size_t appended;     // bytes appended afterwards
};

TEST(SecretWipe, SecretStringLeavesNothingInlineWhenItGrows) {
  const Growth cases[] = {
      {"a few bytes", "Kq7!zz9#", 64},
      {"fills the inline buffer", "0123456789abcde", 1},
      {"grows by a little", "short-secret", 8},
      {"grows by a lot", "pass-1234", 4'096},
  };
  for (const Growth& growth : cases) {
    SCOPED_TRACE(growth.name);
    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    std::memset(storage, 0, sizeof storage);
    auto* text = new (storage) SecretString(growth.secret);
    text->append(std::string(growth.appended, '-'));
    ASSERT_EQ(text->view().substr(0, growth.secret.size()), growth.secret);
    // The text now lives on the heap; its own object keeps none of it.
    EXPECT_FALSE(holds_part_of(storage, growth.secret, 4));
    text->~SecretString();
    EXPECT_FALSE(holds_part_of(storage, growth.secret, 4));
  }
}

TEST(SecretWipe, SecretStringTakesOverAWipingTextAndWipesItsInlineCopy) {
  alignas(SecretText) unsigned char storage[sizeof(SecretText)];
  auto* text = new (storage) SecretText("inline-secret");
  const SecretString secret = SecretString::take(std::move(*text));
  EXPECT_EQ(secret.view(), "inline-secret");
  EXPECT_FALSE(holds_part_of(storage, "inline-secret", 4));
  text->~SecretText();
}

}  // namespace secret_test
}  // namespace
}  // namespace tessaline
