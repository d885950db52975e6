/*
 * Runs inspectBuild and its helpers on files written into temporary folders: zip archives made
 * with libzip, property lists made by libplist or assembled byte by byte, and shell scripts in
 * place of the packaging tool. Where a second reader exists, expected values come from it:
 * Python's plistlib through plistFacts, sha256Hex over the whole file, or the real tool's own
 * output in the last test. nestedXML and sharedArraysPlist build the small inputs that would
 * exhaust a parser without bounds. The tests are largely tables of cases that compare exact
 * messages, so a changed wording in the reader must be changed here too.
 */
#include "agent/share/build_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <plist/plist.h>

#include <map>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"
#include "agent/platform/time_util.h"
#include "agent/share/plist_bounds.h"
#include "agent/share/xml_plist.h"

namespace vantle::share {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vantle::testing::TempDir;

// Serves twice in the last test: as the framework that demo.apk is built against, and as an APK to
// inspect in its own right.
const std::string kFrameworkApk = "/usr/share/android-framework-res/framework-res.apk";

// writeZip: an archive with `entries` in this order, made with libzip.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  // ZIP_TRUNCATE drops what the file held before, so a path that already exists can be written
  // again.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, bytes] : entries) {
    // With 0 as the last argument libzip neither copies nor frees the bytes. It reads them in
    // zip_close, so `entries` has to outlive that call.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// PlistValue: a string, a boolean, a date (Unix seconds) or an array of `n` strings.
struct PlistValue {
  // The kind decides how `number` is read: 0 or 1 for a boolean, Unix seconds for a date, the
  // count of strings for an array.
  enum Kind { kString, kBool, kDate, kArray } kind;
  std::string text{};
  int64_t number = 0;
};
PlistValue str(std::string s) { return {PlistValue::kString, std::move(s)}; }
PlistValue boolean(bool b) { return {PlistValue::kBool, "", b}; }
PlistValue date(int64_t unix) { return {PlistValue::kDate, "", unix}; }
PlistValue array(int64_t n) { return {PlistValue::kArray, "", n}; }

plist_t node(const PlistValue& v) {
  switch (v.kind) {
    case PlistValue::kString: return plist_new_string(v.text.c_str());
    case PlistValue::kBool: return plist_new_bool(v.number != 0);
    // plist_new_date counts seconds from 1 January 2001 UTC, so the Unix time is shifted first:
    // 1700000000 becomes 721692800, which also fits the 32-bit argument.
    case PlistValue::kDate: return plist_new_date(static_cast<int32_t>(v.number - 978307200), 0);
    case PlistValue::kArray: {
      plist_t a = plist_new_array();
      // The strings are all alike because only their number matters: it is what
      // BuildSigning::devices reports.
      for (int64_t i = 0; i < v.number; ++i) plist_array_append_item(a, plist_new_string("00008030-0001"));
      return a;
    }
  }
  return nullptr;
}

// plistBytes: the dictionary of `items` (plus `nested` dictionaries) written by libplist.
std::string plistBytes(const std::map<std::string, PlistValue>& items, bool binary = false,
                       const std::map<std::string, std::map<std::string, PlistValue>>& nested = {}) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each node it is given, as it does of the nested dictionaries
  // below, so the one plist_free at the end releases the whole tree.
  for (const auto& [k, v] : items) plist_dict_set_item(dict, k.c_str(), node(v));
  for (const auto& [k, inner] : nested) {
    plist_t d = plist_new_dict();
    for (const auto& [ik, iv] : inner) plist_dict_set_item(d, ik.c_str(), node(iv));
    plist_dict_set_item(dict, k.c_str(), d);
  }
  char* out = nullptr;
  uint32_t len = 0;
  if (binary) {
    plist_to_bin(dict, &out, &len);
  } else {
    plist_to_xml(dict, &out, &len);
  }
  // Built with the length, since a binary property list may contain zero bytes. The buffer comes
  // from libplist and is freed here.
  std::string bytes(out, len);
  std::free(out);
  plist_free(dict);
  return bytes;
}

// signedProfile: the XML property list inside bytes that stand for the signature.
std::string signedProfile(const std::string& plist) {
  // Both literals contain a zero byte, so their lengths are given: 4 bytes in front, and 3 + 7 =
  // 10 behind. Without them the strings would end at the zero.
  return std::string("\x30\x82\x1f\x00", 4) + plist + std::string("\x00\xa0\x82trailer", 10);
}

// nestedXML: an XML plist whose dictionary holds CFBundleIdentifier and `depth` arrays, one
// inside the other, with `between` written between the opening tags.
std::string nestedXML(size_t depth, const std::string& between = "") {
  // The bundle ID stands before the nested value, so a refusal comes from the depth and not from a
  // missing ID. The dictionary is itself a level: `depth` 63 makes 64 levels.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                    "<key>CFBundleIdentifier</key><string>com.example.deep</string><key>Deep</key>";
  for (size_t i = 0; i < depth; ++i) out += "<array>" + between;
  for (size_t i = 0; i < depth; ++i) out += "</array>";
  return out + "</dict></plist>\n";
}

// plistFacts: what Python's plistlib reads from `bytes`.
boost::json::object plistFacts(const std::string& bytes) {
  TempDir dir;
  EXPECT_TRUE(writeAtomicFile(dir / "p", bytes, 0600));
  // "-I" runs Python in isolated mode, so neither its environment variables nor the user's own
  // packages can change the expected values.
  auto run = runWithTimeout({.argv = {"/usr/bin/python3", "-I",
                                      std::string(VANTLE_SOURCE_DIR) + "/agent/share/testdata/plist_facts.py",
                                      dir / "p"}},
                            std::chrono::seconds(60));
  EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().message());
  auto v = jsonParse(run ? run->out : "{}");
  // After a failed run this is an empty object; the failure has been recorded above, and the
  // caller's comparisons go on without a crash.
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST(BuildInspect, RefusalsByKindAndExtension) {
  TempDir dir;
  (void)mkdirAll(dir / "MyApp.app", 0755);
  // App.APP is written as a plain file so that it gets past the directory check and reaches the
  // refusal by extension, in capitals as well. MyApp.app above is a real folder and is stopped
  // earlier, with the other message.
  for (const char* name : {"notes.txt", "README", "x.aab", "bundle.app.zip", "dist.v2/README", "App.APP"}) {
    (void)mkdirAll(dirName(dir / name), 0755);
    ASSERT_TRUE(writeAtomicFile(dir / name, "x", 0644));
  }
  // Read to their end, these would hang or never end.
  ASSERT_EQ(::mkfifo((dir / "pipe.apk").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "x.apk").c_str()), 0);
  // Reading this one would end at once. It is refused all the same, because the type of the link's
  // target is checked before the extension.
  ASSERT_EQ(::symlink("/dev/null", (dir / "null.ipa").c_str()), 0);
  const std::string notRegular = "that is not a regular file — share the .ipa or .apk file itself";
  struct Case {
    std::string path, error;
  };
  // Two refusals cover a name without an extension; in "dist.v2/README" the only dot belongs to
  // the folder. "bundle.app.zip" counts as .zip, since the last dot decides.
  for (const Case& c : std::vector<Case>{
           {dir / "pipe.apk", notRegular},
           {dir / "x.apk", notRegular},
           {dir / "null.ipa", notRegular},
           {dir / "MyApp.app", "that is a directory — share the .ipa or .apk file (an .app bundle must be exported to an .ipa first)"},
           {dir / "App.APP", "an .app bundle cannot be installed over the air — export it to an .ipa (xcodebuild -exportArchive)"},
           {dir / "x.aab", "an .aab (app bundle) cannot be installed on a phone — build an APK instead (./gradlew assembleDebug)"},
           {dir / "notes.txt", "only .ipa and .apk files can be shared, not .txt"},
           {dir / "bundle.app.zip", "only .ipa and .apk files can be shared, not .zip"},
           {dir / "README", "only .ipa and .apk files can be shared, not a file without an extension"},
           {dir / "dist.v2/README", "only .ipa and .apk files can be shared, not a file without an extension"},
           {dir / "missing.ipa", "stat " + (dir / "missing.ipa") + ": no such file or directory"}}) {
    auto got = inspectBuild(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The extension is compared in lower case: APP.IPA is read as an archive.
  ASSERT_TRUE(writeAtomicFile(dir / "APP.IPA", "not a zip", 0644));
  auto upper = inspectBuild(dir / "APP.IPA");
  ASSERT_FALSE(upper);
  EXPECT_THAT(upper.error().message(), ::testing::StartsWith("not an IPA (not a zip archive): "));
}

TEST(BuildInspect, IpaFieldsMatchPlistlibAndTheLastQualifyingEntriesWin) {
  TempDir dir;
  // This entry qualifies and comes first in the archive, yet none of its values may show up: the
  // later Second.app replaces it.
  const std::string first = plistBytes({{"CFBundleIdentifier", str("com.example.first")}, {"CFBundleName", str("First")}});
  // The binary form and the padded values are deliberate: the bundle ID must come out trimmed, and
  // a display name of blanks must count as missing, so that CFBundleName is used.
  const std::string info = plistBytes({{"CFBundleIdentifier", str("  com.example.myapp\n")},
                                       {"CFBundleShortVersionString", str("1.2")},
                                       {"CFBundleVersion", str("45")},
                                       {"MinimumOSVersion", str("16.0")},
                                       {"CFBundleDisplayName", str("   ")},
                                       {"CFBundleName", str("MyApp")}},
                                      /*binary=*/true);
  // Ninety days ahead of the clock, so that no expiry warning appears and the empty warnings list
  // below holds.
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 86400 * 90;
  // One listed device together with get-task-allow makes the kind "development". The team name
  // keeps its outer spaces, unlike the bundle ID.
  const std::string profilePlist = plistBytes({{"ProvisionedDevices", array(1)},
                                               {"ExpirationDate", date(expires)},
                                               {"TeamName", str(" Example Team ")}},
                                              false, {{"Entitlements", {{"get-task-allow", boolean(true)}}}});
  const std::string bogus = plistBytes({{"CFBundleIdentifier", str("com.example.wrong")}});
  // Just three entries qualify. The `bogus` ones lie too deep in the bundle, end in ".APP" instead
  // of ".app", or are not under Payload. The profile and the Info.plist are chosen independently:
  // here the profile comes from MyApp.app and the fields from Second.app.
  writeZip(dir / "MyApp.ipa", {{"Payload/First.app/Info.plist", first},
                               {"Payload/MyApp.app/embedded.mobileprovision", signedProfile(profilePlist)},
                               {"Payload/MyApp.app/Frameworks/X.framework/Info.plist", bogus},
                               {"Payload/Second.app/Info.plist", info},
                               {"Payload/Upper.APP/Info.plist", bogus},
                               {"Other/MyApp.app/Info.plist", bogus}});
  auto got = inspectBuild(dir / "MyApp.ipa");
  ASSERT_TRUE(got) << got.error().message();
  const BuildMeta& m = got->meta;
  boost::json::object want = plistFacts(info), wantProfile = plistFacts(profilePlist);
  EXPECT_EQ(m.platform, "ios");
  EXPECT_EQ(m.filename, "MyApp.ipa");
  EXPECT_EQ(m.bundleId, "com.example.myapp");
  EXPECT_EQ(m.version, jsonString(want, "CFBundleShortVersionString"));
  EXPECT_EQ(m.build, jsonString(want, "CFBundleVersion"));
  EXPECT_EQ(m.minOS, jsonString(want, "MinimumOSVersion"));
  EXPECT_EQ(m.name, jsonString(want, "CFBundleName"));  // the blank display name falls back
  ASSERT_TRUE(m.signing);
  EXPECT_EQ(m.signing->kind, "development");
  EXPECT_EQ(m.signing->devices, toInt64(jsonField(wantProfile, "ProvisionedDevices")));
  EXPECT_EQ(m.signing->expires, jsonString(wantProfile, "ExpirationDate"));
  EXPECT_EQ(m.signing->team, jsonString(wantProfile, "TeamName"));
  EXPECT_TRUE(got->warnings.empty());
  EXPECT_EQ(m.size, static_cast<int64_t>(readFile(dir / "MyApp.ipa")->size()));
  EXPECT_EQ(m.sha256, sha256Hex(*readFile(dir / "MyApp.ipa")));
  EXPECT_TRUE(parseRFC3339(m.createdAt) && m.createdAt.ends_with("Z"));
  // The first 40 characters pin the order of the leading keys and the cut falls inside the
  // filename, so the changing time and hash stay out of the comparison.
  EXPECT_EQ(jsonEncode(buildMetaJSON(m)).substr(0, 40), R"({"v":1,"platform":"ios","filename":"MyAp)");
}

TEST(BuildInspect, ProfileKindsAndTheirWarnings) {
  TempDir dir;
  const std::string info = plistBytes({{"CFBundleIdentifier", str("com.example.a")}});
  const int64_t past = 1700000000;  // 2023-11-14
  // A missing profile and an unreadable one both leave `kind` empty; only the warning tells them
  // apart.
  struct Case {
    std::string name;
    std::optional<std::string> profile;  // nullopt: no profile entry
    std::string kind;                    // "" when no signing is read
    std::vector<std::string> warnings;
  };
  const std::string appstore =
      "the provisioning profile lists no devices (App Store / TestFlight export): this IPA will not install over the "
      "air — export with method development or ad-hoc";
  // The rows show the order of the decision. ProvisionsAllDevices wins even beside an empty device
  // list. Without that flag and without a device list the kind is "appstore", although
  // get-task-allow is true. With devices listed and get-task-allow false it is "ad-hoc". The
  // expired row expects two warnings, the one about devices first.
  for (const Case& c : std::vector<Case>{
           {"enterprise", signedProfile(plistBytes({{"ProvisionsAllDevices", boolean(true)}, {"ProvisionedDevices", array(0)}})),
            "enterprise", {}},
           {"adhoc", signedProfile(plistBytes({{"ProvisionedDevices", array(3)}}, false, {{"Entitlements", {{"get-task-allow", boolean(false)}}}})),
            "ad-hoc", {}},
           {"appstore", signedProfile(plistBytes({}, false, {{"Entitlements", {{"get-task-allow", boolean(true)}}}})),
            "appstore", {appstore}},
           {"expired", signedProfile(plistBytes({{"ExpirationDate", date(past)}})), "appstore",
            {appstore, "the provisioning profile expired on 2023-11-14 — the phone will refuse it"}},
           {"none", std::nullopt, "",
            {"no embedded.mobileprovision: the IPA is unsigned or App Store-signed and will not install over the air"}},
           {"noplist", std::string("\x30\x82 signed data only"), "",
            {"could not read embedded.mobileprovision: no plist inside"}},
           // 4,945 bytes zipped: a parser that recursed through it ran out of stack.
           {"nested", signedProfile(nestedXML(200000)), "",
            {"could not read embedded.mobileprovision: the property list nests deeper than 64 levels"}}}) {
    std::vector<std::pair<std::string, std::string>> entries = {{"Payload/A.app/Info.plist", info}};
    if (c.profile) entries.emplace_back("Payload/A.app/embedded.mobileprovision", *c.profile);
    writeZip(dir / (c.name + ".ipa"), entries);
    auto got = inspectBuild(dir / (c.name + ".ipa"));
    // No problem with a profile refuses the build: each case still yields a record, and the
    // trouble is told in the warnings.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->meta.signing ? got->meta.signing->kind : "", c.kind) << c.name;
    EXPECT_EQ(got->warnings, c.warnings) << c.name;
  }
}

// sharedArraysPlist: a binary plist whose dictionary holds CFBundleIdentifier and an array
// of `depth` levels, each the next level twice (2^depth leaves once expanded); with
// `cycle` the array holds itself instead.
std::string sharedArraysPlist(int depth, bool cycle = false) {
  std::vector<std::string> objects;
  // Objects are referred to by their position in this vector: 0 is the dictionary, 1 to 3 are its
  // first key, that key's text and the second key, and 4 is the outermost array.
  objects.push_back(std::string("\xD2\x01\x03\x02\x04", 5));  // {obj1: obj2, obj3: obj4}
  objects.push_back(std::string("\x5F\x10\x12", 3) + "CFBundleIdentifier");
  objects.push_back(std::string("\x5F\x10\x10", 3) + "com.example.bomb");
  // Split in two because "B" is a hexadecimal digit and would otherwise be read as part of the
  // escape.
  objects.push_back("\x54" "Bomb");
  for (int level = 0; level < depth; ++level) {
    // The array of level n is object 4 + n and names object 5 + n twice. With depth 18 the
    // innermost array is object 21 and names 22, the text added after the loop. A reference is a
    // single byte, so the numbers must stay small; depth 60 reaches 64.
    const char next = static_cast<char>(cycle ? 4 : 5 + level);
    objects.push_back(std::string("\xA2", 1) + next + next);
  }
  objects.push_back("\x51x");
  std::string out = "bplist00";
  std::string table;
  for (const std::string& o : objects) {
    // Each offset is the size of the output before the object is added, high byte first. Two bytes
    // per offset limit the objects to the first 64 KiB of the file.
    table += static_cast<char>(out.size() >> 8);
    table += static_cast<char>(out.size() & 0xFF);
    out += o;
  }
  const uint64_t tableAt = out.size();
  out += table;
  // The bytes left at zero matter too: they make object 0, the dictionary, the root. The count
  // fits in the last byte of its field because there are fewer than 256 objects.
  std::string trailer(32, '\0');
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // reference size
  trailer[15] = static_cast<char>(objects.size());
  // The table's position goes into the last 8 bytes, big-endian: i = 0 shifts by 56 for the
  // highest byte, i = 7 by 0 for the lowest.
  for (int i = 0; i < 8; ++i) trailer[24 + i] = static_cast<char>(tableAt >> (56 - 8 * i));
  return out + trailer;
}

TEST(BuildInspect, IpaRefusals) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;  // a prefix
  };
  // The padding alone is 5 MiB, over the 4 MiB kZipEntryLimit, although it compresses to very
  // little in the archive.
  const std::string huge = plistBytes({{"CFBundleIdentifier", str("com.example.huge")}, {"Padding", str(std::string(5 << 20, 'p'))}});
  // Depth 18 expands to 2^18 = 262,144 leaves, over the limit of 100,000 objects, and depth 60
  // could never be expanded in full, so the count has to stop the walk early. Both stay under 64
  // levels, which is why the object limit answers. The array that holds itself meets the depth
  // limit instead. The "cut" row ends at byte 60, inside the objects, and so has no offset table
  // or trailer.
  for (const Case& c : std::vector<Case>{
           {"noinfo", {{"Payload/A.app/Other.plist", "x"}}, "not an IPA: no Payload/*.app/Info.plist inside"},
           {"noid", {{"Payload/A.app/Info.plist", plistBytes({{"CFBundleName", str("A")}})}}, "Info.plist has no CFBundleIdentifier"},
           {"garbage", {{"Payload/A.app/Info.plist", "<?xml nonsense"}}, "Info.plist: "},
           {"huge", {{"Payload/A.app/Info.plist", huge}}, "Info.plist: "},
           {"shared", {{"Payload/A.app/Info.plist", sharedArraysPlist(18)}},
            "Info.plist: the property list expands to more than 100000 objects"},
           {"bomb", {{"Payload/A.app/Info.plist", sharedArraysPlist(60)}},
            "Info.plist: the property list expands to more than 100000 objects"},
           {"cycle", {{"Payload/A.app/Info.plist", sharedArraysPlist(1, true)}},
            "Info.plist: the property list nests deeper than 64 levels"},
           {"cut", {{"Payload/A.app/Info.plist", sharedArraysPlist(3).substr(0, 60)}},
            "Info.plist: malformed binary property list"},
           // XML shares nothing, but a parser that recursed once per level ran out of stack.
           {"deepxml", {{"Payload/A.app/Info.plist", nestedXML(200000)}},
            "Info.plist: the property list nests deeper than 64 levels"},
           {"openstep", {{"Payload/A.app/Info.plist", "{CFBundleIdentifier = x; Deep = " + std::string(200000, '(')}},
            "Info.plist: not a binary or XML property list"}}) {
    writeZip(dir / (c.name + ".ipa"), c.entries);
    auto got = inspectBuild(dir / (c.name + ".ipa"));
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, so a case can leave out the detail that follows "Info.plist: ".
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.name;
  }
}

TEST(BuildInspect, XMLPlistsAreBoundedAsTheirParserReadsThem) {
  struct Case {
    std::string name, bytes;
    std::string error;  // "" when read
  };
  const std::string deep = "the property list nests deeper than 64 levels";
  std::string tags65;
  // These 66 tags exceed 64 levels whatever stands before them. If the parser sees them as tags,
  // the depth error comes; if a quote, comment or CDATA section swallows them, the text is
  // malformed instead. The error therefore shows how the markup was read.
  for (int i = 0; i < 66; ++i) tags65 += "<array>";
  // Ends where the value of key D is due, with the dictionary still open; a row meant to be well
  // formed adds the value and the closing tags.
  const std::string head = "<plist><dict><key>CFBundleIdentifier</key><string>x</string><key>D</key>";
  // Comments and processing instructions add no level, even with "<array>" inside, and a
  // "</array>" in a comment takes none away. A ">" inside a quoted attribute does not end the tag,
  // nor does a quoted "]>" end the doctype. A declared entity is refused with a message of its
  // own, while an undeclared one is merely malformed. CDATA is text, and text directly in an array
  // is an error, so that row fails on the first array rather than on depth.
  for (const Case& c : std::vector<Case>{
           {"at the limit", nestedXML(63), ""},  // 64 levels with the dictionary
           {"over it", nestedXML(64), deep},
           {"empty elements", nestedXML(1, std::string(70 * 10, ' ') + "<true/><false/>"), ""},
           {"markup that holds no elements", nestedXML(63, "<!-- <array> --><?pi <array> ?>"), ""},
           {"a comment hides no closing tag", nestedXML(70, "<!-- </array> -->"), deep},
           {"CDATA hides no closing tag", nestedXML(70, "<![CDATA[ </array> ]]>"), "malformed XML property list: "},
           {"a single-quoted attribute", "<plist><array a='>'>" + tags65, deep},
           {"a double-quoted attribute", "<plist><array a=\"/>\">" + tags65, deep},
           {"an unclosed attribute", "<plist><array a='>" + tags65, "malformed XML property list: "},
           {"an unclosed comment", "<plist><array><!-- " + tags65, "malformed XML property list: "},
           {"an unclosed CDATA section", "<plist><array><![CDATA[" + tags65, "malformed XML property list: "},
           {"a doctype's subset", "<!DOCTYPE plist [ <!ATTLIST a b CDATA \"]>\"> ]>" + head + tags65, deep},
           {"a declared entity", "<!DOCTYPE plist [ <!ENTITY e \"<array></array>\"> ]>" + head + "&e;</dict></plist>",
            "the property list declares entities"},
           {"an undeclared entity", head + "<string>&e;</string></dict></plist>", "malformed XML property list: "},
           {"the predefined entities", head + "<string>&lt;&amp;&#65;</string></dict></plist>", ""},
           {"a byte order mark", "\xEF\xBB\xBF" + nestedXML(64), deep},
           {"text where a value goes", head + "<array>x</array></dict></plist>", "malformed XML property list: "},
           {"two values", "<plist><dict/><dict/></plist>", "malformed XML property list: "}}) {
    // Called without inspectBuild, so the messages lack the "Info.plist: " in front.
    auto got = parseXMLPlist(c.bytes, kPlistMaxObjects, kPlistMaxDepth);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is never asked of a
      // result that holds a value.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
  // What the conversion makes of each kind, read back through libplist's own writer.
  auto kinds = parseXMLPlist(head + "<integer>-3</integer><key>r</key><real>1.5</real><key>t</key><true/>"
                             "<key>d</key><date>2026-12-01T10:00:00Z</date><key>b</key><data>aGk=\n</data>"
                             "<key>s</key><string><![CDATA[<a>]]> b</string></dict></plist>",
                             kPlistMaxObjects, kPlistMaxDepth);
  ASSERT_TRUE(kinds) << kinds.error().message();
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(kinds->get(), &xml, &length);
  const std::string text(xml, length);
  std::free(xml);
  // "<real>1.5" is left open because the writer may print further digits. The last part shows that
  // a CDATA section and the plain text after it become one string, escaped again on output.
  for (const char* part : {"<integer>-3</integer>", "<real>1.5", "<true/>", "<date>2026-12-01T10:00:00Z</date>",
                           "<string>&lt;a&gt; b</string>"}) {
    EXPECT_THAT(text, HasSubstr(part));
  }
  // Data is compared as bytes, which does not depend on how the writer breaks its lines; the
  // newline inside the element must be ignored.
  char* data = nullptr;
  uint64_t size = 0;
  plist_get_data_val(plist_dict_get_item(kinds->get(), "b"), &data, &size);
  EXPECT_EQ(std::string(data, size), "hi");
  std::free(data);
}

TEST(BuildInspect, BadgingFirstMatchesCount) {
  BuildMeta m;
  // An empty versionCode is taken as it stands. "compileSdkVersion" on the package line must not
  // pass for "sdkVersion", and of the two sdkVersion lines the first gives 21. The en-GB label
  // wins only because it is printed before the plain one.
  applyAaptBadging("package: name='com.x' versionCode='' versionName='2.0' compileSdkVersion='29'\n"
                   "sdkVersion:'21'\nsdkVersion:'99'\n"
                   "application-label-en-GB:'British'\napplication-label:'Plain'\n",
                   m);
  EXPECT_EQ(m.packageName, "com.x");
  EXPECT_EQ(m.versionCode, "");
  EXPECT_EQ(m.versionName, "2.0");
  EXPECT_EQ(m.minOS, "21");
  EXPECT_EQ(m.name, "British");
  // A name that is already set survives the label line. The package line is ignored because of its
  // indentation: it counts only at the start of a line.
  BuildMeta named{.name = "Given"};
  applyAaptBadging("application-label:'Plain'\n  package: name='indented' versionCode='1' versionName='1'\n", named);
  EXPECT_EQ(named.name, "Given");
  EXPECT_EQ(named.packageName, "");
}

// AaptSandbox: PATH and HOME without any packaging tool, and an SDK folder to put one in.
struct AaptSandbox {
  AaptSandbox() {
    // None of these folders exists yet, so a tool is found only after a test has put one there.
    // The empty ANDROID_SDK_ROOT keeps a real SDK on this machine out of the search.
    env.set("PATH", dir / "bin");
    env.set("HOME", dir / "home");
    env.set("ANDROID_HOME", dir / "sdk");
    env.set("ANDROID_SDK_ROOT", "");
  }
  // An empty `script` still gives a program that runs and exits with 0. Scripts have to name
  // outside commands by their full path, because PATH leads only into the sandbox.
  std::string tool(const std::string& rel, const std::string& script) {
    const std::string path = dir / rel;
    (void)mkdirAll(dirName(path), 0755);
    EXPECT_TRUE(writeAtomicFile(path, "#!/bin/sh\n" + script, 0755));
    return path;
  }
  TempDir dir;
  vantle::testing::ScopedEnv env;
};

TEST(BuildInspect, FindAaptOrder) {
  AaptSandbox s;
  EXPECT_EQ(findAapt(), "");
  // Tools are added from the last place searched to the first, and none is removed, so each new
  // one has to displace the one before it.
  s.tool("home/Android/Sdk/build-tools/30.0.0/aapt", "");
  EXPECT_EQ(findAapt(), s.dir / "home/Android/Sdk/build-tools/30.0.0/aapt");
  s.tool("sdk/build-tools/34.0.0/aapt2", "");
  // A plain aapt in the folder visited first beats an aapt2 in a later one; aapt2 is preferred
  // only within the same folder, as the next step shows.
  const std::string nine = s.tool("sdk/build-tools/9.0.0/aapt", "");
  EXPECT_EQ(findAapt(), nine);  // by text, "9.0.0" sorts after "34.0.0"
  s.tool("sdk/build-tools/9.0.0/aapt2", "");
  EXPECT_EQ(findAapt(), s.dir / "sdk/build-tools/9.0.0/aapt2");
  // PATH comes before every SDK folder, so even a plain aapt there beats the aapt2 found so far.
  const std::string onPath = s.tool("bin/aapt", "");
  EXPECT_EQ(findAapt(), onPath);
}

TEST(BuildInspect, AaptFailuresAreWarningsAndItsRunIsBounded) {
  AaptSandbox s;
  TempDir work;
  // Later turned into a real archive by writeZip. The name has to be used relative to the working
  // folder, since with a folder in front it would no longer start with "-".
  ASSERT_TRUE(writeAtomicFile(work / "-x.apk", "", 0644));
  writeZip(work / "-x.apk", {{"AndroidManifest.xml", "binary xml"}});
  writeZip(work / "nomanifest.apk", {{"classes.dex", "dex"}});
  ASSERT_TRUE(writeAtomicFile(work / "text.apk", "not a zip", 0644));
  ::chdir(work.path().c_str());
  struct Case {
    std::string file, script, warning;
  };
  // Small enough to be reached quickly, and both values return in the messages: "within 2s" and
  // "over 65536 bytes".
  const AaptLimits tight{.timeout = std::chrono::seconds(2), .maxOutput = 1 << 16};
  // The first two rows have no tool installed and still complain about the archive, so the archive
  // is examined before a tool is looked for. In the time-out and output rows `exec` replaces the
  // shell, so the process being bounded is the one that sleeps or prints without end.
  for (const Case& c : std::vector<Case>{
           {"text.apk", "", "not a zip archive — is this really an APK?"},
           {"nomanifest.apk", "", "no AndroidManifest.xml inside — is this really an APK?"},
           {"-x.apk", "",
            "aapt not found (Android SDK build-tools): package name and version will not be shown on the install page; "
            "pass --name to set a title"},
           {"-x.apk", "exit 3\n", "aapt dump badging failed: exit status 3"},
           {"-x.apk", "exec /bin/sleep 30\n", "aapt dump badging failed: no answer within 2s"},
           {"-x.apk", "exec /usr/bin/yes package\n", "aapt dump badging failed: output over 65536 bytes"},
           {"-x.apk", "echo \"$@\" > args.txt\necho \"package: name='p' versionCode='7' versionName='v'\"\n", ""}}) {
    (void)removeFile(s.dir / "sdk/build-tools/1/aapt");
    // The previous row's tool has just been removed, so an empty script means that no tool is
    // present.
    if (!c.script.empty()) s.tool("sdk/build-tools/1/aapt", c.script);
    BuildMeta m;
    auto warnings = inspectAPK(c.file, m, tight);
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.file << " " << c.script;
  }
  // The relative path that starts with "-" reached the tool as a path.
  EXPECT_EQ(readFile(work / "args.txt").value_or(""), "dump badging ./-x.apk\n");
  ::chdir("/");
  // An APK that is not an archive is still described by its size and hash.
  auto text = inspectBuild(work / "text.apk");
  // Through inspectBuild the same file is accepted: a broken archive is a refusal for an .ipa but
  // only a warning for an .apk. "not a zip" is 9 bytes long.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->meta.platform, "android");
  EXPECT_EQ(text->meta.size, 9);
  EXPECT_EQ(text->meta.sha256, sha256Hex("not a zip"));
  EXPECT_THAT(text->warnings, ElementsAre("not a zip archive — is this really an APK?"));
}

TEST(BuildInspect, RealAaptOnRealApks) {
  TempDir dir;
  // One built here from a manifest and resources of our own, against the framework's.
  (void)mkdirAll(dir / "src/res/values", 0755);
  (void)mkdirAll(dir / "src/res/values-en-rGB", 0755);
  // The label is a reference to a string resource, so the expected name can only come from a tool
  // that resolves resources, not from the manifest's text.
  ASSERT_TRUE(writeAtomicFile(dir / "src/AndroidManifest.xml",
                              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                              "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" "
                              "package=\"com.example.shared\" android:versionCode=\"42\" android:versionName=\"1.4.2\">\n"
                              "  <uses-sdk android:minSdkVersion=\"24\" android:targetSdkVersion=\"29\"/>\n"
                              "  <application android:label=\"@string/app_name\"/>\n</manifest>\n",
                              0644));
  ASSERT_TRUE(writeAtomicFile(dir / "src/res/values/strings.xml",
                              "<resources><string name=\"app_name\">Shared Demo</string></resources>", 0644));
  // A second label in another language. "Shared Demo" is still expected below, which requires the
  // tool to print the default label before this one.
  ASSERT_TRUE(writeAtomicFile(dir / "src/res/values-en-rGB/strings.xml",
                              "<resources><string name=\"app_name\">Shared Demo GB</string></resources>", 0644));
  auto built = runWithTimeout({.argv = {"/usr/bin/aapt", "package", "-f", "-M", dir / "src/AndroidManifest.xml", "-S",
                                        dir / "src/res", "-I", kFrameworkApk, "-F", dir / "demo.apk"}},
                              std::chrono::seconds(120));
  ASSERT_TRUE(built && built->exitCode == 0) << (built ? built->err : built.error().message());

  struct Case {
    std::string path, packageName, versionCode, versionName, minOS, name;
  };
  // No sandbox here: inspectBuild has to find an installed tool by itself through findAapt. The
  // second row is an APK that was not built by this test, so the parsing is not tried on our own
  // output alone.
  for (const Case& c : std::vector<Case>{
           {dir / "demo.apk", "com.example.shared", "42", "1.4.2", "24", "Shared Demo"},
           {kFrameworkApk, "android", "29", "10.0.0", "29", "Android System"}}) {
    auto got = inspectBuild(c.path);
    ASSERT_TRUE(got) << got.error().message();
    // front() is evaluated only when the list is not empty, since the streamed text is skipped
    // when the check passes.
    EXPECT_TRUE(got->warnings.empty()) << got->warnings.front();
    const BuildMeta& m = got->meta;
    EXPECT_EQ(m.platform, "android");
    EXPECT_EQ(m.packageName, c.packageName);
    EXPECT_EQ(m.versionCode, c.versionCode);
    EXPECT_EQ(m.versionName, c.versionName);
    EXPECT_EQ(m.minOS, c.minOS);
    EXPECT_EQ(m.name, c.name);
    // The tool's own first line says the same.
    auto own = runWithTimeout({.argv = {"/usr/bin/aapt", "dump", "badging", c.path}}, std::chrono::seconds(120));
    ASSERT_TRUE(own);
    EXPECT_THAT(own->out, ::testing::StartsWith("package: name='" + c.packageName + "' versionCode='" +
                                                c.versionCode + "' versionName='" + c.versionName + "'"));
  }
}

}  // namespace
}  // namespace vantle::share
