#include "platform/credential_store_secret.h"

#include <libsecret/secret.h>

#include <array>
#include <functional>
#include <future>
#include <string>

namespace tessaline::platform {
namespace {

constexpr const char* kSchemaName = "org.tessaline.CredentialEntry";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {kSchemaName,
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Owns a GError until it is turned into a sentence.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  std::string sentence(const char* what) const {
    std::string text = std::string("OS credential store ") + what + " failed";
    if (error != nullptr && error->message != nullptr) text += std::string(": ") + error->message;
    return text + ".";
  }
};

struct ValueRef {
  SecretValue* value;
  ~ValueRef() {
    if (value != nullptr) secret_value_unref(value);
  }
};

// Whether the default collection (where every entry is written) is locked
// now. A lookup answers nothing for an item it could not unlock, and the
// unlock prompt cannot show without a display the keyring's prompter can
// open: the entry is then unknown, not absent, and a write would fail too.
bool default_collection_locked(GCancellable* cancellable) {
  ErrorSlot slot;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &slot.error);
  if (service == nullptr) return false;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &slot.error);
  g_object_unref(service);
  if (collection == nullptr) return false;
  const bool locked = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  return locked;
}

// libsecret keeps the proxy it made on its first call, bound to the unique
// bus name of the daemon it met then, for the process's life: once the
// keyring restarts, every call through it fails with "The name :1.N was not
// provided by any .service files". The proxy is dropped then and the call
// made once more, against the daemon that owns the Secret Service's name
// now. `call` takes the error slot and answers libsecret's result.
template <class Call>
auto against_current_service(ErrorSlot& slot, Call call) {
  auto result = call(&slot.error);
  if (!g_error_matches(slot.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
      !g_error_matches(slot.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return result;
  g_clear_error(&slot.error);
  secret_service_disconnect();
  return call(&slot.error);
}

// Whether a libsecret call failed because the keyring did not answer: its
// watchdog cancelled it at the deadline, or GDBus's own 25 seconds ran out.
bool did_not_answer(const ErrorSlot& slot, const SecretServiceReader::Watchdog* watchdog) {
  return g_error_matches(slot.error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         (watchdog != nullptr && watchdog->ran_out() &&
          g_error_matches(slot.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

GCancellable* cancellable_of(const SecretServiceReader::Watchdog* watchdog) {
  return watchdog != nullptr ? static_cast<GCancellable*>(watchdog->cancellable()) : nullptr;
}

// The label libsecret gives the default collection it makes on a first store.
constexpr const char* kDefaultCollectionLabel = "Default keyring";

}  // namespace

namespace {

// The opening of the store, from one asynchronous step to the next on the
// reply thread: no caller waits on it, and a keyring that answers late
// still ends it.
struct Opening {
  std::function<void(Result<void>)> done;
  SecretService* service = nullptr;
  ~Opening() {
    if (service != nullptr) g_object_unref(service);
  }
};

void on_default_collection_made(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
  ErrorSlot slot;
  SecretCollection* collection = secret_collection_create_finish(result, &slot.error);
  if (collection == nullptr) return opening->done(fail(std::string(kNoDefaultCollection)));
  g_object_unref(collection);
  opening->done({});
}

void on_default_collection_found(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
  ErrorSlot slot;
  SecretCollection* collection = secret_collection_for_alias_finish(result, &slot.error);
  if (collection != nullptr) g_object_unref(collection);
  // A service that cannot say (the alias unreadable) is left to answer
  // each entry itself.
  if (collection != nullptr || slot.error != nullptr) return opening->done({});
  SecretService* service = opening->service;
  secret_collection_create(service, kDefaultCollectionLabel, SECRET_COLLECTION_DEFAULT,
                           SECRET_COLLECTION_CREATE_NONE, nullptr, on_default_collection_made,
                           opening.release());
}

void on_service_found(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
  ErrorSlot slot;
  opening->service = secret_service_get_finish(result, &slot.error);
  if (opening->service == nullptr) return opening->done(fail(slot.sentence("connection")));
  // Every entry lives in the default collection. A keyring without one (a
  // daemon the session bus started in a home that never had a keyring)
  // answers every lookup with nothing, and the first store would make it
  // with a prompt. Made here instead, as that store would (the prompt shows
  // where a prompter can), so that a keyring that cannot have one is found
  // now and not taken for one that holds no sign-in and no device key.
  SecretService* service = opening->service;
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                              on_default_collection_found, opening.release());
}

}  // namespace

void SecretServiceCredentialStore::open_in_background(
    std::function<void(Result<std::unique_ptr<SecretServiceCredentialStore>>)> done) {
  auto made = [done = std::move(done)](Result<void> opened) {
    if (!opened) return done(fail(std::move(opened.error())));
    done(std::unique_ptr<SecretServiceCredentialStore>(new SecretServiceCredentialStore()));
  };
  run_on_keyring_replies([made = std::move(made)]() mutable {
    secret_service_get(SECRET_SERVICE_NONE, nullptr, on_service_found,
                       new Opening{std::move(made)});
  });
}

Result<std::unique_ptr<SecretServiceCredentialStore>> SecretServiceCredentialStore::open() {
  std::promise<Result<std::unique_ptr<SecretServiceCredentialStore>>> opened;
  auto outcome = opened.get_future();
  open_in_background([&opened](Result<std::unique_ptr<SecretServiceCredentialStore>> result) {
    opened.set_value(std::move(result));
  });
  return outcome.get();
}

Result<std::optional<SecretBytes>> SecretServiceCredentialStore::read(
    const CredentialEntry& entry) {
  // An unlocked item is read straight off the bus. Anything else (nothing
  // found, a locked item whose unlock needs a prompt, a bus or session
  // failure) takes libsecret's lookup, whose prompts and sentences stay as
  // they were; it keeps a little memory only for a secret it reads. A
  // keyring that did not answer the reader in time is not asked again
  // there: libsecret would wait 25 seconds more for it.
  const std::array<SecretServiceReader::Attribute, 3> attributes{{
      {"service", entry.service},
      {"account", entry.account},
      {"xdg:schema", kSchemaName},  // as libsecret's lookup matches it
  }};
  TRY(reader_.answering(kKeyringDidNotAnswer));
  const SecretServiceDeadline by = secret_service_deadline();
  auto direct = reader_.read_unlocked(attributes, by);
  if (direct && direct->has_value()) return direct;
  const auto did_not_answer_in_time = [&] {
    reader_.ran_out_of_time();
    return fail(std::string(kKeyringDidNotAnswer), Error::Kind::timed_out);
  };
  if (!direct && direct.error().kind == Error::Kind::timed_out)
    return fail(std::string(kKeyringDidNotAnswer), Error::Kind::timed_out);
  // The rest of the read is bounded as the direct part is, unless the
  // default collection is locked: its unlock prompt then waits for the
  // person, and only GDBus's own bound holds each call.
  std::unique_ptr<SecretServiceReader::Watchdog> watchdog = reader_.watch(by);
  const bool locked = default_collection_locked(cancellable_of(watchdog.get()));
  if (watchdog->ran_out()) return did_not_answer_in_time();
  if (locked) watchdog.reset();
  GCancellable* cancellable = cancellable_of(watchdog.get());
  ErrorSlot slot;
  ValueRef found{against_current_service(slot, [&](GError** error) {
    return secret_password_lookup_binary_sync(credential_schema(), cancellable, error, "service",
                                              entry.service.c_str(), "account",
                                              entry.account.c_str(), nullptr);
  })};
  if (did_not_answer(slot, watchdog.get())) return did_not_answer_in_time();
  if (slot.error != nullptr) return fail(slot.sentence("read"));
  if (found.value == nullptr) {
    // Nothing found in a collection that was locked: unknown, not absent,
    // unless the lookup's prompt unlocked it.
    if (locked) {
      const std::unique_ptr<SecretServiceReader::Watchdog> again =
          reader_.watch(secret_service_deadline());
      const bool still_locked = default_collection_locked(cancellable_of(again.get()));
      if (again->ran_out()) return did_not_answer_in_time();
      if (still_locked)
        return fail("OS credential store read failed: the default keyring is locked.");
    }
    return std::optional<SecretBytes>{};
  }
  gsize length = 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(found.value, &length));
  return std::optional<SecretBytes>(SecretBytes(data, data + length));
}

Result<void> SecretServiceCredentialStore::write(const CredentialEntry& entry,
                                                 const SecretBytes& secret) {
  TRY(reader_.answering(kKeyringWriteDidNotAnswer));
  // The whole write is bounded as a read is, unless the default collection
  // is locked: its unlock prompt then waits for the person, as long as
  // they take, and only GDBus's own bound holds each call.
  std::unique_ptr<SecretServiceReader::Watchdog> watchdog =
      reader_.watch(secret_service_deadline());
  if (default_collection_locked(cancellable_of(watchdog.get()))) watchdog.reset();
  if (watchdog != nullptr && watchdog->ran_out()) {
    reader_.ran_out_of_time();
    return fail(std::string(kKeyringWriteDidNotAnswer), Error::Kind::timed_out);
  }
  ErrorSlot slot;
  // secret_value_new copies the bytes into libsecret's own (wiped) buffer.
  ValueRef value{secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                  static_cast<gssize>(secret.size()), "application/octet-stream")};
  const std::string label = entry.service + " " + entry.account;
  GCancellable* cancellable = cancellable_of(watchdog.get());
  const gboolean stored = against_current_service(slot, [&](GError** error) {
    return secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.value, cancellable,
        error, "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  });
  if (stored) return {};
  if (did_not_answer(slot, watchdog.get())) {
    reader_.ran_out_of_time();
    return fail(std::string(kKeyringWriteDidNotAnswer), Error::Kind::timed_out);
  }
  return fail(slot.sentence("write"));
}

Result<bool> SecretServiceCredentialStore::remove(const CredentialEntry& entry) {
  TRY(reader_.answering(kKeyringRemovalDidNotAnswer));
  // libsecret removes unlocked items only, with no prompt: the whole
  // removal is bounded as a read is.
  const std::unique_ptr<SecretServiceReader::Watchdog> watchdog =
      reader_.watch(secret_service_deadline());
  GCancellable* cancellable = cancellable_of(watchdog.get());
  ErrorSlot slot;
  const gboolean removed = against_current_service(slot, [&](GError** error) {
    return secret_password_clear_sync(credential_schema(), cancellable, error, "service",
                                      entry.service.c_str(), "account", entry.account.c_str(),
                                      nullptr);
  });
  if (slot.error == nullptr) return removed != FALSE;
  if (did_not_answer(slot, watchdog.get())) {
    reader_.ran_out_of_time();
    return fail(std::string(kKeyringRemovalDidNotAnswer), Error::Kind::timed_out);
  }
  return fail(slot.sentence("delete"));
}

}  // namespace tessaline::platform
