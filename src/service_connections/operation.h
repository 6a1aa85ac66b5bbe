// What every operation of "desktop_service_connection" shares once the
// common checks have passed: its answer (`ServiceConnectionResult`), the
// process-wide guards of the interactive operations and the cancellation
// generation, the call's resolved account, credential-store entry and lock
// directory, and the small steps several operations repeat (the account
// re-check, the token of a stored connection).
//
// The guards are lock-free atomics taken by compare-and-exchange from clear
// to set and released by a claim's destructor, so a call that ends in any
// way (also abandoned) releases them. Everything here is safe from any
// thread; the steps that reach the store or the network block.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/credential_entry.h"
#include "platform/file_io.h"
#include "platform/shell/shell.h"
#include "src/desktop_api.h"
#include "src/desktop_api/service_connections.h"
#include "src/records/record_reader.h"
#include "src/service_connections/http.h"
#include "src/service_connections/records.h"
#include "src/service_connections/stored.h"

namespace tessaline::service_connections {

inline constexpr std::string_view kServiceConnectionLockDirectory = "service-connection-locks";
inline constexpr std::string_view kConnectionBusy = "Finish the current source connection first.";

// The answer of every successful operation; a failure is one sentence
// instead. `state` is "connected", "disconnected", "changed" or
// "cancelled"; `configuration` is what the front end should now show.
struct ServiceConnectionResult {
  std::string state;
  std::optional<Configuration> configuration;
  std::vector<std::string> items;
  std::string message;
};

constexpr auto describe_record(records::RecordTag<ServiceConnectionResult>) {
  using records::field;
  using R = ServiceConnectionResult;
  return records::record<R>("ServiceConnectionResult", field("state", &R::state),
                            field("configuration", &R::configuration), field("items", &R::items),
                            field("message", &R::message));
}

// {"state","configuration" (the configuration or null),"items","message"}
// in that order.
Json serialize_service_connection_result(const ServiceConnectionResult& result);

ServiceConnectionResult connection_answer(std::string_view state,
                                          std::optional<Configuration> configuration,
                                          std::string_view message,
                                          std::vector<std::string> items = {});

// The process-wide values of the service connections. The sign-in cancel
// flag lives with the managed DesktopApiClient, where the shutdown hooks
// reach it.
struct ServiceConnectionFlags {
  std::atomic<bool> service_connect_busy{false};
  std::atomic<bool> service_sign_in_busy{false};
  // Advanced by every "cancel" and "disconnect"; only grows.
  std::atomic<std::uint64_t> service_connection_generation{0};
};

// The process's one instance.
ServiceConnectionFlags& service_connection_flags();

// A guard flag held from a successful take() until the claim is dropped.
class FlagClaim {
 public:
  // Nothing when the flag is already set.
  static std::optional<FlagClaim> take(std::atomic<bool>& flag);
  FlagClaim(FlagClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlagClaim(const FlagClaim&) = delete;
  FlagClaim& operator=(const FlagClaim&) = delete;
  FlagClaim& operator=(FlagClaim&&) = delete;
  ~FlagClaim() {
    if (flag_ != nullptr) flag_->store(false);
  }

 private:
  explicit FlagClaim(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_;
};

// What the command reaches beyond its arguments; tests bring a memory
// store, their own directory, flags and random source.
struct ServiceConnectionServices {
  std::string application_identifier;
  // The application-data directory of the identifier.
  std::function<Result<std::filesystem::path>(std::string_view identifier)> data_directory;
  platform::CredentialStoreCell* credentials = &platform::default_credential_store_cell();
  ServiceConnectionFlags* flags = &service_connection_flags();
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
  const Clock* clock = &system_clock();  // the connection lock's wait
  RandomSource* random = &system_random();
};

// One call after the common checks.
struct OperationCall {
  shell::Dialogs& dialogs;
  const std::optional<shell::Window>& window;
  desktop_api::DesktopApiClient& client;
  std::string_view origin;
  const ServiceConnectionServices& services;
  Configuration configuration;  // validated, or as received for load/cancel/disconnect
  SignedInAccount account;      // of the first account check
  std::string account_name;     // the entry's account and the lock file's name
  platform::CredentialStoreEntry entry;
  std::filesystem::path lock_directory;

  ServiceReach reach() const { return ServiceReach::from(client.http().settings()); }
  ServiceConnectionFlags& flags() const { return *services.flags; }
};

// The account check again: its own sentence, or `changed` when the id or
// the generation differs from the call's.
Result<void> require_same_account(const OperationCall& call, std::string_view changed);

// The token one call sends with: a fresh Google access token when the
// stored connection was made through Google sign-in, the stored token
// otherwise. The stored secret is not rewritten.
Result<SecretString> stored_connection_token(const ServiceReach& reach, const Saved& saved);

}  // namespace tessaline::service_connections
