// startup_backends.h: the backends of the server's object graph, built as `vantle run`
// builds them, so that tests have the registry the server really has.
//
// Start-up (run.cpp) makes the graph in one order: the hub, the gateway client, these
// backends, the parts the turn hooks reach (session files, history caches, thinking
// store), then the session manager holding all of them, then the message store and the
// turn loop, which read the manager. Every backend comes from its registration
// (backend_list.h), so this file names none.
//
//   core::Config config = core::loadConfig(fillBackendDefaults);      // vantle run
//   BackendPrograms programs = backendPrograms(config.file);
//   ServerBackends backends = serverBackends(config, programs, &hub, version);
//   core::SessionManager manager({.dataDir = dir,
//                                 .services = {.hub = &hub, .backends = backends.registry}});
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/backend.h"
#include "agent/server/discovery_routes.h"

namespace vantle::server {

// BackendPrograms: each backend's CLI as start-up found it, by the backend's name.
using BackendPrograms = std::map<std::string, core::DetectedCli, std::less<>>;

// backendPrograms: each backend's CLI from config.json's `file` and the backend's own
// variable (its registration's findProgram), with its version.
BackendPrograms backendPrograms(const core::ConfigFile& file);

// fillBackendDefaults: the backends' keys of config.json at first use (core::BackendDefaults).
void fillBackendDefaults(core::ConfigFile& file);

// backendPricing: the model prices of every backend (its registration's prices), in the
// order of the list.
std::shared_ptr<const core::Pricing> backendPricing();

// logBackendPrograms: the start-up log's line "<name>: ..." of each backend
// (core::describeDetectedCli).
void logBackendPrograms(const BackendPrograms& programs);

// startupRegistry: every registered backend, made with `config`, its CLI of `programs`
// (none found when absent), its events going to `hub` (null: none) and `version`, this
// build's stamp; tests use it for the registry the server really has.
std::shared_ptr<core::BackendRegistry> startupRegistry(const core::Config& config, const BackendPrograms& programs,
                                                       core::Hub* hub, const std::string& version);

// ServerBackends: the backends of the running server and what its hub and endpoints read
// of them beside the Backend core, asked of the backends that offer it
// (backend_capabilities.h): the CLIs' rate limits and the user's MCP servers.
struct ServerBackends {
  std::shared_ptr<core::BackendRegistry> registry;
  // pricing: backendPricing, for the services and the usage scanner.
  std::shared_ptr<const core::Pricing> pricing;
  // lastRateLimit: the last rate-limit event seen in this run, for a new event stream and
  // "/info"; nullopt when none.
  std::function<std::optional<std::string>()> lastRateLimit;
  // usageLimits: the limit record of "/usage" ("BackendLimits"); nullopt when none is known.
  std::function<std::optional<boost::json::value>()> usageLimits;
  // mcpServerNames: the MCP servers of the user's own MCP files, for "/info".
  std::function<std::vector<std::string>()> mcpServerNames;
};

// serverBackends: startupRegistry for the running server, with what is read beside it.
ServerBackends serverBackends(const core::Config& config, const BackendPrograms& programs, core::Hub* hub,
                              const std::string& version);

// startBackends: each backend's background work (its registration's start), once the
// sessions are loaded, what it broadcasts going through `hub`.
void startBackends(const ServerBackends& backends, core::Hub& hub);

// discoveryListings: the project and conversation listings of the phone's new-session and
// resume forms, from the first backend of `registry` that offers them
// (core::ProjectListings), each conversation marked with whether `manager` has its
// session; none when no backend offers them.
DiscoveryContext discoveryListings(const core::BackendRegistry& registry, const core::SessionManager& manager);

}  // namespace vantle::server
