#include "agent/platform/net/keepalive_pool.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "agent/platform/net/client_session.h"

namespace vantle {

namespace asio = boost::asio;
using boost::system::error_code;
using Session = ClientResponse::Session;

KeepAlivePool::KeepAlivePool(KeepAliveOptions options) : state_(std::make_shared<State>(options)) {}

KeepAlivePool::~KeepAlivePool() { state_->closeAll(); }

size_t KeepAlivePool::idle() const { return state_->idle(); }

KeepAlivePool::State::SessionPtr KeepAlivePool::State::take(const std::string& key) {
  std::lock_guard lock(mu);
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if ((*it)->poolKey != key) continue;
    SessionPtr s = std::move(*it);
    sessions.erase(std::next(it).base());
    s->fromPool = true;  // the write that follows is posted after the watch's start
    return s;
  }
  return nullptr;
}

void KeepAlivePool::State::put(SessionPtr s) {
  std::lock_guard lock(mu);
  if (options.maxIdle == 0) {
    asio::post(s->strand, [s] { s->closeSocket(); });
    return;
  }
  if (sessions.size() >= options.maxIdle) {
    SessionPtr oldest = std::move(sessions.front());
    sessions.pop_front();
    asio::post(oldest->strand, [oldest] {
      ++oldest->watch;
      oldest->closeSocket();
    });
  }
  // The watch: the idle time-out, or the server closing (or writing) first. Posted while
  // the lock is held, so that a take's first write, posted later, finds it started.
  std::weak_ptr<State> weak = weak_from_this();
  asio::post(s->strand, [s, weak, timeout = options.idleTimeout] {
    const uint64_t gen = ++s->watch;
    auto end = [s, weak, gen](const error_code&) {
      if (s->watch != gen) return;  // taken, or already ended
      if (auto pool = weak.lock()) {
        pool->drop(s);
      } else {
        ++s->watch;
        s->closeSocket();
      }
    };
    s->idleTimer.expires_after(timeout);
    s->idleTimer.async_wait(end);
    s->lowest().socket().async_wait(asio::socket_base::wait_read, end);
  });
  sessions.push_back(std::move(s));
}

void KeepAlivePool::State::drop(const SessionPtr& s) {
  {
    std::lock_guard lock(mu);
    auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it == sessions.end()) return;  // taken meanwhile: its write sees the state itself
    sessions.erase(it);
  }
  ++s->watch;
  s->closeSocket();
}

void KeepAlivePool::State::closeAll() {
  std::deque<SessionPtr> all;
  {
    std::lock_guard lock(mu);
    all.swap(sessions);
  }
  // Posted, not waited for: a pool may go after its event loop stopped.
  for (auto& s : all) {
    asio::post(s->strand, [s] {
      ++s->watch;
      s->closeSocket();
    });
  }
}

size_t KeepAlivePool::State::idle() const {
  std::lock_guard lock(mu);
  return sessions.size();
}

}  // namespace vantle
