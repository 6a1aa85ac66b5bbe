#include "src/desktop_api.h"

namespace tessaline::desktop_api {

Result<DesktopApiClient*> DesktopApiClient::create() { return new DesktopApiClient(); }

}  // namespace tessaline::desktop_api
