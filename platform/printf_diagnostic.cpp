/*
 * Answers the system adapter's inspection with a fixed refusal, and turns an exception thrown
 * inside an adapter into an ordinary failed result.
 */
#include "platform/printf_diagnostic.h"

namespace tessaline::platform {
namespace {

class UnavailablePrintfDiagnostic final : public PrintfDiagnostic {
 public:
  Result<std::string> inspect() const override { return inspect_printf_diagnostic(); }
};

}  // namespace

Result<std::string> inspect_printf_diagnostic() {
  return fail("The printf diagnostic adapter is unavailable on this platform.");
}

Result<std::string> inspect_printf_guarded(const PrintfDiagnostic& adapter,
                                           std::string_view fault_sentence) {
  try {
    return adapter.inspect();
  } catch (...) {
    return fail(std::string(fault_sentence));
  }
}

const PrintfDiagnostic& system_printf_diagnostic() {
  // Built on the first call, even when threads race, and the same object for every later caller.
  static const UnavailablePrintfDiagnostic adapter;
  return adapter;
}

}  // namespace tessaline::platform
