#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "common/hex.h"

namespace tessaline::crypto {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(as_bytes(text));
}

Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
  Sha512Digest digest{};
  SHA512(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view text) {
  const Sha256Digest digest = sha256(text);
  return hex_lower(digest);
}

struct Sha256::State {
  EVP_MD_CTX* context;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  // Allocation failure of a digest context leaves nothing to recover.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  update(as_bytes(text));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return digest;
}

namespace {

EVP_CIPHER_CTX* cipher_context(void* context) {
  return static_cast<EVP_CIPHER_CTX*>(context);
}

bool fits_int(std::size_t size) {
  return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

Result<AesGcmKey> AesGcmKey::make(std::span<const std::uint8_t> key) {
  if (key.size() != kAesGcmKeyBytes) return fail("AES-256-GCM key must be 32 bytes.");
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return fail("AES-256-GCM context unavailable.");
  // The key schedule is installed once here; every message then only resets
  // the nonce (the GCM schedule serves both directions).
  if (EVP_CipherInit_ex2(context, EVP_aes_256_gcm(), key.data(), nullptr, 1, nullptr) != 1) {
    EVP_CIPHER_CTX_free(context);
    return fail("AES-256-GCM key refused.");
  }
  return AesGcmKey(context);
}

AesGcmKey::AesGcmKey(AesGcmKey&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(cipher_context(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

AesGcmKey::~AesGcmKey() {
  EVP_CIPHER_CTX_free(cipher_context(context_));
}

Result<void> AesGcmKey::seal_in_place(const AesGcmNonce& nonce,
                                      std::span<const std::uint8_t> associated,
                                      std::span<std::uint8_t> text,
                                      std::span<std::uint8_t, kAesGcmTagBytes> tag) {
  EVP_CIPHER_CTX* context = cipher_context(context_);
  int written = 0;
  if (context == nullptr || !fits_int(text.size()) || !fits_int(associated.size()) ||
      EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 1, nullptr) != 1)
    return fail("AES-256-GCM seal failed.");
  if (!associated.empty() && EVP_CipherUpdate(context, nullptr, &written, associated.data(),
                                              static_cast<int>(associated.size())) != 1)
    return fail("AES-256-GCM seal failed.");
  if (!text.empty() && EVP_CipherUpdate(context, text.data(), &written, text.data(),
                                        static_cast<int>(text.size())) != 1)
    return fail("AES-256-GCM seal failed.");
  if (EVP_CipherFinal_ex(context, text.data() + text.size(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1)
    return fail("AES-256-GCM seal failed.");
  return {};
}

Result<void> AesGcmKey::open_in_place(const AesGcmNonce& nonce,
                                      std::span<const std::uint8_t> associated,
                                      std::span<std::uint8_t> text,
                                      std::span<const std::uint8_t, kAesGcmTagBytes> tag) {
  EVP_CIPHER_CTX* context = cipher_context(context_);
  int written = 0;
  if (context == nullptr || !fits_int(text.size()) || !fits_int(associated.size()) ||
      EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 0, nullptr) != 1)
    return fail("AES-256-GCM open failed.");
  if (!associated.empty() && EVP_CipherUpdate(context, nullptr, &written, associated.data(),
                                              static_cast<int>(associated.size())) != 1)
    return fail("AES-256-GCM open failed.");
  if (!text.empty() && EVP_CipherUpdate(context, text.data(), &written, text.data(),
                                        static_cast<int>(text.size())) != 1)
    return fail("AES-256-GCM open failed.");
  // OpenSSL reads the expected tag through a non-const pointer; it does not
  // write it.
  AesGcmTag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1 ||
      EVP_CipherFinal_ex(context, text.data() + text.size(), &written) != 1)
    return fail("AES-256-GCM authentication failed.");
  return {};
}

Result<void> pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                std::span<std::uint8_t> out) {
  if (!fits_int(passphrase.size()) || !fits_int(salt.size()) || !fits_int(out.size()) ||
      iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX))
    return fail("PBKDF2 inputs invalid.");
  // OpenSSL wants a char pointer; an empty passphrase still needs a valid one.
  static constexpr char kEmpty = 0;
  const char* pass =
      passphrase.empty() ? &kEmpty : reinterpret_cast<const char*>(passphrase.data());
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    return fail("PBKDF2 failed.");
  return {};
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail("System random source unavailable.");
  return {};
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaline::crypto
