// The iOS half of build inspection: the archive's Info.plist and provisioning profile.
#include <zip.h>

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "agent/platform/time_util.h"
#include "agent/share/build_reader.h"
#include "agent/share/plist_bounds.h"
#include "agent/share/xml_plist.h"

namespace vantle::share {

namespace {

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Plist = PlistTree;

// The returned pointer closes the archive through zip_discard, which drops the handle without
// writing anything back. On failure zip_open leaves only a number in code, so a temporary
// zip_error_t turns it into text.
Result<Archive> openArchive(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    // Copied into a string first, because zip_error_fini releases what the error holds.
    std::string message = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(message);
  }
  return Archive(za, zip_discard);
}

// readZipFile: at most `limit` bytes of entry `index`; a longer entry is cut there.
Result<std::string> readZipFile(zip_t* za, zip_uint64_t index, size_t limit) {
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) return fail(zip_strerror(za));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Asking for no more than the room left keeps out from ever passing limit: with a limit of
    // 100000 the first read asks for 65536 bytes and, if that is filled, the second for 34464.
    const zip_int64_t n = zip_fread(f, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      // The text belongs to the open entry, so it is copied before zip_fclose.
      std::string message = zip_file_strerror(f);
      zip_fclose(f);
      return fail(message);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// parseDictionary: a binary or XML property list whose root is a dictionary. Binary lists
// are walked for their bounds before libplist builds them; XML is read by libxml2
// (xml_plist.h). The other text formats are refused: builds hold no OpenStep or JSON lists,
// and libplist's parsers of them recurse without a bound.
Result<Plist> parseDictionary(std::string_view bytes) {
  // The byte order mark and leading blanks are skipped only to find the '<' of an XML list. The
  // binary test uses the untouched bytes, since a binary list's offsets count from its first byte.
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t first = text.find_first_not_of(" \t\r\n");
  Plist owned(nullptr, plist_free);
  if (bytes.starts_with("bplist")) {
    if (auto st = checkPlistBounds(bytes); !st) return fail(st.error());
    plist_t root = nullptr;
    // libplist takes a 32-bit length. A larger input, like one the parser rejects, leaves root
    // null and ends as "not a property list" below.
    if (bytes.size() < UINT32_MAX) plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    owned.reset(root);
  } else if (first != std::string_view::npos && text[first] == '<') {
    auto parsed = parseXMLPlist(text.substr(first), kPlistMaxObjects, kPlistMaxDepth);
    if (!parsed) return fail(parsed.error());
    owned = std::move(*parsed);
  } else {
    return fail("not a binary or XML property list");
  }
  plist_t root = owned.get();
  if (!root) return fail("not a property list");
  if (plist_get_node_type(root) != PLIST_DICT) return fail("the property list is not a dictionary");
  return owned;
}

// A missing key and a value of another type both give "", so callers need a single emptiness test.
// The node stays owned by the tree, but plist_get_string_val hands out an allocated copy that must
// be freed here.
std::string stringItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "";
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  std::string out = raw ? raw : "";
  std::free(raw);
  return out;
}

// Text made only of blanks becomes empty, which lets inspectIPA treat a blank display name or
// bundle identifier as absent.
std::string trimmed(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Only a real boolean node counts: a null dict, a missing key or the string "true" all give false.
bool boolItem(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

}  // namespace

// The profile is a signed binary envelope with an XML property list embedded in it, so the list is
// cut out by searching the bytes from the first "<?xml" to the last "</plist>".
Result<BuildSigning> parseProvisioningProfile(std::string_view profile) {
  const size_t start = profile.find("<?xml");
  const size_t end = profile.rfind("</plist>");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
    return fail("no plist inside");
  }
  // The 8 is the length of "</plist>", which keeps the closing tag: with start 60 and end 4000 the
  // slice is 3948 bytes long and its last byte is 4007.
  auto dict = parseDictionary(profile.substr(start, end + 8 - start));
  if (!dict) return std::unexpected(dict.error());
  plist_t root = dict->get();
  BuildSigning s;
  if (plist_t devices = plist_dict_get_item(root, "ProvisionedDevices");
      devices && plist_get_node_type(devices) == PLIST_ARRAY) {
    s.devices = plist_array_get_size(devices);
  }
  const bool all = boolItem(root, "ProvisionsAllDevices");
  plist_t entitlements = plist_dict_get_item(root, "Entitlements");
  const bool debug = entitlements && plist_get_node_type(entitlements) == PLIST_DICT &&
                     boolItem(entitlements, "get-task-allow");
  // The order matters. An enterprise profile names no devices, so it must be recognised before the
  // zero count is read as "appstore". With three devices, get-task-allow picks "development" and
  // its absence "ad-hoc"; with none it has no effect.
  s.kind = all ? "enterprise" : s.devices == 0 ? "appstore" : debug ? "development" : "ad-hoc";
  if (plist_t date = plist_dict_get_item(root, "ExpirationDate"); date && plist_get_node_type(date) == PLIST_DATE) {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(date, &sec, &usec);
    // Property list dates count from 2001, so kPlistEpoch shifts them to Unix time. leafNode
    // subtracts the same constant for XML dates, and the two cancel out. Microseconds are dropped.
    s.expires = rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(kPlistEpoch + sec)));
  }
  s.team = stringItem(root, "TeamName");
  return s;
}

// The returned strings are warnings about installing; an error means the build could not be
// inspected. meta is filled along the way, so after a late error it may already hold some fields.
Result<std::vector<std::string>> inspectIPA(const std::string& path, BuildMeta& meta) {
  auto archive = openArchive(path);
  if (!archive) return fail(archive.error().wrap("not an IPA (not a zip archive)"));
  zip_t* za = archive->get();
  std::optional<zip_uint64_t> info, profile;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    const std::string_view name = raw;
    // Only names with exactly two slashes pass. In "Payload/My.app/Info.plist" a is 7 and b is 14,
    // leaving the leaf "Info.plist"; the Info.plist of a framework nested in the app has more
    // slashes and is skipped.
    const size_t a = name.find('/');
    const size_t b = a == std::string_view::npos ? a : name.find('/', a + 1);
    if (b == std::string_view::npos || name.find('/', b + 1) != std::string_view::npos) continue;
    if (name.substr(0, a) != "Payload" || !name.substr(a + 1, b - a - 1).ends_with(".app")) continue;
    const std::string_view leaf = name.substr(b + 1);
    if (leaf == "Info.plist") info = static_cast<zip_uint64_t>(i);
    if (leaf == "embedded.mobileprovision") profile = static_cast<zip_uint64_t>(i);
  }
  if (!info) return fail("not an IPA: no Payload/*.app/Info.plist inside");
  auto infoBytes = readZipFile(za, *info, kZipEntryLimit);
  if (!infoBytes) return fail(infoBytes.error().wrap("Info.plist"));
  auto dict = parseDictionary(*infoBytes);
  if (!dict) return fail(dict.error().wrap("Info.plist"));
  plist_t root = dict->get();
  meta.bundleId = trimmed(stringItem(root, "CFBundleIdentifier"));
  meta.version = trimmed(stringItem(root, "CFBundleShortVersionString"));
  meta.build = trimmed(stringItem(root, "CFBundleVersion"));
  meta.minOS = trimmed(stringItem(root, "MinimumOSVersion"));
  meta.name = trimmed(stringItem(root, "CFBundleDisplayName"));
  if (meta.name.empty()) meta.name = trimmed(stringItem(root, "CFBundleName"));
  if (meta.bundleId.empty()) return fail("Info.plist has no CFBundleIdentifier");
  // A build without a profile is still a valid result: the metadata stands and a single warning is
  // returned.
  if (!profile) {
    return std::vector<std::string>{
        "no embedded.mobileprovision: the IPA is unsigned or App Store-signed and will not install over the air"};
  }
  auto profileBytes = readZipFile(za, *profile, kZipEntryLimit);
  if (!profileBytes) return fail(profileBytes.error().wrap("embedded.mobileprovision"));
  auto signing = parseProvisioningProfile(*profileBytes);
  // A profile that was read but cannot be parsed costs only a warning, and meta.signing is left
  // untouched. Failing to read its bytes from the archive, just above, is an error.
  if (!signing) return std::vector<std::string>{"could not read embedded.mobileprovision: " + signing.error().message()};
  meta.signing = *signing;
  std::vector<std::string> warnings;
  if (signing->kind == "appstore") {
    warnings.push_back(
        "the provisioning profile lists no devices (App Store / TestFlight export): this IPA will not install over "
        "the air — export with method development or ad-hoc");
  }
  // expires is empty when the profile has no date, and then no warning is given. The parsed time
  // is tested before it is dereferenced. The first ten characters of the timestamp are its date,
  // such as 2025-01-31.
  if (auto expires = parseRFC3339(signing->expires); !signing->expires.empty() && expires &&
                                                    *expires < std::chrono::system_clock::now()) {
    warnings.push_back("the provisioning profile expired on " + signing->expires.substr(0, 10) +
                       " — the phone will refuse it");
  }
  return warnings;
}

}  // namespace vantle::share
