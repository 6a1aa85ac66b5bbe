#include "src/desktop_api.h"

#include <strings.h>

#include <cstring>

#include "src/desktop_api/origin_policy.h"

namespace tessaline::desktop_api {
namespace {

// Stands in when the application has no credential store: every call
// reports the store as unavailable, so the saved sign-in fails with its own
// sentences instead of silently losing the session.
class UnavailableCredentialStore final : public platform::CredentialStore {
 public:
  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry&) override {
    return unavailable();
  }
  Result<void> write(const platform::CredentialEntry&, const SecretBytes&) override {
    return unavailable();
  }
  Result<bool> remove(const platform::CredentialEntry&) override { return unavailable(); }

 private:
  static std::unexpected<Error> unavailable() {
    return fail("The system credential store is unavailable.");
  }
};

bool same_secret(const std::optional<SecretString>& a, const std::optional<SecretString>& b) {
  if (!a || !b) return !a && !b;
  return a->view() == b->view();
}

}  // namespace

Result<std::unique_ptr<DesktopApiClient>> DesktopApiClient::create(
    platform::CredentialStore* credential_store) {
  ClientOptions options;
  options.credential_store = credential_store;
  return make(std::move(options));
}

Result<std::unique_ptr<DesktopApiClient>> DesktopApiClient::make(ClientOptions options) {
  auto http = TRY(http_client::Client::create(options.http));
  return std::unique_ptr<DesktopApiClient>(
      new DesktopApiClient(std::move(options), std::move(http)));
}

DesktopApiClient::DesktopApiClient(ClientOptions options,
                                   std::shared_ptr<const http_client::Client> http)
    : fallback_store_(options.credential_store ? nullptr
                                               : std::make_unique<UnavailableCredentialStore>()),
      http_(std::move(http)),
      saved_(options.credential_store ? *options.credential_store : *fallback_store_,
             std::move(options.api_base_url), *options.clock),
      sign_in_(std::move(options.sign_in)) {}

void DesktopApiClient::shutdown_local_ai_owner() {
  if (owners_.local_request_owner) owners_.local_request_owner->shutdown_local_ai_owner();
}

void DesktopApiClient::release_owned_slot() {
  if (owners_.local_ai_slot) owners_.local_ai_slot->release_owned_slot();
}

void DesktopApiClient::reset_personal_ai_owner() {
  if (owners_.personal_owner) owners_.personal_owner->reset_personal_ai_owner();
}

bool DesktopApiClient::local_ai_runtime_busy() {
  return owners_.local_ai_slot && owners_.local_ai_slot->runtime_busy();
}

DesktopApiClient::DesktopApiClient()
    : DesktopApiClient(ClientOptions{}, http_client::Client::create({}).value()) {}

// The retained review goes first, as the client goes: dropping it closes the
// owner for good, which drops the retained request and ends the
// review-expiry thread, before anything else of the client is dropped.
DesktopApiClient::~DesktopApiClient() {
  owners_.local_request_owner.reset();
}

void DesktopApiClient::reset_for_account_change(std::optional<SecretString>& session,
                                                std::optional<SecretString> cookie) {
  // The order of the reset; every owner's lock comes after session_mutex_.
  account_generation_->fetch_add(1);
  if (owners_.local_request_owner) owners_.local_request_owner->clear_retained_request();
  release_owned_slot();
  reset_personal_ai_owner();
  if (auto authorities = authorities_mutex_.lock()) {
    (*authorities)->clear();
  }
  session = std::move(cookie);
}

Result<std::optional<SecretString>> DesktopApiClient::read_session_cookie() {
  auto session = session_mutex_.lock();
  if (!session) return fail("The desktop session store is unavailable.");
  return **session;
}

Result<DesktopApiClient::SourceDownloadSession> DesktopApiClient::session_for_source_download() {
  auto session = session_mutex_.lock();
  if (!session) return fail("The desktop session is unavailable.");
  if (!**session) return fail("Sign in before downloading a project source.");
  return SourceDownloadSession{account_generation_->load(), ***session};
}

Result<void> DesktopApiClient::under_source_save_session(
    std::uint64_t expected, const std::function<Result<void>()>& step) {
  auto session = session_mutex_.lock();
  if (!session) return fail("The desktop session is unavailable.");
  // The generation moves only with this lock held, so it cannot change
  // while the step runs.
  if (!**session || account_generation_->load() != expected) {
    return fail("Your account changed. Download the source again.");
  }
  return step();
}

Result<DesktopApiClient::SessionSnapshot> DesktopApiClient::snapshot_session() {
  auto session = session_mutex_.lock();
  if (!session) return fail("The desktop session is unavailable.");
  return SessionSnapshot{**session, account_generation_->load()};
}

Result<std::optional<std::uint64_t>> DesktopApiClient::apply_session_change(
    std::optional<SecretString> cookie, bool only_if_unchanged, std::uint64_t expected) {
  bool reset = false;
  bool cleared = false;
  std::uint64_t generation = 0;
  {
    auto restore = restore_mutex_.lock();
    if (!restore) return fail("Saved sign-in is unavailable.");
    auto session = session_mutex_.lock();
    if (!session) return fail("The desktop session is unavailable.");
    if (only_if_unchanged && account_generation_->load() != expected)
      return std::optional<std::uint64_t>{};
    // A restore still reading the credential store must not install an old
    // saved sign-in over this change.
    **restore = true;
    if (!cookie) {
      // Clearing always deletes and always advances the generation, even
      // with no session held, so a sign-out retried after a failed deletion
      // removes the saved sign-in.
      reset_for_account_change(**session, std::nullopt);
      reset = true;
      cleared = true;
    } else if (!same_secret(cookie, **session)) {
      reset_for_account_change(**session, std::move(cookie));
      reset = true;
    }
    generation = account_generation_->load();
  }
  // With both locks released: the organization sign-in's locks are never
  // taken under them. Only here: a Google session commit leaves a pending
  // organization sign-in alone.
  if (reset) {
    cancel_pending_org_sign_in();
    invalidate_google_attempt();
  }
  // Memory is cleared before the saved sign-in is removed, and with no
  // session lock held: a store that does not answer holds this clear only,
  // not every request that sends the session.
  if (cleared) TRY(remove_saved_session(generation));
  return std::optional<std::uint64_t>(generation);
}

Result<std::optional<std::uint64_t>> DesktopApiClient::apply_session_set_cookie(
    const std::vector<http_client::Header>& headers, std::uint64_t expected) {
  for (const auto& header : headers) {
    if (header.name.size() != 10 || strncasecmp(header.name.c_str(), "set-cookie", 10) != 0)
      continue;
    if (!is_visible_ascii_or_tab(header.value.view())) continue;
    SetCookieOutcome outcome = parse_session_set_cookie(header.value.view());
    switch (outcome.kind) {
      case SetCookieOutcome::Kind::not_session_cookie:
        continue;
      case SetCookieOutcome::Kind::cleared:
        return apply_session_change(std::nullopt, true, expected);
      case SetCookieOutcome::Kind::session_cookie: {
        SecretString cookie(outcome.cookie);
        OPENSSL_cleanse(outcome.cookie.data(), outcome.cookie.size());
        return apply_session_change(std::move(cookie), true, expected);
      }
    }
  }
  return std::optional<std::uint64_t>{};
}

Result<void> DesktopApiClient::commit_google_session(
    const std::optional<SecretString>& reply_cookie, std::uint64_t expected, bool linking) {
  auto session = session_mutex_.lock();
  if (!session) return fail("The desktop session store is unavailable.");
  if (account_generation_->load() != expected || reply_cookie.has_value() == linking)
    return fail("Organization sign-in account changed. Start again.");
  if (linking) return {};
  reset_for_account_change(**session, *reply_cookie);
  return {};
}

Result<void> DesktopApiClient::restore_saved_sign_in() {
  std::uint64_t noted = 0;
  {
    auto restore = restore_mutex_.lock();
    if (!restore) return fail("Saved sign-in is unavailable.");
    if (**restore) return {};
    auto session = session_mutex_.lock();
    if (!session) return fail("The desktop session is unavailable.");
    **restore = true;
    if (**session) return {};
    noted = account_generation_->load();
  }
  // The credential store is read with no lock held.
  auto loaded = saved_.load();
  auto restore = restore_mutex_.lock();
  if (!restore) return fail("Saved sign-in is unavailable.");
  auto session = session_mutex_.lock();
  if (!session) return fail("The desktop session is unavailable.");
  if (account_generation_->load() != noted || **session) {
    // A sign-in, sign-out or cookie change meanwhile wins; the loaded value
    // wipes itself as it is dropped.
    return {};
  }
  if (!loaded) {
    **restore = false;  // the next request tries again
    return fail(loaded.error());
  }
  if (*loaded) **session = std::move(*loaded);
  return {};
}

Result<void> DesktopApiClient::persist_session_cookie() {
  return save_held_session(std::nullopt);
}

Result<void> DesktopApiClient::save_session_after_sign_in(std::uint64_t expected) {
  return save_held_session(expected);
}

Result<void> DesktopApiClient::save_held_session(std::optional<std::uint64_t> expected) {
  auto saved = saved_mutex_.lock();
  if (!saved) return fail("Saved sign-in is unavailable.");
  std::optional<SecretString> held;  // wipes itself as it goes
  std::uint64_t generation = 0;
  {
    auto session = session_mutex_.lock();
    if (!session) return fail("The desktop session is unavailable.");
    generation = account_generation_->load();
    if (expected && generation != *expected) return fail("Account session changed during sign-in.");
    held = **session;
  }
  // A clear from here on removes the entry after this write: it takes
  // saved_mutex_ once memory is cleared.
  TRY(saved_.store(held));
  **saved = generation;
  return {};
}

Result<void> DesktopApiClient::remove_saved_session(std::uint64_t generation) {
  auto saved = saved_mutex_.lock();
  if (!saved) return fail("Saved sign-in is unavailable.");
  // A save that copied the session after this clear wrote what memory
  // holds now: removing it would lose that sign-in.
  if (**saved > generation) return {};
  TRY(saved_.store(std::nullopt));
  **saved = generation;
  return {};
}

Result<terminal::session::Binding> DesktopApiClient::check_offline_recording_authority(
    const std::string& origin, const std::string& tenant_id, const std::string& workspace_id,
    const std::string& device_id, const std::string& session_id) {
  auto cookie = TRY(read_session_cookie());
  if (!cookie) return fail("Offline recording access requires the signed-in local session.");
  terminal::session::Binding copy;
  {
    auto authorities = authorities_mutex_.lock();
    if (!authorities) return fail("Local recording authority unavailable.");
    auto it = (*authorities)->find(session_id);
    if (it == (*authorities)->end())
      return fail("No prior verified local recording authority for this session.");
    copy = it->second;
  }
  if (copy.account_generation != account_generation_->load() || copy.origin != origin ||
      copy.tenant_id != tenant_id || copy.workspace_id != workspace_id ||
      copy.device_id != device_id)
    return fail("Offline recording scope mismatch or signed-in session changed.");
  return copy;
}

Result<void> DesktopApiClient::remember_local_recording_authority(
    terminal::session::Binding authority) {
  auto cookie = TRY(read_session_cookie());
  if (!cookie || authority.account_generation != account_generation_->load())
    return fail("Terminal account session changed.");
  auto authorities = authorities_mutex_.lock();
  if (!authorities) return fail("Local recording authority unavailable.");
  std::string key = authority.session_id;
  (*authorities)->insert_or_assign(std::move(key), std::move(authority));
  return {};
}

void DesktopApiClient::cancel_pending_org_sign_in() {
  if (owners_.org_sign_in) owners_.org_sign_in->cancel_pending_org_sign_in();
}

void DesktopApiClient::invalidate_google_attempt() {
  if (auto attempt = google_mutex_.lock()) google_generation_->fetch_add(1);
}

}  // namespace tessaline::desktop_api
