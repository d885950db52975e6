/*
 * Reads configuration options from JSON, sorts them into model and reasoning choices, and derives
 * a model list with names, context sizes and effort levels. Data runs from parseConfigOptions
 * through sessionOptions to cursorModelList, which splits each value's bracket parameters with
 * modelParams and hands them to modelContext and modelName. ModelCache keeps the result under a
 * shared mutex: readers copy the list, while writers and the discovery marks lock exclusively. A
 * caller that gets true from beginDiscovery must call endDiscovery, or no later discovery can
 * start.
 */
#include "agent/cursor/cursor_models.h"

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "agent/core/turn/cli_effort.h"
#include "agent/platform/json.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

constexpr int64_t kDefaultContext = 200'000;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values, which bytes of
  // non-ASCII names can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into s, so the text behind it has to stay alive while it is used.
std::string_view trim(std::string_view s) {
  const auto space = std::string_view(" \t\r\n\v\f");
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

Result<std::vector<ConfigValue>> parseValues(const json::value& v) {
  if (!v.is_array()) return fail("cursor config option: options is not a list");
  std::vector<ConfigValue> out;
  for (const json::value& item : v.as_array()) {
    if (!item.is_object()) return fail("cursor config option: a choice is not an object");
    ConfigValue c;
    JsonFieldReader r(item.as_object());
    r.str("value", c.value);
    r.str("name", c.name);
    if (!r.mismatches().empty()) return fail("cursor config option: a choice has a member of the wrong type");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Result<ConfigOption> parseConfigOption(const json::value& v) {
  if (!v.is_object()) return fail("cursor config option is not an object");
  const json::object& o = v.as_object();
  ConfigOption option;
  JsonFieldReader r(o);
  r.str("id", option.id);
  r.str("name", option.name);
  r.str("category", option.category);
  r.str("type", option.type);
  if (!r.mismatches().empty()) return fail("cursor config option has a member of the wrong type");
  // Kept as JSON of whatever type it has; cursorModelList uses it only when it is a string.
  if (const json::value* cur = o.if_contains("currentValue")) option.currentValue = *cur;
  const json::value* choices = o.if_contains("options");
  // Having no choices is not an error: absent, null and an empty list all give an option without
  // any.
  if (!choices || choices->is_null() || (choices->is_array() && choices->as_array().empty())) {
    return option;
  }
  auto flat = parseValues(*choices);
  // A failure here is not returned yet, because the elements may be groups that do not read as
  // plain choices. The error is used only when the member is not a list at all.
  if (flat) {
    for (ConfigValue& c : *flat) {
      if (!c.value.empty()) option.options.push_back(std::move(c));
    }
  }
  // One choice with a value is enough to treat the list as flat, and the entries without a value
  // have been dropped. Otherwise the same elements are read again as groups.
  if (!option.options.empty()) return option;
  // Groups: objects, each with a list of choices of its own.
  if (!choices->is_array()) return fail(flat.error());
  for (const json::value& group : choices->as_array()) {
    if (!group.is_object()) return fail("cursor config option: a group is not an object");
    const json::value* inner = group.as_object().if_contains("options");
    if (!inner || inner->is_null()) continue;
    auto values = parseValues(*inner);
    if (!values) return fail(values.error());
    // Groups are flattened in order and their own names are not kept. Unlike the flat form,
    // choices with an empty value stay in; cursorModelList skips them later.
    for (ConfigValue& c : *values) option.options.push_back(std::move(c));
  }
  return option;
}

Result<std::vector<ConfigOption>> parseConfigOptions(const json::value& v) {
  std::vector<ConfigOption> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("cursor configOptions is not a list");
  for (const json::value& item : v.as_array()) {
    auto option = parseConfigOption(item);
    // One bad option fails the whole list, so callers never get a partial one.
    if (!option) return fail(option.error());
    out.push_back(std::move(*option));
  }
  return out;
}

std::string optionCategory(const ConfigOption& option) {
  const std::string id = lower(option.id);
  // The id is tested by substring and before the category, so the id "Reasoning_Effort" with
  // category "model_config" gives "thought_level". The category below must match a whole word from
  // the lists.
  if (id.find("model") != std::string::npos) return "model";
  for (std::string_view word : {"thought", "reason", "effort"}) {
    if (id.find(word) != std::string::npos) return "thought_level";
  }
  const std::string category = lower(option.category);
  if (category == "model" || category == "model_config") return "model";
  for (std::string_view c : {"effort", "reasoning", "thought_level", "reasoning_effort"}) {
    if (category == c) return "thought_level";
  }
  return {};
}

std::vector<ConfigOption> sessionOptions(std::vector<ConfigOption> configOptions,
                                         const json::value& models) {
  for (const ConfigOption& o : configOptions) {
    // A model option among the configOptions wins, and `models` is then ignored.
    if (optionCategory(o) == "model") return configOptions;
  }
  if (!models.is_object()) return configOptions;
  const json::value* available = models.as_object().if_contains("availableModels");
  if (!available || !available->is_array() || available->as_array().empty()) return configOptions;
  // The id "model" makes optionCategory classify this option as a model one, so cursorModelList
  // treats it like one the agent sent.
  ConfigOption built{.id = "model", .name = "Model", .category = "model", .type = "select"};
  built.currentValue = json::string(jsonString(models.as_object(), "currentModelId"));
  for (const json::value& m : available->as_array()) {
    if (!m.is_object()) continue;
    built.options.push_back(
        {.value = jsonString(m.as_object(), "modelId"), .name = jsonString(m.as_object(), "name")});
  }
  configOptions.push_back(std::move(built));
  return configOptions;
}

std::map<std::string, std::string> modelParams(std::string_view value) {
  std::map<std::string, std::string> params;
  // For "m[context=272k,fast=true]" open is 1 and the size 25, so inside is the 22 characters from
  // position 2. As the value must end with "]", the bracket found lies before it and the length
  // cannot go below 0, which is what "m[]" gives.
  size_t open = value.rfind('[');
  if (open == std::string_view::npos || !value.ends_with(']')) return params;
  std::string_view inside = value.substr(open + 1, value.size() - open - 2);
  while (true) {
    size_t comma = inside.find(',');
    std::string_view piece = inside.substr(0, comma);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = lower(trim(piece.substr(0, eq)));
      // Keys are lowercased but values keep their case. A repeated key keeps its last value, and a
      // piece without "=" is ignored. The split is at the first "=", so "a=b=c" gives "b=c".
      if (!key.empty()) params[key] = std::string(trim(piece.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return params;
}

int64_t modelContext(std::string_view text) {
  std::string t = lower(trim(text));
  if (t.empty()) return kDefaultContext;
  double scale = 1;
  // The suffix is removed before the number is read: "272k" becomes 272 times 1,000, or 272,000,
  // and "1.5M" becomes 1,500,000.
  if (t.back() == 'k') {
    scale = 1e3;
    t.pop_back();
  } else if (t.back() == 'm') {
    scale = 1e6;
    t.pop_back();
  }
  char* end = nullptr;
  double n = std::strtod(t.c_str(), &end);
  // The end check rejects trailing text such as "272kb". Writing !(n > 0) instead of n <= 0 also
  // rejects NaN, which strtod accepts as input.
  if (t.empty() || end != t.c_str() + t.size() || !(n > 0) || std::isinf(n)) return kDefaultContext;
  double product = n * scale;
  // Below one token ("0.5") would truncate to a context of 0.
  if (product > 1e7 || product < 1) return kDefaultContext;
  return static_cast<int64_t>(product);
}

// The order of the parts is fixed and does not follow the brackets: "Base" with fast=true,
// reasoning_effort=high and context=272k becomes "Base · 272K · High · Fast".
std::string modelName(std::string_view base, const std::map<std::string, std::string>& params) {
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  static const std::map<std::string, std::string, std::less<>> kLevels = {
      {"none", "None"}, {"minimal", "Minimal"}, {"low", "Low"},          {"medium", "Medium"},
      {"high", "High"}, {"xhigh", "Extra High"}, {"max", "Max"}, {"ultra", "Ultra"}};
  std::vector<std::string> parts;
  if (std::string context = param("context"); !context.empty()) {
    for (char& c : context) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    parts.push_back(context);
  }
  std::string level;
  // The first key with a non-empty value decides, so reasoning_effort hides the other two.
  for (const char* key : {"reasoning_effort", "reasoning", "effort"}) {
    if (level = param(key); !level.empty()) break;
  }
  if (!level.empty()) {
    auto it = kLevels.find(lower(level));
    // A level that is not in the table is shown as the agent wrote it.
    parts.push_back(it == kLevels.end() ? level : it->second);
  }
  // The comparison is exact, and modelParams keeps the case of values, so "True" adds nothing.
  if (param("thinking") == "true") parts.push_back("Thinking");
  if (param("fast") == "true") parts.push_back("Fast");
  std::string name(base);
  for (const std::string& p : parts) name += " · " + p;
  return name;
}

std::vector<core::ModelInfo> cursorModelList(const std::vector<ConfigOption>& options) {
  // The first of each, as the settings step chooses: the agent lists its main model
  // selector before the "model_config" options that tune it.
  const ConfigOption* model = nullptr;
  const ConfigOption* reasoning = nullptr;
  for (const ConfigOption& o : options) {
    std::string category = optionCategory(o);
    if (category == "model" && !model) model = &o;
    if (category == "thought_level" && !reasoning) reasoning = &o;
  }
  std::vector<core::ModelInfo> out;
  // An empty result means no model option; with one, the list holds at least the Auto entry.
  if (!model) return out;
  std::string current = model->currentValue.is_string() ? std::string(model->currentValue.as_string()) : "";
  std::vector<std::string> levels;
  if (reasoning) {
    for (const ConfigValue& c : reasoning->options) {
      if (!c.value.empty()) levels.push_back(core::phoneEffort(c.value));
    }
  }
  out.push_back({.id = "auto", .modelId = "", .name = "Auto", .context = kDefaultContext, .efforts = {}});
  for (const ConfigValue& c : model->options) {
    // The agent's own automatic and default choices are skipped because the Auto entry above
    // already stands for them.
    if (c.value.empty() || lower(c.name) == "auto" || c.value == "default[]" || c.value == "auto") continue;
    // Not const, because params["context"] below inserts an empty text when the key is missing,
    // which modelContext turns into the default of 200,000.
    auto params = modelParams(c.value);
    out.push_back({.id = c.value,
                   .modelId = c.value,
                   .name = modelName(c.name.empty() ? c.value : c.name, params),
                   .context = modelContext(params["context"]),
                   .efforts = c.value == current && reasoning ? levels : std::vector<std::string>{}});
  }
  return out;
}

void ModelCache::remember(const std::vector<ConfigOption>& options) {
  // Built before the lock is taken, so readers do not wait for the parsing.
  std::vector<core::ModelInfo> list = cursorModelList(options);
  // A list with only Auto names no model. Storing it would replace a useful list and also stop
  // discovery, which requires an empty one.
  if (list.size() < 2) return;
  std::unique_lock lock(mu_);
  models_ = std::move(list);
}

// Returns a copy made under the shared lock, so a caller can go on using it while remember
// replaces the list.
std::vector<core::ModelInfo> ModelCache::snapshot() const {
  std::shared_lock lock(mu_);
  return models_;
}

bool ModelCache::beginDiscovery(std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(mu_);
  // The tests and the marks below share one exclusive lock, so two callers at the same moment
  // cannot both get true.
  if (running_ || !models_.empty()) return false;
  // The wait counts from the start of the last attempt, not its end. If one began at 0 s and
  // finished at 5 s without a list, a call at 20 s is refused and one at 30 s goes ahead.
  if (lastAttempt_ && now - *lastAttempt_ < std::chrono::seconds(30)) return false;
  running_ = true;
  lastAttempt_ = now;
  return true;
}

// lastAttempt_ stays set, so a discovery that found nothing still has to wait out the interval.
void ModelCache::endDiscovery() {
  std::unique_lock lock(mu_);
  running_ = false;
}

}  // namespace vantle::cursor
