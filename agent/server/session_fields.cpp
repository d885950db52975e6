/*
 * Compares each text setting's byte length with its cap and stops at the first excess; a 256-byte
 * name passes, a 257-byte one fails.
 */
#include "agent/server/session_fields.h"

namespace vantle::server {

std::string overlongSessionField(const SessionTextFields& f) {
  if (f.name.size() > kMaxSessionNameBytes) return "name too long";
  if (f.model.size() > kMaxSessionWordBytes) return "model too long";
  if (f.effort.size() > kMaxSessionWordBytes) return "effort too long";
  if (f.permissionMode.size() > kMaxSessionWordBytes) return "permissionMode too long";
  return "";
}

}  // namespace vantle::server
