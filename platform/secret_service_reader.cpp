#include "platform/secret_service_reader.h"

#include <gio/gio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/thread_check.h"
#include "platform/thread_name.h"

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

// The milliseconds left until `by`, at least one (GDBus takes 0 for "none").
gint milliseconds_until(SecretServiceDeadline by) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
  return static_cast<gint>(std::clamp<std::int64_t>(left.count(), 1, kSecretServiceBound.count()));
}

Error timed_out(const char* what) {
  return Error{
      std::string("Secret Service ") + what + " failed: the service did not answer in time.",
      Error::Kind::timed_out};
}

Error call_failure(const ErrorRef& slot, const char* what, bool* session_unknown) {
  Error error = slot.failure(what);
  if (g_error_matches(slot.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    error.kind = Error::Kind::timed_out;
  } else if (session_unknown != nullptr && g_dbus_error_is_remote_error(slot.error)) {
    char* name = g_dbus_error_get_remote_error(slot.error);
    *session_unknown = name != nullptr && std::string_view(name) == kNoSession;
    g_free(name);
  }
  return error;
}

Result<VariantRef> call(GDBusConnection* bus, const char* path, const char* interface,
                        const char* method, GVariant* arguments, const char* reply_type,
                        const char* what, SecretServiceDeadline by,
                        bool* session_unknown = nullptr) {
  if (std::chrono::steady_clock::now() >= by) {
    g_variant_unref(g_variant_ref_sink(arguments));
    return fail(timed_out(what));
  }
  ErrorRef slot;
  VariantRef reply{g_dbus_connection_call_sync(bus, kBusName, path, interface, method, arguments,
                                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                               milliseconds_until(by), nullptr, &slot.error)};
  if (reply.value != nullptr) return reply;
  return fail(call_failure(slot, what, session_unknown));
}

// Ends a transfer session at the service without waiting for the answer: a
// service that stopped answering costs the caller nothing more (the bus
// takes the message and holds it for the service). The flush sends it now:
// GDBus would hold a call whose answer nobody awaits until the connection's
// next message.
void close_session(GDBusConnection* bus, const char* path) {
  g_dbus_connection_call(bus, kBusName, path, kSessionInterface, "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// The thread that takes the answers nobody waits for any more: a GLib main
// loop of its own, on which the calls that may be answered late are made,
// so that their callbacks run there whenever the answer comes. One for the
// process, ended when the process ends.
class ReplyThread {
 public:
  static ReplyThread& instance() {
    static ReplyThread thread;
    return thread;
  }
  ReplyThread(const ReplyThread&) = delete;
  ReplyThread& operator=(const ReplyThread&) = delete;
  ~ReplyThread() {
    // Quit from inside the loop: a quit before the loop runs would be lost.
    run([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const noexcept { return context_; }
  // Ends the program unless called on the thread: what it runs touches the
  // calls that only its loop may dispatch.
  void check_on_it() const noexcept { owner_.check(); }

  // Runs `work` on the thread, once.
  template <class F>
  void run(F work) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          instance().check_on_it();
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        new F(std::move(work)), [](gpointer data) { delete static_cast<F*>(data); });
  }

 private:
  ReplyThread()
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)), thread_([this] {
          name_current_thread("keyring-replies");
          owner_.bind_to_current_thread();
          g_main_context_push_thread_default(context_);
          g_main_loop_run(loop_);
          g_main_context_pop_thread_default(context_);
        }) {}

  GMainContext* context_;
  GMainLoop* loop_;
  thread_check::ThreadOwner owner_;  // the thread, once it runs
  std::thread thread_;               // started last
};

// An OpenSession call in flight, shared by the read that waits for it and
// the reply thread that takes its answer.
struct Opening {
  std::mutex lock;
  std::condition_variable done;
  bool answered = false;   // guarded by lock
  bool abandoned = false;  // guarded by lock: the read gave up waiting
  GVariant* reply = nullptr;
  GError* error = nullptr;
  ~Opening() {
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
  }
};

void on_session_opened(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Opening>> held(
      static_cast<std::shared_ptr<Opening>*>(data));
  Opening& opening = **held;
  ReplyThread::instance().check_on_it();
  auto* bus = G_DBUS_CONNECTION(source);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
  std::unique_lock guard(opening.lock);
  if (!opening.abandoned) {
    opening.reply = reply;
    opening.error = error;
    opening.answered = true;
    opening.done.notify_all();
    return;
  }
  guard.unlock();
  // The read that asked for this session gave up before the service
  // answered: nobody will use it, so it ends now.
  if (reply != nullptr) {
    const char* path = nullptr;
    g_variant_get_child(reply, 1, "&o", &path);
    close_session(bus, path);
    g_variant_unref(reply);
  }
  if (error != nullptr) g_error_free(error);
}

// OpenSession's answer, awaited until `by`. The call itself has no timeout,
// so that an answer after `by` still comes, to on_session_opened.
Result<VariantRef> open_session_call(GDBusConnection* bus, GVariant* arguments,
                                     SecretServiceDeadline by) {
  auto opening = std::make_shared<Opening>();
  GVariant* sunk = g_variant_ref_sink(arguments);
  g_object_ref(bus);
  ReplyThread::instance().run([bus, sunk, opening] {
    g_dbus_connection_call(bus, kBusName, kServicePath, kServiceInterface, "OpenSession", sunk,
                           G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
                           on_session_opened, new std::shared_ptr<Opening>(opening));
    g_variant_unref(sunk);
    g_object_unref(bus);
  });
  std::unique_lock guard(opening->lock);
  opening->done.wait_until(guard, by, [&] { return opening->answered; });
  if (!opening->answered) {
    opening->abandoned = true;
    return fail(timed_out("session"));
  }
  if (opening->reply == nullptr) {
    ErrorRef slot;
    slot.error = std::exchange(opening->error, nullptr);
    return fail(call_failure(slot, "session", nullptr));
  }
  return VariantRef{std::exchange(opening->reply, nullptr)};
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
  // A service that answers ends the session before it serves the next call
  // on this connection.
  ~Session() { close_session(bus, path.c_str()); }

  GDBusConnection* bus;
  std::string path;
  SecretBytes key;  // AES-128
};

Result<std::unique_ptr<Session>> open_session(GDBusConnection* bus, SecretServiceDeadline by) {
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
      TRY(open_session_call(bus, g_variant_new("(sv)", kAlgorithm, offered), by));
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
    std::span<const SecretServiceReader::Attribute> attributes, SecretServiceDeadline by,
    bool& session_unknown) {
  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [name, value] : attributes) {
    const std::string name_text(name);
    const std::string value_text(value);
    g_variant_builder_add(&wanted, "{ss}", name_text.c_str(), value_text.c_str());
  }
  const VariantRef found =
      TRY(call(bus, kServicePath, kServiceInterface, "SearchItems",
               g_variant_new("(a{ss})", &wanted), "(aoao)", "search", by, &session_unknown));
  VariantRef unlocked{g_variant_get_child_value(found.value, 0)};
  if (g_variant_n_children(unlocked.value) == 0) return std::optional<SecretBytes>{};
  const char* first = nullptr;
  g_variant_get_child(unlocked.value, 0, "&o", &first);
  const std::array<const char*, 2> items{first, nullptr};
  const VariantRef secrets = TRY(call(bus, kServicePath, kServiceInterface, "GetSecrets",
                                      g_variant_new("(^aoo)", items.data(), session.path.c_str()),
                                      "(a{o(oayays)})", "read", by, &session_unknown));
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

SecretServiceDeadline secret_service_deadline() {
  return std::chrono::steady_clock::now() + kSecretServiceBound;
}

// Whether the service answered since an exchange last ran out of time.
// Shared with the probe on its way, whose answer may come after the reader
// went.
struct SecretServiceReader::Gate {
  std::mutex lock;
  std::condition_variable answered;
  bool unanswered = false;  // guarded by lock
  bool probing = false;     // guarded by lock: a probe is on its way
};

namespace {

// The Service's own property, served by the service's own code: GDBus
// answers org.freedesktop.DBus.Peer.Ping on its worker thread whatever
// the service's main loop does, so only an answer to this tells that the
// service serves calls again.
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kProbedProperty = "Collections";

// A probe on its way: the bus it goes over and what its answer ends.
struct Probe {
  GDBusConnection* bus;
  std::function<void()> answered;
  ~Probe() { g_object_unref(bus); }
};

void send_probe(std::unique_ptr<Probe> probe);

// Whether an error is the bus giving up on the answer (its own reply
// timeout) rather than an answer: the service may still be stopped.
bool no_answer_yet(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

void on_probe_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  const bool again = no_answer_yet(error);
  if (error != nullptr) g_error_free(error);
  // Any other answer, an error included, is the service (or the bus in
  // its place, when no service owns the name) answering again.
  if (again) return send_probe(std::move(probe));
  probe->answered();
}

// On the reply thread. Without a timeout of its own: its answer is what
// the gate waits for, and there is only ever this one outstanding.
void send_probe(std::unique_ptr<Probe> probe) {
  GDBusConnection* bus = probe->bus;
  g_dbus_connection_call(bus, kBusName, kServicePath, kPropertiesInterface, "Get",
                         g_variant_new("(ss)", kServiceInterface, kProbedProperty), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_probe_answered,
                         probe.release());
}

}  // namespace

SecretServiceReader::SecretServiceReader() : gate_(std::make_shared<Gate>()) {}

SecretServiceReader::~SecretServiceReader() = default;

Result<std::optional<SecretBytes>> SecretServiceReader::read_unlocked(
    std::span<const Attribute> attributes, SecretServiceDeadline by) {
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
    auto session = open_session(bus, by);
    if (!session) {
      if (session.error().kind == Error::Kind::timed_out) ran_out_of_time();
      return fail(std::move(session.error()));
    }
    bool session_unknown = false;
    auto read = read_under(bus, **session, attributes, by, session_unknown);
    if (!read && read.error().kind == Error::Kind::timed_out) ran_out_of_time();
    if (read || !session_unknown || attempt > 0) return read;
  }
}

Result<void> SecretServiceReader::answering(std::string_view sentence) {
  std::unique_lock guard(gate_->lock);
  if (!gate_->unanswered) return {};
  gate_->answered.wait_for(guard, kSecretServiceRecheck, [&] { return !gate_->unanswered; });
  if (gate_->unanswered) return fail(std::string(sentence), Error::Kind::timed_out);
  return {};
}

void SecretServiceReader::ran_out_of_time() {
  {
    std::lock_guard guard(gate_->lock);
    gate_->unanswered = true;
    if (gate_->probing) return;
    gate_->probing = true;
  }
  auto answered = [gate = gate_] {
    std::lock_guard guard(gate->lock);
    gate->unanswered = false;
    gate->probing = false;
    gate->answered.notify_all();
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    answered();  // no bus: nothing would answer a probe, nor hold a read
    return;
  }
  ReplyThread::instance().run([bus, answered = std::move(answered)] {
    send_probe(std::unique_ptr<Probe>(new Probe{bus, answered}));
  });
}

void run_on_keyring_replies(std::function<void()> work) {
  ReplyThread::instance().run(std::move(work));
}

namespace {

gboolean cancel_at_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<SecretServiceReader::Watchdog> SecretServiceReader::watch(
    SecretServiceDeadline by) {
  GCancellable* cancellable = g_cancellable_new();
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds_until(by)));
  g_source_set_callback(source, cancel_at_deadline, g_object_ref(cancellable), g_object_unref);
  g_source_attach(source, ReplyThread::instance().context());
  return std::unique_ptr<Watchdog>(new Watchdog(cancellable, source));
}

SecretServiceReader::Watchdog::~Watchdog() {
  g_source_destroy(static_cast<GSource*>(source_));
  g_source_unref(static_cast<GSource*>(source_));
  g_object_unref(static_cast<GCancellable*>(cancellable_));
}

bool SecretServiceReader::Watchdog::ran_out() const noexcept {
  return g_cancellable_is_cancelled(static_cast<GCancellable*>(cancellable_)) != FALSE;
}

}  // namespace tessaline::platform
