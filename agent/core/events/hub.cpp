/*
 * Delivers events to connected clients as shared SSE frames. A broadcast is framed once and
 * offered to the bounded queue of each registered client, which Serve drains by blocking or a Feed
 * drains when its stream pulls. Connect queues a greeting, registers the client, then adds the
 * session list, shown permissions and rate limit. Session lists are cached, and requests within
 * one period are merged on a background thread. Frame bytes count against a budget, and exceeding
 * it closes the clients holding most. Locks nest as buildMu_, cacheMu_, then mu_ or listMu_, then
 * a client's own mutex.
 */
#include "agent/core/events/hub.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "agent/core/events/live_events.h"
#include "agent/platform/crypto.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/time_util.h"

namespace vantle::core {

std::string sseFrame(std::string_view event, std::string_view data) {
  std::string frame;
  // The 16 bytes are the fixed text: 7 for "event: ", 7 for the break and "data: ", 2 for the
  // closing blank line.
  frame.reserve(event.size() + data.size() + 16);
  frame.append("event: ").append(event).append("\ndata: ");
  size_t start = frame.size();
  frame.append(data);
  if (data.find_first_of("\r\n") != std::string_view::npos) {
    // A line break inside data would end the field or the whole frame early. In JSON a raw break
    // can only stand between tokens, so a blank there keeps the meaning.
    std::replace_if(
        frame.begin() + static_cast<std::ptrdiff_t>(start), frame.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  frame.append("\n\n");
  return frame;
}

std::string marshalNoEscape(const boost::json::value& value) {
  return jsonEncode(value, JsonEscape::kRaw);
}

SSEClient::SSEClient(std::string id) : id_(std::move(id)) {}

void SSEClient::Send(std::string_view event, std::string_view data) {
  offer(std::make_shared<const std::string>(sseFrame(event, data)));
}

void SSEClient::SendJSON(std::string_view event, const boost::json::value& value) {
  Send(event, marshalNoEscape(value));
}

// Queues the frame or closes the client. Both limits are tested before adding, so the last
// accepted frame may carry the queue past kQueueByteLimit. A client that is full loses its whole
// queue and its connection, not single events.
void SSEClient::offer(Frame frame) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const bool fits = queue_.size() < kQueueLimit && queueBytes_ < kQueueByteLimit;
    if (fits) {
      queueBytes_ += frame->size();
      queue_.push_back(std::move(frame));
    } else {
      closed_ = true;
      queue_.clear();
      queueBytes_ = 0;
    }
    wake = wake_;
  }
  cv_.notify_all();
  // The waker runs outside this client's mutex, so it may call the client. During a broadcast the
  // hub's shared lock is still held, so a waker must not register or unregister clients.
  if (wake) wake();
}

void SSEClient::close() {
  std::function<void()> wake;
  // Declared outside the locked block so that the swapped-out frames are released after the mutex
  // is.
  std::vector<Frame> inFlight;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queueBytes_ = 0;
    inFlight.swap(inFlight_);
    inFlightBytes_ = 0;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void SSEClient::setWaker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

bool SSEClient::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t SSEClient::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t SSEClient::queuedBytes() const {
  std::lock_guard lock(mu_);
  return queueBytes_;
}

// Replaces the frames counted as being written. If the client was closed meanwhile nothing is
// kept, so a late call cannot bring bytes back into the count.
void SSEClient::setInFlight(std::vector<Frame> frames) {
  size_t bytes = 0;
  for (const Frame& f : frames) bytes += f->size();
  {
    std::lock_guard lock(mu_);
    if (closed_) frames.clear();
    std::swap(inFlight_, frames);
    inFlightBytes_ = closed_ ? 0 : bytes;
  }
  // The frames let go here, outside the lock.
}

size_t SSEClient::heldBytes() const {
  std::lock_guard lock(mu_);
  return queueBytes_ + inFlightBytes_;
}

void SSEClient::heldFrames(std::vector<Frame>& out) const {
  std::lock_guard lock(mu_);
  out.insert(out.end(), queue_.begin(), queue_.end());
  out.insert(out.end(), inFlight_.begin(), inFlight_.end());
}

// The caller holds mu_ and has made sure that the queue is not empty.
Frame SSEClient::popFront() {
  Frame frame = std::move(queue_.front());
  queue_.pop_front();
  queueBytes_ -= frame->size();
  return frame;
}

Frame SSEClient::tryTake() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return nullptr;
  return popFront();
}

// The limit is tested before each pop, so the last frame may pass it: with maxBytes 100 and frames
// of 60, 60 and 10 bytes, two are taken and 120 is returned.
size_t SSEClient::takeUpTo(size_t maxBytes, std::vector<Frame>& out) {
  size_t bytes = 0;
  std::lock_guard lock(mu_);
  while (!queue_.empty() && bytes < maxBytes) {
    out.push_back(popFront());
    bytes += out.back()->size();
  }
  return bytes;
}

SSEClient::Next SSEClient::next(std::chrono::steady_clock::time_point deadline,
                                std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, deadline, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return {WaitResult::kClosed, nullptr};
  if (stop.stop_requested()) return {WaitResult::kStopped, nullptr};
  // Tested even when frames wait, so steady traffic cannot put off a ping. Past this line the wait
  // ended on its condition with closed_ false, so popFront has a frame.
  if (std::chrono::steady_clock::now() >= deadline) return {WaitResult::kTimeout, nullptr};
  return {WaitResult::kFrame, popFront()};
}

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

Hub::~Hub() {
  // Before the members go: a merged broadcast may be under way on the hub's thread.
  listThread_.request_stop();
  if (listThread_.joinable()) listThread_.join();
}

// Charges the bytes to the budget once, however many clients share the frame, until the last
// holder lets go. The deleter carries its own copy of budget_ instead of going through the hub.
Frame Hub::frame(std::string_view event, std::string_view data) const {
  auto* bytes = new std::string(sseFrame(event, data));
  const auto size = static_cast<int64_t>(bytes->size());
  budget_->fetch_add(size);
  return Frame(bytes, [budget = budget_, size](const std::string* p) {
    budget->fetch_sub(size);
    delete p;
  });
}

// The caller holds mu_, because clients_ is walked. With a limit of 100, client A holding frames
// of 80 and 40 bytes and B sharing the 80, the total is 120. A goes first with 120, which frees
// only the 40, and B stays open at 80.
void Hub::keepToBudget() {
  const auto limit = static_cast<int64_t>(options_.queueBudgetBytes);
  // The counter includes frames that no open client holds, so passing this test need not close
  // anyone; the total computed below decides.
  if (budget_->load() <= limit) return;
  // Clients share frames: closing one frees only what no other client holds, so what the
  // others would still hold is counted frame by frame. Frames of clients closed already
  // are on their way out and count for nobody.
  struct Held {
    SSEClient* client;
    size_t bytes = 0;
    std::vector<Frame> frames;
  };
  std::vector<Held> open;
  std::unordered_map<const std::string*, size_t> holders;
  int64_t total = 0;
  for (const auto& [id, client] : clients_) {
    if (client->isClosed()) continue;
    Held h{client.get(), 0, {}};
    client->heldFrames(h.frames);
    for (const Frame& f : h.frames) {
      h.bytes += f->size();
      if (holders[f.get()]++ == 0) total += static_cast<int64_t>(f->size());
    }
    open.push_back(std::move(h));
  }
  std::stable_sort(open.begin(), open.end(),
                   [](const Held& a, const Held& b) { return a.bytes > b.bytes; });
  for (const Held& h : open) {
    // The list is sorted by bytes, so after a client holding 0 there is nothing left to free.
    if (total <= limit || h.bytes == 0) break;
    for (const Frame& f : h.frames) {
      if (--holders[f.get()] == 0) total -= static_cast<int64_t>(f->size());
    }
    logf("sse {} closed: the live-event queues hold over {} bytes, {} of them for it",
         h.client->id(), limit, h.bytes);
    h.client->close();
  }
}

void Hub::Register(std::shared_ptr<SSEClient> client) {
  std::unique_lock lock(mu_);
  std::string id = client->id();
  clients_[std::move(id)] = std::move(client);
}

// The address is compared as well as the ID, so a client replaced under its ID cannot remove its
// successor.
void Hub::Unregister(const SSEClient& client) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(client.id());
  if (it != clients_.end() && it->second.get() == &client) clients_.erase(it);
}

void Hub::BroadcastAll(std::string_view event, std::string_view data) {
  {
    // Skips the framing when nobody listens. The lock is dropped again before framing, and a
    // client registered in between still gets the event from offerAll.
    std::shared_lock lock(mu_);
    if (clients_.empty()) return;
  }
  // Framed once: every client queues the same bytes.
  offerAll(frame(event, data));
}

void Hub::offerAll(const Frame& shared) {
  std::shared_lock lock(mu_);
  for (const auto& [id, client] : clients_) client->offer(shared);
  keepToBudget();
}

// The caller holds cacheMu_. With a period of 0 the age test fails and no merge is ever due, so
// the cache is never used.
bool Hub::usableList() {
  if (!cachedList_.frame) return false;
  const auto period = options_.sessionListPeriod;
  if (cachedList_.gen == listChanges_.load() &&
      std::chrono::steady_clock::now() - cachedList_.builtAt < period) {
    return true;
  }
  // A merged list not yet built reaches every registered client, this one too.
  std::lock_guard lock(listMu_);
  return listDue_;
}

// A build that finishes late must not replace a newer list. An equal generation does replace it,
// which renews builtAt.
void Hub::storeList(Frame frame, std::vector<std::string> awaitingIds, uint64_t gen) {
  if (cachedList_.frame && cachedList_.gen > gen) return;
  cachedList_ = CachedList{std::move(frame), std::move(awaitingIds), gen,
                           std::chrono::steady_clock::now()};
}

void Hub::broadcastSessionListNow() {
  // Read before the list is built: a change during the build then leaves this number behind
  // listChanges_, and the cache counts as outdated. Read afterwards, it would pass an old list off
  // as current.
  const uint64_t gen = listChanges_.load();
  SessionListSnapshot list = sessionList();
  Frame shared = frame(kEventSessionsUpdate, sessionsUpdatePayload(list.sessionsJson));
  // Held across storing and offering, so offerSessionList cannot slip in between the two.
  std::lock_guard lock(cacheMu_);
  storeList(shared, std::move(list.awaitingIds), gen);
  offerAll(shared);
}

// Returns the awaiting IDs that belong to the very list the client was given, so Connect's
// permission frames match it.
std::vector<std::string> Hub::offerSessionList(SSEClient& client) {
  auto fromCache = [&]() -> std::optional<std::vector<std::string>> {
    std::lock_guard lock(cacheMu_);
    if (!usableList()) return std::nullopt;
    client.offer(cachedList_.frame);
    return cachedList_.awaitingIds;
  };
  if (auto ids = fromCache()) return std::move(*ids);
  // Clients connecting at once wait for one build rather than each building the list.
  std::lock_guard build(buildMu_);
  // Checked again because the previous holder of buildMu_ may have filled the cache during the
  // wait.
  if (auto ids = fromCache()) return std::move(*ids);
  const uint64_t gen = listChanges_.load();
  SessionListSnapshot list = sessionList();
  Frame built = frame(kEventSessionsUpdate, sessionsUpdatePayload(list.sessionsJson));
  std::lock_guard lock(cacheMu_);
  storeList(std::move(built), std::move(list.awaitingIds), gen);
  // A newer list broadcast meanwhile may be in the client's queue already: the newest goes
  // last.
  client.offer(cachedList_.frame);
  return cachedList_.awaitingIds;
}

// With a period of 1 s, calls at 0, 0.2 and 0.7 s give one list at once and one merged list at 1
// s; a call at 1.3 s then waits until about 2 s.
void Hub::BroadcastSessionList() {
  listChanges_.fetch_add(1);
  const auto period = options_.sessionListPeriod;
  if (period.count() <= 0) return broadcastSessionListNow();
  {
    std::lock_guard lock(listMu_);
    const auto now = std::chrono::steady_clock::now();
    // A zero time point means no list was sent yet. The steady clock's own start may lie less than
    // a period back, so the difference alone could delay the first list.
    const bool first = lastList_ == std::chrono::steady_clock::time_point{};
    if (listDue_ || (!first && now - lastList_ < period)) {
      // Merged: the hub's thread builds one list for all of them at the period's end.
      if (!listDue_) {
        listDue_ = true;
        if (!listThread_.joinable()) {
          listThread_ = std::jthread([this](std::stop_token stop) { mergeSessionLists(std::move(stop)); });
        }
        listCv_.notify_all();
      }
      return;
    }
    lastList_ = now;
  }
  broadcastSessionListNow();
}

void Hub::mergeSessionLists(std::stop_token stop) {
  std::unique_lock lock(listMu_);
  while (!stop.stop_requested()) {
    if (!listCv_.wait(lock, stop, [&] { return listDue_; })) return;
    // The list is built at the period's end, so it holds every change asked for till then.
    if (listCv_.wait_until(lock, stop, lastList_ + options_.sessionListPeriod, [] { return false; }) ||
        stop.stop_requested()) {
      return;
    }
    // Cleared before the build, so a change requested while building sets it again and gets a
    // later list.
    listDue_ = false;
    lastList_ = std::chrono::steady_clock::now();
    // Building under listMu_ would block callers, and taking cacheMu_ while holding it would
    // reverse the order in usableList and could deadlock.
    lock.unlock();
    broadcastSessionListNow();
    lock.lock();
  }
}

size_t Hub::clientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

Hub::SessionListSnapshot Hub::sessionList() const {
  return options_.sessionList ? options_.sessionList() : SessionListSnapshot{};
}

std::shared_ptr<SSEClient> Hub::Connect(std::string_view peer) {
  auto client = std::make_shared<SSEClient>(newUUID());
  // "hello" goes in before the client is registered, so no broadcast can precede it.
  client->offer(frame(kEventHello, helloPayload(client->id())));
  Register(client);
  logf("sse connected: {} ({})", client->id(), peer);

  // The client is registered by now, so a list broadcast during this call reaches it too and no
  // change falls in between.
  const std::vector<std::string> awaiting = offerSessionList(*client);
  if (options_.shownPermission) {
    for (const auto& id : awaiting) {
      std::string record = options_.shownPermission(id);
      if (!record.empty()) client->offer(frame(kEventPermissionRequest, record));
    }
  }
  if (options_.rateLimit) {
    if (auto raw = options_.rateLimit()) client->offer(frame(kEventRateLimit, rateLimitPayload(*raw)));
  }
  // The frames above went straight to the client, past offerAll, so the budget is checked here.
  // This may close the new client before it is returned.
  std::shared_lock lock(mu_);
  keepToBudget();
  return client;
}

void Hub::Serve(const std::shared_ptr<SSEClient>& client, const FrameWriter& write,
                std::stop_token stop) {
  Serve(client, write, FrameFlusher{}, std::move(stop));
}

void Hub::Serve(const std::shared_ptr<SSEClient>& client, const FrameWriter& write,
                const FrameFlusher& flush, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto period = options_.pingInterval;
  auto nextPing = Clock::now() + period;
  auto flushed = [&](bool written) { return written && (!flush || flush()); };
  for (bool open = true; open;) {
    SSEClient::Next n = client->next(nextPing, stop);
    switch (n.what) {
      case SSEClient::WaitResult::kFrame: {
        // Without a flusher the loop below does not run, and each frame is written alone.
        open = write(*n.frame);
        // Only what already waits joins the batch: nothing is held back to wait for more.
        for (size_t batched = n.frame->size();
             flush && open && batched < kMaxBatchBytes && Clock::now() < nextPing;) {
          Frame more = client->tryTake();
          if (!more) break;
          batched += more->size();
          open = write(*more);
        }
        open = flushed(open);
        break;
      }
      case SSEClient::WaitResult::kTimeout: {
        open = flushed(write(sseFrame(kEventPing, pingPayload(nowUnixMillis()))));
        nextPing = advancePing(nextPing);
        break;
      }
      case SSEClient::WaitResult::kClosed:
      case SSEClient::WaitResult::kStopped:
        open = false;
        break;
    }
  }
  // A failed write, a closed client and a stop all lead here, so the hub does not keep a client
  // that nobody reads.
  disconnect(*client);
}

// Keeps the rhythm unless a whole period was missed: with a period of 15 and due at 100, time 101
// gives 115, but time 140 gives 155, so missed pings are not sent in a burst.
std::chrono::steady_clock::time_point Hub::advancePing(std::chrono::steady_clock::time_point due) const {
  const auto period = options_.pingInterval;
  due += period;
  if (auto now = std::chrono::steady_clock::now(); due <= now) due = now + period;
  return due;
}

// The caller must hold its own reference, since Unregister may drop the hub's and the client is
// used afterwards.
void Hub::disconnect(SSEClient& client) {
  Unregister(client);
  client.close();
  logf("sse disconnected: {}", client.id());
}

// Keeps a reference to the hub, which must outlive the feed.
Hub::Feed::Feed(Hub& hub, std::shared_ptr<SSEClient> client)
    : hub_(hub), client_(std::move(client)),
      nextPing_(std::chrono::steady_clock::now() + hub.options_.pingInterval) {}

// False means the client is closed; true with nothing added means that no frame waits yet. A due
// ping goes out alone, ahead of the queue.
bool Hub::Feed::pullFrames(std::vector<Frame>& out) {
  // What the last pull gave has been written (or is given up) when the stream pulls again.
  client_->setInFlight({});
  if (client_->isClosed()) return false;
  if (std::chrono::steady_clock::now() >= nextPing_) {
    out.push_back(std::make_shared<const std::string>(sseFrame(kEventPing, pingPayload(nowUnixMillis()))));
    nextPing_ = hub_.advancePing(nextPing_);
    return true;
  }
  std::vector<Frame> taken;
  client_->takeUpTo(kMaxBatchBytes, taken);
  if (taken.empty()) return true;
  out.insert(out.end(), taken.begin(), taken.end());
  // Taken frames stay visible to keepToBudget while they are being written, so a slow reader still
  // counts for them.
  client_->setInFlight(std::move(taken));
  return true;
}

bool Hub::Feed::pull(std::string& out) {
  std::vector<Frame> frames;
  const bool open = pullFrames(frames);
  for (const Frame& f : frames) out += *f;
  return open;
}

void Hub::Feed::end() {
  client_->setInFlight({});
  if (ended_) return;
  ended_ = true;
  // Removed before disconnect, because close calls the waker it finds.
  client_->setWaker(nullptr);
  hub_.disconnect(*client_);
}

}  // namespace vantle::core
