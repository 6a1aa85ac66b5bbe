#include "src/terminal_provider/records/local_validation.h"

#include <string>

// Defined (to 1) only on this file, by the CMake option, so that the
// setting changes one object and not every object that reads it.
#ifndef TESSALINE_LOCAL_AI_VALIDATION
#define TESSALINE_LOCAL_AI_VALIDATION 0
#endif

namespace tessaline::terminal_provider {

bool local_ai_validation_built() {
  return TESSALINE_LOCAL_AI_VALIDATION != 0;
}

Result<void> require_local_ai_validation(const LocalAiValidation& validation) {
  if (!validation.configured) return fail(std::string(kLocalAiValidationNotConfigured));
  return {};
}

}  // namespace tessaline::terminal_provider
