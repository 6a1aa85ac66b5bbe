#include "platform/secret_service_reader.h"

#include <gio/gio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
// What the service answers for a session it does not know (it restarted).
constexpr std::string_view kNoSession = "org.freedesktop.Secret.Error.NoSession";
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kIvBytes = 16;

struct VariantRef {
  GVariant* value = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* taken) : value(taken) {}
  VariantRef(VariantRef&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  VariantRef& operator=(VariantRef&&) = delete;
  ~VariantRef() {
    if (value != nullptr) g_variant_unref(value);
  }
};

struct ErrorRef {
  GError* error = nullptr;
  ~ErrorRef() {
    if (error != nullptr) g_error_free(error);
  }
  Error failure(const char* what) const {
    std::string text = std::string("Secret Service ") + what + " failed";
    if (error != nullptr && error->message != nullptr) text += std::string(": ") + error->message;
    return Error{text + "."};
  }
};

struct BigNumbers {
  BN_CTX* context = BN_CTX_secure_new();
  BIGNUM* prime = BN_new();
  BIGNUM* base = BN_new();
  BIGNUM* own_private = BN_secure_new();
  BIGNUM* own_public = BN_new();
  BIGNUM* peer_public = BN_new();
  BIGNUM* shared = BN_secure_new();
  BigNumbers() = default;
  BigNumbers(const BigNumbers&) = delete;
  BigNumbers& operator=(const BigNumbers&) = delete;
  ~BigNumbers() {
    BN_clear_free(shared);
    BN_free(peer_public);
    BN_free(own_public);
    BN_clear_free(own_private);
    BN_free(base);
    BN_free(prime);
    BN_CTX_free(context);
  }
  bool made() const {
    return context != nullptr && prime != nullptr && base != nullptr && own_private != nullptr &&
           own_public != nullptr && peer_public != nullptr && shared != nullptr;
  }
};

struct KdfContext {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ~KdfContext() { EVP_PKEY_CTX_free(context); }
};

struct CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

Result<VariantRef> call(GDBusConnection* bus, const char* path, const char* interface,
                        const char* method, GVariant* arguments, const char* reply_type,
                        const char* what, bool* session_unknown = nullptr) {
  ErrorRef slot;
  VariantRef reply{g_dbus_connection_call_sync(bus, kBusName, path, interface, method, arguments,
                                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<gint>(kSecretServiceCallBound.count()),
                                               nullptr, &slot.error)};
  if (reply.value != nullptr) return reply;
  Error error = slot.failure(what);
  if (g_error_matches(slot.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    error.kind = Error::Kind::timed_out;
  } else if (session_unknown != nullptr && g_dbus_error_is_remote_error(slot.error)) {
    char* name = g_dbus_error_get_remote_error(slot.error);
    *session_unknown = name != nullptr && std::string_view(name) == kNoSession;
    g_free(name);
  }
  return fail(std::move(error));
}

std::span<const std::uint8_t> bytes_of(GVariant* array) {
  gsize length = 0;
  const void* data = g_variant_get_fixed_array(array, &length, 1);
  return {static_cast<const std::uint8_t*>(data), length};
}

// The transfer key of a session: HKDF-SHA256 without salt or info over the
// shared value as big-endian bytes of the prime's length (zeros in front),
// as the service derives it.
Result<SecretBytes> transfer_key(const BigNumbers& numbers) {
  SecretBytes shared(static_cast<std::size_t>(BN_num_bytes(numbers.prime)));
  if (BN_bn2binpad(numbers.shared, shared.data(), static_cast<int>(shared.size())) < 0)
    return fail("Secret Service session failed: the shared value is too long.");
  KdfContext kdf;
  SecretBytes key(kKeyBytes);
  std::size_t length = key.size();
  if (kdf.context == nullptr || EVP_PKEY_derive_init(kdf.context) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(kdf.context, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.context, shared.data(), static_cast<int>(shared.size())) <=
          0 ||
      EVP_PKEY_derive(kdf.context, key.data(), &length) <= 0 || length != key.size())
    return fail("Secret Service session failed: the transfer key could not be derived.");
  return key;
}

// One read's transfer session. Closed at the service when the read ends,
// and its key wiped then: nothing that opens a secret read earlier, or a
// reply still lying in freed memory, outlives the read.
struct Session {
  Session(GDBusConnection* connection, std::string opened)
      : bus(connection), path(std::move(opened)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Sent without waiting for the answer: a service that stopped answering
    // costs the read nothing more (the bus takes the message and holds it
    // for the service), and one that answers ends the session before it
    // serves the next call on this connection. GDBus would hold a call
    // whose answer nobody awaits until the connection's next message.
    g_dbus_connection_call(bus, kBusName, path.c_str(), kSessionInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  GDBusConnection* bus;
  std::string path;
  SecretBytes key;  // AES-128
};

Result<std::unique_ptr<Session>> open_session(GDBusConnection* bus) {
  BigNumbers numbers;
  if (!numbers.made() || BN_get_rfc2409_prime_1024(numbers.prime) == nullptr ||
      BN_set_word(numbers.base, 2) != 1 ||
      BN_priv_rand(numbers.own_private, 1023, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_is_zero(numbers.own_private) ||
      BN_mod_exp_mont_consttime(numbers.own_public, numbers.base, numbers.own_private,
                                numbers.prime, numbers.context, nullptr) != 1)
    return fail("Secret Service session failed: no key pair.");
  std::vector<std::uint8_t> own(static_cast<std::size_t>(BN_num_bytes(numbers.own_public)));
  BN_bn2bin(numbers.own_public, own.data());

  GVariant* offered = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, own.data(), own.size(), 1);
  const VariantRef opened =
      TRY(call(bus, kServicePath, kServiceInterface, "OpenSession",
               g_variant_new("(sv)", kAlgorithm, offered), "(vo)", "session"));
  const char* path = nullptr;
  g_variant_get_child(opened.value, 1, "&o", &path);
  // Made before the checks below, so that a session the service opened is
  // closed whatever they find.
  auto made = std::make_unique<Session>(bus, path);
  VariantRef output{g_variant_get_child_value(opened.value, 0)};
  VariantRef peer{g_variant_get_variant(output.value)};
  if (!g_variant_is_of_type(peer.value, G_VARIANT_TYPE_BYTESTRING))
    return fail("Secret Service session failed: the service's public key is not bytes.");
  const auto peer_bytes = bytes_of(peer.value);
  // A public value outside 2 .. p-2 would pin the shared value to 1 or p-1.
  if (BN_bin2bn(peer_bytes.data(), static_cast<int>(peer_bytes.size()), numbers.peer_public) ==
          nullptr ||
      BN_cmp(numbers.peer_public, BN_value_one()) <= 0 || BN_sub_word(numbers.prime, 1) != 1 ||
      BN_cmp(numbers.peer_public, numbers.prime) >= 0 || BN_add_word(numbers.prime, 1) != 1 ||
      BN_mod_exp_mont_consttime(numbers.shared, numbers.peer_public, numbers.own_private,
                                numbers.prime, numbers.context, nullptr) != 1)
    return fail("Secret Service session failed: the service's public key is unusable.");
  made->key = TRY(transfer_key(numbers));
  return made;
}

// The secret of the first unlocked item with `attributes`, read under
// `session`; `session_unknown` is set when the service did not know it.
Result<std::optional<SecretBytes>> read_under(
    GDBusConnection* bus, const Session& session,
    std::span<const SecretServiceReader::Attribute> attributes, bool& session_unknown) {
  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) {
    const std::string name_text(name);
    const std::string value_text(value);
    g_variant_builder_add(&wanted, "{ss}", name_text.c_str(), value_text.c_str());
  }
  const VariantRef found =
      TRY(call(bus, kServicePath, kServiceInterface, "SearchItems",
               g_variant_new("(a{ss})", &wanted), "(aoao)", "search", &session_unknown));
  VariantRef unlocked{g_variant_get_child_value(found.value, 0)};
  if (g_variant_n_children(unlocked.value) == 0) return std::optional<SecretBytes>{};
  const char* first = nullptr;
  g_variant_get_child(unlocked.value, 0, "&o", &first);
  const std::array<const char*, 2> items{first, nullptr};
  const VariantRef secrets = TRY(call(bus, kServicePath, kServiceInterface, "GetSecrets",
                                      g_variant_new("(^aoo)", items.data(), session.path.c_str()),
                                      "(a{o(oayays)})", "read", &session_unknown));
  VariantRef by_item{g_variant_get_child_value(secrets.value, 0)};
  if (g_variant_n_children(by_item.value) == 0) return std::optional<SecretBytes>{};
  VariantRef entry{g_variant_get_child_value(by_item.value, 0)};
  VariantRef secret{g_variant_get_child_value(entry.value, 1)};
  VariantRef iv{g_variant_get_child_value(secret.value, 1)};
  VariantRef sealed{g_variant_get_child_value(secret.value, 2)};
  const auto iv_bytes = bytes_of(iv.value);
  const auto sealed_bytes = bytes_of(sealed.value);
  if (iv_bytes.size() != kIvBytes || sealed_bytes.empty() || sealed_bytes.size() % 16 != 0)
    return fail("Secret Service read failed: the secret is not sealed as the session says.");
  SecretBytes plain(sealed_bytes.size() + kIvBytes);
  int written = 0;
  int last = 0;
  CipherContext cipher;
  if (cipher.context == nullptr ||
      EVP_DecryptInit_ex(cipher.context, EVP_aes_128_cbc(), nullptr, session.key.data(),
                         iv_bytes.data()) != 1 ||
      EVP_DecryptUpdate(cipher.context, plain.data(), &written, sealed_bytes.data(),
                        static_cast<int>(sealed_bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.context, plain.data() + written, &last) != 1)
    return fail("Secret Service read failed: the secret does not open under the session's key.");
  plain.resize(static_cast<std::size_t>(written + last));
  return std::optional<SecretBytes>(std::move(plain));
}

}  // namespace

Result<std::optional<SecretBytes>> SecretServiceReader::read_unlocked(
    std::span<const Attribute> attributes) {
  // The process's shared connection (libsecret's too): a new one per read
  // would be a new peer to the service each time.
  ErrorRef slot;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &slot.error);
  if (bus == nullptr) return fail(slot.failure("connection"));
  struct BusRef {
    GDBusConnection* bus;
    ~BusRef() { g_object_unref(bus); }
  } owned{bus};
  // A service that restarted between the session's opening and its use
  // no longer knows it: a new session, once.
  for (int attempt = 0;; ++attempt) {
    const std::unique_ptr<Session> session = TRY(open_session(bus));
    bool session_unknown = false;
    auto read = read_under(bus, *session, attributes, session_unknown);
    if (read || !session_unknown || attempt > 0) return read;
  }
}

}  // namespace tessaline::platform
