/*
 * Keeps the modes and config options a Cursor session last reported, and brings the session to the
 * wanted mode, model and effort. Session replies enter through parseSessionReply and adopt, later
 * changes through onNotify, and apply compares that state with the wishes and sends requests just
 * for what differs. The state is shared under mu_, which is not held while a request waits for its
 * reply. An optional ModelCache is told of each option list that is stored.
 */
#include "agent/cursor/cursor_settings.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/core/turn/cli_effort.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::cursor {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A current value that is not a string reads as empty. setConfigOption has no request to make for
// an empty wanted value, so the two are not mistaken for a match.
std::string currentText(const ConfigOption& option) {
  return option.currentValue.is_string() ? std::string(option.currentValue.as_string()) : std::string();
}

// Gives nullopt when the reply has no "modes" object, which makes apply skip the mode step.
// Entries of availableModes that are not objects are passed over.
std::optional<CursorModeState> parseModes(const json::object& reply) {
  const json::object* modes = jsonObject(reply, "modes");
  if (!modes) return std::nullopt;
  CursorModeState state{.currentModeId = jsonString(*modes, "currentModeId")};
  if (const json::array* available = jsonArray(*modes, "availableModes")) {
    for (const json::value& m : *available) {
      if (m.is_object()) state.availableModes.push_back(jsonString(m.as_object(), "id"));
    }
  }
  return state;
}

}  // namespace

// A result that is not an object gives an empty reply rather than an error; setConfigOption relies
// on this when the agent acknowledges a change without sending options. Options that cannot be
// parsed do fail.
Result<CursorSessionReply> parseSessionReply(const json::value& result) {
  CursorSessionReply reply;
  if (!result.is_object()) return reply;
  const json::object& o = result.as_object();
  reply.sessionId = jsonString(o, "sessionId");
  reply.modes = parseModes(o);
  const json::value* configOptions = o.if_contains("configOptions");
  auto options = parseConfigOptions(configOptions ? *configOptions : json::value(nullptr));
  if (!options) return fail(options.error());
  const json::value* models = o.if_contains("models");
  reply.config = sessionOptions(std::move(*options), models ? *models : json::value(nullptr));
  return reply;
}

// The pointer leads into `options` and is good only while that vector is alive and unchanged; null
// when no option has the category.
const ConfigOption* firstOptionOf(const std::vector<ConfigOption>& options, std::string_view category) {
  for (const ConfigOption& o : options) {
    if (optionCategory(o) == category) return &o;
  }
  return nullptr;
}

// Any model but "auto" passes through unchecked, as setConfigOption tests whether it is offered.
// For "auto" the first match in list order wins: a choice named "Auto" with value "default[]"
// gives "default[]". Without a match the result is empty and the current model stays.
std::string wantedModelValue(const ConfigOption& option, const std::string& model) {
  if (model != "auto") return model;
  for (const ConfigValue& c : option.options) {
    if (equalsIgnoringCase(c.name, "auto") || c.value == "default[]" || c.value == "auto") return c.value;
  }
  return {};
}

CursorSettings::CursorSettings(std::string logId, std::shared_ptr<ModelCache> cache)
    : logId_(std::move(logId)), cache_(std::move(cache)) {}

void CursorSettings::storeConfig(std::vector<ConfigOption> config) {
  // Runs before the move below empties `config`, and outside mu_ so the cache's work does not hold
  // up readers of the state.
  if (cache_) cache_->remember(config);
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void CursorSettings::adopt(const CursorSessionReply& reply) {
  {
    // The block ends before storeConfig, which locks mu_ itself.
    std::lock_guard lock(mu_);
    modes_ = reply.modes;
  }
  storeConfig(reply.config);
}

void CursorSettings::onNotify(const std::string& method, const json::value& params) {
  if (method != "session/update" || !params.is_object()) return;
  const json::object* update = jsonObject(params.as_object(), "update");
  if (!update) return;
  const std::string kind = jsonString(*update, "sessionUpdate");
  if (kind == "current_mode_update") {
    std::lock_guard lock(mu_);
    // With no modes adopted there is nothing to update, so the change is dropped.
    if (modes_) modes_->currentModeId = jsonString(*update, "currentModeId");
  } else if (kind == "config_option_update") {
    const json::value* list = update->if_contains("configOptions");
    auto options = parseConfigOptions(list ? *list : json::value(nullptr));
    // An update that fails to parse leaves the stored options as they were; a good one replaces
    // the whole list.
    if (options) storeConfig(std::move(*options));
  }
}

std::vector<ConfigOption> CursorSettings::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

std::optional<CursorModeState> CursorSettings::modes() const {
  std::lock_guard lock(mu_);
  return modes_;
}

// Works on copies of the state in the order mode, model, effort and stops at the first failure.
// Steps already done stay in force on the agent.
Status CursorSettings::apply(CursorRPC& rpc, const std::string& cursorSessionId, const WantedSettings& wanted) {
  std::optional<CursorModeState> modes = this->modes();
  std::vector<ConfigOption> list = config();

  // Every permission mode other than "plan", an empty one included, maps to "agent". The request
  // is skipped when that mode is already current or the agent does not list it.
  const std::string mode = wanted.permissionMode == "plan" ? "plan" : "agent";
  if (modes && mode != modes->currentModeId &&
      std::find(modes->availableModes.begin(), modes->availableModes.end(), mode) != modes->availableModes.end()) {
    auto set = rpc.Call("session/set_mode", json::object{{"modeId", mode}, {"sessionId", cursorSessionId}},
                        timeout, 0ms);
    if (!set) return fail(set.error());
    // Locked only after the reply, since a notification handled during the call may need mu_.
    // modes_ is tested again because it may have changed since the copy was taken.
    std::lock_guard lock(mu_);
    if (modes_) modes_->currentModeId = mode;
  }

  if (const ConfigOption* model = firstOptionOf(list, "model"); model && !wanted.model.empty()) {
    // A copy, because `model` points into `list`, which is replaced below.
    const ConfigOption chosen = *model;
    auto next = setConfigOption(rpc, cursorSessionId, list, wantedModelValue(chosen, wanted.model), chosen);
    if (!next) return fail(next.error());
    // The effort option is then looked up in the list as it stands after the model change, not in
    // the earlier one.
    list = std::move(*next);
  }

  if (const ConfigOption* effort = firstOptionOf(list, "thought_level"); effort && !wanted.effort.empty()) {
    const ConfigOption chosen = *effort;
    auto next = setConfigOption(rpc, cursorSessionId, list, core::cliEffort(wanted.effort), chosen);
    if (!next) return fail(next.error());
  }
  return {};
}

// Returns the options as they stand afterwards. An empty or already current value returns `list`
// unchanged with no request, and a value not among the choices fails before anything is sent.
Result<std::vector<ConfigOption>> CursorSettings::setConfigOption(CursorRPC& rpc, const std::string& cursorSessionId,
                                                                  std::vector<ConfigOption> list,
                                                                  const std::string& value,
                                                                  const ConfigOption& option) {
  const std::string current = currentText(option);
  if (value.empty() || value == current) return list;
  bool offered = std::any_of(option.options.begin(), option.options.end(),
                             [&](const ConfigValue& c) { return c.value == value; });
  if (!offered) {
    return fail(fmt::format("Cursor no longer offers {} value {}", option.name, jsonQuote(value, JsonEscape::kRaw)));
  }
  logf("[{}] cursor: applying {} {} (was {})", logId_, option.id, jsonQuote(value, JsonEscape::kRaw),
       jsonQuote(current, JsonEscape::kRaw));
  auto reply = rpc.Call("session/set_config_option",
                        json::object{{"configId", option.id}, {"sessionId", cursorSessionId}, {"value", value}},
                        timeout, 0ms);
  if (!reply) return fail(reply.error());
  auto parsed = parseSessionReply(*reply);
  if (!parsed) return fail(parsed.error());
  std::vector<ConfigOption> next = std::move(parsed->config);
  // When the reply carries no options, the earlier list is kept and just this option's current
  // value is set to what was sent.
  if (next.empty()) {
    next = std::move(list);
    for (ConfigOption& o : next) {
      if (o.id == option.id) o.currentValue = json::string(value);
    }
  }
  storeConfig(next);
  return next;
}

}  // namespace vantle::cursor
