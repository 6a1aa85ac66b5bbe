// The bytes of a text, viewed in place, for handing literal text to the
// byte-span interfaces of ciphers, writers and screens.
//
// Pure; the view lives as long as the text it views.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaline::test_support {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tessaline::test_support
