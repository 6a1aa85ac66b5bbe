// Whether one local AI request is still current, checked at every
// checkpoint of the local send: not cancelled, before both of its
// deadlines, its retained review's diagnosis request still current and
// still the review it started with, the retained review's and the caller's
// checks, the owned runtime's identity, and the flag and the deadlines once
// more.
//
// Thread-safety: reads the cancel flag atomically and takes the request
// owner's lock only to read its retained diagnosis request; the caller
// holds neither that lock nor the local AI slot's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/diagnosis_transport.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::local_request_check {

using terminal_provider::kRequestCancelled;
using terminal_provider::kRequestExpired;

// The state of one local AI request captured when it started.
struct LocalRequestCapture {
  std::shared_ptr<diagnosis_request::CancelSignal> cancel;
  std::chrono::steady_clock::time_point first_deadline;
  std::chrono::steady_clock::time_point second_deadline;
  std::weak_ptr<context_request_ownership::LocalRequestOwner> owner;
  session::Binding authority;
  std::string review_id;
  std::function<Result<void>()> retained_check;  // none: passes
  std::function<Result<void>()> caller_check;    // none: passes
  context_local_setup::OwnedRuntimeIdentity identity;
  const Clock* clock = &system_clock();  // monotonic; not owned
};

[[nodiscard]] Result<void> check_local_request_current(const LocalRequestCapture& capture);

}  // namespace tessaline::terminal::local_request_check
