// mcp_files.h: the MCP servers of the CLI's config files, each read again only when it
// changed, and never on the thread of a caller that must not wait.
//
// ~/.claude.json is also where the Claude CLI keeps its history, and grows to hundreds of
// megabytes, while the session list names the MCP servers of every Claude session. A file is
// read through the capped member scan (platform/json_member.h) when its size, modification
// time or inode changed since its last reading. The session list takes what was read last
// (`cached`) and leaves the reading to the cache's own thread, which calls the change
// callback when a file's server names changed, so the list can be sent again.
//
// The Claude backend owns one (ClaudeOptions::mcpFiles) and hands it to what reads the files.
//
//   MCPFileCache files;
//   auto servers = files.cached(path);   // on the event loop: never touches the disk
//   auto servers = files.current(path);  // a turn, a listing: a stat, a read on change
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/platform/error.h"

namespace vantle::claude {

// MCPServerMap: one file's servers by name, each configuration as the file holds it.
using MCPServerMap = std::map<std::string, boost::json::value>;

// readMCPServers: the top-level `mcpServers` object of a config file, read through the scan's
// bounds; an empty map when the file has none. Errors: the file is missing (code kNotFound),
// unreadable, over the bounds or not a JSON object; the member is not an object.
Result<MCPServerMap> readMCPServers(const std::string& path);

class MCPFileCache {
 public:
  using Reader = std::function<Result<MCPServerMap>(const std::string& path)>;

  // kRecheck: how old a reading may be before `cached` asks for a new look (a stat).
  static constexpr std::chrono::milliseconds kRecheck{1000};

  explicit MCPFileCache(Reader reader = readMCPServers, std::chrono::milliseconds recheck = kRecheck);
  ~MCPFileCache();
  MCPFileCache(const MCPFileCache&) = delete;
  MCPFileCache& operator=(const MCPFileCache&) = delete;

  // cached: the servers of `path` as last read (null before its first reading); never
  // touches the disk or waits on a reading. Asks the cache's thread to look at the file
  // again when its last look is older than the recheck period.
  std::shared_ptr<const MCPServerMap> cached(const std::string& path);

  // current: the servers of the file as it stands: a stat, and a reading when it changed.
  // A missing or unreadable file has no servers.
  std::shared_ptr<const MCPServerMap> current(const std::string& path);

  // setOnChange: called on the cache's thread after a look found other server names in a
  // file than before (not after its first reading when it names none).
  void setOnChange(std::function<void()> onChange);

 private:
  // Stamp: what tells a changed file: 0 values for a missing one.
  struct Stamp {
    bool exists = false;
    int64_t size = 0, mtimeNs = 0;
    uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::mutex readMu;  // one reading of the file at a time
    Stamp stamp;
    bool read = false;
    bool queued = false;
    std::chrono::steady_clock::time_point lastLook{};
    std::shared_ptr<const MCPServerMap> servers;
  };
  Entry& entry(const std::string& path);  // under mu_
  // refresh: stats the file and reads it when it changed; whether the names changed.
  bool refresh(const std::string& path, Entry& e);
  void work(std::stop_token stop);

  const Reader reader_;
  const std::chrono::milliseconds recheck_;
  std::mutex mu_;  // covers entries_ (the map, and each entry's stamp, queued, lastLook, servers), queue_, onChange_
  std::condition_variable_any cv_;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  std::deque<std::string> queue_;
  std::function<void()> onChange_;
  std::jthread worker_;  // last: stopped and joined before the rest goes
};

}  // namespace vantle::claude
