// The generated context as the application shell takes it: the shell's
// access check made from the context's resolved command access, and the
// context-creation thread's body that produces both. The window and view
// labels and the origin a call is checked with are the shell's knowledge of
// the calling view (shell::Invoke), never anything in the message body.
//
// ShellAccessCheck is immutable after construction; refuse() is safe from
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/shell/shell.h"
#include "src/lib/app_context.h"

namespace tessaline::lib {

class ShellAccessCheck final : public shell::AccessCheck {
 public:
  explicit ShellAccessCheck(std::shared_ptr<const AppContext> context)
      : context_(std::move(context)) {}

  // The refusal sentence, or nothing for an admitted call.
  std::optional<std::string> refuse(const shell::Invoke& call) const override;
  bool admits(const shell::DirectCall& call) const override;

  const AppContext& context() const { return *context_; }

 private:
  std::shared_ptr<const AppContext> context_;  // keeps the tables the check reads alive
};

// The body of the context-creation thread: the generated context over the
// stored front end handed in, wrapped for the shell.
Result<shell::AppContext> generated_shell_context(StoredFrontEnd assets);

}  // namespace tessaline::lib
