// build_meta.h: the metadata record of one shared build, encrypted and uploaded with it.
//
// Its JSON form has the keys in field order, empty texts left out (`signing` only when a
// provisioning profile was read; `devices` always inside it).
//
//   BuildMeta meta{.platform = "android", .filename = "app.apk", .size = 1234};
//   std::string json = jsonEncode(buildMetaJSON(meta));
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vantle::share {

// BuildSigning: what an iOS provisioning profile allows.
struct BuildSigning {
  std::string kind{};     // "enterprise", "appstore", "development" or "ad-hoc"
  int64_t devices = 0;    // entries of ProvisionedDevices
  std::string expires{};  // ExpirationDate, RFC 3339 UTC, whole seconds; "" when none
  std::string team{};     // TeamName, untrimmed
};

// BuildMeta: identity, versions and signing of one build.
struct BuildMeta {
  int v = 1;
  std::string platform{};  // "ios" or "android"
  std::string filename{};
  int64_t size = 0;
  std::string sha256{};
  std::string name{};
  std::string bundleId{};
  std::string version{};
  std::string build{};
  std::string minOS{};
  std::string packageName{};
  std::string versionCode{};
  std::string versionName{};
  std::optional<BuildSigning> signing{};
  std::string createdAt{};
};

// buildMetaJSON: the record's JSON object.
boost::json::object buildMetaJSON(const BuildMeta& meta);

}  // namespace vantle::share
