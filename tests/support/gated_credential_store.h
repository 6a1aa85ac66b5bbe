#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/credential_store_memory.h"

namespace tessaline::test_support {

// A credential store whose reads or writes wait until they are let go, as a
// keyring that does not answer makes them wait; the other operations go
// straight to the memory store behind it.
class GatedCredentialStore final : public platform::CredentialStore {
 public:
  enum class Gate { reads, writes };
  // Closed from the start, or open until `close`.
  GatedCredentialStore(Gate gate, bool open) : gate_(gate), open_(open) {}

  Result<std::optional<SecretBytes>> read(const platform::CredentialEntry& entry) override {
    if (gate_ == Gate::reads) pass();
    return inner_.read(entry);
  }
  Result<void> write(const platform::CredentialEntry& entry, const SecretBytes& secret) override {
    if (gate_ == Gate::writes) pass();
    return inner_.write(entry, secret);
  }
  Result<bool> remove(const platform::CredentialEntry& entry) override {
    return inner_.remove(entry);
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Until a gated call has reached the gate.
  void wait_at_the_gate() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }

  const Gate gate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_;
  platform::MemoryCredentialStore inner_;
};

}  // namespace tessaline::test_support
