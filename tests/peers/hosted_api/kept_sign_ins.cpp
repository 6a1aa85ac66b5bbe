// The development program's sign-ins kept in a file of the run's data
// directory ({"next_session": N, "sessions": {cookie value: account id}}),
// so a restarted window finds itself signed in, as it does against the real
// service. An unreadable or malformed file is left as it is and the peer
// starts with no sign-in; it is replaced at the next sign-in.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {
namespace {

namespace file_io = platform::file_io;

constexpr std::uint64_t kKeptSignInsLimit = 1 << 20;

}  // namespace

void Peer::read_kept_sign_ins() {
  if (options_.sign_in_file.empty()) return;
  const file_io::FileIo& io = file_io::system_file_io();
  auto file = io.open_regular_for_read(options_.sign_in_file, kKeptSignInsLimit);
  if (!file) return;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size()));
  auto read = file->read_up_to(bytes);
  if (!read) return;
  const nlohmann::json kept = nlohmann::json::parse(
      bytes.begin(), bytes.begin() + static_cast<long>(*read), nullptr, false);
  if (!kept.is_object() || !kept.contains("sessions") || !kept["sessions"].is_object() ||
      !kept.value("next_session", nlohmann::json()).is_number_unsigned()) {
    std::fprintf(stderr, "hosted_api: %s is not a file of kept sign-ins; starting signed out\n",
                 options_.sign_in_file.c_str());
    return;
  }
  std::lock_guard<std::mutex> hold(state_mutex_);
  for (const auto& [cookie, account] : kept["sessions"].items())
    if (account.is_string()) sessions_[cookie] = account.get<std::string>();
  next_session_ = std::max(next_session_, kept["next_session"].get<std::uint64_t>());
}

void Peer::keep_sign_ins_locked() const {
  if (options_.sign_in_file.empty()) return;
  const nlohmann::json kept = {{"next_session", next_session_}, {"sessions", sessions_}};
  const std::string text = kept.dump();
  const file_io::FileIo& io = file_io::system_file_io();
  // A whole new file takes the name in one step: a peer ended mid-write
  // leaves the earlier sign-ins, never half a file.
  const std::string written = options_.sign_in_file + ".new";
  auto file = io.create_or_truncate_regular(written);
  const bool kept_all = file && io.write_all(file->get(), text) &&
                        io.sync_file_and_close(std::move(*file)) &&
                        io.replace_by_rename(written, options_.sign_in_file);
  if (!kept_all)
    std::fprintf(stderr, "hosted_api: the sign-ins could not be kept in %s\n",
                 options_.sign_in_file.c_str());
}

}  // namespace tessaline::test_support::hosted_api
