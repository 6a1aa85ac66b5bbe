// Where the outside programs the user installed (the connections' clients,
// the assistant's clients, the Tailscale client) are looked for, and the one
// file check every such search makes.
//
// Only fixed candidates are asked, each by one metadata query: the
// executable search path is never consulted, so a program planted earlier
// on PATH never runs. After each search's own list comes the directory
// where Linux distributions install their packages' programs, "/usr/bin"
// (Debian's awscli, Tailscale's own Linux packages): it stands where
// "/opt/homebrew/bin" stands for a Mac's package manager.
//
// The absolute candidates are read under the search root, "/" in the
// program. A test points the root at a directory of its own
// (ScopedSearchRoot), so that what the host has installed never decides
// its answer.
//
// Thread-safety: every function may run on any thread; the root is read
// under its own lock. A ScopedSearchRoot is made and ended by a test while
// no search runs.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace tessaline::platform::installed_programs {

// Searched after each search's own candidates.
inline constexpr std::string_view kDistributionDirectory = "/usr/bin";

// The program's own HOME, or nothing when it is not set: a search that
// needs it then tries no candidate at all.
std::optional<std::filesystem::path> home_directory();

// `absolute` (a path from "/") as the search reads it: under the root.
std::filesystem::path system_path(std::string_view absolute);

// The first candidate that names a regular file, links followed (a
// directory does not count); nothing when none does.
std::optional<std::filesystem::path> first_regular_file(
    std::span<const std::filesystem::path> candidates);

// For tests: while it lives, absolute candidates are read under `root`.
class ScopedSearchRoot {
 public:
  explicit ScopedSearchRoot(std::filesystem::path root);
  ~ScopedSearchRoot();
  ScopedSearchRoot(const ScopedSearchRoot&) = delete;
  ScopedSearchRoot& operator=(const ScopedSearchRoot&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace tessaline::platform::installed_programs
