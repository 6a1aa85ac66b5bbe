// The check the hosted API stand-in makes of every device-signed record: an
// Ed25519 signature (unpadded base64url) by the device's enrolled key over
// the record's canonical JSON, after "<domain tag>\n" when the record is
// signed under a tag.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaline::test_support::hosted_api {

bool device_signature_valid(const std::string& public_key, const nlohmann::json& signature,
                            const nlohmann::json& record, std::string_view domain_tag = {});

}  // namespace tessaline::test_support::hosted_api
