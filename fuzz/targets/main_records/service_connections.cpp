// Service connections: the configuration and mutation records. The call's
// arguments that carry them are read through the command table by the
// command-arguments target.
#include "fuzz/targets/main_records/families.h"
#include "src/service_connections/records.h"

namespace tessaline::fuzz::main_records {

void read_service_connections(const Parsed& input) {
  using namespace service_connections;
  check_record<Configuration>(input);
  check_record<Mutation>(input);
}

}  // namespace tessaline::fuzz::main_records
