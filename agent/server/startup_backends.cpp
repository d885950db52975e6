/*
 * Walks the list of backend registrations to find the CLIs, fill config defaults, collect prices
 * and build the registry. The name of a registration ties the steps together: it keys the map of
 * found programs and later looks up the registered backend. Once the registry exists, optional
 * features are reached by asking each backend whether it offers a capability, so the callers need
 * no knowledge of a particular backend.
 */
#include "agent/server/startup_backends.h"

#include <utility>

#include "agent/core/turn/backend_capabilities.h"
#include "agent/platform/log.h"
#include "agent/server/backend_list.h"

namespace vantle::server {
namespace {

// firstOffered: the first answer of a backend offering `C` that has one.
template <class C, class T>
std::optional<T> firstOffered(const core::BackendRegistry& registry,
                              const std::function<std::optional<T>(const C&)>& ask) {
  for (const auto& backend : registry.all()) {
    if (const C* c = core::offered<C>(backend.get())) {
      // The test is for a present optional, not a non-empty value: nullopt moves on to the next
      // backend, while an empty string would end the search. With answers nullopt, "a", "b" the
      // result is "a".
      if (auto answer = ask(*c)) return answer;
    }
  }
  return std::nullopt;
}

}  // namespace

BackendPrograms backendPrograms(const core::ConfigFile& file) {
  BackendPrograms programs;
  for (const core::BackendRegistration* r : backendRegistrations()) {
    programs.emplace(std::string(r->name), r->findProgram(file));
  }
  return programs;
}

void fillBackendDefaults(core::ConfigFile& file) {
  for (const core::BackendRegistration* r : backendRegistrations()) {
    // The hook is optional, and calling an unset one would fail; prices and start are guarded in
    // the same way.
    if (r->fillDefaults) r->fillDefaults(file);
  }
}

std::shared_ptr<const core::Pricing> backendPricing() {
  std::vector<core::ModelPrices> prices;
  for (const core::BackendRegistration* r : backendRegistrations()) {
    if (r->prices) prices.push_back(r->prices());
  }
  return std::make_shared<const core::Pricing>(std::move(prices));
}

void logBackendPrograms(const BackendPrograms& programs) {
  for (const core::BackendRegistration* r : backendRegistrations()) {
    // The map's transparent std::less<> lets the name be looked up without building a std::string
    // key.
    auto it = programs.find(r->name);
    logf("{}: {}", r->name,
         core::describeDetectedCli(it == programs.end() ? core::DetectedCli{} : it->second, r->binVariable));
  }
}

std::shared_ptr<core::BackendRegistry> startupRegistry(const core::Config& config, const BackendPrograms& programs,
                                                       core::Hub* hub, const std::string& version) {
  auto registry = std::make_shared<core::BackendRegistry>();
  for (const core::BackendRegistration* r : backendRegistrations()) {
    auto it = programs.find(r->name);
    // A backend whose CLI has no entry is still made and registered, with a default DetectedCli.
    registry->Register(r->make({.config = config,
                                .program = it == programs.end() ? core::DetectedCli{} : it->second,
                                .hub = hub,
                                .version = version}));
  }
  return registry;
}

ServerBackends serverBackends(const core::Config& config, const BackendPrograms& programs, core::Hub* hub,
                              const std::string& version) {
  auto registry = startupRegistry(config, programs, hub, version);
  // Each callback captures the shared_ptr by value, so the registry lives as long as any copy of a
  // callback, even after this struct is gone.
  return {.registry = registry,
          .pricing = backendPricing(),
          .lastRateLimit = [registry] {
            return firstOffered<core::RateLimitReport, std::string>(
                *registry, [](const core::RateLimitReport& r) { return r.LastRateLimit(); });
          },
          .usageLimits = [registry] {
            return firstOffered<core::RateLimitReport, boost::json::value>(
                *registry, [](const core::RateLimitReport& r) { return r.UsageLimits(); });
          },
          .mcpServerNames = [registry] {
            // Names are joined in registry order and not deduplicated, so a server that two
            // backends list appears twice.
            std::vector<std::string> names;
            for (const auto& backend : registry->all()) {
              if (const auto* mcp = core::offered<core::McpServerList>(backend.get())) {
                for (std::string& name : mcp->UserMcpServers()) names.push_back(std::move(name));
              }
            }
            return names;
          }};
}

void startBackends(const ServerBackends& backends, core::Hub& hub) {
  for (const core::BackendRegistration* r : backendRegistrations()) {
    if (!r->start) continue;
    // A registration whose backend is not in this registry is skipped, so a registry holding fewer
    // backends works too.
    if (auto backend = backends.registry->find(r->name)) r->start(*backend, hub);
  }
}

// The returned callbacks hold `manager` by reference, so it must outlive them; `registry` itself
// is needed only during the call.
DiscoveryContext discoveryListings(const core::BackendRegistry& registry, const core::SessionManager& manager) {
  for (const auto& backend : registry.all()) {
    const auto* listings = core::offered<core::ProjectListings>(backend.get());
    // The first backend offering the capability is chosen here for good, even if its listings
    // later turn out empty.
    if (!listings) continue;
    // The listings hold their backend, which the registry keeps for the server's life anyway.
    return {.projects = [backend, listings] { return listings->ProjectsListing(); },
            .conversations = [backend, listings, &manager](std::string_view project) {
              return listings->ConversationsListing(project, manager);
            },
            .allConversations = [backend, listings, &manager] { return listings->AllConversationsListing(manager); }};
  }
  return {};
}

}  // namespace vantle::server
