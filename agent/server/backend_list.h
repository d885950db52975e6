// backend_list.h: every backend start-up builds, as agent/CMakeLists.txt's VANTLE_BACKENDS
// lists them; the one place that wires a backend's folder in.
#pragma once

#include <span>

#include "agent/core/turn/backend_registration.h"

namespace vantle::server {

// backendRegistrations: each backend's registration, in the order of VANTLE_BACKENDS.
std::span<const core::BackendRegistration* const> backendRegistrations();

}  // namespace vantle::server
