/*
 * Converts provider records to and from JSON by handing each type to the shared record templates,
 * which take the member names from the `describe_record` overloads. A reader passes a failure on
 * in its `Result`; the writers return plain values and have no error path.
 */
#include "src/terminal_provider/records/records.h"

#include "src/records/compact_text.h"

namespace tessaline::terminal_provider {

Result<Registry> read_registry(const Json& value) {
  return records::read_json_value<Registry>(value);
}

Result<SelectedProfile> read_selected_profile_text(std::string_view text) {
  return records::read_json_text<SelectedProfile>(text);
}

Result<Profile> read_profile(const Json& value) {
  return records::read_json_value<Profile>(value);
}

Result<Profile> read_profile_text(std::string_view text) {
  return records::read_json_text<Profile>(text);
}

Json serialize_profile(const Profile& profile) {
  return records::write_json(profile);
}

std::string profile_text(const Profile& profile) {
  return records::write_compact_text(profile);
}

Json serialize_profiles(const std::vector<Profile>& profiles) {
  return records::write_json(profiles);
}

}  // namespace tessaline::terminal_provider
