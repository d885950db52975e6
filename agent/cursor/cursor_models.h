// cursor_models.h: the Cursor agent's configuration options, the model list named from
// them, and the process-wide cache of that list.
//
// A Cursor session's replies carry its choices as configuration options; the model
// option's values (a base name, often followed by parameters in brackets such as
// "[context=272k,reasoning_effort=high]") become the agent's ModelInfo list, headed by an
// "Auto" entry. The cache is filled from every session reply that carries a model option,
// or, while it is empty, by a background discovery that opens one throw-away session.
//
//   auto options = parseConfigOptions(reply.at("configOptions"));  // may fail
//   cache.remember(sessionOptions(options, reply.at("models")));
//   std::vector<core::ModelInfo> models = cache.models();
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/config/models.h"
#include "agent/platform/error.h"

namespace vantle::cursor {

struct ConfigValue {
  std::string value{};
  std::string name{};
  bool operator==(const ConfigValue&) const = default;
};

struct ConfigOption {
  std::string id{};
  std::string name{};
  std::string category{};
  std::string type{};
  boost::json::value currentValue{};
  std::vector<ConfigValue> options{};
  bool operator==(const ConfigOption&) const = default;
};

// parseConfigOption(s): one option, or a list of them; the choices come as a flat list
// or, when that holds no value, as groups of choices. A member of the wrong type fails.
Result<ConfigOption> parseConfigOption(const boost::json::value& v);
Result<std::vector<ConfigOption>> parseConfigOptions(const boost::json::value& v);

// optionCategory: "model", "thought_level" or "", by the option's id, then its category.
std::string optionCategory(const ConfigOption& option);

// sessionOptions: a session reply's option list: its configOptions, with a "model"
// option built from `models` (currentModelId, availableModels) when none is a model one.
std::vector<ConfigOption> sessionOptions(std::vector<ConfigOption> configOptions,
                                         const boost::json::value& models);

// modelParams: the parameters in the last bracket pair that ends the value.
std::map<std::string, std::string> modelParams(std::string_view value);
// modelContext: a context parameter in tokens ("272k", "1.5M"); 200,000 when empty,
// unreadable, below 1 or above ten million.
int64_t modelContext(std::string_view text);
// modelName: the display name: the base name, then " · " and the context, the
// reasoning level's label, "Thinking" and "Fast" where the parameters give them.
std::string modelName(std::string_view base, const std::map<std::string, std::string>& params);

// cursorModelList: the model list an option list gives: Auto first, then each choice of
// the first model option (Auto and default choices left out); only the current model has
// the reasoning levels. Fewer than 2 entries when the option list offers no model.
std::vector<core::ModelInfo> cursorModelList(const std::vector<ConfigOption>& options);

// ModelCache: the cached list (never emptied once filled) and the discovery's marks.
class ModelCache {
 public:
  // remember: replaces the list with what `options` give, when that holds a model.
  void remember(const std::vector<ConfigOption>& options);
  std::vector<core::ModelInfo> snapshot() const;
  // beginDiscovery: true (and marks one running, at `now`) when the list is empty, none
  // runs and the last one started at least 30 s ago.
  bool beginDiscovery(std::chrono::steady_clock::time_point now);
  void endDiscovery();

 private:
  mutable std::shared_mutex mu_;
  std::vector<core::ModelInfo> models_;
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
};

}  // namespace vantle::cursor
