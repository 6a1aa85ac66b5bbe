// The connection command's world: the outside services of service_world.h,
// the hosted API stand-in under its own domain over HTTPS (its identity
// answer names the signed-in user), a DesktopApiClient aimed at both, a
// memory credential store that can be made to read back other bytes than
// it was given, a temporary application-data directory, fresh process
// flags, and scripted dialogs of which one can be held open.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store_memory.h"
#include "platform/shell/headless.h"
#include "src/desktop_api.h"
#include "src/service_connections/command.h"
#include "src/service_connections/stored.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/service_connections/service_world.h"
#include "tests/support/recording_fixture.h"

namespace tessaline::service_connections::test {

inline constexpr const char* kIdentifier = "com.varexworks.desktop";
// The origin is part of the credential entry's account. entry_of() and operate() both use this
// constant, so the tests and the command look at the same entry.
inline const std::string kOrigin = "https://" + kHostedApiHost;
// Compared as whole text, so the order of the keys and the null configuration are part of what is
// checked.
inline constexpr const char* kNotConnected =
    R"({"state":"disconnected","configuration":null,"items":[],"message":"Not connected."})";

// A store that, once armed, answers the read that follows the next write
// with its last byte changed: a store that did not keep what it was given.
class ReadBackStore final : public platform::CredentialStore {
 public:
  // The flag is tested last, so only a read that really returns bytes uses it up. A failed read or
  // a missing entry leaves it set for the next one. Flipping the lowest bit turns a closing brace
  // (0x7D) into "|" (0x7C) and keeps the length the same.
  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    auto value = inner.read(entry);
    if (value && *value && !(*value)->empty() && garble_next_read.exchange(false))
      (*value)->back() ^= 1;
    return value;
  }
  // TRY returns early when the write fails, so the store stays armed until a write succeeds. The
  // sequence is: armed, one good write, one altered read, then plain behaviour again until it is
  // armed anew.
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    TRY(inner.write(entry, secret));
    if (armed.exchange(false)) garble_next_read = true;
    return {};
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return inner.remove(entry);
  }

  // Public so that tests can set up and inspect entries directly, without using up the armed state
  // or receiving altered bytes.
  platform::MemoryCredentialStore inner;
  std::atomic<bool> armed{false};

 private:
  std::atomic<bool> garble_next_read{false};
};

// Scripted dialogs of which the next one with a given title waits, once it
// is shown, until the test releases it.
class HeldDialogs final : public shell::Dialogs {
 public:
  // Keeps only a reference, so the scripted dialogs must outlive this object.
  explicit HeldDialogs(shell::ScriptedDialogs& inner) : inner_(inner) {}

  // The wait comes before the call to the scripted dialogs, so a held dialog is neither recorded
  // nor answered there until release().
  bool message(const shell::MessageDialog& dialog) override {
    wait_if_held(dialog.title);
    return inner_.message(dialog);
  }
  std::optional<shell::ChosenLocation> pick_file(const shell::OpenDialog& dialog) override {
    wait_if_held(dialog.title);
    return inner_.pick_file(dialog);
  }
  std::optional<shell::ChosenLocation> save_file(const shell::SaveDialog& dialog) override {
    return inner_.save_file(dialog);
  }

  // Call this before the action that opens the dialog. It holds one title at a time, and a second
  // call replaces the first. Clearing both flags makes the object usable again after an earlier
  // hold.
  void hold(std::string title) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = std::move(title);
    reached_ = released_ = false;
  }
  // True once the held dialog is showing (false after 20 s).
  bool wait_reached() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting, so it does not matter if the dialog was reached
    // before this call.
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reached_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays true until the next hold(). A release that comes before the dialog is shown therefore
    // lets it pass without blocking.
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Runs on the thread that shows the dialog. Other titles pass straight through. A matching one
  // reports that it was reached and then blocks without a time limit, so every hold that is
  // reached needs a release().
  void wait_if_held(const std::string& title) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!held_ || *held_ != title) return;
    // Forgetting the title makes the hold work once: a later dialog with the same title is not
    // stopped.
    held_.reset();
    reached_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which is what allows wait_reached() and release() to take it
    // meanwhile.
    changed_.wait(lock, [this] { return released_; });
  }

  shell::ScriptedDialogs& inner_;
  std::mutex mutex_;  // guards the members below; a leaf lock
  std::condition_variable changed_;
  std::optional<std::string> held_;
  bool reached_ = false;
  bool released_ = false;
};

struct CommandWorld : ServiceWorld {
  std::unique_ptr<test_support::hosted_api::Peer> hosted;
  std::mutex me_mutex;  // guards me_user, read on the peer's threads
  // Matches the default user of entry_of() and stored(), so a freshly set up world finds what
  // put_stored() saved.
  std::string me_user = "user-1";
  std::atomic<int> me_requests{0};
  // Separate from the store of the service connections, so a failure or an altered read there does
  // not touch the client's own sign-in.
  platform::MemoryCredentialStore saved_sign_in;
  std::shared_ptr<ReadBackStore> store = std::make_shared<ReadBackStore>();
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return store; }};
  test_support::TempDir data;
  ServiceConnectionFlags flags;
  // Declared before the held dialogs, which keep a reference to it.
  shell::ScriptedDialogs scripted;
  HeldDialogs dialogs{scripted};
  std::unique_ptr<desktop_api::DesktopApiClient> client;
  // Holds plain pointers to the cell and the flags above, which live as long as the fixture.
  ServiceConnectionServices command_services;

  void SetUp() override {
    ServiceWorld::SetUp();
    // A fatal assertion in the base class leaves only that function, so its failure has to be
    // checked here before its certificates and peers are used.
    if (HasFatalFailure()) return;
    hosted =
        std::make_unique<test_support::hosted_api::Peer>(test_support::hosted_api::Peer::Options{
            "127.0.0.1", 0, service_pki().cert(), service_pki().key()});
    // Answers with whoever is signed in at that moment. It runs on the peer's threads, hence the
    // atomic counter and the lock around the name.
    hosted->route(
        "GET", "/api/auth/me", [this](const httplib::Request&, httplib::Response& response) {
          ++me_requests;
          std::lock_guard<std::mutex> hold(me_mutex);
          response.set_content(R"({"user":{"id":")" + me_user + R"("}})", "application/json");
        });
    // Must come before the client is made: the peer was given port 0, and client_options() needs
    // the port it really got.
    ASSERT_TRUE(hosted->start());
    client = desktop_api::DesktopApiClient::make(client_options()).value();
    command_services.application_identifier = kIdentifier;
    command_services.data_directory =
        [dir = data.path()](std::string_view) -> Result<std::filesystem::path> { return dir; };
    command_services.credentials = &cell;
    command_services.flags = &flags;
  }
  // The peer is missing if SetUp() stopped early. It is stopped here, and not left to its
  // destructor, because its handler uses the mutex and the user name, which are declared after it
  // and so are destroyed first.
  void TearDown() override {
    if (hosted) hosted->stop();
    ServiceWorld::TearDown();
  }

  // A client of the hosted API stand-in whose test reach also covers the
  // services.
  desktop_api::ClientOptions client_options() {
    desktop_api::ClientOptions options;
    options.credential_store = &saved_sign_in;
    options.api_base_url = kOrigin;
    options.http.test_ca_file = service_pki().ca();
    options.http.test_connect_to = reach().test_connect_to;
    options.http.test_connect_to.push_back(kHostedApiHost +
                                           ":443:127.0.0.1:" + std::to_string(hosted->port()));
    return options;
  }

  // Changes only what the identity route answers next. No stored entry moves, and an operation
  // already under way sees the new user the next time it asks.
  void sign_in_as(std::string user) {
    std::lock_guard<std::mutex> hold(me_mutex);
    me_user = std::move(user);
  }

  // Passing no window stands for a call without a calling window, which differs from one out of
  // another window. The default is the main window, so tests name one only when it matters.
  Result<ServiceConnectionResult> operate(const std::string& operation,
                                          const Configuration& configuration,
                                          std::optional<Mutation> payload = std::nullopt,
                                          std::optional<std::string> window = "main") {
    std::optional<shell::Window> calling;
    if (window) calling = shell::Window{*window};
    return service_connection_operation(dialogs, calling, *client,
                                        {kOrigin, configuration, operation, std::move(payload)},
                                        command_services);
  }
  // The answer's JSON text, or the sentence.
  std::string run(const std::string& operation, const Configuration& configuration,
                  std::optional<Mutation> payload = std::nullopt,
                  std::optional<std::string> window = "main") {
    // Both outcomes come back as plain text. Tests tell them apart by content: a result starts
    // with a brace, an error is a bare sentence.
    const auto answer = operate(operation, configuration, std::move(payload), std::move(window));
    return answer ? serialize_service_connection_result(*answer).dump() : answer.error().message;
  }

  // Builds the key from the same suffix and account function as the program, out of the
  // identifier, origin, user and source. A difference in any of them points to another entry.
  static platform::CredentialEntry entry_of(Source source, const std::string& user = "user-1") {
    return {std::string(kIdentifier) + std::string(kServiceConnectionServiceSuffix),
            service_connection_account(kOrigin, user, source)};
  }
  // Reads the inner store, so looking at an entry neither uses up a pending altered read nor shows
  // its changed byte.
  std::optional<std::string> stored(Source source, const std::string& user = "user-1") {
    auto secret = store->inner.read(entry_of(source, user)).value();
    if (!secret) return std::nullopt;
    return std::string(secret->begin(), secret->end());
  }
  // Uses the program's own serializer, so a stored text can be compared byte for byte with what
  // the command would save.
  static std::string saved_text(const Configuration& configuration, const std::string& token,
                                std::optional<Refresh> refresh = std::nullopt) {
    const Saved saved{configuration, SecretString(token), std::move(refresh)};
    return std::string(serialize_saved_connection(saved).value().view());
  }
  // Writes past the outer store, so an armed one stays armed for the command's own write. It saves
  // for "user-1" whoever is signed in. It returns nothing because ASSERT_TRUE can be used only in
  // such a function.
  void put_stored(Source source, const std::string& text) {
    ASSERT_TRUE(store->inner.write(entry_of(source), SecretBytes(text.begin(), text.end())));
  }
  void store_connection(const Configuration& configuration, const std::string& token,
                        std::optional<Refresh> refresh = std::nullopt) {
    // The source is taken from the configuration, so the entry's key and its content cannot
    // disagree.
    put_stored(configuration.source, saved_text(configuration, token, std::move(refresh)));
  }

  std::filesystem::path private_file(const std::string& name, const std::string& content,
                                     mode_t mode = 0600) {
    const std::filesystem::path path = data.path() / name;
    // The stream is a temporary and closes at the end of this statement, so the content is on file
    // before the mode is set. The mode needs its own call because the one a new file gets depends
    // on the process's umask.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  void choose(const std::filesystem::path& path) {
    scripted.answer_location(shell::ChosenLocation{true, path.string()});
  }
  // Every request that could change something at a service.
  std::vector<test_support::services::Logged> writes() const {
    // Keeps the order in which the requests were logged, so tests can rely on the index or on the
    // last entry.
    std::vector<test_support::services::Logged> out;
    for (auto& logged : services->requests())
      if (logged.method != "GET") out.push_back(logged);
    return out;
  }
};

inline Configuration github(std::vector<records::Permission> permissions = {
                                records::Permission::read}) {
  return configuration(Source::github, "https://api.github.com", std::move(permissions));
}

inline test_support::services::Reply reply(int status, std::string body) {
  test_support::services::Reply out;
  out.status = status;
  out.body = std::move(body);
  return out;
}

// Uses the program's own writer, so expected answers test the text around the configuration and
// follow any change in how a configuration is written.
inline std::string configuration_json(const Configuration& configuration) {
  return records::write_json(configuration).dump();
}

}  // namespace tessaline::service_connections::test
