// updates.h: what the server's start-up needs of the self-updater (auto_updater.h): the
// update state it publishes, the install folder and the removal of leftover downloads.
//
// Downloads are "vantle-update-<version>" files in the install folder.
//
//   cleanupUpdateFiles();
//   UpdateState::Snapshot s = updates.snapshot();   // for the info reply
#pragma once

#include <mutex>
#include <string>
#include <string_view>


namespace vantle::server {

// kUpdateFilePrefix: the name prefix of a downloaded update.
inline constexpr std::string_view kUpdateFilePrefix = "vantle-update-";

// UpdateState: the newest release the updater knows and whether one waits to be
// installed, under one mutex so that readers see both from the same moment.
class UpdateState {
 public:
  struct Snapshot {
    std::string latestVersion{};  // "" when none is known
    bool pending = false;
  };

  Snapshot snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  void set(Snapshot s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  Snapshot state_;
};

// installDir: where the installed executable and downloads live: the default data folder
// ($XDG_DATA_HOME/vantle, else ~/.local/share/vantle).
std::string installDir();

// isReleaseVersion: whether a version text is a release stamp (exactly eight digits).
bool isReleaseVersion(std::string_view version);

// cleanupUpdateFiles: deletes every file of `dir` whose name begins with
// kUpdateFilePrefix, except the running executable (an installer started from a download
// is one of them). Every error is ignored.
void cleanupUpdateFiles(const std::string& dir = installDir());

}  // namespace vantle::server
