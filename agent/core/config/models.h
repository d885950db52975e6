// models.h: the built-in Claude model list and the effort-level rule.
//
// The list is fixed at build time and shared: Config::models points at it, nothing copies
// or changes it.
//
//   for (const ModelInfo& m : claudeModels()) offer(m.id, m.name);
//   if (modelSupportsEffort(session.model)) args.push_back("--effort");
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// claudeModels: the built-in Claude models in their fixed order (sonnet, opus, fable,
// haiku). The span stays valid for the life of the process.
std::span<const ModelInfo> claudeModels();

// modelSupportsEffort: whether a Claude model name takes an effort level. The first row of
// claudeModels whose id equals `model`, or whose modelId occurs in `model`, decides (true
// when it lists efforts); when no row decides, true unless `model` contains "haiku".
// Case-sensitive; the empty name is true.
bool modelSupportsEffort(std::string_view model);

}  // namespace vantle::core
