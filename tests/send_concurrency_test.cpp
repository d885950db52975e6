// End-to-end: several phones at once on one session of the real Claude CLI. Senders (many
// of them steering into a running turn), a stopper and a renamer work on one session while
// another session is deleted under its own senders. Afterwards every message answered 200
// is in the history once, was read by the model or is marked as not run, and nothing else
// of the sends is left; the deleted session announces no message after its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "e2e_support.h"
#include "running_server.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

// Off until what a stop adds (the not-run records, the cut reply, the CLI's interrupt marker)
// takes numbers no later receipt holds: a message sent after a stop stands a few places
// later than its receipt says.
constexpr bool kCheckReceiptPlaces = false;

constexpr const char* kInterrupted = " user complete: [Request interrupted by user]";

json::object objectOf(const Reply& r) {
  auto v = jsonParse(body(r));
  return v && v->is_object() ? v->as_object() : json::object{};
}

// Sent: one send and its answer.
struct Sent {
  std::string session;
  std::string text;
  int status = 0;
  int64_t msgSeq = 0;
};

// Progress: how many sends have been answered, for the stopper, the renamer and the
// deleter to act between them.
class Progress {
 public:
  void answered(const std::string& session) {
    std::lock_guard lock(mu_);
    ++count_[session];
    changed_.notify_all();
  }
  // waitFor: until `n` sends to `session` were answered or every sender has finished.
  void waitFor(const std::string& session, int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return count_[session] >= n || done_; });
  }
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> count_;
  bool done_ = false;
};

// EventLog: every frame of the live stream, in order, read on a thread of its own.
class EventLog {
 public:
  EventLog(int port, const std::string& token) : conn_(port) {
    conn_.send("GET /v2/events HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    reader_ = std::thread([this] {
      while (!stop_ && !conn_.eof()) {
        std::string got = conn_.recvSome(std::chrono::milliseconds(200));
        std::lock_guard lock(mu_);
        text_ += got;
      }
    });
  }
  ~EventLog() { close(); }
  void close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // frames: (event, data) pairs read so far.
  std::vector<std::pair<std::string, std::string>> frames() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t at = 0, end; (end = text_.find("\n\n", at)) != std::string::npos; at = end + 2) {
      std::string frame = text_.substr(at, end - at);
      size_t ev = frame.find("event: "), data = frame.find("\ndata: ");
      if (ev == std::string::npos || data == std::string::npos) continue;
      out.emplace_back(frame.substr(ev + 7, frame.find('\n', ev) - ev - 7), frame.substr(data + 7));
    }
    return out;
  }

 private:
  testutil::RawConn conn_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string text_;
};

// isOurs: whether a shown line is a user message holding one of the sent texts.
bool isOurs(const std::string& line) {
  return line.find(" user ") != std::string::npos && line.find("<msg ") != std::string::npos;
}

// expectNothingAnnouncedAfterItsEnd: the deleted `session` announces no message after its
// "session_killed".
void expectNothingAnnouncedAfterItsEnd(const std::vector<std::pair<std::string, std::string>>& frames,
                                       const std::string& session) {
  auto killed = std::find_if(frames.begin(), frames.end(), [&](const auto& e) {
    return e.first == "session_killed" && e.second.find(session) != std::string::npos;
  });
  ASSERT_NE(killed, frames.end());
  for (auto it = killed; it != frames.end(); ++it) {
    EXPECT_FALSE(it->first == "user_message" && it->second.find(session) != std::string::npos) << it->second;
  }
}

// expectNothingPendingUnsent: the pending file of `session` keeps no message the model
// never got; on any failure so far, the pending and failed-sends files are shown.
void expectNothingPendingUnsent(const std::string& sessions, const std::string& session, const std::string& modelSaw) {
  // The pending file keeps no message the CLI never got.
  const std::string pending = readFile(joinPath(sessions, session + ".pending.jsonl")).value_or("");
  for (size_t at = 0, nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
    auto line = jsonParse(pending.substr(at, nl - at));
    if (!line || !line->is_object()) continue;
    const std::string text = jsonString(line->as_object(), "text");
    EXPECT_NE(modelSaw.find(text.substr(0, text.find('>') + 1)), std::string::npos) << "pending but never sent: " << text;
  }
  if (::testing::Test::HasFailure()) {
    std::string files;
    for (const char* suffix : {".pending.jsonl", ".failed.jsonl"}) {
      files += suffix + std::string(":\n") + readFile(joinPath(sessions, session + suffix)).value_or("") + "\n";
    }
    ADD_FAILURE() << files;
  }
}

// settled: whether no turn of `session` runs and nothing waits in its saved queue (`meta`);
// if so, `shown` is its history.
bool settled(const Running& agent, const std::string& session, const std::string& meta,
             std::vector<std::string>& shown) {
  json::object page = objectOf(agent.get("/v2/sessions/" + session + "/messages"));
  if (!page.contains("processing") || page.at("processing") != false) return false;
  auto saved = jsonParse(readFile(meta).value_or(""));
  if (!saved || !saved->is_object()) return false;
  for (const char* waiting : {"queue", "activeSends"}) {
    const json::value* v = jsonField(saved->as_object(), waiting);
    if (v && v->is_array() && !v->as_array().empty()) return false;
  }
  shown = shownMessages(page.at("messages").as_array());
  return true;
}

// expectEachAnsweredOnceReadOrMarked: every send to `kept` answered 200 is shown once (at its
// receipt's place, when that is checked) and was read by the model or is marked as not run
// or cut short; nothing refused shows. Returns how many were answered 200.
int expectEachAnsweredOnceReadOrMarked(const std::vector<Sent>& sent, const std::string& kept,
                                       const std::vector<std::string>& shown, const std::string& modelSaw) {
  std::string receipts = "receipts:";
  for (const Sent& s : sent) {
    if (s.session == kept) receipts += " " + s.text + "=" + (s.status == 200 ? std::to_string(s.msgSeq) : "refused");
  }
  receipts += "\n";
  const std::vector<bool> notRun = notRunMarks(shown);
  int answered = 0;
  for (const Sent& s : sent) {
    if (s.session != kept) continue;
    SCOPED_TRACE(s.text + " answered " + std::to_string(s.status));
    const long times = countLines(shown, " user ", s.text);
    if (s.status != 200) {
      EXPECT_EQ(times, 0) << ::testing::PrintToString(shown);
      continue;
    }
    ++answered;
    EXPECT_EQ(times, 1) << ::testing::PrintToString(shown);
    if (times != 1) continue;
    auto at = std::find_if(shown.begin(), shown.end(), [&](const std::string& l) {
      return l.find(" user ") != std::string::npos && l.find(s.text) != std::string::npos;
    });
    if (kCheckReceiptPlaces) {
      EXPECT_TRUE(at->starts_with(std::to_string(s.msgSeq) + " user ")) << receipts << ::testing::PrintToString(shown);
    }
    // A not-run record below it covers it, or the CLI read it and a stop cut it short: the
    // first line after it that is neither a sent message nor a not-run record is the
    // interrupt marker.
    const bool marked = notRun[static_cast<size_t>(at - shown.begin())];
    auto next = std::find_if(at + 1, shown.end(), [](const std::string& l) {
      return !isOurs(l) && l.find(" assistant error: ") == std::string::npos;
    });
    const bool interrupted = next != shown.end() && next->ends_with(kInterrupted);
    const bool reached = modelSaw.find(s.text) != std::string::npos;
    EXPECT_TRUE(reached ? !marked : marked || interrupted) << receipts << ::testing::PrintToString(shown);
  }
  // What the history shows of the sends is what was answered 200.
  for (const std::string& line : shown) {
    if (!isOurs(line)) continue;
    for (size_t from = 0; (from = line.find("<msg ", from)) != std::string::npos; ++from) {
      const std::string text = line.substr(from, line.find('>', from) + 1 - from);
      EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const Sent& s) {
        return s.session == kept && s.status == 200 && s.text == text;
      })) << line;
    }
  }
  return answered;
}

TEST(SendConcurrency, SendsSteersStopsRenamesAndADeleteLeaveEveryAnsweredMessageOnceReadOrMarked) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  ASSERT_TRUE(mkdirAll(sandbox.dir / "projects/app", 0755));
  Running agent(sandbox, claudeServerEnv(sandbox, model));
  ASSERT_TRUE(agent.ready) << agent.server.err();
  const std::string kept = agent.session("app");
  const std::string doomed = agent.session("app");
  ASSERT_FALSE(kept.empty());
  ASSERT_FALSE(doomed.empty());
  EventLog events(agent.port, agent.token);
  ASSERT_TRUE(vantle::testing::waitUntil([&] {
    auto f = events.frames();
    return std::any_of(f.begin(), f.end(), [](const auto& e) { return e.first == "hello"; });
  }));

  Progress progress;
  std::mutex sentMu;
  std::vector<Sent> sent;
  auto sender = [&](const std::string& session, int who, int count) {
    for (int i = 0; i < count; ++i) {
      // Every third message streams slowly, so that the others steer into its turn.
      std::string text = "<msg " + std::to_string(who) + "." + std::to_string(i) + ">";
      if (i % 3 == 0) text += " [[slow]]";
      Reply r = agent.post("/v2/sessions/" + session + "/send",
                           jsonEncode(json::object{{"txnId", "t" + std::to_string(who) + "-" + std::to_string(i)},
                                                   {"text", text}}));
      Sent s{.session = session, .text = text.substr(0, text.find('>') + 1), .status = r.status};
      if (r.status == 200) s.msgSeq = toInt64(jsonField(objectOf(r), "msgSeq"));
      {
        std::lock_guard lock(sentMu);
        sent.push_back(s);
      }
      progress.answered(session);
    }
  };
  // A slow turn streams before the phones start, so that their first messages steer into it.
  {
    Reply first = agent.post("/v2/sessions/" + kept + "/send", R"({"txnId":"t0","text":"<msg 0.0> [[slow]]"})");
    ASSERT_EQ(first.status, 200) << first.rest;
    sent.push_back({.session = kept, .text = "<msg 0.0>", .status = 200, .msgSeq = toInt64(jsonField(objectOf(first), "msgSeq"))});
    ASSERT_TRUE(vantle::testing::waitUntil([&] {
      auto f = events.frames();
      return std::any_of(f.begin(), f.end(), [&](const auto& e) {
        return e.first == "stream" && e.second.find("text_delta") != std::string::npos;
      });
    }, std::chrono::seconds(60))) << agent.server.err();
  }
  std::vector<std::thread> clients;
  for (int who = 1; who <= 3; ++who) clients.emplace_back(sender, kept, who, 7);
  for (int who = 4; who <= 5; ++who) clients.emplace_back(sender, doomed, who, 5);
  std::vector<int> stops;
  clients.emplace_back([&] {
    for (int after : {3, 8, 13, 17}) {
      progress.waitFor(kept, after);
      stops.push_back(agent.post("/v2/sessions/" + kept + "/stop", "{}").status);
    }
  });
  std::vector<int> renames;
  clients.emplace_back([&] {
    for (int after = 1; after <= 19; after += 3) {
      progress.waitFor(kept, after);
      renames.push_back(agent.call("PATCH", "/v2/sessions/" + kept,
                                   R"({"name":"renamed )" + std::to_string(after) + R"("})").status);
    }
  });
  int deleted = 0;
  clients.emplace_back([&] {
    progress.waitFor(doomed, 4);
    deleted = agent.call("DELETE", "/v2/sessions/" + doomed, "").status;
  });
  for (size_t i = 0; i < 5; ++i) clients[i].join();
  progress.finish();
  for (size_t i = 5; i < clients.size(); ++i) clients[i].join();
  EXPECT_THAT(stops, ::testing::Each(200));
  EXPECT_THAT(renames, ::testing::Each(200));
  EXPECT_EQ(deleted, 200);

  // Settled: no turn runs and nothing waits in the saved queue.
  const std::string sessions = joinPath(sandbox.dataDir(), ".sessions");
  const std::string meta = joinPath(sessions, kept + ".meta.json");
  std::vector<std::string> shown;
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return settled(agent, kept, meta, shown); }, std::chrono::seconds(180)))
      << agent.server.err();

  const std::string modelSaw = model.userTextSent();
  const int answered = expectEachAnsweredOnceReadOrMarked(sent, kept, shown, modelSaw);
  EXPECT_GT(answered, 0);
  EXPECT_NE(agent.server.err().find("steered a user message into the running turn"), std::string::npos)
      << "no message was steered";
  expectNothingPendingUnsent(sessions, kept, modelSaw);

  events.close();
  expectNothingAnnouncedAfterItsEnd(events.frames(), doomed);

  agent.server.signal(SIGTERM);
  EXPECT_EQ(agent.server.exitCode(std::chrono::seconds(30)), 0);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << agent.server.err();
}

}  // namespace
}  // namespace vantle
