/*
 * Logs this machine in to the gateway by one of two routes and stores the result. The device route
 * asks for a code, shows it and polls until a token comes, the code expires or Ctrl+C is pressed.
 * The browser route listens on the loopback address and waits for the browser to bring the token
 * to /callback. Both refuse to start while a needed address is a placeholder, and both write the
 * credentials before the configuration, so a failed save leaves config.json as it was.
 */
#include "agent/cli/login.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/cli/cli_settings.h"
#include "agent/cli/interrupt_watch.h"
#include "agent/cli/process_control.h"
#include "agent/gateway/endpoints.h"
#include "agent/gateway/gateway_settings.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/platform/text.h"
#include "agent/server/version.h"

namespace vantle::cli {

namespace {

using namespace std::chrono_literals;

// kRequestTimeout: the bound of each single request to the gateway.
constexpr auto kRequestTimeout = 30s;

struct DeviceCode {
  std::string userCode{}, deviceSecret{}, verificationUrl{};
  // Both in seconds. A missing number arrives as 0: expiresIn 0 ends the login before the first
  // poll, and a pollInterval below 1 is replaced by 5.
  int64_t expiresIn = 0, pollInterval = 0;
};

// A missing key and a value of another type both give "", so callers need a single emptiness test.
std::string stringField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Gives 0 for a missing key, a non-number and a number that int64_t cannot hold exactly, such as
// 2.5.
int64_t intField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_number()) return 0;
  boost::system::error_code ec;
  const auto n = v->to_number<int64_t>(ec);
  return ec ? 0 : n;
}

Result<boost::json::object> parseObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return fail(ec.message());
  if (!v.is_object()) return fail("not a JSON object");
  return std::move(v.as_object());
}

// An error means that no response came; the HTTP status is left for the caller to check. The stop
// token takes Ctrl+C into the request, which would otherwise be bound by kRequestTimeout alone.
Result<std::unique_ptr<ClientResponse>> postJSON(const std::string& url, std::string body,
                                                 std::stop_token stop) {
  static const HttpClient client;
  ClientRequest req{.method = "POST", .url = url};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", server::kUserAgent);
  req.body = std::move(body);
  req.timeout = kRequestTimeout;
  req.stop = std::move(stop);
  return client.send(std::move(req));
}

Result<DeviceCode> requestDeviceCode(const std::string& origin, std::stop_token stop) {
  auto resp = postJSON(origin + "/auth/device/code", "", std::move(stop));
  if (!resp) return fail(resp.error().wrap("failed to request device code"));
  if ((*resp)->status != 200) {
    return fail(fmt::format("device code request failed: HTTP {}", (*resp)->status));
  }
  // 1 << 20 limits the reply to 1 MiB.
  auto text = (*resp)->readAll(1 << 20);
  if (!text) return fail(text.error().wrap("failed to parse device code response"));
  auto o = parseObject(*text);
  if (!o) return fail(o.error().wrap("failed to parse device code response"));
  return DeviceCode{.userCode = stringField(*o, "userCode"),
                    .deviceSecret = stringField(*o, "deviceSecret"),
                    .verificationUrl = stringField(*o, "verificationUrl"),
                    .expiresIn = intField(*o, "expiresIn"),
                    .pollInterval = intField(*o, "pollInterval")};
}

// Tells three cases apart: completed with a token; not completed with a message to show; and both
// unset, which means the user has not confirmed yet.
struct PollResult {
  std::string token{}, slug{};
  bool completed = false;
  std::string message{};
};

// Has no error result: each failure becomes a message and the caller polls again, so a short
// network outage does not end the login.
PollResult pollDeviceCode(const std::string& origin, const std::string& secret,
                          std::stop_token stop) {
  boost::json::object body{{"deviceSecret", secret}};
  auto resp = postJSON(origin + "/auth/device/poll", jsonEncode(body), std::move(stop));
  if (!resp) {
    return {.message = fmt::format("cannot reach {}: {} — retrying", origin,
                                   resp.error().message())};
  }
  switch ((*resp)->status) {
    case 200: {
      auto text = (*resp)->readAll(1 << 20);
      // Folds a failed read and a failed parse into one result, so a single message serves both.
      auto o = text ? parseObject(*text) : Result<boost::json::object>(fail(text.error()));
      if (!o) {
        return {.message = fmt::format("unreadable gateway response: {} — retrying",
                                       o.error().message())};
      }
      // Any other status, or none at all, counts as still waiting.
      if (stringField(*o, "status") != "completed") return {};
      PollResult done{.token = stringField(*o, "token"), .slug = stringField(*o, "slug"),
                      .completed = true};
      // A completion without a token would store a login that every gateway call refuses.
      if (done.token.empty()) return {.message = "the gateway sent no token — retrying"};
      return done;
    }
    // This answer and 410 do not end the loop either; the message tells the user to stop it.
    case 404:
      return {.message = "The gateway does not know this code. Press Ctrl+C and run `vantle "
                         "login` again."};
    case 410:
      return {.message = "This code expired. Press Ctrl+C and run `vantle login` again."};
    // Too many requests: treated as still waiting, without a message, and the next poll comes
    // after the usual interval.
    case 429:
      return {};
    default:
      return {.message = fmt::format("gateway returned HTTP {} — retrying", (*resp)->status)};
  }
}

// saveGatewayURL: the tunnel that goes with the login just made, into config.json, and the
// addresses of the web app and the download site that this environment gives.
void saveGatewayURL(core::ConfigFile& record) {
  record.gatewayURL = loginGatewayURL();
  // An empty record is asked instead of `record`, so a value stored earlier cannot pass for one
  // set now. An empty answer leaves the stored value alone.
  const core::ConfigFile none;
  if (std::string app = core::appURLSetting(none); !app.empty()) record.appURL = app;
  if (std::string update = core::updateURLSetting(none); !update.empty()) record.updateURL = update;
  core::saveConfigFile(record);
}

// loginAccess: what a login lacks, before anything is asked: a placeholder as the gateway
// it saves or talks to, or as the hosted web app that is its origin by default.
RemoteAccess loginAccess(const std::string& origin, const core::ConfigFile& record) {
  const bool originMissing = namesPlaceholderHost(origin);
  const bool fromWebApp = origin == webAppAddress(record);
  // A placeholder origin is blamed on one setting only, so that the message names the one to
  // change: the web app if the origin is its address, else the gateway.
  return {.gatewayMissing = namesPlaceholderHost(loginGatewayURL()) || (originMissing && !fromWebApp),
          .webAppMissing = originMissing && fromWebApp};
}

bool isHttpURL(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string head = lower(url.substr(0, 8));
  return (head.starts_with("http://") && url.size() > 7) ||
         (head.starts_with("https://") && url.size() > 8);
}

// callbackPage: one of the three small pages of the browser login.
std::string callbackPage(std::string_view heading, std::string_view colour,
                         std::string_view paragraph) {
  // The arguments go into the HTML unescaped, so they must stay fixed text, as they are in the
  // calls below.
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Vantle</title></head>"
      "<body style=\"font-family:system-ui;text-align:center;padding:60px;background:#0d1117;"
      "color:{}\"><h2>{}</h2>{}</body></html>",
      colour, heading, paragraph.empty() ? "" : fmt::format("<p>{}</p>", paragraph));
}

}  // namespace

// True means that xdg-open was started, not that a browser appeared; the callers therefore print
// the link in either case.
bool openBrowser(const std::string& url) {
  if (!isHttpURL(url)) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // The opener gets its own session, so Ctrl+C in this terminal does not reach it, and its output
  // is dropped so as not to mix with the login's own lines.
  auto child = ChildProcess::Spawn(
      {.argv = {"xdg-open", url}, .newSession = true, .outputFile = "/dev/null"});
  if (!child) return false;
  child->Detach();
  return true;
}

// The first setting present wins: an explicit origin, then the HTTP origin of the gateway URL,
// then the web app. loginAccess recognises the last case by comparing with webAppAddress, so that
// fallback has to stay the same call.
std::string deviceLoginOrigin(const core::ConfigFile& file) {
  if (std::string origin = getEnv("VANTLE_GATEWAY_ORIGIN"); !origin.empty()) return origin;
  if (std::string url = getEnv("VANTLE_GATEWAY_URL"); !url.empty()) {
    return gateway::gatewayHTTPOrigin(url);
  }
  return webAppAddress(file);
}

RemoteAccess loginAccessOf(const core::ConfigFile& file) { return loginAccess(deviceLoginOrigin(file), file); }

Status saveCredentials(std::string_view token, std::string_view slug) {
  if (auto st = mkdirAll(core::configDir(), 0700); !st) return st;
  // Doubled braces come out as single ones in fmt, and jsonQuote supplies the quotes around both
  // values.
  const std::string text = fmt::format("{{\n  \"token\": {},\n  \"slug\": {}\n}}\n",
                                       jsonQuote(token), jsonQuote(slug));
  // Mode 0600 keeps the token readable by its owner alone, and the atomic write avoids a
  // half-written file.
  return writeAtomicFile(core::credentialsFilePath(), text, 0600);
}

Status doDeviceLogin(core::ConfigFile& record) {
  const std::string origin = deviceLoginOrigin(record);
  if (RemoteAccess access = loginAccess(origin, record); !access.ready()) return fail(access.needs());
  // Lives until the function returns, so Ctrl+C during a request or a wait comes back as an error
  // instead of ending the process.
  InterruptWatch interrupt;
  auto code = requestDeviceCode(origin, interrupt.token());
  if (!code) return fail(code.error());
  const std::string link = code->verificationUrl + "?code=" + code->userCode;
  fmt::print("\n");
  const bool opened = openBrowser(link);
  fmt::print("{}\n", opened ? "  Browser opened. If it didn't work, visit:"
                            : "  Open this link on any device:");
  // Control characters are removed from gateway text before printing, since the terminal would act
  // on escape sequences in it.
  fmt::print("  {}\n\n  Code:  {}\n\n", withoutControls(link), withoutControls(code->userCode));
  fmt::print("  Waiting for authentication... (expires in {} minutes)\n", code->expiresIn / 60);
  std::fflush(stdout);

  // A steady clock keeps the deadline right when the system time is changed; a negative lifetime
  // counts as 0.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(code->expiresIn, 0));
  const auto interval = std::chrono::seconds(code->pollInterval < 1 ? 5 : code->pollInterval);
  std::mutex mu;
  std::condition_variable_any cv;
  std::string lastMessage;
  bool dots = false;  // a row of dots without its line end yet
  // giveUp: the row of dots ended first, so the error that follows gets a line of its own.
  const auto giveUp = [&dots](Error e) -> Status {
    if (dots) fmt::print("\n");
    std::fflush(stdout);
    return fail(std::move(e));
  };
  for (;;) {
    // The last wait is cut to the deadline. With a lifetime of 12 s and an interval of 5 s, and
    // quick replies, polls happen at about 5 and 10 s and the login ends at 12 s without another.
    const auto tick = std::min(std::chrono::steady_clock::now() + interval, deadline);
    {
      std::unique_lock lock(mu);
      // Nobody notifies cv and the predicate stays false, so this is a sleep that ends at tick or
      // at once on Ctrl+C. condition_variable_any is needed because the plain one takes no stop
      // token.
      cv.wait_until(lock, interrupt.token(), tick, [] { return false; });
    }
    if (interrupt.token().stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      return giveUp(Error("login timed out or cancelled"));
    }
    PollResult poll = pollDeviceCode(origin, code->deviceSecret, interrupt.token());
    // A request cut short by Ctrl+C returns a "cannot reach" message; this check comes first so
    // that the login ends instead of announcing a retry.
    if (interrupt.token().stop_requested()) return giveUp(Error("login timed out or cancelled"));
    if (poll.completed) {
      if (auto st = saveCredentials(poll.token, poll.slug); !st) {
        return giveUp(st.error().wrap("failed to save credentials"));
      }
      saveGatewayURL(record);
      fmt::print("\n  Logged in as {}\n", withoutControls(poll.slug));
      std::fflush(stdout);
      return {};
    }
    // A repeated message is printed once and then shown as dots: three failed polls in a row with
    // the same text give one line and two dots.
    if (!poll.message.empty() && poll.message != lastMessage) {
      fmt::print("\n  {}\n", withoutControls(poll.message));
      lastMessage = poll.message;
      dots = false;
    } else {
      fmt::print(".");
      dots = true;
    }
    std::fflush(stdout);
  }
}

int runLoginDevice() {
  core::ConfigFile record = core::loadConfigFile();
  if (auto st = doDeviceLogin(record); !st) {
    fmt::print(stderr, "error: {}\n", withoutControls(st.error().message()));
    return 1;
  }
  // Without a projects folder setup has not been done, so there is only a hint. Otherwise the
  // restart makes the tunnel use the new credentials, and its status becomes that of the command.
  if (!record.projectsDir.empty()) return restartAgent();
  fmt::print("  Run `vantle` to finish setup and start the agent.\n");
  return 0;
}

int runLoginBrowser() {
  core::ConfigFile record = core::loadConfigFile();
  const std::string origin = deviceLoginOrigin(record);
  if (RemoteAccess access = loginAccess(origin, record); !access.ready()) {
    fmt::print(stderr, "error: {}\n", access.needs());
    return 1;
  }
  auto random = randomBytes(32);
  if (!random) {
    fmt::print(stderr, "error: failed to start callback server: {}\n", random.error().message());
    return 1;
  }
  // A random value made for this run. It travels through the login URL and has to come back with
  // the callback, which ties the answer to this attempt.
  const std::string state = base64URLEncode(*random);

  // One slot, filled by the first request to /callback once it has been answered.
  struct Outcome {
    bool saved = false;
    std::string slug{};
  };
  // Declared before the server, whose handler refers to them, so that they are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  HttpServer server([&](Request& r, ResponseWriter& w) {
    // Browsers also ask for things like an icon; such requests must not use up the single outcome.
    if (r.path() != "/callback") {
      w.Header().set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    {
      std::lock_guard lock(mu);
      if (outcome) {
        w.WriteHeader(410);
        return;
      }
    }
    const std::string token = r.query("token"), slug = r.query("slug");
    const std::string gotState = r.query("state");
    Outcome result;
    std::string page;
    // A refused callback still fills the slot below with saved == false, so it ends the wait too.
    if (gotState.empty() || !constantTimeEqual(gotState, state) || token.empty()) {
      page = callbackPage("Login failed", "#f85149", "No token received. Please try again.");
    } else if (auto st = saveCredentials(token, slug); !st) {
      fmt::print(stderr, "error: failed to save credentials: {}\n", st.error().message());
      page = callbackPage("Failed to save credentials", "#f85149", "");
    } else {
      saveGatewayURL(record);
      result = {.saved = true, .slug = slug};
      page = callbackPage("Logged in!", "#58a6ff",
                          "You can close this tab and return to the terminal.");
    }
    w.Header().set("Content-Type", "text/html");
    w.WriteHeader(200);
    (void)w.Write(page);
    (void)w.Flush();
    // Done after the page is flushed: filling the slot wakes the main thread, which shuts the
    // server down and might otherwise cut the answer short.
    std::lock_guard lock(mu);
    if (!outcome) outcome = std::move(result);
    cv.notify_all();
  });
  auto port = server.listen("127.0.0.1:0");
  if (!port) {
    fmt::print(stderr, "error: failed to start callback server: {}\n", port.error().message());
    return 1;
  }
  const std::string callback =
      fmt::format("http://127.0.0.1:{}/callback?state={}", *port, escapeQueryValue(state));
  // The whole callback is escaped once more as the value of redirect; otherwise its own "?state="
  // would mix with the login URL's query.
  const std::string loginURL =
      fmt::format("{}/auth/login?redirect={}", origin, escapeQueryValue(callback));
  fmt::print("{}\n  {}\n\n",
             openBrowser(loginURL) ? "Browser opened. If it didn't work, visit:"
                                   : "Open this link in a browser:",
             withoutControls(loginURL));
  std::fflush(stdout);
  Outcome result;
  {
    std::unique_lock lock(mu);
    // The predicate covers a callback that arrives before the wait begins. There is no time limit
    // and no InterruptWatch on this route.
    cv.wait(lock, [&] { return outcome.has_value(); });
    result = *outcome;
  }
  server.shutdown(5s);
  if (result.saved) {
    fmt::print("Logged in as {}\nRun `vantle start` to start the server.\n",
               withoutControls(result.slug));
  }
  return 0;
}

}  // namespace vantle::cli
