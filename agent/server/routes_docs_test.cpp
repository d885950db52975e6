// The route table of docs/api.md is the server's own: the same rows in the same order, each
// with its prefixes and guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/config/config_test_support.h"
#include "agent/server/routes.h"
#include "tests/markdown_table.h"

namespace vantle::server {
namespace {

struct DocumentedRoute {
  std::string path;
  std::string prefixes;
  std::string guard;
  bool operator==(const DocumentedRoute&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DocumentedRoute& r) {
  return os << r.path << " | " << r.prefixes << " | " << r.guard;
}

// documentedRoute: a table row as docs/api.md writes it.
DocumentedRoute documentedRoute(const RouteSpec& row) {
  const char* guard = row.guard == RouteGuard::kToken ? "token"
                      : row.guard == RouteGuard::kNone ? "none"
                                                       : "own check";
  return {"`" + std::string(row.path) + "`",
          row.scope == RouteScope::kVersioned ? "/v2 and /api" : "bare", guard};
}

TEST(RouteDocs, ApiReferenceListsTheRouteTableInOrder) {
  const std::string file = std::string(VANTLE_SOURCE_DIR) + "/docs/api.md";
  const auto text = core::testing::readText(file);
  ASSERT_TRUE(text) << file;
  const auto table = markdown::section(*text, "## Route table");
  ASSERT_TRUE(table) << "no \"## Route table\" section in " << file;

  std::vector<DocumentedRoute> documented;
  for (const auto& cells : markdown::tableRows(*table)) {
    if (cells.size() < 3 || !cells[0].starts_with("`/")) continue;  // the header row
    documented.push_back({cells[0], cells[1], cells[2]});
  }
  std::vector<DocumentedRoute> served;
  for (const RouteSpec& row : kRouteTable) served.push_back(documentedRoute(row));
  EXPECT_EQ(documented, served) << "docs/api.md's route table differs from kRouteTable";
}

}  // namespace
}  // namespace vantle::server
