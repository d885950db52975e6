// session_fields.h: the length caps of a session's free-text settings, shared by creating
// and updating a session.
//
// Every setting is stored in the session's metadata and sent in every session list, to
// every connected client, so one long name would make each list that large.
//
//   if (std::string why = overlongSessionField(fields); !why.empty()) return writeJSONError(w, why, 400);
#pragma once

#include <cstddef>
#include <string>

namespace vantle::server {

// kMaxSessionNameBytes, kMaxSessionWordBytes: the longest name, and the longest model,
// effort or permission mode, in bytes.
inline constexpr size_t kMaxSessionNameBytes = 256;
inline constexpr size_t kMaxSessionWordBytes = 128;

// SessionTextFields: the free-text settings a request gives.
struct SessionTextFields {
  const std::string& name;
  const std::string& model;
  const std::string& effort;
  const std::string& permissionMode;
};

// overlongSessionField: "name too long", "model too long", "effort too long" or
// "permissionMode too long" for the first field over its cap, in that order; "" when none is.
std::string overlongSessionField(const SessionTextFields& fields);

}  // namespace vantle::server
