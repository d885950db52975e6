/*
 * Keeps one model table, built on first use; one function hands it out as a span, the other walks
 * it in order to decide whether a name takes an effort level.
 */
#include "agent/claude/claude_models.h"

#include <string>
#include <vector>

namespace vantle::claude {

namespace {

std::vector<std::string> allEfforts() {
  return {"low", "medium", "high", "xhigh", "max", "ultracode"};
}

const std::vector<core::ModelInfo>& modelTable() {
  static const std::vector<core::ModelInfo> table{
      {"sonnet", "claude-sonnet-5", "Sonnet", 1000000, allEfforts()},
      {"opus", "claude-opus-5", "Opus", 1000000, allEfforts()},
      {"fable", "claude-fable-5", "Fable", 1000000, allEfforts()},
      {"haiku", "claude-haiku-4-5", "Haiku", 200000, {}},
  };
  return table;
}

}  // namespace

std::span<const core::ModelInfo> claudeModels() { return modelTable(); }

bool modelSupportsEffort(std::string_view model) {
  for (const core::ModelInfo& row : modelTable()) {
    bool decides = model == row.id ||
                   (!row.modelId.empty() && model.find(row.modelId) != std::string_view::npos);
    if (decides) return !row.efforts.empty();
  }
  return model.find("haiku") == std::string_view::npos;
}

}  // namespace vantle::claude
