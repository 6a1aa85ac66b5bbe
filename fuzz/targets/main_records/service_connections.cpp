// Service connections: the configuration and mutation arguments, read from
// a call's payload as the command reads them.
#include <memory>
#include <string>

#include "fuzz/targets/main_records/families.h"
#include "src/service_connections/records.h"

namespace tessaline::fuzz::main_records {

void read_service_connections(const Parsed& input) {
  using namespace service_connections;
  check_record<Configuration>(input);
  check_record<Mutation>(input);
  // The call's arguments as the front end sends them: the input is both
  // the configuration and the mutation payload.
  std::string arguments = "{\"configuration\":";
  arguments.append(input.text).append(",\"payload\":").append(input.text).append("}");
  const shell::InvokePayload payload{std::string_view(arguments)};
  if (auto configuration = read_service_configuration_arg(payload)) {
    auto table = records::read_json_text<Configuration>(input.text);
    require(table && *table == *configuration, "configuration argument reads by its table");
  }
  if (auto mutation = read_service_mutation_arg(payload); mutation && *mutation) {
    auto table = records::read_json_text<Mutation>(input.text);
    require(table && *table == **mutation, "mutation argument reads by its table");
  }
}

}  // namespace tessaline::fuzz::main_records
