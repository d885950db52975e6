// backend_registration.h: what start-up needs to know of one backend, given by its folder.
//
// Each backend's folder holds one BackendRegistration (its <name>_registration.cpp); the
// server's start-up walks the list of them (server/backend_list.h) to find each CLI, fill
// config.json's first-use keys, build the backends and start their background work, so
// that nothing outside the folder names a backend.
//
// A new backend is its folder, agent/<name>/, and its name in agent/CMakeLists.txt's
// VANTLE_BACKENDS: the folder holds its Backend (backend.h, with the capabilities of
// backend_capabilities.h that it offers), its CLI lookup, its models and prices, its
// <name>_registration.h declaring `const core::BackendRegistration& registration();` in
// vantle::<name>, and its own tests; the CMake list builds the folder's library, links it
// into the server and puts the registration on start-up's list. The first of the list is
// the default backend, that of every session whose backend field is empty.
//
//   const core::BackendRegistration& claude = claude::registration();
//   core::DetectedCli cli = claude.findProgram(config.file);
//   std::shared_ptr<core::Backend> backend = claude.make({.config = config, .program = cli});
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/config/pricing.h"

namespace vantle::core {

class Backend;
class Hub;

// BackendStart: what start-up hands a backend's factory: the run's configuration, the
// backend's CLI as findProgram found it, the hub its events go to (null in tests) and this
// build's stamp.
struct BackendStart {
  const Config& config;
  DetectedCli program{};
  Hub* hub = nullptr;
  std::string version{};
};

// BackendRegistration: one backend as start-up builds it.
struct BackendRegistration {
  // name: the name the backend is registered under, a session's `backend` field.
  std::string_view name;
  // configKey: the key of config.json that names its CLI (ConfigFile::programs).
  std::string_view configKey;
  // binVariable: the environment variable that names its CLI, before config.json.
  const char* binVariable;
  // findProgram: its CLI from the variable, config.json and where it is installed, with
  // the version it reports.
  DetectedCli (*findProgram)(const ConfigFile& file);
  // fillDefaults: completes its key of config.json at first use; null for none.
  void (*fillDefaults)(ConfigFile& file);
  // make: the backend of the running server.
  std::shared_ptr<Backend> (*make)(const BackendStart& start);
  // start: its background work, once the sessions are loaded; `hub` takes what it
  // broadcasts. Null for none.
  void (*start)(Backend& backend, Hub& hub);
  // prices: its models' prices and context windows, start-up's part of core::Pricing;
  // null for none.
  const ModelPrices& (*prices)();
};

}  // namespace vantle::core
