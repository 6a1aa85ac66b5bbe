// A certificate authority and one leaf certificate made for a test run with
// the openssl program, so HTTPS peers on loopback can serve a real host name
// that the client trusts through its test-only CA file.
//
// Blocking; one call per directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessaline::test_support {

// Writes ca.pem, leaf.pem and leaf.key for `host` into `dir`; false (with
// a test failure added) when openssl fails.
bool make_test_pki(const std::filesystem::path& dir, const std::string& host);
// The same with one leaf that serves every name in `hosts` (the first is
// its common name), for a peer that answers under several host names.
bool make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

}  // namespace tessaline::test_support
