// PolicyBoundary: the managed state of the policy boundary. It holds no
// fields; the verification and evaluation it stands for are pure functions
// of the policy library. Nothing shuts it down.
#pragma once

namespace tessaline::policy {

struct PolicyBoundary {};

}  // namespace tessaline::policy
