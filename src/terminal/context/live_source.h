// The live analysis sources of the context, consent, local-AI and
// personal-assistant features: a new capture of the caller's native shell
// compiled into the one-item version 9 live analysis context, and the proof
// that a reviewed live context is still exactly what the shell printed.
//
// The session host reads the session (it takes the session's state lock
// itself and answers the capture and its re-read); projection, redaction
// and encoding run here, outside every session lock. A failure leaves the
// session running; only its live capture may be dropped.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context {
struct ContextPreview;
}  // namespace tessaline::terminal::context

namespace tessaline::terminal::context_live {
struct Freshness;
}  // namespace tessaline::terminal::context_live

namespace tessaline::terminal::session {
class Host;
}  // namespace tessaline::terminal::session

namespace tessaline::terminal::live_source {

inline constexpr std::size_t kMostLiveRedactedBytes = 32'768;
inline constexpr std::uint64_t kLiveAnalysisBudget = 262'144;

// A new capture of the caller's session compiled into the one-item version
// 9 live analysis context, verified with capture_live_projection.
Result<context::ContextPreview> reread_live_output(session::Host& host,
                                                   const session::Binding& caller,
                                                   std::string_view attachment_id);

// Proves that a live context still matches the live output exactly; the
// freshness of the read.
Result<context_live::Freshness> capture_live_projection(session::Host& host,
                                                        const session::Binding& caller,
                                                        const context::ContextPreview& context);

// "Redacted output exceeds 32 KiB. ..." for a redacted live text above
// 32,768 bytes.
Result<void> check_live_redacted_size(std::string_view text);

}  // namespace tessaline::terminal::live_source
