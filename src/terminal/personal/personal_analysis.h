// The personal assistant's analysis of one terminal, in three actions: the
// preview captures the terminal's recent output and keeps the exact text a
// send would transmit as the owner's one preview for its lifetime (an
// expiry task ends it then); the send claims that preview once, runs the
// analysis and accepts the answer only while the selection is still the
// caller's; freshness tells whether the terminal printed more since the
// capture.
//
// The owner checks run under the owner lock inside the owner's operations;
// nothing here holds a lock across a wait. The expiry task holds the owner
// weakly.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/runtime.h"
#include "platform/shell/shell.h"
#include "src/terminal/personal/analysis.h"
#include "src/terminal/personal/client_run.h"
#include "src/terminal/personal/connections.h"
#include "src/terminal/personal/personal_owner.h"
#include "src/terminal/personal/personal_preview.h"

namespace tessaline::terminal::personal_analysis {

inline constexpr std::string_view kChooseModelFirst = "Choose and save an exact model first.";
inline constexpr std::string_view kTerminalChangedDuringCapture =
    "Terminal changed during capture.";
inline constexpr std::string_view kTerminalChanged = "Terminal changed.";
inline constexpr std::string_view kResultNoLongerCurrent = "Analysis result is no longer current.";

// The session host's re-capture of the application's terminals.
personal_owner::LiveRecapture host_live_recapture(const shell::AppHandle& app);

// The preview object for `question` over a new live capture of the
// selection's terminal, kept as the owner's one preview; an expiry task
// with `expiry` is started for it.
Result<Json> prepare_personal_analysis_preview(
    const shell::AppHandle& app, const personal_owner::PersonalSelection& selection,
    std::shared_ptr<const personal_ai::PersonalConnectionLease> lease, std::string_view question,
    std::chrono::steady_clock::duration expiry);

// The send's claim: the terminal still the caller's ("Terminal changed."),
// then the preview's one send mark; the run it hands to the analysis.
Result<personal_ai::AnalysisRun> claim_personal_analysis_send(
    const shell::AppHandle& app, const personal_owner::PersonalSelection& selection,
    std::string_view request_id, personal_ai::ClientRunner* runner);

// The run's outcome accepted: the terminal still the caller's, then the
// preview check once more; {"request_id", "attachment_id", "response"}.
Result<Json> finish_personal_analysis_send(
    const shell::AppHandle& app, const personal_owner::PersonalSelection& selection,
    std::string_view request_id, personal_ai::PersonalResult<personal_ai::AssistantResponse> run);

// {captured_sequence, current_sequence, new_output_available} of the
// preview `request_id`, which need not be unsent.
Result<Json> personal_preview_freshness(const shell::AppHandle& app,
                                        const personal_owner::PersonalSelection& selection,
                                        std::string_view request_id);

// Sleeps `delay` on the runtime's workers, then cancel_if_selection_current
// with `selection`: a preview and the send under it end a lifetime after
// preparation unless something invalidated the selection first. Holding
// the owner weakly, a task still asleep keeps nothing alive.
void expire_personal_ai_selection_task(shell::Runtime& runtime,
                                       std::weak_ptr<personal_owner::PersonalOwner> owner,
                                       personal_owner::PersonalSelection selection,
                                       std::chrono::steady_clock::duration delay);

}  // namespace tessaline::terminal::personal_analysis
