// Provider registry and the saved provider selection.
#include "fuzz/targets/main_records/families.h"
#include "src/terminal_provider/records/records.h"

namespace tessaline::fuzz::main_records {

void read_provider(const Parsed& input) {
  using namespace terminal_provider;
  check_record<Capabilities>(input);
  check_record<Model>(input);
  check_record<Profile>(input);
  check_record<Registry>(input);
  check_record<SelectedProfile>(input);
  check_record<RequestSource>(input);
  check_reader<Registry>(input, read_registry);
  check_reader<Profile>(input, read_profile);
  // Checked in one direction: what the named reader accepts, the table must accept with an equal
  // result. Text that only the table accepts passes without complaint, so the named reader is free
  // to be stricter.
  if (auto selected = read_selected_profile_text(input.text)) {
    auto table = records::read_json_text<SelectedProfile>(input.text);
    require(table && *table == *selected, "saved selection reads by its table");
  }
  // The profile goes out twice, as text and as the form read_profile takes, and each has to come
  // back equal to the first reading.
  if (auto profile = read_profile_text(input.text)) {
    auto again = read_profile_text(profile_text(*profile));
    require(again && *again == *profile, "written profile text reads back");
    auto value = read_profile(serialize_profile(*profile));
    require(value && *value == *profile, "written profile reads back");
  }
  // Only the provider list is written, so it is read back as a plain vector of profiles and
  // compared with registry.providers; the registry's other members play no part in this round
  // trip.
  if (auto registry = records::read_json_text<Registry>(input.text)) {
    auto again =
        records::read_json_value<std::vector<Profile>>(serialize_profiles(registry->providers));
    require(again && *again == registry->providers, "written provider list reads back");
  }
}

}  // namespace tessaline::fuzz::main_records
