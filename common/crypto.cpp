/*
 * Turns spans and strings into OpenSSL calls and turns OpenSSL's status codes into Result values,
 * booleans or, for a digest context that cannot be set up, an abort. The digest, MAC, key
 * derivation and signature functions keep nothing between calls. Sha256 and AesGcmKey each own one
 * context that is reused from message to message, so their calls depend on what went before.
 * Strict Ed25519 verification puts its own checks on the scalar and both points in front of
 * OpenSSL's verification.
 */
#include "common/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "common/hex.h"

namespace tessaline::crypto {

namespace {

// Borrows the characters without copying, so the result is valid only as long as the text it came
// from.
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

// Holds the context behind a pointer so that the header needs no OpenSSL type.
struct Sha256::State {
  EVP_MD_CTX* context;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  // Allocation failure of a digest context leaves nothing to recover.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    std::abort();
}

// The context goes first, because its pointer is stored inside the state object.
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

// Returns the digest of everything fed in since construction or the previous finish().
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  // Starting afresh here lets the object take another message: update("a"), finish(), update("b"),
  // finish() ends with the digest of "b", not of "ab".
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
  return digest;
}

namespace {

// The key class stores its context as void* to keep the OpenSSL type out of the header; this is
// the matching cast back.
EVP_CIPHER_CTX* cipher_context(void* context) {
  return static_cast<EVP_CIPHER_CTX*>(context);
}

// Several OpenSSL calls take lengths as int. A size of 2147483647 still passes, while 2147483648
// would not survive the cast and is refused by the callers beforehand.
bool fits_int(std::size_t size) {
  return size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

Result<AesGcmKey> AesGcmKey::make(std::span<const std::uint8_t> key) {
  // OpenSSL receives only a pointer to the key and reads 32 bytes from it, so the length has to be
  // settled before that call.
  if (key.size() != kAesGcmKeyBytes) return fail("AES-256-GCM key must be 32 bytes.");
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return fail("AES-256-GCM context unavailable.");
  // The key schedule is installed once here; every message then only resets
  // the nonce (the GCM schedule serves both directions).
  if (EVP_CipherInit_ex2(context, EVP_aes_256_gcm(), key.data(), nullptr, 1, nullptr) != 1) {
    // No AesGcmKey owns the context yet, so this path must free it by hand.
    EVP_CIPHER_CTX_free(context);
    return fail("AES-256-GCM key refused.");
  }
  return AesGcmKey(context);
}

// Leaves the source with a null context. Sealing or opening with such a moved-from key returns a
// failure, and destroying it is harmless because OpenSSL's free accepts null.
AesGcmKey::AesGcmKey(AesGcmKey&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

AesGcmKey& AesGcmKey::operator=(AesGcmKey&& other) noexcept {
  // Without this test a self-move would free the context and then store the dead pointer again.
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
  // Passing one span as both input and output is allowed because GCM encrypts as a stream and
  // OpenSSL accepts buffers that start at the same address.
  return seal_into(nonce, associated, text, text, tag);
}

// Runs the fixed GCM sequence: nonce, associated data, text, final, tag. The caller must supply a
// nonce not yet used under this key, since a repeated one breaks both the secrecy and the
// authentication of GCM.
Result<void> AesGcmKey::seal_into(const AesGcmNonce& nonce,
                                  std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> plain,
                                  std::span<std::uint8_t> sealed,
                                  std::span<std::uint8_t, kAesGcmTagBytes> tag) {
  EVP_CIPHER_CTX* context = cipher_context(context_);
  int written = 0;
  // The sizes are checked before the context is touched. Null cipher and key arguments keep the
  // installed key schedule, so only the nonce and the direction (1 for encrypt) are set, which
  // also drops the state of the previous message.
  if (context == nullptr || sealed.size() != plain.size() || !fits_int(plain.size()) ||
      !fits_int(associated.size()) ||
      EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 1, nullptr) != 1)
    return fail("AES-256-GCM seal failed.");
  // A null output pointer tells OpenSSL that these bytes are associated data: they are
  // authenticated but not encrypted, and they must come before the text.
  if (!associated.empty() && EVP_CipherUpdate(context, nullptr, &written, associated.data(),
                                              static_cast<int>(associated.size())) != 1)
    return fail("AES-256-GCM seal failed.");
  // GCM produces one output byte per input byte, so the sizes compared above already cover the
  // output and the written count is not needed.
  if (!plain.empty() && EVP_CipherUpdate(context, sealed.data(), &written, plain.data(),
                                         static_cast<int>(plain.size())) != 1)
    return fail("AES-256-GCM seal failed.");
  // The final step adds no bytes in GCM, so the pointer just past the text is not written through.
  // It completes the tag, which can be fetched only afterwards.
  if (EVP_CipherFinal_ex(context, sealed.data() + sealed.size(), &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1)
    return fail("AES-256-GCM seal failed.");
  return {};
}

Result<void> AesGcmKey::open_in_place(const AesGcmNonce& nonce,
                                      std::span<const std::uint8_t> associated,
                                      std::span<std::uint8_t> text,
                                      std::span<const std::uint8_t, kAesGcmTagBytes> tag) {
  return open_into(nonce, associated, text, text, tag);
}

// Mirrors seal_into with the direction set to 0, and must be given the same nonce and associated
// data as the sealing call, or the tag will not match.
Result<void> AesGcmKey::open_into(const AesGcmNonce& nonce,
                                  std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> sealed,
                                  std::span<std::uint8_t> plain,
                                  std::span<const std::uint8_t, kAesGcmTagBytes> tag) {
  EVP_CIPHER_CTX* context = cipher_context(context_);
  int written = 0;
  if (context == nullptr || plain.size() != sealed.size() || !fits_int(sealed.size()) ||
      !fits_int(associated.size()) ||
      EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 0, nullptr) != 1)
    return fail("AES-256-GCM open failed.");
  if (!associated.empty() && EVP_CipherUpdate(context, nullptr, &written, associated.data(),
                                              static_cast<int>(associated.size())) != 1)
    return fail("AES-256-GCM open failed.");
  // Plaintext is written here, before the tag has been compared, so only the success return at the
  // end makes it usable.
  if (!sealed.empty() && EVP_CipherUpdate(context, plain.data(), &written, sealed.data(),
                                          static_cast<int>(sealed.size())) != 1)
    return fail("AES-256-GCM open failed.");
  // OpenSSL reads the expected tag through a non-const pointer; it does not
  // write it.
  AesGcmTag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  // The expected tag has to be set before the final step, because that step does the comparison
  // and fails on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1 ||
      EVP_CipherFinal_ex(context, plain.data() + plain.size(), &written) != 1)
    return fail("AES-256-GCM authentication failed.");
  return {};
}

Result<void> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                         std::span<std::uint8_t, 32> out) {
  // Only the key length is passed as an int; the message length stays a size_t and needs no such
  // limit.
  if (!fits_int(key.size())) return fail("HMAC inputs invalid.");
  // An empty span may carry a null pointer. This byte gives OpenSSL a valid address while the
  // length passed remains 0, so it does not enter the MAC.
  static constexpr std::uint8_t kEmpty = 0;
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           message.empty() ? &kEmpty : message.data(), message.size(), out.data(),
           &length) == nullptr ||
      length != out.size())
    return fail("HMAC failed.");
  return {};
}

Result<void> pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase,
                                std::span<const std::uint8_t> salt, std::uint32_t iterations,
                                std::span<std::uint8_t> out) {
  // Iteration counts from 1 to 2147483647 pass; 0 and anything that would turn negative as an int
  // are refused.
  if (!fits_int(passphrase.size()) || !fits_int(salt.size()) || !fits_int(out.size()) ||
      iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX))
    return fail("PBKDF2 inputs invalid.");
  // OpenSSL wants a char pointer; an empty passphrase still needs a valid one.
  static constexpr char kEmpty = 0;
  const char* pass =
      passphrase.empty() ? &kEmpty : reinterpret_cast<const char*>(passphrase.data());
  // The output span sets how much is derived. Each 32-byte block runs all the iterations, so
  // asking for 64 bytes costs twice as much as asking for 32.
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    return fail("PBKDF2 failed.");
  return {};
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  // An empty request succeeds without consulting the random source.
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail("System random source unavailable.");
  return {};
}

namespace {

// Each OpenSSL object of the Ed25519 code has exactly one owner.
struct BnCtxFree {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed allocation needs no
  // special handling here or in the deleters below.
  void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// p = 2^255 - 19 and d = -121665/121666 mod p, big-endian hex.
constexpr const char* kFieldPrime =
    "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
// Written most significant digit first, as BN_hex2bn reads it, unlike the byte tables below.
constexpr const char* kCurveD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

// The group order l = 2^252 + 27742317777372353535851937790883648493,
// little-endian, for the S < l test.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The y coordinates (little-endian, sign bit clear) of the points of order
// 1, 2, 4 and 8, and the non-canonical encodings p and p + 1 of y = 0 and
// y = 1. With either sign bit these are every small-order encoding.
constexpr std::uint8_t kSmallOrderY[][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

Bn bn_from_hex(const char* hex) {
  // Starting from null makes BN_hex2bn allocate the number, which the returned Bn then owns.
  BIGNUM* number = nullptr;
  BN_hex2bn(&number, hex);
  return Bn(number);
}

// Little-endian scalar comparison: whether `value` < `bound`.
bool less_than_le(std::span<const std::uint8_t, 32> value,
                  const std::array<std::uint8_t, 32>& bound) {
  // Starts at index 31, the most significant byte, and the first difference decides: a top byte of
  // 0x0f against 0x10 gives true at once. Equal values fall through to false, so the bound itself
  // is not below the bound.
  for (std::size_t i = 32; i-- > 0;) {
    if (value[i] != bound[i]) return value[i] < bound[i];
  }
  return false;
}

}  // namespace

// Solves the curve equation for x^2 from the encoded y and asks whether a root exists; the root
// itself is thrown away.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoding) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoding.begin(), encoding.end(), y_bytes.begin());
  // The sign bit shares the top byte with y, so it is saved before being cleared; otherwise it
  // would add 2^255 to y.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  BnCtx context(BN_CTX_new());
  Bn prime = bn_from_hex(kFieldPrime);
  Bn d = bn_from_hex(kCurveD);
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  // The divisor v = d y^2 + 1 cannot be 0 mod p, because -1/d has no square root there, so the
  // inverse exists for every y.
  Bn y2(BN_new()), u(BN_new()), v(BN_new()), v_inverse(BN_new()), x2(BN_new()), x(BN_new());
  // One test covers all the allocations, and a failed one is reported like an encoding that does
  // not decode.
  if (!context || !prime || !d || !y || !y2 || !u || !v || !v_inverse || !x2 || !x) return false;
  // Keeps one encoding per y: the value p would be a second spelling of 0, and p + 1 of 1.
  if (BN_cmp(y.get(), prime.get()) >= 0) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  if (!BN_mod_sqr(y2.get(), y.get(), prime.get(), context.get()) ||
      !BN_mod_sub(u.get(), y2.get(), BN_value_one(), prime.get(), context.get()) ||
      !BN_mod_mul(v.get(), d.get(), y2.get(), prime.get(), context.get()) ||
      !BN_mod_add(v.get(), v.get(), BN_value_one(), prime.get(), context.get()) ||
      BN_mod_inverse(v_inverse.get(), v.get(), prime.get(), context.get()) == nullptr ||
      !BN_mod_mul(x2.get(), u.get(), v_inverse.get(), prime.get(), context.get()))
    return false;
  // This happens for y = 1 and y = p - 1. The bytes 01 00 ... 00 pass, but the same bytes ending
  // in 80 do not, since zero has no negative.
  if (BN_is_zero(x2.get())) return !x_sign;
  // The sign needs no further check: if x is a root so is p - x, and one of the two is odd and the
  // other even.
  const bool has_root = BN_mod_sqrt(x.get(), x2.get(), prime.get(), context.get()) != nullptr;
  // A failed square root leaves an error on the thread's queue; it is an
  // answer here, not a fault.
  if (!has_root) ERR_clear_error();
  return has_root;
}

bool ed25519_small_order(std::span<const std::uint8_t, 32> encoding) {
  for (const auto& y : kSmallOrderY) {
    // The last byte is compared without its sign bit, so 01 00 ... 80 matches the table row 01 00
    // ... 00.
    if (std::equal(y, y + 31, encoding.begin()) && (encoding[31] & 0x7f) == y[31]) return true;
  }
  return false;
}

// The byte comparison runs first and the curve arithmetic later, and any failed step ends in false
// without saying which one it was.
bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature,
                           std::span<const std::uint8_t> message) {
  const std::span<const std::uint8_t, 32> r = signature.first<32>();
  const std::span<const std::uint8_t, 32> s = signature.last<32>();
  // S plus the group order would satisfy the same equation, so without this bound one signature
  // could be rewritten into another valid one.
  if (!less_than_le(s, kGroupOrder)) return false;
  if (!ed25519_point_decodes(r) || !ed25519_point_decodes(public_key)) return false;
  // With a public key of small order, [k]A takes at most eight values, so one signature could hold
  // for many messages. The encodings p and p + 1 were already refused by the decoding above.
  if (ed25519_small_order(r) || ed25519_small_order(public_key)) return false;
  // OpenSSL recomputes R' = [S]B - [k]A and compares its encoding with R:
  // the cofactorless equation, with R already known to be canonical.
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  // The digest argument stays null because Ed25519 does its own hashing; the whole message is then
  // passed in a single call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  const bool verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                         message.data(), message.size()) == 1;
  // A rejected signature is an ordinary answer, so its errors must not stay queued for the next
  // OpenSSL caller on this thread.
  if (!verified) ERR_clear_error();
  return verified;
}

namespace {

// Returns null when OpenSSL cannot build the key; both callers test for that before using it.
Pkey ed25519_private_key(std::span<const std::uint8_t, 32> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

Result<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  Pkey key = ed25519_private_key(seed);
  Ed25519PublicKey public_key{};
  // Goes in as the room available and comes back as the bytes written, which must still be 32.
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size())
    return fail("Ed25519 key unavailable.");
  return public_key;
}

// Ed25519 draws no random nonce, so the same seed and message give the same signature each time.
Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                      std::span<const std::uint8_t> message) {
  Pkey key = ed25519_private_key(seed);
  MdCtx context(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // The order of the chain keeps a null key or context from reaching the signing calls.
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1 ||
      length != signature.size())
    return fail("Ed25519 signing failed.");
  return signature;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; a length mismatch returns at once and is
  // therefore observable.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessaline::crypto
