// The printf diagnostic adapter: inspects the printf executable that
// governed diagnostic commands run and yields its digest (64 lower-case
// hexadecimal digits), which the proposal, batch, grant and runbook
// preparations record as the reviewed executable's digest. This platform
// has no such adapter, so every preparation stops at it; tests put an
// adapter of their own behind the same interface to reach the steps after
// it.
//
// Thread-safety: an adapter may be asked from any thread. Blocking: callers
// run `inspect` on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tessaline::platform {

class PrintfDiagnostic {
 public:
  virtual ~PrintfDiagnostic() = default;
  // The digest of the inspected executable, or the adapter's sentence.
  virtual Result<std::string> inspect() const = 0;
};

// This platform's inspection: always "The printf diagnostic adapter is
// unavailable on this platform.".
Result<std::string> inspect_printf_diagnostic();

// An adapter's inspection where a fault inside it is the inspection's own
// refusal `fault_sentence`, never a fault of the command that asked.
Result<std::string> inspect_printf_guarded(const PrintfDiagnostic& adapter,
                                           std::string_view fault_sentence);

// The adapter whose inspection is inspect_printf_diagnostic.
const PrintfDiagnostic& system_printf_diagnostic();

}  // namespace tessaline::platform
