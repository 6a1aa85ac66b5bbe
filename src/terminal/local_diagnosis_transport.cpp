/*
 * Answers each call with a fixed failure and reads none of its arguments, so nothing is sent or
 * delivered from here and callers take their error path.
 */
#include "src/terminal/local_diagnosis_transport.h"

#include <string>

namespace tessaline::terminal::local_diagnosis_transport {

Result<void> check_send_lifetime(std::chrono::steady_clock::time_point,
                                 std::chrono::steady_clock::time_point,
                                 std::chrono::steady_clock::time_point,
                                 std::chrono::steady_clock::time_point) {
  // The wording leaves open whether remote work began, so a caller should not report that nothing
  // was sent.
  return fail("AI request expired. No diagnosis was accepted; remote processing may have started.");
}

Result<terminal_provider::RecordedResponse> run_local_diagnosis_transport(const TransportSettings&,
                                                                          const TransportInputs&) {
  return fail("Original provider request or credential is invalid.");
}

Result<Json> deliver_local_send(const DeliveryInputs&, terminal_provider::RecordedResponse) {
  return fail(std::string(kResultAuthorityChanged));
}

}  // namespace tessaline::terminal::local_diagnosis_transport
