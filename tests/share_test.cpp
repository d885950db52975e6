// End-to-end: `vantle share` against the fake gateway's build API, with real builds (the
// framework APK of Debian's Android packages, inspected by the real aapt), the blobs
// opened by Python's AES-GCM, and pinned endpoints over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/process.h"
#include "e2e_support.h"
#include "tests/fakes/fake_gateway.h"
#include "tmux_console.h"

namespace vantle {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace e2e;

// The APK serves twice: aapt links the fixture's manifest against it, and the first test uploads a
// copy of it. Its own package is called "android", which is why that test expects this package
// name and version 10.0.0 (29).
const std::string kFrameworkApk = "/usr/share/android-framework-res/framework-res.apk";
// kTestGatewayDomain: the gateway domain of the tests with pinned endpoints. Its first way,
// the URL itself, is dialled through the resolver: a name of this machine's, so that no
// query leaves it; the URL's port is closed, so that the walk goes on to the pinned ways.
const std::string kTestGatewayDomain = "localhost";

// closedGatewayHost: kTestGatewayDomain with a port nobody listens on.
std::string closedGatewayHost() { return kTestGatewayDomain + ":" + std::to_string(testutil::freePort()); }

// ShareFixture: the fake gateway, a logged-in sandbox with an agent ID and a real APK.
struct ShareFixture {
  // The token in the default config has to equal the one written to credentials.json below. A test
  // that passes its own config repeats "tok-s" for that reason.
  explicit ShareFixture(fakes::FakeGatewayConfig config = {.token = "tok-s"}) : gw(VANTLE_SOURCE_DIR, config) {
    (void)mkdirAll(sandbox.configDir(), 0700);
    writeText(sandbox.configDir() + "/credentials.json", R"({"token":"tok-s","slug":"me"})", 0600);
    (void)mkdirAll(sandbox.dataDir(), 0700);
    // The file holds blanks and a line feed around the ID, while the upload test expects the
    // x-agent-id header to be exactly "agent-7", so the reader has to trim.
    writeText(sandbox.dataDir() + "/agent_id", "  agent-7\n", 0600);
    (void)mkdirAll(sandbox.home() + "/src", 0755);
    // The package is a manifest and nothing else, so the APK is tiny. The failure table prints its
    // size as plain bytes ("{} B"), while the list shows 1536 bytes as "1 KB", so adding content
    // here can break those expected texts.
    writeText(sandbox.home() + "/src/AndroidManifest.xml",
              "<manifest xmlns:android=\"http://schemas.android.com/apk/res/android\" package=\"com.example.demo\" "
              "android:versionCode=\"7\" android:versionName=\"0.7\"><uses-sdk android:minSdkVersion=\"26\"/>"
              "</manifest>\n",
              0644);
    auto built = runWithTimeout({.argv = {"/usr/bin/aapt", "package", "-f", "-M", sandbox.home() + "/src/AndroidManifest.xml",
                                          "-I", kFrameworkApk, "-F", apk()}},
                                120s);
    // Google Test's ASSERT_ macros cannot be used in a constructor, so a failed aapt run is only
    // recorded and the test carries on without its APK. Later failures in the same test may then
    // come from this one.
    EXPECT_TRUE(built && built->exitCode == 0) << (built ? built->err : built.error().message());
  }
  std::string apk() const { return sandbox.home() + "/demo.apk"; }
  // The fake's address is always added here. Tests that need another gateway URL, an empty one or
  // pinned endpoints therefore call runVantle with a list of their own.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("VANTLE_GATEWAY_URL=ws://" + gw.addr() + "/tunnel");
    return more;
  }
  // `args` is taken by value, so the subcommand goes into a copy and the tables can use their own
  // lists again after the call. For example, share({"--list"}) runs `vantle share --list`.
  RunOutput share(std::vector<std::string> args, std::vector<std::string> more = {}) const {
    args.insert(args.begin(), "share");
    return runVantle(sandbox, args, env(std::move(more)));
  }
  // Maps a path of the REST API to the answer the fake gives there: either a bare status such as
  // 401, or an object with status, body and contentType. The failure table passes an empty object
  // once it is done, so that no scripted answer is left for the calls after it.
  bool script(boost::json::object restStatus) { return gw.command({{"cmd", "set"}, {"restStatus", std::move(restStatus)}}); }

  // Members are built in this order and destroyed in reverse, so the gateway runs before the
  // sandbox exists and outlives it. The constructor's body can use both.
  fakes::FakeGateway gw;
  HomeSandbox sandbox;
};

// fetch: a GET of the fake's, its status and body. The time-out only bounds a hang: a large blob
// through the sanitizer build on a loaded two-core machine takes most of a minute.
std::pair<int, std::string> fetch(const std::string& url, const std::string& token = "") {
  HttpClient client;
  ClientRequest req{.method = "GET", .url = url, .timeout = 120s};
  // Without a token no Authorization header is sent. The blob and the record of a build are
  // fetched that way, as the holder of a link would, while /api/builds is asked with the account's
  // token.
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  auto resp = client.send(std::move(req));
  // A request that got no answer returns status 0, which no HTTP reply has, with the error text in
  // place of the body.
  if (!resp) return {0, resp.error().message()};
  auto body = (*resp)->readAll(256 << 20);
  // A body that could not be read becomes "" while the status is kept, so a 200 alone does not
  // show that the content arrived.
  return {(*resp)->status, body.value_or("")};
}

// openBlob: the plaintext of a blob as Python's AES-GCM opens it ("" when it does not).
std::string openBlob(const std::string& key, const std::string& blob) {
  vantle::testing::TempDir dir;
  writeText(dir / "blob", blob, 0600);
  // The key goes over as hex because a program argument ends at the first zero byte, and a raw
  // 32-byte key may contain one. -I keeps Python from taking in PYTHON* variables and the user's
  // own packages.
  auto run = runWithTimeout({.argv = {"/usr/bin/python3", "-I",
                                      std::string(VANTLE_SOURCE_DIR) + "/agent/share/testdata/open_build_blob.py",
                                      hexEncode(key), dir / "blob", dir / "plain"}},
                            120s);
  EXPECT_TRUE(run && run->exitCode == 0) << (run ? run->err : run.error().message());
  return readText(dir / "plain").value_or("");
}

// linkParts: the build ID and key of an install link "<origin>/b/<id>#<key>".
std::pair<std::string, std::string> linkParts(const std::string& link) {
  const size_t b = link.find("/b/"), hash = link.find('#');
  if (b == std::string::npos || hash == std::string::npos) return {};
  // A fragment is not part of an HTTP request, so the key stays with whoever holds the link. Text
  // that is not base64url gives an empty key, which the caller's check for 32 bytes catches.
  auto key = base64URLDecode(link.substr(hash + 1));
  return {link.substr(b + 3, hash - b - 3), key.value_or("")};
}

// withoutProgressLines: a share's standard error less the plain progress lines that a step
// taking over five seconds writes, as hashing or uploading a large build does on a loaded
// machine.
std::string withoutProgressLines(const std::string& err) {
  // Matches both "  hashed 12.0 MB of 48.0 MB (25%)" and "  12.0 MB of 48.0 MB (25%), 3.1 MB/s".
  // The whole line has to match, so a warning that merely mentions sizes is kept.
  static const std::regex progress(R"(  (hashed )?[0-9.]+ [KMG]?B of [0-9.]+ [KMG]?B \([0-9]+%\)(, [0-9.]+ [KMG]?B/s)?)");
  std::string rest;
  for (size_t at = 0; at < err.size();) {
    // On a last line without a line feed, find gives npos and min turns that into the end of the
    // text; `at` then passes the end and the loop stops. A line feed is put back only where there
    // was one, so "a\nb" comes out unchanged.
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (!std::regex_match(line, progress)) rest += line + (end < err.size() ? "\n" : "");
    at = end + 1;
  }
  return rest;
}

// Follows two builds through one account: the first is uploaded, opened with its key and revoked,
// the second is shared with --json. The steps depend on each other: the lists need both builds
// alive, and the final empty list needs both revoked.
TEST(Share, UploadListAndRevokeAgainstTheGateway) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  const std::string framework = f.sandbox.home() + "/android.apk";
  // The copy gives the build the file name that the "Uploading android.apk" line is checked for.
  writeText(framework, readText(kFrameworkApk).value_or(""), 0644);
  const std::string plain = readText(framework).value_or("");
  RunOutput up = f.share({framework, "--ttl", "12h", "--name", "My <Title>"});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  // An MB here is 1 << 20 = 1048576 bytes. The progress lines are removed first because they
  // appear only when the machine is slow.
  EXPECT_EQ(withoutProgressLines(up.err), fmt::format("Uploading android.apk ({:.1f} MB)…\n", static_cast<double>(plain.size()) / (1 << 20)));
  const std::string origin = "http://" + f.gw.addr();
  const std::string link = up.out.substr(0, up.out.find('\n'));
  // In unpadded base64url, 22 characters carry 16 bytes and 43 carry 32. The second is the key
  // length checked below.
  EXPECT_THAT(link, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/b/[A-Za-z0-9_-]{22}#[A-Za-z0-9_-]{43}"));
  // The title comes from --name, the versions and the API level from the APK itself. The expiry
  // depends on the clock and is matched by its shape only.
  EXPECT_THAT(up.out, MatchesRegex(".*\n\nMy <Title> 10\\.0\\.0 \\(29\\) · android · Android API 29\\+ · [0-9.]+ MB · "
                                   "link expires [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\n"
                                   "Send this link to the user as a markdown link\\. On the phone it downloads the "
                                   "APK; opening the download installs it\\.\n"));
  auto [id, key] = linkParts(link);
  ASSERT_EQ(key.size(), 32u);

  // The record of a call can reach the test after the command has ended, so the event is waited
  // for, not looked up.
  auto stored = f.gw.waitEvent([](auto& e) { return fakes::FakeGateway::type(e) == "build"; });
  ASSERT_TRUE(stored);
  const auto& h = stored->at("headers").as_object();
  EXPECT_EQ(jsonString(h, "authorization"), "Bearer tok-s");
  EXPECT_EQ(jsonString(h, "user-agent"), "vantle/Linux-amd64/dev");
  EXPECT_EQ(jsonString(h, "x-agent-id"), "agent-7");
  EXPECT_EQ(jsonString(h, "content-type"), "application/octet-stream");
  // The 12h given on the command line travel as whole seconds: 12 * 3600 = 43200.
  EXPECT_EQ(jsonString(h, "x-vantle-build-ttl"), "43200");
  // Rounds up to whole chunks of 1 MiB. The upload is 9 bytes, then the content, then 16 bytes for
  // each chunk, the length of an AES-GCM tag. A file of 2621440 bytes (2.5 MiB) has 3 chunks and
  // is sent as 9 + 2621440 + 48 = 2621497 bytes.
  const size_t chunks = (plain.size() + (1 << 20) - 1) / (1 << 20);
  EXPECT_EQ(jsonString(h, "content-length"), std::to_string(9 + plain.size() + 16 * chunks));

  // The gateway holds ciphertext only; the link's key opens the build and its record.
  auto [blobStatus, blob] = fetch(origin + "/b/" + id + "/blob");
  ASSERT_EQ(blobStatus, 200);
  EXPECT_EQ(blob.find(plain.substr(0, 4096)), std::string::npos);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both builds in full when they
  // differ.
  EXPECT_TRUE(openBlob(key, blob) == plain);
  auto [metaStatus, metaBlob] = fetch(origin + "/b/" + id + "/meta");
  ASSERT_EQ(metaStatus, 200);
  auto meta = jsonParse(openBlob(key, metaBlob));
  ASSERT_TRUE(meta && meta->is_object());
  const auto& m = meta->as_object();
  EXPECT_EQ(jsonString(m, "name"), "My <Title>");
  EXPECT_EQ(jsonString(m, "platform"), "android");
  EXPECT_EQ(jsonString(m, "packageName"), "android");
  // The digest is that of the file itself, not of the ciphertext the gateway stores.
  EXPECT_EQ(jsonString(m, "sha256"), sha256Hex(plain));
  EXPECT_THAT(openBlob(key, metaBlob), HasSubstr("My \\u003cTitle\\u003e"));

  // The JSON result alone on standard output; the warnings still on the error stream.
  writeText(f.sandbox.home() + "/notzip.apk", "plain text", 0644);
  // A file that is no zip archive is still uploaded: the doubt is a warning and the exit code
  // stays 0.
  RunOutput json = f.share({"--json", f.sandbox.home() + "/notzip.apk"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err, "warning: not a zip archive — is this really an APK?\n");
  auto result = jsonParse(json.out);
  ASSERT_TRUE(result && result->is_object()) << json.out;
  std::vector<std::string> keys;
  // A Boost.JSON object keeps its members in the order they were read, so this comparison fixes
  // the order of the fields as well as their names.
  for (const auto& kv : result->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "id", "expiresAt", "size", "meta", "warnings"}));
  EXPECT_THAT(json.out, StartsWith("{\n  \"url\": \"" + origin + "/b/"));
  EXPECT_TRUE(json.out.ends_with("}\n"));
  const std::string id2 = jsonString(result->as_object(), "id");

  RunOutput list = f.share({"--list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("ID                            SIZE  CREATED              EXPIRES              AGENT\n"));
  EXPECT_THAT(list.out, HasSubstr(id + "  "));
  EXPECT_THAT(list.out, HasSubstr(id2 + "  "));
  EXPECT_THAT(list.out, HasSubstr("agent-7\n"));
  EXPECT_TRUE(list.out.ends_with("\nNames and links are not stored on the gateway (they are encrypted); revoke by ID.\n"));
  RunOutput raw = f.share({"--list", "--json", "ignored.apk"});
  // With --json the list is the gateway's own answer, byte for byte and with no line feed added.
  // It is compared with a second request, so no build may be added or revoked between the two. The
  // file name after the options is ignored.
  EXPECT_EQ(raw.out, fetch(origin + "/api/builds", "tok-s").second);
  EXPECT_THAT(raw.out, StartsWith("{\"builds\":[{\"id\":"));
  EXPECT_FALSE(raw.out.ends_with("\n"));

  RunOutput revoke = f.share({"--revoke", id});
  EXPECT_EQ(revoke.exitCode, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked " + id + " — the link stopped working.\n");
  EXPECT_EQ(fetch(origin + "/b/" + id + "/meta").first, 404);
  // Revoking the same ID again is an error with a message of its own, not a quiet success. This
  // call also covers the --revoke=ID spelling.
  RunOutput again = f.share({"--revoke=" + id});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "share: no live build " + id + " on this account\n");
  // The ID has to travel as one path segment, so "/", "?", "#" and "%" become %2F, %3F, %23 and
  // %25. Unescaped, the path would end at the question mark and the request would name another
  // resource.
  RunOutput slash = f.share({"--revoke", "a/b?c#d%e"});
  EXPECT_EQ(slash.exitCode, 1);
  EXPECT_TRUE(f.gw.waitEvent([](auto& e) { return fakes::FakeGateway::field(e, "path") == "/api/builds/a%2Fb%3Fc%23d%25e"; }));
  // Had this call revoked the build, the revoke two lines down would find nothing and exit with 1.
  RunOutput rest = f.share({"--revoke", id2, "--list"});
  EXPECT_THAT(rest.out, HasSubstr(id2));  // --list wins
  EXPECT_EQ(f.share({"--revoke", id2}).exitCode, 0);
  EXPECT_EQ(f.share({"--list"}).out, "No shared builds.\n");
}

// The texts come from inside the app, so whoever built it chooses them. The test looks at both
// places they reach: the terminal output and the encrypted record.
TEST(Share, TextsOfTheBuildArePrintedAndSentWithoutControlCharacters) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  // A binary Info.plist: XML cannot hold these characters.
  const std::string ipa = f.sandbox.home() + "/evil.ipa";
  // The doubled backslashes leave the escapes for Python to resolve, so the control characters
  // arise in the plist and not in the program argument, which could not hold the zero byte.
  auto made = runWithTimeout(
      {.argv = {"/usr/bin/python3", "-I", "-c",
                "import plistlib, sys, zipfile\n"
                "info = {'CFBundleIdentifier': 'com.example.\\x1b]0;owned\\x07evil',\n"
                "        'CFBundleDisplayName': 'Evil\\r\\n\\x1b[2J', 'CFBundleShortVersionString': '1.0\\x1b[31m',\n"
                "        'CFBundleVersion': '7\\x9b', 'MinimumOSVersion': '16\\x00'}\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    z.writestr('Payload/Evil.app/Info.plist', plistlib.dumps(info, fmt=plistlib.FMT_BINARY))\n",
                ipa}},
      60s);
  ASSERT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().message());

  RunOutput up = f.share({ipa});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  // Only the control characters go, the printable rest of each sequence stays: "\x1b[2J" becomes
  // "[2J", which a terminal shows as plain text. The version 16 loses its zero byte and the build
  // number 7 its U+009B.
  EXPECT_THAT(up.out, HasSubstr("\n\nEvil[2J 1.0[31m (7) · com.example.]0;ownedevil · iOS 16+ · "));
  for (const std::string& text : {up.out, up.err}) {
    // The length is given because the set contains a zero byte, at which a plain C string would
    // end. The line feed is not in the set, since the output has line feeds of its own.
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r\x00", 4)), std::string::npos) << text;
    // U+009B is the two bytes c2 9b in UTF-8. A search for 9b alone could hit the middle of some
    // other character.
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
  auto [id, key] = linkParts(up.out.substr(0, up.out.find('\n')));
  auto meta = jsonParse(openBlob(key, fetch("http://" + f.gw.addr() + "/b/" + id + "/meta").second));
  ASSERT_TRUE(meta && meta->is_object());
  EXPECT_EQ(jsonString(meta->as_object(), "name"), "Evil[2J");
  EXPECT_EQ(jsonString(meta->as_object(), "bundleId"), "com.example.]0;ownedevil");
}

// Each case puts the same nesting first into Info.plist and then into embedded.mobileprovision.
// The first is needed to describe the app, so the share is refused; the second is optional, so the
// build is shared with a warning.
TEST(Share, HostileMarkupInAPlistIsRefusedWithoutACrash) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  // Markup (before <plist>, then inside the dictionary) ahead of nesting that zips to a few
  // kilobytes; a parser that recursed once per level ran out of stack, and a scan that read
  // the markup otherwise than the parser let it through.
  const auto make = [&](const std::string& name, const std::string& deepEntry, const std::string& before,
                        const std::string& inside, int levels) {
    const std::string ipa = f.sandbox.home() + "/" + name;
    // The script fills both entries with a harmless plist, then replaces the one named by
    // `deepEntry` with the nested one. The profile is wrapped in other bytes, so its plist has to
    // be found inside them.
    auto made = runWithTimeout(
        {.argv = {"/usr/bin/python3", "-I", "-c",
                  "import sys, zipfile\n"
                  "before, inside, levels = sys.argv[3], sys.argv[4], int(sys.argv[5])\n"
                  "deep = '<?xml version=\"1.0\"?>' + before + '<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>'\n"
                  "deep += '<string>com.example.deep</string><key>D</key>' + inside + '<array>' * levels + '</array>' * levels\n"
                  "deep += '</dict></plist>'\n"
                  "info = '<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>'\n"
                  "info += '<string>com.example.deep</string></dict></plist>'\n"
                  "entries = {'Info.plist': info, 'embedded.mobileprovision': '0\\x82 signed' + info + 'trailer'}\n"
                  "entries[sys.argv[2]] = deep if sys.argv[2] == 'Info.plist' else '0\\x82 signed' + deep + 'trailer'\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    for leaf, text in entries.items(): z.writestr('Payload/Deep.app/' + leaf, text)\n",
                  ipa, deepEntry, before, inside, std::to_string(levels)}},
        60s);
    EXPECT_TRUE(made && made->exitCode == 0) << (made ? made->err : made.error().message());
    // 200000 levels of "<array>" and "</array>" are 200000 * 15 = 3000000 bytes of XML, yet the
    // archive stays below 12000. The size of the upload therefore says nothing about the depth.
    EXPECT_LT(readText(ipa).value_or("").size(), 12000u);
    return ipa;
  };
  struct Case {
    std::string name, before, inside;
    int levels = 200000;
  };
  // Each use of the entity stands for two opening tags, so "&a;&a;" adds four levels that a count
  // of the tags at that place would not see.
  const std::string entity = "<!DOCTYPE plist [<!ENTITY a \"<array><array>\">]>";
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"plain nesting", "", ""},
           {"a hundred thousand levels", "", "", 100000},
           {"a single-quoted attribute", "", "<array a='>"},
           {"a double-quoted attribute", "", "<array a=\">"},
           {"an unclosed attribute", "", "<array a="},
           {"a comment", "", "<!-- <array> -->"},
           {"an unclosed comment", "", "<!-- "},
           {"a CDATA section", "", "<![CDATA[ ]]>"},
           {"an unclosed CDATA section", "", "<![CDATA["},
           {"an entity", entity, "&a;&a;"},
           {"a doctype subset holding ]>", "<!DOCTYPE plist [<!ATTLIST x y CDATA \"]>\">]>", ""},
           {"the real doctype (never fetched)",
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">", ""}}) {
    ++n;
    RunOutput info = f.share({make(fmt::format("info{}.ipa", n), "Info.plist", c.before, c.inside, c.levels)});
    EXPECT_EQ(info.exitCode, 1) << c.name << "\n" << info.err;
    EXPECT_THAT(info.err, StartsWith("share: Info.plist: ")) << c.name;
    EXPECT_EQ(info.out, "") << c.name;
    // The same markup in the profile costs only the profile's details: the share succeeds and the
    // bundle ID still comes from Info.plist.
    RunOutput profile = f.share({make(fmt::format("profile{}.ipa", n), "embedded.mobileprovision", c.before, c.inside, c.levels)});
    EXPECT_EQ(profile.exitCode, 0) << c.name << "\n" << profile.err;
    EXPECT_THAT(profile.err, StartsWith("warning: could not read embedded.mobileprovision: ")) << c.name;
    EXPECT_THAT(profile.out, HasSubstr("com.example.deep")) << c.name;
  }
}

// Everything the gateway sends back can end up on the user's terminal: error texts, IDs, dates,
// agent names. Each case is run once into pipes, where the raw bytes are checked, and once in a
// real terminal, where the effect is.
TEST(Share, TheGatewaysTextsReachTheTerminalWithoutTheirControlCharacters) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  // A title, a cleared screen, a colour (also as the 8-bit CSI) and a line of its own.
  const std::string evil = "boom\x1b]0;PWNED\x07\x1b[2J\x1b[31m\xc2\x9b" "1m\r\nFAKE";
  const std::string shown = "boom]0;PWNED[2J[31m1mFAKE";
  const std::string origin = "http://" + f.gw.addr();
  using boost::json::array;
  using boost::json::object;
  struct Case {
    std::string label;
    std::vector<std::string> args;
    object script;      // restStatus
    std::string text;   // what the terminal shows
  };
  // scripted: the gateway's answer to `path`: `status` with `body` (JSON, or text as it is).
  const auto scripted = [](const std::string& path, int status, boost::json::value body,
                           const std::string& contentType = "application/json") {
    // Builds {path: {status, contentType, body}}, the form ShareFixture::script takes.
    return object{{path, object{{"status", status}, {"contentType", contentType}, {"body", std::move(body)}}}};
  };
  const object oldest{{"id", evil}, {"size", 1}, {"createdAt", evil}};
  // The dates are no dates either. Such a value is shown as it came, so it needs the same
  // filtering as the ID.
  const object row{{"id", evil}, {"size", 1}, {"createdAt", evil}, {"expiresAt", evil}, {"agentId", evil}};
  const boost::json::string text(evil);
  // The link is the exception among the cases: its ID is percent-encoded, not stripped, so it
  // still names exactly the ID the gateway gave. ESC becomes %1B and the bytes c2 9b become
  // %C2%9B.
  const std::vector<Case> cases = {
      {"upload error", {f.apk()}, scripted("/api/builds", 500, object{{"error", evil}}),
       "share: gateway answered HTTP 500: " + shown},
      {"plain error", {f.apk()}, scripted("/api/builds", 502, text), "share: gateway answered HTTP 502: " + shown},
      {"201 without an id", {f.apk()}, scripted("/api/builds", 201, text),
       "share: gateway answered 201 without an id: " + shown},
      {"an id in the link", {f.apk()}, scripted("/api/builds", 201, object{{"id", evil}, {"expiresAt", "soon"}, {"size", 1}}),
       origin + "/b/boom%1B%5D0%3BPWNED%07%1B%5B2J%1B%5B31m%C2%9B1m%0D%0AFAKE#"},
      {"quota", {f.apk()},
       scripted("/api/builds", 429, object{{"error", "quota"}, {"used", 1}, {"limit", 1}, {"oldest", array{oldest}}}),
       "  " + shown + "       1 B  " + shown},
      {"list rows", {"--list"}, scripted("/api/builds", 200, object{{"builds", array{row}}}),
       shown + "       1 B  " + shown + " " + shown + " " + shown},
      {"unexpected answer", {"--list"}, scripted("/api/builds", 200, boost::json::string("[\"" + evil + "\"]")),
       "share: unexpected answer: [\"" + shown + "\"]"},
      {"revoke error", {"--revoke", "x"}, scripted("/api/builds/x", 500, text, "text/plain"),
       "share: gateway answered HTTP 500: " + shown}};
  for (const Case& c : cases) {
    ASSERT_TRUE(f.script(c.script)) << c.label;
    RunOutput piped = f.share(c.args);
    for (const std::string& text : {piped.out, piped.err}) {
      EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r", 3)), std::string::npos) << c.label << ": " << text;
      EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << c.label << ": " << text;
    }
    std::vector<std::string> argv = {kVantle, "share"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The scripted answer is still in place for this second run. The argument list is built by
    // hand because share() captures the output and would give the command no terminal.
    TmuxConsole tty(vantleEnv(f.sandbox, f.env()), argv);
    ASSERT_TRUE(tty.exitCode()) << c.label << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr(c.text)) << c.label;
    // The text carries a sequence that sets the window title. A terminal that received it whole
    // would now be called PWNED.
    EXPECT_NE(tty.title(), "PWNED\n") << c.label;
  }
}

// One table drives the command through its error paths. Wrong usage exits with 2 and prints the
// usage text; bad values, unusable files and refusals by the gateway exit with 1.
TEST(Share, EveryFailureGivesItsMessageAndStatus) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  writeText(f.sandbox.home() + "/notes.txt", "x", 0644);
  // The rows are filled by position, so a new field belongs at the end with a default, as `out`
  // and `prefix` have.
  struct Case {
    std::vector<std::string> args;
    boost::json::object script;  // restStatus for this case
    int exitCode;
    std::string err;             // the whole error stream, or its start when `prefix`
    std::string out = "";
    bool prefix = false;
  };
  const size_t size = readText(f.apk()).value_or("").size();
  const std::string up = fmt::format("Uploading demo.apk ({} B)…\n", size);
  const std::string usage = "Usage: vantle share <file.ipa|file.apk> [--ttl 12h] [--name TITLE] [--json]\n";
  // A 413 with an HTML page is taken for the answer of a CDN in front of the gateway and reported
  // as "gateway unreachable". The same status with a JSON error, a row above it in the table,
  // counts as the gateway's own answer.
  const boost::json::object html413{{"status", 413}, {"contentType", "text/html"}, {"body", "<html>too big</html>"}};
  // "Used" and "LIMIT" are spelt unlike the lower-case names of the other test, so the client has
  // to match them whatever their case. 2147483648 bytes are 2 * 2^30, shown as 2.00 GB; 1536 bytes
  // are 1.5 KB, shown cut to "1 KB".
  const boost::json::object quota{
      {"status", 429},
      {"body", {{"error", "quota"}, {"Used", 2147483648LL}, {"LIMIT", 2147483648LL},
                {"oldest", boost::json::array{boost::json::object{{"id", "old1"}, {"size", 1536}, {"createdAt", "2026-12-01T10:00:00Z"}}}}}}};
  for (const Case& c : std::vector<Case>{
           {{"--bogus"}, {}, 2, "share: unknown option: --bogus\n" + usage, "", true},
           {{"--json=maybe", "a.apk"}, {}, 2, "share: invalid boolean value \"maybe\" for --json\n" + usage, "", true},
           {{"a.apk", "--ttl"}, {}, 2, "share: option needs a value: --ttl\n" + usage, "", true},
           {{}, {}, 2, usage, "", true},
           {{"a.apk", "b.apk"}, {}, 2, usage, "", true},
           {{"a.apk", "--ttl", "0d"}, {}, 1, "share: --ttl \"0d\": want a number of days like 1d\n"},
           {{"a.apk", "--ttl=1.5d"}, {}, 1, "share: --ttl \"1.5d\": want a number of days like 1d\n"},
           {{"a.apk", "--ttl", "0"}, {}, 1, "share: --ttl \"0\": want 30m, 12h or 1d\n"},
           {{"a.apk", "--ttl", "500ms"}, {}, 1, "share: --ttl \"500ms\": a link must live at least 1s\n"},
           {{f.sandbox.home() + "/notes.txt"}, {}, 1, "share: only .ipa and .apk files can be shared, not .txt\n"},
           {{f.apk()}, {{"/api/builds", 401}}, 1,
            up + "share: the gateway rejected this machine's token — run `vantle login` again\n"},
           {{f.apk()}, {{"/api/builds", quota}}, 1,
            up + "share: storage quota exceeded: 2.00 GB of 2.00 GB in use\n"
            "Oldest builds — free space with `vantle share --revoke ID`:\n  old1      1 KB  2026-12-01T10:00:00Z\n"},
           {{f.apk()}, {{"/api/builds", boost::json::object{{"status", 429}, {"body", {{"error", "slow down"}}}}}}, 1,
            up + "share: gateway answered HTTP 429: slow down\n"},
           {{f.apk()}, {{"/api/builds", boost::json::object{{"status", 413}, {"body", {{"error", "too large"}}}}}}, 1,
            up + "share: gateway answered HTTP 413: too large\n"},
           {{f.apk()}, {{"/api/builds", html413}}, 1,
            up + "  cdn answered HTTP 413 before the gateway\n"
            "share: gateway unreachable: cdn answered HTTP 413 before the gateway\n"},
           {{f.apk()}, {{"/api/builds", boost::json::object{{"status", 201}, {"body", {{"size", 3}}}}}}, 1,
            up + "share: gateway answered 201 without an id: {\"size\":3}\n"},
           {{"--list"}, {{"/api/builds", boost::json::object{{"status", 500}, {"body", "  boom \n"}, {"contentType", "text/plain"}}}}, 1,
            "share: gateway answered HTTP 500: boom\n"},
           {{"--list"}, {{"/api/builds", boost::json::object{{"status", 200}, {"body", "[1]"}}}}, 1,
            "share: unexpected answer: [1]\n"},
           {{"--list"},
            {{"/api/builds", boost::json::object{{"status", 200}, {"body", {{"builds", boost::json::array{boost::json::object{
                {"id", "b1"}, {"size", 1023}, {"createdAt", "yesterday"}, {"expiresAt", "soon"}, {"agentId", "a"}}}}}}}}},
            0, "",
            "ID                            SIZE  CREATED              EXPIRES              AGENT\n"
            "b1                          1023 B  yesterday            soon                 a\n\n"
            "Names and links are not stored on the gateway (they are encrypted); revoke by ID.\n"},
           {{"--revoke", "x"}, {{"/api/builds/x", boost::json::object{{"status", 403}, {"body", {{"error", "not yours"}}}}}}, 1,
            "share: gateway answered HTTP 403: not yours\n"},
           {{"--recipes", "iOS"}, {}, 0, ""}}) {
    ASSERT_TRUE(f.script(c.script));
    RunOutput out = f.share(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(out.exitCode, c.exitCode) << label << out.err;
    if (c.prefix) {
      EXPECT_THAT(out.err, StartsWith(c.err)) << label;
    } else {
      EXPECT_EQ(out.err, c.err) << label;
    }
    // The recipes are too long for the table, so this row is checked by pieces. "iOS" in this
    // spelling selects neither platform's section and leaves only the general text, without an
    // error.
    if (c.args.size() == 2 && c.args[0] == "--recipes") {
      EXPECT_THAT(out.out, StartsWith("INSTALLING A DEV BUILD ON THE USER'S PHONE\n==="));
      EXPECT_THAT(out.out, Not(HasSubstr("iOS (.ipa)")));
      EXPECT_THAT(out.out, Not(HasSubstr("Android (.apk)")));
      EXPECT_THAT(out.out, HasSubstr("Sharing\n-------\n"));
    } else {
      EXPECT_EQ(out.out, c.out) << label;
    }
  }
  ASSERT_TRUE(f.script({}));
  // Recipes, help and option errors need no login; everything else does.
  (void)removeFile(f.sandbox.configDir() + "/credentials.json");
  RunOutput recipes = f.share({"--recipes", "android"});
  EXPECT_EQ(recipes.exitCode, 0);
  EXPECT_THAT(recipes.out, HasSubstr("Android (.apk)\n--------------\n"));
  EXPECT_THAT(recipes.out, Not(HasSubstr("iOS (.ipa)")));
  RunOutput noLogin = f.share({f.apk()});
  EXPECT_EQ(noLogin.exitCode, 1);
  EXPECT_EQ(noLogin.err, "not logged in — run `vantle login` first.\n");
  // Called directly because share() would add the fake's URL. The credentials are gone by now too,
  // and the message still speaks of the gateway, so that check comes before the one for a login.
  RunOutput noGateway = runVantle(f.sandbox, {"share", "--list"}, {"VANTLE_GATEWAY_URL="});
  EXPECT_EQ(noGateway.exitCode, 1);
  EXPECT_EQ(noGateway.err, "share needs the cloud gateway (the phone downloads from it) and none is configured.\n"
                           "Run `vantle login` first.\n");
}

TEST(Share, TheLinkLifetimeIsCappedAtADay) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  struct Case {
    std::vector<std::string> args;
    std::string ttl;
    bool notice;
  };
  // 2d is cut to 24 * 3600 = 86400 with a notice, while 24h is exactly the limit and passes
  // silently. 90m is 5400 seconds, 1.5s is cut to 1, and no option at all means a full day. One
  // row uses a single dash.
  for (const Case& c : std::vector<Case>{{{"--ttl", "2d"}, "86400", true},
                                         {{"--ttl=24h"}, "86400", false},
                                         {{"-ttl", "1d"}, "86400", false},
                                         {{"--ttl", "90m"}, "5400", false},
                                         {{"--ttl", "1.5s"}, "1", false},
                                         {{}, "86400", false}}) {
    std::vector<std::string> args = c.args;
    args.push_back(f.apk());
    const size_t before = f.gw.count([](auto& e) { return fakes::FakeGateway::type(e) == "build"; });
    RunOutput out = f.share(args);
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.err.starts_with("share: a link lives at most 24h0m0s — using that\n"), c.notice) << out.err;
    // The fake records a call before it answers, but its record can still be on the way.
    ASSERT_TRUE(f.gw.sync());
    std::string ttl;
    // The fake keeps the events of earlier rows, so the loop runs to the end and leaves the value
    // of the latest build. The count below makes sure this row added exactly one.
    for (const auto& e : f.gw.events()) {
      if (fakes::FakeGateway::type(e) == "build") ttl = jsonString(e.at("headers").as_object(), "x-vantle-build-ttl");
    }
    EXPECT_EQ(f.gw.count([](auto& e) { return fakes::FakeGateway::type(e) == "build"; }), before + 1);
    EXPECT_EQ(ttl, c.ttl) << args[0];
  }
}

TEST(Share, AnUploadShowsItsProgressAndAGatewayThatStopsReadingIsGivenUp) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  const std::string big = f.sandbox.home() + "/big.apk";
  // 48 << 20 is 50331648 bytes, shown as 48.0 MB. The file must be larger than what the socket
  // buffers take in, or the upload would end although nobody reads it.
  writeText(big, std::string(48 << 20, 'z'), 0644);
  ASSERT_TRUE(f.gw.command({{"cmd", "set"}, {"stallUploads", true}}));
  {
    // On a terminal, the line of the held upload is redrawn until the gateway reads again.
    TmuxConsole tty(vantleEnv(f.sandbox, f.env()), {kVantle, "share", big});
    // Waiting for the fake's event first makes sure that the progress line read next belongs to an
    // upload that is really held.
    ASSERT_TRUE(f.gw.waitEvent([](auto& e) { return fakes::FakeGateway::type(e) == "upload-stalled"; }, 60s));
    ASSERT_TRUE(tty.waitFor(" of 48.0 MB (")) << tty.screen();
    // The file's digest, read before the upload, showed its line too.
    EXPECT_THAT(tty.screen(), HasSubstr("  hashed 48.0 MB of 48.0 MB (100%)"));
    ASSERT_TRUE(f.gw.command({{"cmd", "resumeUploads"}}));
    ASSERT_EQ(tty.exitCode(), 0) << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr(" of 48.0 MB (100%)"));
  }
  // A gateway that takes nothing more: given up on after the stall limit.
  ASSERT_TRUE(f.gw.command({{"cmd", "set"}, {"stallUploads", true}}));
  // The limit is in seconds. It is set to 1 so that the test does not sit through the normal one.
  RunOutput stalled = f.share({big}, {"VANTLE_STALL_TIMEOUT=1"});
  EXPECT_EQ(stalled.exitCode, 1) << stalled.err;
  // Only the end is compared, since the upload line and any progress lines come before it.
  EXPECT_THAT(stalled.err, ::testing::EndsWith("share: the gateway took nothing for 1 s — giving up\n"));
  ASSERT_TRUE(f.gw.command({{"cmd", "resumeUploads"}}));
}

TEST(Share, AFileThatChangesDuringTheUploadStopsIt) {
  ShareFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  const std::string big = f.sandbox.home() + "/big.apk";
  writeText(big, std::string(48 << 20, 'z'), 0644);
  ASSERT_TRUE(f.gw.command({{"cmd", "set"}, {"stallUploads", true}}));
  // Spawned directly, because share() returns only when the command has ended and the file has to
  // change while it runs.
  SpawnOptions opt{.argv = {kVantle, "share", big}, .env = vantleEnv(f.sandbox, f.env())};
  auto child = ChildProcess::Spawn(opt);
  ASSERT_TRUE(child);
  child->closeStdin();
  // By now the command has read the file for its digest and begun to send it. A change made
  // earlier would simply be hashed as the file's content.
  ASSERT_TRUE(f.gw.waitEvent([](auto& e) { return fakes::FakeGateway::type(e) == "upload-stalled"; }, 60s));
  // Rewritten in place with the same length, as a build tool that writes over its output.
  {
    writeText(big + ".new", std::string(48 << 20, 'y'), 0644);
    auto bytes = readText(big + ".new");
    // Writing in place keeps the same file behind the descriptor the command has open, so it reads
    // the new bytes. Replacing the file by a rename would leave it reading the old ones. The
    // length is equal, so the size alone cannot give the change away.
    ASSERT_TRUE(writeFileInPlace(big, *bytes, 0644));
  }
  ASSERT_TRUE(f.gw.command({{"cmd", "resumeUploads"}}));
  std::string err;
  char buf[4096];
  // The error stream is read to its end before the exit is waited for. A child blocked on a full
  // pipe would never exit.
  for (;;) {
    auto n = child->readStderr(buf, sizeof buf);
    if (!n || *n == 0) break;
    err.append(buf, *n);
  }
  auto code = child->WaitFor(60s);
  EXPECT_EQ(code, 1) << err;
  EXPECT_THAT(err, HasSubstr("share: " + big + ": file changed\n"));
  // The upload broke off because of the file, so it must not be blamed on the gateway and the walk
  // to other endpoints.
  EXPECT_THAT(err, Not(HasSubstr("gateway unreachable")));
  ASSERT_TRUE(f.gw.sync());
  EXPECT_EQ(f.gw.count([](auto& e) { return fakes::FakeGateway::type(e) == "build"; }), 0u);
}

// selfSigned: a certificate and key for `name` in `dir`, made by openssl.
std::pair<std::string, std::string> selfSigned(const vantle::testing::TempDir& dir, const std::string& name) {
  const std::string cert = dir / (name + ".pem"), key = dir / (name + ".key");
  // TLS clients check the name against subjectAltName, so it is set beside the common name. -nodes
  // leaves the key without a passphrase, which a server could not be asked for here.
  auto made = runWithTimeout({.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                       "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name, "-keyout", key,
                                       "-out", cert}},
                             60s);
  EXPECT_TRUE(made && made->exitCode == 0);
  return {cert, key};
}

TEST(Share, PinnedEndpointsSendTheGatewaysNameAndCheckIt) {
  vantle::testing::TempDir certs;
  // The gateway domain of this run, which has the pinned fallbacks; the build's own is a
  // placeholder, which counts as no gateway at all.
  const std::string host = kTestGatewayDomain;
  auto [wrongCert, wrongKey] = selfSigned(certs, "other.test");
  auto [goodCert, goodKey] = selfSigned(certs, host);
  // Both certificates are trusted, so the first listener can be turned down only for its name.
  // With just the good one in the file, the test would also pass for a client that never compares
  // names.
  writeText(certs / "trusted.pem", readText(wrongCert).value_or("") + readText(goodCert).value_or(""), 0600);
  ShareFixture f({.token = "tok-s",
                  .listen = {{.cert = wrongCert, .key = wrongKey}, {.cert = goodCert, .key = goodKey}}});
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  // Kept in a variable because each call picks a new port, and the link is checked against the
  // same host further down.
  const std::string closed = closedGatewayHost();
  // The relay and the origin address are blank, which leaves three ways in order: the URL with its
  // closed port, the listener with the wrong certificate, and the one with the right certificate.
  const std::vector<std::string> env = {"VANTLE_GATEWAY_DOMAIN=" + host, "VANTLE_GATEWAY_URL=wss://" + closed + "/tunnel",
                                        "VANTLE_GATEWAY_RELAY=", "VANTLE_GATEWAY_EDGE_ADDRS=" + f.gw.addr(0) + "," + f.gw.addr(1),
                                        "VANTLE_GATEWAY_ORIGIN_ADDR=", "SSL_CERT_FILE=" + (certs / "trusted.pem")};
  RunOutput up = runVantle(f.sandbox, {"share", f.apk()}, env);
  ASSERT_EQ(up.exitCode, 0) << up.err;
  // The link names the gateway from the URL, not the edge address that took the upload, since the
  // phone opens it from elsewhere.
  EXPECT_THAT(up.out, StartsWith("https://" + closed + "/b/"));
  EXPECT_THAT(up.err, HasSubstr("  retrying via edge " + f.gw.addr(0) + "…\n  edge " + f.gw.addr(0) + ": "));
  EXPECT_THAT(up.err, HasSubstr("  retrying via edge " + f.gw.addr(1) + "…\n"));
  auto stored = f.gw.waitEvent([](auto& e) {
    return fakes::FakeGateway::type(e) == "rest" && fakes::FakeGateway::field(e, "method") == "PUT";
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("listener").to_number<int>(), 1);
  // The connection goes to an IP address, but the TLS handshake still names the gateway's domain,
  // without a port.
  EXPECT_EQ(fakes::FakeGateway::field(*stored, "sni"), host);
  // The wrong certificate's listener never saw a request.
  ASSERT_TRUE(f.gw.sync());
  // The handshake fails before any HTTP is sent, so neither the token nor the build reaches an
  // endpoint that shows the wrong name.
  EXPECT_EQ(f.gw.count([](const fakes::FakeGateway::Event& e) {
    return fakes::FakeGateway::type(e) == "rest" && e.at("listener").to_number<int>() == 0;
  }), 0u);
}

// Unlike a refused connection or a wrong certificate, this endpoint reports nothing, so only a
// time-out can move the walk on.
TEST(Share, AnEndpointThatTimesOutPassesTheWalkToTheNext) {
  vantle::testing::TempDir certs;
  const std::string host = kTestGatewayDomain;
  auto [cert, key] = selfSigned(certs, host);
  ShareFixture f({.token = "tok-s", .listen = {{.cert = cert, .key = key}}});
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  // Takes the connection and never answers the TLS handshake.
  const int silentPort = testutil::freePort();
  Listener silent(silentPort, false);
  ASSERT_TRUE(silent.ok());
  const std::string silentAddr = "127.0.0.1:" + std::to_string(silentPort);
  const std::vector<std::string> env = {"VANTLE_GATEWAY_DOMAIN=" + host, "VANTLE_GATEWAY_URL=wss://" + closedGatewayHost() + "/tunnel",
                                        "VANTLE_GATEWAY_RELAY=", "VANTLE_GATEWAY_EDGE_ADDRS=" + silentAddr + "," + f.gw.addr(0),
                                        "VANTLE_GATEWAY_ORIGIN_ADDR=", "SSL_CERT_FILE=" + cert};
  RunOutput list = runVantle(f.sandbox, {"share", "--list"}, env);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out, "No shared builds.\n");
  // Only the start of the line is checked; the reason after the address is left open.
  EXPECT_THAT(list.err, HasSubstr("  retrying via edge " + silentAddr + "…\n  edge " + silentAddr + ": "));
  EXPECT_THAT(list.err, HasSubstr("  retrying via edge " + f.gw.addr(0) + "…\n"));
}

TEST(Share, TheServedWebAppMayFetchTheGatewaysBuildRecords) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  // Nothing listens on this port: the page and its policy are served without a gateway to reach.
  const std::string gatewayPort = std::to_string(testutil::freePort());
  Server server(sandbox, port, {"VANTLE_GATEWAY_URL=ws://127.0.0.1:" + gatewayPort + "/tunnel"});
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  Reply page = request(port, "/", "localhost:" + std::to_string(port));
  EXPECT_EQ(page.status, 200);
  // The policy holds the web origin made from the tunnel URL: ws becomes http and the path is
  // dropped. The blank at the end makes sure the port is complete, as 1234 would otherwise match
  // inside 12345.
  EXPECT_THAT(page.rest, HasSubstr("connect-src 'self' http://127.0.0.1:" + gatewayPort + " "));
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

}  // namespace
}  // namespace vantle
