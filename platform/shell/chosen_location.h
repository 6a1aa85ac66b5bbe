// What a dialog's chosen location means as a local file: a local path as it
// is, a file URL (no host, or an empty one) as its percent-decoded path;
// anything else, or a path holding a NUL, is no local file and each caller
// answers its own sentence.
//
// Pure; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/shell/shell.h"

namespace tessaline::shell {

std::optional<std::filesystem::path> local_file_path(const ChosenLocation& chosen);

}  // namespace tessaline::shell
