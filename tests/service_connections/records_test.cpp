// A saved service connection configuration differs from the one in use in
// its source, its endpoint or its permissions list, order included.
#include "src/service_connections/records.h"

#include <gtest/gtest.h>

namespace tessaline::service_connections {
namespace {
namespace records_test {

using records::Permission;

TEST(SelectionEquality, ServiceConfigurations) {
  const Configuration saved{
      Source::grafana, "https://grafana.example.com/", {Permission::read, Permission::update}};
  const Configuration cases[] = {
      {Source::github, saved.endpoint, saved.permissions},
      {saved.source, "https://grafana.example.com", saved.permissions},
      {saved.source, "https://Grafana.example.com/", saved.permissions},
      {saved.source, saved.endpoint, {Permission::update, Permission::read}},
      {saved.source, saved.endpoint, {Permission::read}},
      {saved.source, saved.endpoint, {Permission::read, Permission::update, Permission::update}},
      {saved.source, saved.endpoint, {}},
  };
  EXPECT_FALSE(service_configuration_differs(saved, saved));
  for (const Configuration& other : cases) {
    EXPECT_TRUE(service_configuration_differs(saved, other)) << other.endpoint;
    EXPECT_TRUE(service_configuration_differs(other, saved)) << other.endpoint;
  }
}

}  // namespace records_test
}  // namespace
}  // namespace tessaline::service_connections
