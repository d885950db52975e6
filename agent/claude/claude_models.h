// claude_models.h: the Claude CLI's built-in model list and its effort-level rule.
//
// The list is fixed at build time and shared: the backend's options point at it, nothing
// copies or changes it.
//
//   for (const core::ModelInfo& m : claudeModels()) offer(m.id, m.name);
//   if (modelSupportsEffort(session.model)) args.push_back("--effort");
#pragma once

#include <span>
#include <string_view>

#include "agent/core/config/models.h"

namespace vantle::claude {

// claudeModels: the built-in Claude models in their fixed order (sonnet, opus, fable,
// haiku). The span stays valid for the life of the process.
std::span<const core::ModelInfo> claudeModels();

// modelSupportsEffort: whether a Claude model name takes an effort level. The first row of
// claudeModels whose id equals `model`, or whose modelId occurs in `model`, decides (true
// when it lists efforts); when no row decides, true unless `model` contains "haiku".
// Case-sensitive; the empty name is true.
bool modelSupportsEffort(std::string_view model);

}  // namespace vantle::claude
