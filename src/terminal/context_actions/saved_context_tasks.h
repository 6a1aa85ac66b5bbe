// The blocking tasks of the saved-context actions: a document the person
// picks pinned into the caller's scope, the sources of a saved context
// (all of them, or the one an item cites), the saved context itself, and
// the review of a saved context whose items all read exactly as saved.
// Each opens the scope's recording key (never created here)
// from "terminal-keys" and wipes it when it returns.
//
// Each runs once on the blocking pool and answers one value or one
// sentence; the stores' and the key store's sentences pass through
// unchanged. No state is kept between calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/records/enum_vocab.h"
#include "src/terminal/context/context.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/request_review.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::saved_context_tasks {

inline constexpr std::string_view kContextWorkerFailed = "Context worker failed.";
inline constexpr std::string_view kAccountChanged = "Terminal account session changed.";

inline constexpr std::string_view kPinDialogTitle =
    "Pin local UTF-8 context \u2014 encrypted copy, no upload";
inline constexpr std::string_view kFileChooserFailed = "Context file chooser failed.";

// The file the person picks in the chooser, read and stored encrypted as a
// pinned document of `kind` under the caller's account: its catalog entry,
// or nothing when no file was chosen ("Choose a local text file." for a
// location that is no local path).
[[nodiscard]] Result<std::optional<context::DocumentEntry>> pick_and_import_document(
    shell::Dialogs& dialogs, const review_tasks::ScopeStoreAccess& access,
    const session::Binding& caller,
    const std::shared_ptr<const std::atomic<std::uint64_t>>& account, records::DocumentKind kind);

// The saved context of `context_id` in the caller's scope.
[[nodiscard]] Result<context::ContextPreview> load_review_context(
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    std::string_view context_id);

// The saved context's request sources in their stored order, or, with an
// item index, the one source that item cites ("Context citation index
// invalid." past the last item).
[[nodiscard]] Result<std::vector<context::ContextSource>> load_saved_context_sources(
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    std::string_view context_id, std::optional<std::size_t> item_index);

struct PreparedReview {
  terminal_provider::RequestReview review;
  context::ContextPreview context;
};

// The review of the saved context for `destination` and `question`, while
// the caller's account is the one signed in before and after it.
[[nodiscard]] Result<PreparedReview> prepare_review_request(
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    const std::shared_ptr<const std::atomic<std::uint64_t>>& account, context::ContextPreview saved,
    const terminal_provider::SelectedProfile& destination, std::string_view question,
    const context::GraphItemMap& graph_items);

}  // namespace tessaline::terminal::saved_context_tasks
