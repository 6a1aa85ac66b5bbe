// The hosted API peer on port 8787, a signed-in client and the device
// identity services over an in-memory credential store, for the enrolment,
// session and policy tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/credential_store_memory.h"
#include "src/terminal_identity/app_identity.h"
#include "tests/desktop_api/hosted_api_fixture.h"
#include "tests/desktop_api/unit/test_clock.h"

namespace tessaline::terminal_identity {

inline const policy::Scope kScope{"tenant-1", "workspace-1"};
inline const char kIdentifier[] = "com.varexworks.desktop";

// The cell's opener returns `keys` itself, so a test can read or fail the very store the services
// use. The cell and the lock last as long as the fixture, which lets several calls in one test
// share them.
struct IdentityTest : desktop_api::HostedApiTest {
  std::shared_ptr<platform::MemoryCredentialStore> keys =
      std::make_shared<platform::MemoryCredentialStore>();
  platform::CredentialStoreCell cell{
      [this]() -> Result<std::shared_ptr<platform::CredentialStore>> { return keys; }};
  DeviceKeyLock lock;

  // Builds a new bundle of services on each call around the same client, cell and lock. Only the
  // clock can be swapped, for tests of expiry and of invalid times.
  IdentityServices services(const Clock& clock = system_clock()) {
    return IdentityServices{.client = *client,
                            .application_identifier = kIdentifier,
                            .credentials = cell,
                            .key_lock = lock,
                            .clock = clock};
  }
  // A failed assertion here marks the test as failed but returns only from this helper; the
  // calling test goes on.
  void sign_in(const char* email = "ada@example.test", const char* password = "pw-ada") {
    ASSERT_EQ(login(email, password).value().status, 200);
  }
  // Works out where the loader should have stored a key, so tests can check the store directly.
  platform::CredentialEntry key_entry(const std::string& owner, const policy::Scope& scope,
                                      std::string_view origin = desktop_api::kApiBase) {
    return {std::string(kIdentifier) + ".terminal-device.v1",
            device_key_account(origin, owner, scope).value()};
  }
};

}  // namespace tessaline::terminal_identity
