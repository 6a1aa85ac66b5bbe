/*
 * Turns a connection's provider into a list of model ids, or into a failure's sentence. The
 * provider decides between a check of its official client and an HTTP listing; what was found may
 * then give way because the run was cancelled or its selection moved on while it waited. One last
 * selection test guards the answer.
 */
#include "src/terminal/personal/personal_discovery.h"

#include <string>
#include <utility>
#include <vector>

#include "src/desktop_api.h"
#include "src/terminal/personal/codex_road.h"
#include "src/terminal/personal/grok_road.h"
#include "src/terminal/personal/http.h"
#include "src/terminal/personal/personal_session.h"

namespace tessaline::terminal::personal_discovery {

namespace {

using personal_ai::PersonalFailure;
using personal_ai::PersonalResult;
using personal_ai::Provider;
using Models = std::vector<std::string>;

// A cancel or a change that came while the models were found wins over
// what was found, failure or not.
PersonalResult<Models> unless_overtaken(const personal_ai::ClientRunContext& context,
                                        PersonalResult<Models> found) {
  if (context.selection.cancel->is_cancelled()) {
    return std::unexpected(PersonalFailure::request_cancelled());
  }
  // Either a stale lease or a selection without its owned session is enough to drop the models.
  if (!context.lease->is_current() ||
      !personal_session::owned_session_from_state(context.app, context.selection)) {
    return std::unexpected(PersonalFailure::selection_changed());
  }
  return found;
}

PersonalResult<Models> find_models(const personal_ai::ClientRunContext& context) {
  const personal_ai::PersonalConnectionLease& lease = *context.lease;
  switch (lease.provider()) {
    case Provider::codex:
      // Every client run has checked the cancel and the selection already.
      return personal_ai::check_codex_client(context);
    case Provider::grok: {
      auto listed = personal_ai::check_grok_client(context);
      // A failed client check goes back as it is; only a list it did find is held against a cancel
      // or change.
      if (!listed) return listed;
      return unless_overtaken(context, std::move(listed));
    }
    default: {
      // The shared handle is gone after this statement; the reference stays good because the
      // application keeps its owner alive.
      const auto& owner = *personal_owner::selection_owner(context.selection);
      auto listed = personal_ai::list_personal_ai_models(
          *context.selection.cancel, lease, context.app, context.selection,
          personal_ai::PersonalTimers::starting_now(personal_ai::kPersonalListingTimeout,
                                                    *owner.clock),
          lease.destination() + "/models");
      return unless_overtaken(context, std::move(listed));
    }
  }
}

}  // namespace

Result<Json> discover_personal_models(const personal_ai::ClientRunContext& context) {
  auto models = personal_ai::personal_result(find_models(context));
  if (!models) return fail(models.error());
  // Covers every provider, the Codex path included, which returns without passing
  // unless_overtaken.
  if (!personal_session::owned_session_from_state(context.app, context.selection)) {
    return fail(std::string(kConnectionTestNoLongerCurrent));
  }
  Json answer = Json::object();
  answer["models"] = std::move(*models);
  answer["verified"] = true;
  return answer;
}

}  // namespace tessaline::terminal::personal_discovery
