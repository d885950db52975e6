#include "agent/core/config/models.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace vantle::core {

namespace {

std::vector<std::string> allEfforts() {
  return {"low", "medium", "high", "xhigh", "max", "ultracode"};
}

const std::vector<ModelInfo>& modelTable() {
  static const std::vector<ModelInfo> table{
      {"sonnet", "claude-sonnet-5", "Sonnet", 1000000, allEfforts()},
      {"opus", "claude-opus-5", "Opus", 1000000, allEfforts()},
      {"fable", "claude-fable-5", "Fable", 1000000, allEfforts()},
      {"haiku", "claude-haiku-4-5", "Haiku", 200000, {}},
  };
  return table;
}

}  // namespace

boost::json::value toJSON(const ModelInfo& m) {
  boost::json::array efforts;
  for (const std::string& e : m.efforts) efforts.emplace_back(e);
  return boost::json::object{
      {"id", m.id},
      {"modelId", m.modelId},
      {"name", m.name},
      {"context", m.context},
      {"efforts", std::move(efforts)},
  };
}

std::span<const ModelInfo> claudeModels() { return modelTable(); }

bool modelSupportsEffort(std::string_view model) {
  for (const ModelInfo& row : modelTable()) {
    bool decides = model == row.id ||
                   (!row.modelId.empty() && model.find(row.modelId) != std::string_view::npos);
    if (decides) return !row.efforts.empty();
  }
  return model.find("haiku") == std::string_view::npos;
}

}  // namespace vantle::core
