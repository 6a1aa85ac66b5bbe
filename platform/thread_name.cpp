#include "platform/thread_name.h"

#include <pthread.h>

namespace tessaline::platform {

std::string os_thread_name(std::string_view full_name) {
  if (full_name.size() <= kOsThreadNameLimit) return std::string(full_name);
  std::size_t end = kOsThreadNameLimit;
  // Step back over continuation bytes so that the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(full_name[end]) & 0xC0) == 0x80) --end;
  return std::string(full_name.substr(0, end));
}

void name_current_thread(std::string_view full_name) {
  const std::string name = os_thread_name(full_name);
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace tessaline::platform
