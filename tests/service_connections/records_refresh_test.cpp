// The token renewal parameters of a stored connection, written into the
// enclosing record's zeroising buffer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/service_connections/records.h"

namespace tessaline::service_connections {
namespace {
namespace records_refresh_test {

TEST(AssistantRecords, RefreshText) {
  SecretString out(R"({"refresh":)");
  serialize_refresh(Refresh{"client-1", SecretString("s\"e\\c"), SecretString("r\x01t")}, out);
  EXPECT_EQ(out.view(), R"({"refresh":{"client_id":"client-1","client_secret":"s\"e\\c",)"
                        R"("refresh_token":"r\u0001t"})");

  SecretString none(R"({"refresh":)");
  serialize_refresh(std::optional<Refresh>(), none);
  EXPECT_EQ(none.view(), R"({"refresh":null)");
}

}  // namespace records_refresh_test
}  // namespace
}  // namespace tessaline::service_connections
