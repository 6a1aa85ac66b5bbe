/*
 * Builds candidate paths from HOME or a replaceable, mutex-guarded root; the file check reads
 * candidates as given, so absolute ones go through system_path first.
 */
#include "platform/installed_programs.h"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace tessaline::platform::installed_programs {
namespace {

namespace fs = std::filesystem;

// Guards search_root(); taken alone, never with another lock.
std::mutex& root_lock() {
  static std::mutex lock;
  return lock;
}

fs::path& search_root() {
  static fs::path root = "/";
  return root;
}

}  // namespace

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home);
}

fs::path system_path(std::string_view absolute) {
  const std::lock_guard held(root_lock());
  // Joining an absolute path would discard the root, so the leading slash is dropped: "/usr/bin"
  // under "/tmp/t" gives "/tmp/t/usr/bin".
  return search_root() / fs::path(absolute).relative_path();
}

std::optional<fs::path> first_regular_file(std::span<const fs::path> candidates) {
  for (const fs::path& candidate : candidates) {
    // Keeps a failed status query from throwing: that candidate counts as not regular and the next
    // is tried.
    std::error_code error;
    if (fs::is_regular_file(fs::status(candidate, error))) return candidate;
  }
  return std::nullopt;
}

ScopedSearchRoot::ScopedSearchRoot(fs::path root) {
  const std::lock_guard held(root_lock());
  previous_ = std::exchange(search_root(), std::move(root));
}

ScopedSearchRoot::~ScopedSearchRoot() {
  const std::lock_guard held(root_lock());
  // Puts back the root this scope replaced, so nested scopes must end in reverse order.
  search_root() = std::move(previous_);
}

}  // namespace tessaline::platform::installed_programs
