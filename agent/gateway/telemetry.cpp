/*
 * Buffers turn events in memory, posts them to the gateway in batches, and derives session IDs
 * from a salt kept in the data directory. recordTurn stamps and queues an event and starts a flush
 * once enough wait; flushTelemetry takes the whole buffer and posts it once, so a failed post
 * loses that batch. mu_ guards the buffer and is not held during the post.
 */
#include "agent/gateway/telemetry.h"

#include <boost/json/array.hpp>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::gateway {

namespace json = boost::json;

Result<std::string> loadTelemetrySalt(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, kTelemetrySaltFile);
  auto bytes = readFile(path);
  if (bytes && bytes->size() >= 16) return *bytes;
  // A missing file or one under 16 bytes gets a new salt; any other read error is returned, since
  // replacing a good salt would change the IDs derived from it.
  if (!bytes && !bytes.error().is(kNotFound)) return std::unexpected(bytes.error().wrap("read telemetry salt"));
  auto fresh = randomBytes(32);
  if (!fresh) return std::unexpected(fresh.error().wrap("telemetry salt"));
  (void)writeAtomicFile(path, *fresh, 0600);  // unwritable: the salt holds for this process
  return *fresh;
}

Telemetry::Telemetry(TelemetryOptions options) : o_(std::move(options)) {
  if (!o_.now) o_.now = std::chrono::system_clock::now;
}

Telemetry::~Telemetry() { flushes_.joinAll(); }

std::string Telemetry::telemetrySessionID(std::string_view sessionId) {
  // Held across the load, so concurrent first calls settle on one salt; a failed load is not kept,
  // and the next call tries again.
  std::lock_guard lock(saltMu_);
  if (!salt_) {
    auto loaded = loadTelemetrySalt(o_.dataDir);
    if (!loaded) {
      logf("[telemetry] {}", loaded.error().message());
      return {};
    }
    salt_ = std::move(*loaded);
  }
  return core::telemetrySessionIDWithSalt(*salt_, sessionId);
}

void Telemetry::recordTurn(core::TurnEvent event) {
  if (!active()) return;
  event.v = 1;
  event.ts = unixMillis(o_.now());
  size_t waiting;
  {
    std::lock_guard lock(mu_);
    buffer_.push_back(std::move(event));
    while (buffer_.size() > kTelemetryBufferLimit) buffer_.pop_front();
    waiting = buffer_.size();
  }
  if (waiting < kTelemetryFlushAt) return;
  if (o_.startFlush) {
    o_.startFlush([this] { flushTelemetry(); });
  } else {
    // If spawn refuses, the events stay buffered and the next turn tries again.
    flushes_.spawn([this] { flushTelemetry(); });
  }
}

void Telemetry::flushTelemetry() {
  std::deque<core::TurnEvent> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(buffer_);
  }
  // Turns recorded before a started flush swaps the buffer can each start another; the late ones
  // end here.
  if (taken.empty()) return;
  const std::string token = loginToken(o_.credentials);
  if (token.empty()) return;  // dropped without a word
  json::array events;
  for (const auto& e : taken) events.push_back(core::turnEventJson(e));
  std::string body = jsonEncode(json::object{{"events", std::move(events)}});
  RestTarget target = o_.route ? o_.route->gatewayREST(o_.gatewayURL)
                               : ActiveRoute().gatewayREST(o_.gatewayURL);
  auto status = postGatewayJSON(target, "/api/agents/telemetry", token, std::move(body), o_.timeout);
  if (!status) {
    logf("[telemetry] flush failed ({} events dropped): {}", taken.size(), status.error().message());
  }
}

std::vector<core::TurnEvent> Telemetry::buffered() const {
  std::lock_guard lock(mu_);
  return {buffer_.begin(), buffer_.end()};
}

}  // namespace vantle::gateway
