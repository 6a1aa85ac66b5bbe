/*
 * Compares two bindings by identity and by account generation, so equal identities at generations
 * 4 and 5 still differ.
 */
#include "src/terminal/context_consent_ipc.h"

namespace tessaline::terminal::context_consent_ipc {

bool verified_authority_differs(const session::Binding& first, const session::Binding& second) {
  return !session::same_identity(first, second) ||
         first.account_generation != second.account_generation;
}

}  // namespace tessaline::terminal::context_consent_ipc
