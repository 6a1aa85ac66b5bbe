// `remote::Profile`: a saved remote terminal connection (SSH, SSH through
// AWS, or an AWS Session Manager shell, optionally over a Tailscale peer),
// the optional `profile` argument of terminal_remote_profiles and the
// stored form of a workspace's profiles.
//
// Reading checks JSON types only: every route carries all ten connection
// fields, and the route's rules are applied before a profile is stored or
// used. The last three fields may be left out (object) or left off the end
// (array) and then take their defaults.
//
// Plain data and stateless readers; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::remote {

struct Profile {
  std::string id;
  std::string label;
  std::string mode;  // "ssh", "aws_ssh" or "ssm"
  std::string aws_profile;
  std::string region;
  std::string instance_id;
  std::string jump_user;
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  std::string transport = "encrypted";  // or "tailscale"
  std::string tailnet;
  std::string peer_id;

  friend bool operator==(const Profile&, const Profile&) = default;
};

constexpr auto describe_record(records::RecordTag<Profile>) {
  using records::defaulted, records::field;
  return records::record<Profile>(
      "Profile", field("id", &Profile::id), field("label", &Profile::label),
      field("mode", &Profile::mode), field("aws_profile", &Profile::aws_profile),
      field("region", &Profile::region), field("instance_id", &Profile::instance_id),
      field("jump_user", &Profile::jump_user), field("host", &Profile::host),
      field("user", &Profile::user), field("port", &Profile::port),
      defaulted("transport", &Profile::transport), defaulted("tailnet", &Profile::tailnet),
      defaulted("peer_id", &Profile::peer_id));
}

}  // namespace tessaline::terminal::remote
