// The `action` argument of terminal_context: the context and inference
// actions with their nested records, the personal and live actions nested
// in them, and the personal AI configuration with the provider kind (also
// read from the stored connection's text).
#include "fuzz/targets/main_records/families.h"
#include "src/terminal/diagnosis/context_live_ipc.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/personal/config.h"
#include "src/terminal/personal/personal_ipc.h"

namespace tessaline::fuzz::main_records {

void read_context_actions(const Parsed& input) {
  using namespace terminal;
  check_record<ipc::ContextAction>(input);
  check_record<ipc::PreparationRequest>(input);
  check_record<ipc::ReviewRequest>(input);
  check_record<ipc::HumanSelection>(input);
  check_record<context_request_ownership::ReviewTicket>(input);
  check_record<personal_ipc::PersonalAction>(input);
  check_record<context_live_ipc::LiveAction>(input);
  check_record<personal_ai::Configuration>(input);
  check_record<personal_ai::Provider>(input);
  check_reader<ipc::ContextAction>(input, ipc::read_context_action_tag);
  if (input.value) {
    // The nested actions arrive buffered: what the tables read there, the
    // named readers read alike.
    const records::Content content = records::content_from_json(*input.value);
    auto personal = personal_ipc::read_personal_action(content);
    auto personal_table = records::read_buffered<personal_ipc::PersonalAction>(content);
    require(personal.has_value() == personal_table.has_value() &&
                (!personal || same_record(*personal, *personal_table)),
            "personal action reads by its table");
    auto live = context_live_ipc::read_live_action_tag(content);
    auto live_table = records::read_buffered<context_live_ipc::LiveAction>(content);
    require(live.has_value() == live_table.has_value() && (!live || *live == *live_table),
            "live action reads by its table");
  }
  if (auto configuration = personal_ai::read_personal_configuration_text(input.text)) {
    const std::string text = personal_ai::write_personal_configuration(*configuration);
    require(text == dump_text(personal_ai::serialize_personal_configuration(*configuration)),
            "configuration text is its value's compact text");
    auto again = personal_ai::read_personal_configuration_text(text);
    require(again && *again == *configuration, "written configuration text reads back");
  }
  if (auto provider = personal_ai::read_provider_text(input.text)) {
    auto again = personal_ai::read_provider_text(personal_ai::serialize_provider_kind(*provider));
    require(again && *again == *provider, "written provider text reads back");
  }
}

}  // namespace tessaline::fuzz::main_records
