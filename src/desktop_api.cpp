#include "src/desktop_api.h"

namespace tessaline::desktop_api {

Result<std::unique_ptr<DesktopApiClient>> DesktopApiClient::create() {
  return std::make_unique<DesktopApiClient>();
}

}  // namespace tessaline::desktop_api
