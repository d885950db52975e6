/*
 * Builds the JSON object of a BuildMeta key by key, relying on Boost.JSON objects keeping the
 * order of insertion.
 */
#include "agent/share/build_meta.h"

namespace vantle::share {

namespace {

void putText(boost::json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

boost::json::object buildMetaJSON(const BuildMeta& m) {
  boost::json::object o{{"v", m.v}, {"platform", m.platform}, {"filename", m.filename}, {"size", m.size}};
  putText(o, "sha256", m.sha256);
  putText(o, "name", m.name);
  putText(o, "bundleId", m.bundleId);
  putText(o, "version", m.version);
  putText(o, "build", m.build);
  putText(o, "minOS", m.minOS);
  putText(o, "packageName", m.packageName);
  putText(o, "versionCode", m.versionCode);
  putText(o, "versionName", m.versionName);
  // A `devices` of 0 is written too, since only texts go through putText; an unset `signing`
  // leaves no key at all, not a null.
  if (m.signing) {
    boost::json::object s{{"kind", m.signing->kind}, {"devices", m.signing->devices}};
    putText(s, "expires", m.signing->expires);
    putText(s, "team", m.signing->team);
    o["signing"] = std::move(s);
  }
  o["createdAt"] = m.createdAt;
  return o;
}

}  // namespace vantle::share
