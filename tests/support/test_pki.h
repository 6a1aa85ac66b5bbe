// A certificate authority and one leaf certificate made for a test run with
// the openssl program, so HTTPS peers on loopback can serve a real host name
// that the client trusts through its test-only CA file.
//
// Blocking; one call per directory.
#pragma once

#include <filesystem>
#include <string>

namespace tessaline::testing {

// Writes ca.pem, leaf.pem and leaf.key for `host` into `dir`; false (with
// a test failure added) when openssl fails.
bool make_test_pki(const std::filesystem::path& dir, const std::string& host);

}  // namespace tessaline::testing
