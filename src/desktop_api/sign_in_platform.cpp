#include "src/desktop_api/sign_in_platform.h"

namespace tessaline::desktop_api {

Result<void> open_sign_in_url(platform::UrlOpener& opener, std::string_view url,
                              const std::function<bool()>& still_wanted, std::string_view failure) {
  switch (platform::open_url_and_wait(opener, url, still_wanted)) {
    case platform::OpenResult::opened:
      return {};
    case platform::OpenResult::not_started:
      return fail(kBrowserUnavailable);
    case platform::OpenResult::failed:
    case platform::OpenResult::abandoned:
      break;
  }
  return fail(std::string(failure));
}

}  // namespace tessaline::desktop_api
