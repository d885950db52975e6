/*
 * Turns the arguments of `vantle share` into one job and runs it. runShare first splits options
 * from files, then checks the options, and makes the gateway client only when a job needs it, so
 * usage, version and recipes work without a login. An upload stamps the file, hashes and inspects
 * it, clears its texts of control characters, makes a key and hands the lot to the client; the
 * stamp comes first so that a change during the hashing is noticed. Failures end the process where
 * they are found, so a helper that returns has done its job.
 */
#include "agent/cli/share_command.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/cli/command_usage.h"
#include "agent/cli/progress_meter.h"
#include "agent/cli/share_client.h"
#include "agent/platform/json.h"
#include "agent/platform/text.h"
#include "agent/platform/time_util.h"
#include "agent/share/build_cipher.h"
#include "agent/share/build_reader.h"

namespace vantle::cli {

namespace {

using namespace std::chrono_literals;

// Used as the clamp in runShare and as the value of "1d" in parseShareTTL. The day branch there
// holds only while the cap is exactly one day, so a new cap means reworking that branch and the
// usage text.
constexpr auto kMaxTTL = std::chrono::hours(24);

constexpr std::string_view kUsage =
    "Usage: vantle share <file.ipa|file.apk> [--ttl 12h] [--name TITLE] [--json]\n"
    "       vantle share --list\n"
    "       vantle share --revoke ID\n"
    "       vantle share --recipes [ios|android]\n"
    "\n"
    "Uploads a dev build to the gateway and prints a link that installs it on a\n"
    "phone. The file is encrypted on this machine; the key is only in the link.\n"
    "\n"
    "  --ttl DURATION   how long the link works: 30m, 12h (default 24h, max 24h)\n"
    "  --name TITLE     title on the install page (default: from the build)\n"
    "  --json           machine-readable result\n"
    "  --list           your live shared builds\n"
    "  --revoke ID      delete a shared build now\n"
    "  --recipes        how to produce an installable .ipa / .apk, and what to do\n"
    "                   when the phone refuses it\n";

// printUsage: the usage text on standard error (after a usage error) or, asked for, output.
void printUsage(FILE* to = stderr) {
  // data() can go to fputs because the view covers a whole string literal, which ends in a null
  // character.
  std::fputs(kUsage.data(), to);
  std::fflush(to);
}

// Status 2 sets a wrong command line apart from the failures that fatalf ends with status 1. Being
// noreturn, it lets parseOptions carry on below each check without a return of its own.
[[noreturn]] void usageError(const std::string& message) {
  fmt::print(stderr, "share: {}\n", message);
  printUsage();
  std::exit(2);
}

// Shared by splitShareArgs and parseOptions, which must agree on where values stand. A new option
// with a value belongs here, or its value lands among the files; it also needs its own case in
// parseOptions, where any name other than ttl and name is stored as revoke.
bool takesValue(std::string_view name) { return name == "ttl" || name == "name" || name == "revoke"; }
bool isBoolean(std::string_view name) {
  return name == "json" || name == "list" || name == "recipes" || name == "help" || name == "h" ||
         name == "version" || name == "V";
}

// The default lifetime is text, so it takes the same way through parseShareTTL as a given one and
// comes out as 24 hours.
struct ShareOptions {
  std::string ttl = "1d", name{}, revoke{};
  bool json = false, list = false, recipes = false, help = false, version = false;
};

// parseOptions: the option arguments of splitShareArgs; a bad one ends the process (2).
ShareOptions parseOptions(const std::vector<std::string>& args) {
  ShareOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // One dash or two mean the same: "-json" and "--json" both give "json". After three, the name
    // still begins with a dash and is refused below.
    const size_t dashes = arg.starts_with("--") ? 2 : 1;
    std::string name = arg.substr(dashes);
    std::optional<std::string> value;
    // Only the first '=' separates, so "--name=a=b" gives the title "a=b". "--name=" gives an
    // empty value, which still counts as given and does not consume the next argument.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name.empty() || name.starts_with("-") || name.starts_with("=")) usageError("bad option syntax: " + arg);
    if (takesValue(name)) {
      if (!value) {
        // Reached when the option was the very last argument, since splitShareArgs otherwise puts
        // the following argument right behind it. That argument is taken as it stands, even with a
        // leading dash.
        if (i + 1 >= args.size()) usageError("option needs a value: --" + name);
        value = args[++i];
      }
      (name == "ttl" ? o.ttl : name == "name" ? o.name : o.revoke) = *value;
    } else if (isBoolean(name)) {
      // A bare flag means true. The last mention wins, so "--json --json=false" leaves it off.
      bool on = true;
      if (value) {
        if (*value == "true" || *value == "1") {
          on = true;
        } else if (*value == "false" || *value == "0") {
          on = false;
        } else {
          usageError(fmt::format("invalid boolean value \"{}\" for --{}", *value, name));
        }
      }
      if (name == "json") o.json = on;
      if (name == "list") o.list = on;
      if (name == "recipes") o.recipes = on;
      if (name == "help" || name == "h") o.help = on;
      if (name == "version" || name == "V") o.version = on;
    } else {
      usageError("unknown option: " + arg);
    }
  }
  return o;
}

std::string trimmedText(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

void shareList(const ShareClient& client, bool json) {
  auto resp = client.Do(deadlineIn(30s), "GET", "/api/builds", {}, {});
  if (!resp) fatalf("share: {}", resp.error().message());
  const std::string reply = readReply(**resp);
  if ((*resp)->status != 200) fatalf("share: gateway answered HTTP {}: {}", (*resp)->status, gatewayErrorText(reply));
  // The reply goes out unparsed, so a script sees whatever fields the gateway sent and not just
  // the columns of the table.
  if (json) {
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return;
  }
  auto v = jsonParse(reply);
  // The pointer stays null when the reply is not JSON, not an object or has no such field, and all
  // of these end as an unexpected answer. A JSON null in the field counts as an empty list.
  const boost::json::value* builds = v && v->is_object() ? jsonField(v->as_object(), "builds") : nullptr;
  if (!builds || !(builds->is_array() || builds->is_null())) {
    fatalf("share: unexpected answer: {}", withoutControls(reply));
  }
  if (builds->is_null() || builds->as_array().empty()) {
    fmt::print("No shared builds.\n");
    return;
  }
  // A time that localMinute cannot read is shown as the text it came as, without control
  // characters.
  const auto shown = [](const std::string& t) { return localMinute(t).value_or(withoutControls(t)); };
  // The widths are repeated in the row format below; change both together or the columns drift
  // apart.
  fmt::print("{:<24} {:>9}  {:<20} {:<20} {}\n", "ID", "SIZE", "CREATED", "EXPIRES", "AGENT");
  for (const auto& b : builds->as_array()) {
    if (!b.is_object()) fatalf("share: unexpected answer: {}", withoutControls(reply));
    const auto& o = b.as_object();
    fmt::print("{:<24} {:>9}  {:<20} {:<20} {}\n", withoutControls(jsonString(o, "id")),
               humanBytes(toInt64(jsonField(o, "size"))), shown(jsonString(o, "createdAt")),
               shown(jsonString(o, "expiresAt")), withoutControls(jsonString(o, "agentId")));
  }
  fmt::print("\nNames and links are not stored on the gateway (they are encrypted); revoke by ID.\n");
}

void shareRevoke(const ShareClient& client, const std::string& id) {
  // The ID comes from the command line, so it is escaped to stay one segment of the path: "a/b" is
  // sent as "a%2Fb".
  auto resp = client.Do(deadlineIn(30s), "DELETE", "/api/builds/" + escapePathSegment(id), {}, {});
  if (!resp) fatalf("share: {}", resp.error().message());
  const std::string reply = readReply(**resp);
  const int status = (*resp)->status;
  if (status == 200) {
    fmt::print("Revoked {} — the link stopped working.\n", id);
    return;
  }
  if (status == 404) fatalf("share: no live build {} on this account", id);
  fatalf("share: gateway answered HTTP {}: {}", status, gatewayErrorText(reply));
}

// stripControls: the build's own texts without control characters: they reach this
// terminal, and through the gateway the phone's install page.
void stripControls(share::BuildMeta& m) {
  // Each text is replaced in place. A text field added to BuildMeta has to join this list, or it
  // keeps its control characters.
  for (std::string* text : {&m.filename, &m.name, &m.bundleId, &m.version, &m.build, &m.minOS,
                            &m.packageName, &m.versionCode, &m.versionName}) {
    *text = withoutControls(*text);
  }
  if (m.signing) m.signing->team = withoutControls(m.signing->team);
}

void shareFile(const ShareClient& client, const std::string& path, const std::string& title,
               std::chrono::seconds ttl, bool json) {
  // Taken before the hashing, so that the upload compares the file with its state from before the
  // inspection. A failure is not reported yet: the inspection of the same path may fail first and
  // then gives its own reason.
  auto stamp = fileStamp(path);
  // Declared outside the block so that the inspection outlives the hashing meter, which ends with
  // the block.
  std::optional<share::Inspection> inspected;
  {
    // Hashing a large build takes a while; a local file never stalls.
    ProgressMeter hashing({.total = stamp ? static_cast<uint64_t>(stamp->size) : 0, .stall = std::chrono::hours(24),
                           .quiet = json, .label = "hashed "});
    auto found = share::inspectBuild(path, {}, [&](uint64_t n) { hashing.advance(n); });
    hashing.finish();
    if (!found) fatalf("share: {}", found.error().message());
    inspected = std::move(*found);
  }
  auto* found = &*inspected;
  // Must come before stripControls, so that a title from --name is cleared like the build's own
  // texts.
  if (!title.empty()) found->meta.name = title;
  stripControls(found->meta);
  for (const auto& w : found->warnings) fmt::print(stderr, "warning: {}\n", w);
  if (!json) fmt::print(stderr, "Uploading {} ({})…\n", found->meta.filename, humanBytes(found->meta.size));
  std::fflush(stderr);
  auto key = share::newBuildKey();
  if (!key) fatalf("{}", key.error().message());
  // The metadata describes the bytes that were inspected, so their count must match the stamp:
  // 1000 bytes stamped and 1200 inspected ends here, before any request. A missing stamp ends here
  // too, which makes the dereference in the upload call valid.
  if (!stamp || stamp->size != found->meta.size) fatalf("share: {}: file changed", path);
  ProgressMeter meter({.total = static_cast<uint64_t>(found->meta.size), .quiet = json});
  // The 45 minutes cover the whole walk over the endpoints, not each attempt.
  auto result = client.upload(deadlineIn(45min), path, *stamp, found->meta, *key, ttl, &meter);
  meter.finish();
  if (!result) {
    // A storage refusal gets its own output, because the user can act on it: the usage, then the
    // oldest builds with the IDs that --revoke takes.
    if (const auto& q = result.error().quota) {
      fmt::print(stderr, "share: {}\n", q->message());
      if (!q->oldest.empty()) {
        fmt::print(stderr, "Oldest builds — free space with `vantle share --revoke ID`:\n");
        for (const auto& b : q->oldest) fmt::print(stderr, "  {}  {:>8}  {}\n", b.id, humanBytes(b.size), b.createdAt);
      }
      std::exit(1);
    }
    fatalf("share: {}", result.error().error.message());
  }
  // Added for the JSON result; standard error already got the warnings before the upload.
  result->warnings = found->warnings;
  if (json) {
    fmt::print("{}\n", jsonEncodeIndented(shareResultJSON(*result)));
    return;
  }
  fmt::print("{}\n\n{}\n{}\n", result->url, describeBuild(result->meta, result->expiresAt),
             result->meta.platform == "ios"
                 ? "Send this link to the user as a markdown link. On the iPhone it opens in Safari; tapping Install "
                   "starts the system installer."
                 : "Send this link to the user as a markdown link. On the phone it downloads the APK; opening the "
                   "download installs it.");
}

}  // namespace

// A name is looked up here just to learn whether the next argument belongs to it. Unknown options
// pass through, and parseOptions refuses them.
SplitArgs splitShareArgs(const std::vector<std::string>& args) {
  SplitArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.files.insert(out.files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!a.starts_with("-") || a == "-") {
      out.files.push_back(a);
      continue;
    }
    out.options.push_back(a);
    const std::string name = a.substr(a.find_first_not_of('-'));
    // An option written with '=' carries its value already, so the next argument is left alone: in
    // "--ttl=1d a.apk" the second one is a file.
    if (name.find('=') == std::string::npos && takesValue(name) && i + 1 < args.size()) {
      out.options.push_back(args[++i]);
    }
  }
  return out;
}

// Adds up number times unit in nanoseconds: "1h30m" is 3.6e12 + 30 * 6e10 = 5.4e12. A number
// without a unit is an error, except for a lone "0", which is settled before the loop.
Result<std::chrono::nanoseconds> parseDurationText(std::string_view s) {
  const std::string orig(s);
  const auto bad = [&] { return fail(fmt::format("invalid duration \"{}\"", orig)); };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  // The micro sign has two code points in Unicode, the sign itself and the Greek letter mu. They
  // look alike but differ in bytes, so both are listed.
  static const std::map<std::string_view, long double> kUnits = {
      {"ns", 1.0L}, {"us", 1e3L}, {"µs", 1e3L}, {"μs", 1e3L}, {"ms", 1e6L}, {"s", 1e9L}, {"m", 6e10L}, {"h", 3.6e12L}};
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    const size_t intDigits = i;
    size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (intDigits + fracDigits == 0) return bad();
    // strtold reads up to a null character, which a piece of a view does not have, hence the copy.
    const long double number = std::strtold(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "5 m" yields the unit " m" with its space,
    // which is unknown and refused.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    auto unit = kUnits.find(s.substr(0, u));
    if (u == 0 || unit == kUnits.end()) return bad();
    s.remove_prefix(u);
    total += number * unit->second;
  }
  // Keeps the cast below within int64_t, which ends near 9.22e18. In hours, 2555555h still passes
  // and 2555556h is refused.
  if (total > 9.2e18L) return bad();
  const auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

Result<std::chrono::nanoseconds> parseShareTTL(const std::string& text) {
  const std::string t = trimmedText(text);
  // Days are handled here because parseDurationText has no such unit. They are whole numbers only,
  // so "1.5d" fails.
  if (t.ends_with("d")) {
    std::string_view digits(t.data(), t.size() - 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    // Requires a digit other than zero, so "0d" and "000d" fail. The search for the first such
    // digit below relies on this to find one.
    const bool positive = whole && !negative && digits.find_first_not_of('0') != std::string_view::npos;
    if (!positive) return fail(fmt::format("--ttl \"{}\": want a number of days like 1d", t));
    // Every count above one day is over the cap, so the exact count does not matter.
    const bool one = digits.substr(digits.find_first_not_of('0')) == "1";
    // Twice the cap merely marks "too long": "2d" and "99d" both give 48 hours, which runShare
    // cuts to 24. Leading zeros are skipped, so "01d" is one day.
    return std::chrono::nanoseconds(one ? kMaxTTL : 2 * kMaxTTL);
  }
  auto d = parseDurationText(t);
  if (!d || d->count() <= 0) return fail(fmt::format("--ttl \"{}\": want 30m, 12h or 1d", t));
  // The gateway is told whole seconds: less than one would be a link that is already dead.
  if (*d < std::chrono::seconds(1)) return fail(fmt::format("--ttl \"{}\": a link must live at least 1s", t));
  return *d;
}

// The order of the checks is the precedence: with both --list and --revoke given, the builds are
// listed and nothing is revoked.
int runShare(const std::vector<std::string>& args) {
  SplitArgs split = splitShareArgs(args);
  const ShareOptions o = parseOptions(split.options);
  if (o.help) {
    printUsage(stdout);
    return 0;
  }
  if (o.version) {
    printVersion();
    return 0;
  }
  if (o.recipes) {
    // --recipes takes no value, so in "--recipes ios" the platform arrives as the first file
    // argument.
    printShareRecipes(split.files.empty() ? "" : split.files.front());
    return 0;
  }
  const ShareClient client = newShareClient();
  if (o.list) {
    shareList(client, o.json);
    return 0;
  }
  if (!o.revoke.empty()) {
    shareRevoke(client, o.revoke);
    return 0;
  }
  if (split.files.size() != 1) {
    printUsage();
    std::exit(2);
  }
  // Parsed only for an upload, so a malformed --ttl does not stop --list or --revoke.
  auto ttl = parseShareTTL(o.ttl);
  if (!ttl) fatalf("share: {}", ttl.error().message());
  // Too long a lifetime is shortened, not refused. The notice goes to standard error, which keeps
  // standard output for the result.
  if (*ttl > kMaxTTL) {
    fmt::print(stderr, "share: a link lives at most {} — using that\n", durationText(kMaxTTL));
    *ttl = kMaxTTL;
  }
  // The cast drops fractions, so 1500ms becomes 1 second. The one-second minimum in parseShareTTL
  // keeps this from reaching zero.
  shareFile(client, split.files.front(), o.name, std::chrono::duration_cast<std::chrono::seconds>(*ttl), o.json);
  return 0;
}

}  // namespace vantle::cli
