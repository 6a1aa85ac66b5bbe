/*
 * Runs the openssl program three times to make a self-signed CA, a leaf key with its signing
 * request, and a leaf certificate signed by that CA, leaving the files in the caller's directory.
 */
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tests/support/process.h"

namespace tessaline::test_support {

bool make_test_pki(const std::filesystem::path& dir, const std::string& host) {
  return make_test_pki(dir, std::vector<std::string>{host});
}

bool make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  if (hosts.empty()) {
    ADD_FAILURE() << "a leaf needs a host name";
    return false;
  }
  const std::string& host = hosts.front();
  std::string names;
  // Hosts a.test and b.test give DNS:a.test,DNS:b.test; the comma comes in once names is no longer
  // empty.
  for (const std::string& name : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  auto run = [](std::vector<std::string> argv) {
    auto out = run_program(argv);
    if (out.exit_code != 0) ADD_FAILURE() << argv[1] << ": " << out.err;
    return out.exit_code == 0;
  };
  // Signing a request with openssl x509 does not by itself take over its extensions, so the host
  // names reach the leaf through this file. The temporary stream closes at the semicolon, before
  // openssl reads it.
  std::ofstream(dir / "leaf.ext") << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n";
  const std::string d = dir.string() + "/";
  // The chain stops at the first failure, since signing needs ca.key, ca.pem and leaf.csr from the
  // earlier runs.
  return run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              d + "ca.key",
              "-out",
              d + "ca.pem",
              "-days",
              "1",
              "-subj",
              "/CN=Tessaline test CA",
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign"}) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "leaf.key", "-out", d + "leaf.csr", "-subj",
              "/CN=" + host}) &&
         run({"openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey",
              d + "ca.key", "-CAcreateserial", "-out", d + "leaf.pem", "-days", "1", "-extfile",
              d + "leaf.ext"});
}

}  // namespace tessaline::test_support
