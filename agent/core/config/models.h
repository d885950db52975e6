// models.h: one selectable model, as each backend lists its own (BackendInfo::models).
//
//   boost::json::value v = toJSON(ModelInfo{"haiku", "claude-haiku-4-5", "Haiku", 200000, {}});
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vantle::core {

// ModelInfo: one selectable model. JSON keys in field order; `efforts` is always written,
// as [] for a model without effort levels.
struct ModelInfo {
  std::string id;        // the short selector the phone sends ("sonnet")
  std::string modelId;   // the model's full identifier ("claude-sonnet-5")
  std::string name;      // display name
  int64_t context = 0;   // context window in tokens
  std::vector<std::string> efforts;

  bool operator==(const ModelInfo&) const = default;
};

// toJSON: `m` as a JSON object with the keys id, modelId, name, context, efforts.
boost::json::value toJSON(const ModelInfo& m);

}  // namespace vantle::core
