// Device enrolment in one challenge and response: the hosted API issues a
// challenge bound to the workspace, the signed-in account and the device's
// public key; the device checks it, signs its canonical JSON with the
// device key and posts the signature; the returned Device must echo the
// challenge. The device stores nothing here but the key itself (created on
// first use).
//
// Blocking (hosted API and credential store); run on the blocking pool. No
// state; concurrent enrolments are independent.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_identity/identity_records.h"

namespace tessaline::terminal_identity {

inline constexpr std::uint64_t kMaxChallengeLifetimeSeconds = 120;

Result<void> check_enrollment_challenge(const Challenge& challenge, const policy::Scope& scope,
                                        std::string_view owner_id, std::string_view public_key,
                                        std::uint64_t now);

// Everything after the argument and window checks of terminal_enroll_device.
Result<Device> enroll_device(const IdentityServices& services, std::string_view origin,
                             const policy::Scope& scope);

}  // namespace tessaline::terminal_identity
