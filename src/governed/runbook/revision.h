// The checks every runbook path stands on: the reviewed revision document
// (manifest, sources, steps, reviews) against the workspace and the signed-
// in user, the exact command text of one step, which may only print one of
// three review marker literals, the source binding of a step command
// selection, and a retained dependency review that must still be current.
//
// Each check is a pure function over values the caller holds; it repairs
// nothing and fills in no default. Every refusal is the conditions sentence
// (kRunbookSourceRefusal), except that a digest that cannot be formed
// returns the canonical writer's own sentence.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "src/governed/runbook/dependency_review.h"
#include "src/governed/runbook/selection.h"
#include "src/records/workspace_scope.h"

namespace tessaline::terminal_runbook {

// The review marker literals, tried in this order. Each is compared as its
// whole byte string (never by a stated length), so every path that checks
// a printed literal agrees on which commands are reviewed.
inline constexpr std::array<std::string_view, 3> kReviewMarkerLiterals = {
    "VAREX_REVIEW_OK", "VAREX_REVIEW_READY", "Varex Works"};

// The one command text that prints `literal`:
// /usr/bin/printf '%s' '<literal>'
std::string review_marker_command(std::string_view literal);

// The literal of kReviewMarkerLiterals that `text` is byte for byte, or an
// empty view.
std::string_view match_review_marker_literal(std::string_view text);

// The manifest's steps (a view into the entry) once the entry, its
// manifest, sources, steps and reviews keep every rule.
Result<std::span<const Json>> parse_runbook_revision(const Json& entry, const policy::Scope& scope,
                                                     std::string_view actor_id);

// The review marker literal the step's command text prints, once the text
// (at most 8,192 bytes) has exactly the given SHA-256 and is the object
// {command, source_id, note} of one allowed source.
Result<std::string_view> check_runbook_step_command(std::string_view text,
                                                    std::string_view source_command_digest,
                                                    std::span<const Json> allowed_source_ids);

// The selection's step address and limits: identifiers, digests, canonical
// UUIDs, revision 1 to 128, command index at most 127, timeout 1 to 30 s,
// output limit 1 to 1,048,576 bytes.
Result<void> check_runbook_source_binding(const Selection& selection);

// The retained review's digest while its prerequisites are met, its source
// and source-state digest equal the given ones, its steps equal the
// current conditions response's snapshot steps and it is at most 120
// seconds old.
Result<std::string_view> check_dependency_review_current(
    const terminal_runbook_dependencies::DependencyReview& review, const Json& source,
    std::string_view source_state_digest, const Json& conditions, std::uint64_t now);

}  // namespace tessaline::terminal_runbook
