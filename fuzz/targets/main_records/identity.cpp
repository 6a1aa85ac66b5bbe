// Device identity records of the hosted API: enrolment challenge, device,
// registered session.
#include "fuzz/targets/main_records/families.h"
#include "src/terminal_identity/identity_records.h"

namespace tessaline::fuzz::main_records {

void read_identity(const Parsed& input) {
  using namespace terminal_identity;
  check_record<Challenge>(input);
  check_record<Device>(input);
  check_record<Session>(input);
  check_reader<Challenge>(input, read_challenge);
  check_reader<Device>(input, read_device);
  check_reader<Session>(input, read_session);
  // Device and session close the loop the same way: the text is read into a record, the
  // serializer's result is read as text again, and the two records are compared. Testing again
  // first keeps a failed second read from being dereferenced.
  if (auto device = records::read_json_text<Device>(input.text)) {
    auto again = records::read_json_text<Device>(serialize_device(*device));
    require(again && *again == *device, "written device reads back");
  }
  if (auto session = records::read_json_text<Session>(input.text)) {
    auto again = records::read_json_text<Session>(serialize_session(*session));
    require(again && *again == *session, "written session reads back");
  }
  // The first read goes through the record table, but the written challenge returns through
  // read_challenge, so the table and the named reader have to agree on what the serializer writes.
  if (auto challenge = records::read_json_text<Challenge>(input.text)) {
    auto again = read_challenge(serialize_challenge(*challenge));
    require(again && *again == *challenge, "written challenge reads back");
  }
}

}  // namespace tessaline::fuzz::main_records
