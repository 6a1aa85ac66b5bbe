// Whether this build validates the owned local AI runtime: a setting fixed
// when the program is built (the CMake option TESSALINE_LOCAL_AI_VALIDATION),
// off in the shipped build. Without it the local AI setup, the runtime start,
// the live review and the local send refuse with
// kLocalAiValidationNotConfigured before they reach the runtime.
//
// The paths take a LocalAiValidation value whose default is the build's
// setting, so that one test tree reaches both answers.
//
// Immutable values; safe from any thread.
#pragma once

#include <string_view>

#include "common/result.h"

namespace tessaline::terminal_provider {

inline constexpr std::string_view kLocalAiValidationNotConfigured =
    "Local AI validation is not configured in this build.";

// The build's setting.
bool local_ai_validation_built();

struct LocalAiValidation {
  bool configured = local_ai_validation_built();
};

// Nothing when validation is configured, else kLocalAiValidationNotConfigured.
[[nodiscard]] Result<void> require_local_ai_validation(const LocalAiValidation& validation);

}  // namespace tessaline::terminal_provider
