// net_test_util.h: helpers for the network tests: raw loopback sockets, running a command,
// temporary folders, free ports, a sleep a test can cut short. Test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

namespace vantle::testutil {

// RawConn: a blocking loopback TCP connection with receive time-outs.
class RawConn {
 public:
  explicit RawConn(int port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawConn() { close(); }
  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // recvSome: waits up to `timeout` for bytes; "" on time-out or end of stream (see eof()).
  std::string recvSome(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }
  // recvUntil: reads until `marker` was seen, the end of stream or the time-out.
  std::string recvUntil(const std::string& marker,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.find(marker) == std::string::npos && !eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      out += recvSome(left);
    }
    return out;
  }
  // waitClosed: whether the peer closes within `timeout`.
  bool waitClosed(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      recvSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    }
    return eof_;
  }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
};

// run: runs a shell command, returning its standard output and exit status.
inline std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = ::pclose(f);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// TempDir: a fresh folder removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantle-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// freePort: a loopback port that was free a moment ago.
inline int freePort() {
  // Below the kernel's ephemeral range: a port picked there and closed again is soon taken
  // by some outgoing connection of the tests running beside this one, before the server
  // under test binds it.
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int first = 10000;
  for (int attempt = 0; low - first > 1000 && attempt < 100; ++attempt) {
    const int port = first + static_cast<int>(pick() % static_cast<unsigned>(low - first));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// waitForPort: whether a loopback listener answers on `port` within `timeout`.
inline bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    RawConn c(port);
    if (c.ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// sleepUnlessStopped: sleeps for `limit` unless `stop` is asked for first; whether it was.
// A thread doing this and then acting stands for something that comes late at the latest
// (a handler's release, a gate opening), and at once when the test asks.
inline bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds limit) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested();
}

}  // namespace vantle::testutil
