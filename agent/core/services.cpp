/*
 * Fills the null pointers of a Services from a fresh default one, and keeps one shared instance
 * for unmanaged sessions.
 */
#include "agent/core/services.h"

namespace vantle::core {

Services withDefaults(Services s) {
  Services d;
  if (!s.backends) s.backends = d.backends;
  if (!s.gateway) s.gateway = d.gateway;
  if (!s.activity) s.activity = d.activity;
  if (!s.pricing) s.pricing = d.pricing;
  return s;
}

const Services& noServices() {
  static const Services none;
  return none;
}

}  // namespace vantle::core
