// The recipes text of `vantle share --recipes`: how a developer or a coding agent makes a
// build that a phone installs over the air.
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/cli/share_command.h"

namespace vantle::cli {

namespace {

// Opens the output for either platform, so it holds only what applies to both. Like the other
// blocks it ends with an empty line, which is what separates them once printShareRecipes joins
// them.
constexpr std::string_view kIntro =
    "INSTALLING A DEV BUILD ON THE USER'S PHONE\n"
    "==========================================\n"
    "Build an installable artifact (.ipa for iOS, .apk for Android), run\n"
    "`vantle share <file>`, and send the printed link to the user as a markdown link.\n"
    "Signing, certificates and device registration are the developer's own setup:\n"
    "when they are missing, say so plainly instead of working around them.\n"
    "\n";

// The text is full of commands meant to be copied, so the escapes matter. A line ending in three
// backslashes and an n prints one backslash and a line break, the shell's sign that the command
// goes on; with the first two missing, the pasted command would fall apart. The escaped quotes
// belong to the property list and must come out as plain quotes. Names in angle brackets and
// YOUR_TEAM_ID are for the reader to fill in. The paths build on each other: step 2 writes the
// archive that step 4 exports, using the plist of step 3, and step 5 shares what step 4 leaves in
// build/ipa.
constexpr std::string_view kIOS =
    "iOS (.ipa)\n"
    "----------\n"
    "Needed: an Apple Developer account signed in to Xcode, a signing certificate in\n"
    "the keychain, the iPhone's UDID registered (plugging the phone in once and letting\n"
    "Xcode prepare it does this), and Developer Mode on the phone (Settings > Privacy &\n"
    "Security > Developer Mode).\n"
    "\n"
    "1. Find the scheme:\n"
    "     xcodebuild -list -json\n"
    "2. Archive (add -workspace App.xcworkspace or -project App.xcodeproj):\n"
    "     xcodebuild -scheme <Scheme> -configuration Debug \\\n"
    "       -destination 'generic/platform=iOS' -archivePath build/<Scheme>.xcarchive \\\n"
    "       -allowProvisioningUpdates -allowProvisioningDeviceRegistration archive\n"
    "3. Write build/ExportOptions.plist:\n"
    "     <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "     <!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "     <plist version=\"1.0\"><dict>\n"
    "       <key>method</key><string>development</string>\n"
    "       <key>signingStyle</key><string>automatic</string>\n"
    "       <key>teamID</key><string>YOUR_TEAM_ID</string>\n"
    "       <key>compileBitcode</key><false/>\n"
    "     </dict></plist>\n"
    "   \"development\" installs over the air on every device in the profile and needs\n"
    "   no distribution certificate; use \"ad-hoc\" only when the project already has\n"
    "   one. The team ID is DEVELOPMENT_TEAM in the project file (or in\n"
    "   `xcodebuild -showBuildSettings`).\n"
    "4. Export:\n"
    "     xcodebuild -exportArchive -archivePath build/<Scheme>.xcarchive \\\n"
    "       -exportOptionsPlist build/ExportOptions.plist -exportPath build/ipa \\\n"
    "       -allowProvisioningUpdates\n"
    "5. Share it:\n"
    "     vantle share build/ipa/<App>.ipa\n"
    "\n"
    "Flutter:      flutter build ipa --debug --export-method development\n"
    "              (the .ipa is under build/ios/ipa)\n"
    "React Native: the same steps on the workspace under ios/\n"
    "Expo:         npx expo prebuild, then as React Native; or eas build --local\n"
    "\n"
    "Tip: set a fresh CURRENT_PROJECT_VERSION on each archive, for example from the date\n"
    "and time (CURRENT_PROJECT_VERSION=$(date +%Y%m%d%H%M)), so the phone sees a new build.\n"
    "\n"
    "\"Unable to install\" on the phone: Developer Mode is off, the device is not in the\n"
    "profile (share prints the profile's device count), or the profile expired.\n"
    "Xcode says no profiles were found, or a profile lacks the signing certificate:\n"
    "there is no account or certificate on this machine; sign in under Xcode > Settings >\n"
    "Accounts, or plug the phone in once.\n"
    "\n"
    "Without exporting, for a phone paired with Xcode on the same network:\n"
    "     xcrun devicectl list devices\n"
    "     xcrun devicectl device install app --device <device> \\\n"
    "       build/<Scheme>.xcarchive/Products/Applications/<App>.app\n"
    "\n";

// Shorter than the iOS block because a debug build is signed with the debug keystore without
// further setup. Step 2 shares the very path that step 1 names, so the two must change together.
// The remarks after the steps cover what stops an install: an app bundle instead of an APK, and an
// installed app with the same ID but another signature, which Android does not replace.
constexpr std::string_view kAndroid =
    "Android (.apk)\n"
    "--------------\n"
    "Nothing is needed beyond the SDK the project already builds with; the phone asks\n"
    "once to allow the browser to install unknown apps.\n"
    "\n"
    "1. Build a debug APK (signed with the debug keystore automatically):\n"
    "     ./gradlew assembleDebug\n"
    "   The APK is app/build/outputs/apk/debug/app-debug.apk (the module name may differ).\n"
    "2. Share it:\n"
    "     vantle share app/build/outputs/apk/debug/app-debug.apk\n"
    "\n"
    "Flutter:      flutter build apk --debug\n"
    "              (build/app/outputs/flutter-apk/app-debug.apk)\n"
    "React Native: ./gradlew assembleDebug in android/\n"
    "Expo:         npx expo run:android, then as React Native\n"
    "\n"
    "Never share an .aab: a phone cannot install an app bundle.\n"
    "A Play Store install of the same app blocks the debug build (another signature):\n"
    "give the debug build type an applicationIdSuffix of \".dev\", or uninstall the store\n"
    "build first.\n"
    "A distinct versionCode per build helps when the build script reads one (for example\n"
    "from the date and time).\n"
    "With the phone reachable by adb, `adb install -r <apk>` installs it directly.\n"
    "\n";

// Closes the output for either platform. The options shown here are written out a second time,
// apart from the usage text in share_command.cpp, so a change to the options has to be made in
// both places.
constexpr std::string_view kSharing =
    "Sharing\n"
    "-------\n"
    "  vantle share <file> [--ttl 12h] [--name \"Title\"] [--json]\n"
    "The command prints the install link and a one-line description. Reply with the\n"
    "link as a markdown link, [Install <App> <version>](<url>), followed by the\n"
    "description, and mention any warning that share printed (for example an App Store\n"
    "profile that cannot install over the air).\n"
    "  vantle share --list\n"
    "  vantle share --revoke <id>\n"
    "\n";

}  // namespace

// The comparison is exact: "ios" leaves out the Android block and "android" the iOS one, while an
// empty name keeps both. Any other word, "iOS" included, matches neither and prints just the
// introduction and the part on sharing, without an error.
void printShareRecipes(const std::string& platform) {
  // The constants are views, so the introduction is copied into a string that the chosen blocks
  // can be appended to.
  std::string out(kIntro);
  if (platform.empty() || platform == "ios") out += kIOS;
  if (platform.empty() || platform == "android") out += kAndroid;
  out += kSharing;
  std::fputs(out.c_str(), stdout);
}

}  // namespace vantle::cli
