// persist_policy_state over a fixed clock, a temporary policy directory and
// packets signed by the test policy service, with the store either in
// memory or the real keyring.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/credential_store_memory.h"
#include "src/terminal_distribution/policy_state.h"
#include "tests/desktop_api/unit/test_clock.h"
#include "tests/support/policy_service.h"

namespace tessaline::terminal_distribution {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline const policy::Scope kPolicyScope{"tenant-1", "workspace-1"};

// Each test gets its own service, clock, store, lock and directory. The usual path is request() to
// build a signed packet, run() to persist it, then stored(), exists() and file() to look at what
// it left.
struct PolicyStateTest : ::testing::Test {
  test_support::PolicyService service;
  desktop_api::FixedClock clock{kNow};
  std::shared_ptr<platform::MemoryCredentialStore> memory =
      std::make_shared<platform::MemoryCredentialStore>();
  // Hands out the same `memory` object each time, so a fault or entry that a test sets on `memory`
  // is what the code under test meets.
  platform::CredentialStoreCell memory_cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return memory; }};
  PolicyStateLock lock;
  std::filesystem::path root;
  // Names both the directory and the credential's account. A test that changes it gets a fresh
  // state, but must do so before calling request(), which copies it.
  std::string cache_key = std::string(64, 'c');

  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char path[] = "/tmp/tessaline-policy-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    root = path;
  }
  // An empty root removes nothing, which a test can use to leave a directory to its owner.
  void TearDown() override { std::filesystem::remove_all(root); }

  std::filesystem::path directory() const { return root / "policy-v1" / cache_key; }
  platform::CredentialEntry entry() const {
    return {"com.varexworks.desktop.terminal-policy.v1", cache_key};
  }

  // Without a cell the in-memory store is used. The step hook starts empty, and a test sets it on
  // the returned value.
  PolicyStateServices services(
      platform::CredentialStoreCell* cell = nullptr,
      const platform::file_io::FileIo& files = platform::file_io::system_file_io()) {
    return PolicyStateServices{.credentials = cell ? *cell : memory_cell,
                               .lock = lock,
                               .clock = clock,
                               .files = files,
                               .before_step = {}};
  }

  // A packet for revision `revision`, its sync record issued `age` seconds
  // ago; the receipt is what the device will work out.
  PersistRequest request(std::uint64_t revision, std::uint64_t age = 0, bool with_bundle = true,
                         std::uint64_t trust_version = 1) const {
    // The sync record is built from the same bundle and trust version that are signed here, so the
    // parts of an unaltered packet agree.
    const auto trust = service.policy_trust(kPolicyScope, trust_version, kNow);
    std::optional<policy::Bundle> bundle;
    if (with_bundle) bundle = service.bundle(kPolicyScope, revision, kNow);
    const auto sync = service.sync(kPolicyScope, "user-1", "device-1", "nonce-1", trust_version,
                                   revision, bundle, kNow - age);
    // With a bundle the receipt expires at the earlier of the two expiry times; without one only
    // the sync record's counts, and the absent bundle is not touched.
    Packet packet{service.sign_policy_trust(trust),
                  bundle ? std::optional(service.sign_bundle(*bundle)) : std::nullopt,
                  service.sign_sync(sync),
                  {with_bundle ? "policy_current" : "missing_bundle", with_bundle,
                   with_bundle ? std::min(sync.expires_at, bundle->expires_at) : sync.expires_at}};
    return {entry().service, cache_key, directory(),       kPolicyScope,          "user-1",
            "device-1",      "nonce-1", std::move(packet), service.policy_roots()};
  }

  // Gives the outcome's code or the error's message, so one string comparison covers both.
  std::string run(const PersistRequest& request, platform::CredentialStoreCell* cell = nullptr,
                  const platform::file_io::FileIo& files = platform::file_io::system_file_io()) {
    auto outcome = persist_policy_state(services(cell, files), request);
    return outcome ? outcome->code : outcome.error().message;
  }
  // nullopt means only that there is no entry. A failed read or an unreadable state is not
  // reported that way.
  std::optional<State> stored(platform::CredentialStore& store) const {
    const std::optional<SecretBytes> secret = store.read(entry()).value();
    if (!secret.has_value()) return std::nullopt;
    const std::string text(reinterpret_cast<const char*>(secret->data()), secret->size());
    return read_distribution_state(text).value();
  }
  // Looks in the memory store only; after a run with the keyring, pass that store.
  std::optional<State> stored() const { return stored(*memory); }
  bool exists(const char* name) const { return std::filesystem::exists(directory() / name); }
  // A missing file reads as an empty string.
  std::string file(const char* name) const {
    std::ifstream in(directory() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace tessaline::terminal_distribution
