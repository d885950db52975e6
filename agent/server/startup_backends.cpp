#include "agent/server/startup_backends.h"

#include <utility>

#include "agent/claude/claude_listings.h"
#include "agent/claude/discovery.h"
#include "agent/claude/transcript_find.h"
#include "agent/core/turn/backend_capabilities.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/server/backend_list.h"

namespace vantle::server {
namespace {

// firstOffered: the first answer of a backend offering `C` that has one.
template <class C, class T>
std::optional<T> firstOffered(const core::BackendRegistry& registry,
                              const std::function<std::optional<T>(const C&)>& ask) {
  for (const auto& backend : registry.all()) {
    if (const C* c = core::offered<C>(backend.get())) {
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
    if (r->fillDefaults) r->fillDefaults(file);
  }
}

void logBackendPrograms(const BackendPrograms& programs) {
  for (const core::BackendRegistration* r : backendRegistrations()) {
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
  return {.registry = registry,
          .lastRateLimit = [registry] {
            return firstOffered<core::RateLimitReport, std::string>(
                *registry, [](const core::RateLimitReport& r) { return r.LastRateLimit(); });
          },
          .usageLimits = [registry] {
            return firstOffered<core::RateLimitReport, boost::json::value>(
                *registry, [](const core::RateLimitReport& r) { return r.UsageLimits(); });
          },
          .mcpServerNames = [registry] {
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
    if (auto backend = backends.registry->find(r->name)) r->start(*backend, hub);
  }
}

DiscoveryContext discoveryListings(const core::Config& config, const core::SessionManager& manager) {
  // The home folder and the CLI's projects root are looked up at each request.
  auto places = [dir = config.projectsDir] {
    return claude::ListingPlaces{.root = claude::claudeProjectsRoot(), .home = homeDir(), .projectsDir = dir};
  };
  claude::KnownSession known = [&manager](std::string_view id) { return manager.Get(id) != nullptr; };
  return {.projects = [places] { return claude::projectsListing(places()); },
          .conversations = [places, known](std::string_view project) {
            return claude::claudeSessionsListing(places(), project, known);
          },
          .allConversations = [places, known] { return claude::allClaudeSessionsListing(places(), known); }};
}

}  // namespace vantle::server
