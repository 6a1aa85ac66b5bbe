#include "platform/shell/chosen_location.h"

#include <string>

#include "common/url.h"

namespace tessaline::shell {

std::optional<std::filesystem::path> local_file_path(const ChosenLocation& chosen) {
  std::string path;
  if (chosen.is_local_path) {
    path = chosen.value;
  } else {
    auto url = url::parse(chosen.value);
    if (!url || url->scheme != "file" || (url->host && !url->host->empty()) ||
        url->has_opaque_path || url->query || url->fragment)
      return std::nullopt;
    path = url::percent_decode(url->pathname());
  }
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace tessaline::shell
