// cursor_settings.h: a Cursor session's mode and configuration options, and bringing them
// in line with the agent session's permission mode, model and reasoning effort.
//
// The agent reports its modes and options in the replies to "session/new", "session/load"
// and "session/set_config_option", and changes them later by "current_mode_update" and
// "config_option_update" notifications; CursorSettings keeps the latest of each. Before
// every prompt `apply` sends "session/set_mode" and "session/set_config_option" for what
// differs, in that order: mode, model, effort. Every option list that names models also
// refreshes the model cache.
//
//   auto reply = parseSessionReply(*result);          // fails on a malformed option
//   settings.adopt(*reply);
//   Status st = settings.apply(rpc, cursorId, {.permissionMode = "plan", .model = "auto"});
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cursor/cursor_models.h"
#include "agent/cursor/cursor_rpc.h"

namespace vantle::cursor {

// CursorModeState: the session's current mode and the ids of the modes it offers.
struct CursorModeState {
  std::string currentModeId{};
  std::vector<std::string> availableModes{};
};

// CursorSessionReply: what a session reply carries; `config` is sessionOptions of its
// configOptions and models.
struct CursorSessionReply {
  std::string sessionId{};
  std::optional<CursorModeState> modes{};
  std::vector<ConfigOption> config{};
};

// parseSessionReply: a null result is an empty reply; an option that does not decode fails.
Result<CursorSessionReply> parseSessionReply(const boost::json::value& result);

// WantedSettings: the agent session's side.
struct WantedSettings {
  std::string permissionMode{};
  std::string model{};
  std::string effort{};
};

// firstOptionOf: the first option of `category` ("model" or "thought_level"), or null.
// The agent lists its options in its order of priority; a "model_config" option (also
// counted as "model") tunes the main selector, which comes before it.
const ConfigOption* firstOptionOf(const std::vector<ConfigOption>& options, std::string_view category);

// wantedModelValue: the value to choose for `model` in the model option: the model
// itself, or for "auto" the option's Auto choice ("" when it offers none).
std::string wantedModelValue(const ConfigOption& option, const std::string& model);

class CursorSettings {
 public:
  // `logId` names the agent session in the log; `cache` may be null (nothing recorded).
  CursorSettings(std::string logId, std::shared_ptr<ModelCache> cache);

  // adopt: a session reply's modes and options become the current ones.
  void adopt(const CursorSessionReply& reply);
  // onNotify: "current_mode_update" and "config_option_update" of a "session/update".
  void onNotify(const std::string& method, const boost::json::value& params);

  // apply: mode, then model, then effort; the first failure is returned unchanged.
  Status apply(CursorRPC& rpc, const std::string& cursorSessionId, const WantedSettings& wanted);

  // setConfigOption: chooses `value` for `option` unless it is empty or already current;
  // the option list that follows. "Cursor no longer offers <name> value "<value>"" when the
  // option has no such choice.
  Result<std::vector<ConfigOption>> setConfigOption(CursorRPC& rpc, const std::string& cursorSessionId,
                                                    std::vector<ConfigOption> list, const std::string& value,
                                                    const ConfigOption& option);

  std::vector<ConfigOption> config() const;
  std::optional<CursorModeState> modes() const;

  std::chrono::milliseconds timeout{15'000};  // each set call

 private:
  void storeConfig(std::vector<ConfigOption> config);

  std::string logId_;
  std::shared_ptr<ModelCache> cache_;
  mutable std::mutex mu_;  // the two below; held only around them
  std::optional<CursorModeState> modes_;
  std::vector<ConfigOption> config_;
};

}  // namespace vantle::cursor
