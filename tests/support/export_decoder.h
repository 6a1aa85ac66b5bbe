// The test-side decoder of exported recordings (no command of the product
// decodes them): opens a package with the passphrase alone, as a recipient
// would, and returns the data key's binding and every event's header text
// and plaintext. It reads the package with the plain JSON library, not with
// the product's record readers, so it checks the format independently.
//
// Not thread-safe beyond its arguments; pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::test_support {

struct DecodedEvent {
  Json header;
  std::string plaintext;
};

struct DecodedExport {
  Json manifest;  // the PortableKeyFile
  std::size_t manifest_length = 0;
  std::vector<DecodedEvent> events;
};

Result<DecodedExport> decode_export(std::span<const std::uint8_t> package,
                                    std::string_view passphrase);

}  // namespace tessaline::test_support
