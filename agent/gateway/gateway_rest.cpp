/*
 * Sends authorised JSON posts to the gateway and runs repeated work on a thread that stops
 * promptly on destruction.
 */
#include "agent/gateway/gateway_rest.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "agent/gateway/endpoints.h"
#include "agent/platform/log.h"

namespace vantle::gateway {

std::string loginToken(const CredentialsLoader& load) {
  if (!load) return {};
  auto creds = load();
  return creds ? creds->token : std::string();
}

Result<int> postGatewayJSON(const RestTarget& target, std::string_view path,
                            std::string_view token, std::string body,
                            std::chrono::milliseconds timeout) {
  ClientRequest req{.method = "POST", .url = target.origin + std::string(path)};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + std::string(token));
  req.body = std::move(body);
  req.timeout = timeout;
  // A target without a client of its own falls back to the default one.
  auto client = target.client ? target.client : defaultHttpClient();
  auto resp = client->send(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  return (*resp)->status;  // the reply and its connection close here, the body unread
}

PeriodicTask::PeriodicTask(std::chrono::nanoseconds period, std::function<void()> fn)
    : thread_([period, fn = std::move(fn)](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        for (;;) {
          {
            std::unique_lock lock(m);
            // The predicate is constantly false, so a spurious wake-up cannot shorten the period;
            // only time or a stop ends the wait. The lock is released before `fn` runs.
            if (cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) return;
          }
          try {
            // An exception leaving the thread would end the process; caught here, it costs one
            // run.
            fn();
          } catch (const std::exception& e) {
            logf("[gateway] periodic task failed: {}", e.what());
          }
        }
      }) {}

PeriodicTask::~PeriodicTask() {
  thread_.request_stop();
  // Waits for a running `fn`, so whatever it uses must live until then.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantle::gateway
