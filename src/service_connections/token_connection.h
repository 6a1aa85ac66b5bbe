// The "connect" operation: a token the service issued to the user, chosen
// as a private file behind the "Connect source" confirmation, used exactly
// as its bytes are (no trimming), verified with the service, then saved as
// the connection's stored record under the connection lock. The save counts
// only when the store reads back exactly the written text while the account
// and the cancellation generation are unchanged; otherwise the entry is put
// back as it was (the previous secret rewritten, or deleted when there was
// none).
//
// Blocking (two dialogs, the service's verification, the store); runs on
// the blocking pool with the connection guard held by the caller. Every
// copy of the token, the written text and the previous secret is wiped.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "src/service_connections/operation.h"

namespace tessaline::service_connections {

// `generation`: the cancellation generation read when the guard was taken.
Result<ServiceConnectionResult> connect_with_token(const OperationCall& call,
                                                   std::uint64_t generation);

}  // namespace tessaline::service_connections
