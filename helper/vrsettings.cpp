#include <cerrno>
#include <cstring>

#include "helper/commands.h"
#include "helper/json_files.h"

namespace kestrova::helper {

namespace {

// The settings SteamVR needs to load only our driver and start without its home, dashboard,
// safe mode, mirror window or motion smoothing; merged section by section in this order.
const std::pair<const char*, Json> kFixedSections[] = {
    {"steamvr",
     {{"forcedDriver", "kestrova"},
      {"activateMultipleDrivers", false},
      {"requireHmd", false},
      {"enableHomeApp", false},
      {"enableSafeMode", false},
      {"showMirrorView", false},
      {"startDashboardFromAppLaunch", false},
      {"motionSmoothing", false},
      {"forceFadeOnBadTracking", false}}},
    {"dashboard", {{"enableDashboard", false}}},
    {"kestrova", {{"enable", true}}},
    {"driver_kestrova", {{"blocked_by_safe_mode", false}}},
    {"driver_vrlink", {{"enable", false}}},
    {"lighthouse", {{"enable", false}}},
    {"oculus", {{"enable", false}}},
};

// Sets every given key of a section; other keys stay. A section that is not an object counts
// as absent.
void update(Json& document, const std::string& section, const Json& values) {
  Json merged = Json::object();
  if (auto it = document.find(section); it != document.end() && it->is_object()) {
    merged = std::move(*it);
  }
  for (const auto& [key, value] : values.items()) merged[key] = value;
  document[section] = std::move(merged);
}

// The settings file as it stands; an absent file starts an empty document. A file that exists
// but cannot be read is a failure rather than an empty document, so that SteamVR's settings
// are never overwritten with only ours.
Json readSettings(const std::string& path) {
  const FileText file = readWholeFile(path);
  if (file.error == ENOENT || file.error == ENOTDIR) return Json::object();
  if (file.error) throw Failure(path + ": cannot be read: " + std::strerror(file.error));
  std::optional<Json> document = parseJson(file.text);
  if (!document || !document->is_object()) throw Failure(path + ": not a JSON object");
  return std::move(*document);
}

}  // namespace

void vrsettings(const std::vector<std::string>& args) {
  if (args.size() != 5) throw Failure(kVrsettingsUsage);
  const std::string& inPath = args[0];
  const std::string& outPath = args[1];
  const bool noStandby = args[2] == "1";
  const bool fullResolution = !args[3].empty();
  const std::string& extraText = args[4];

  Json document = readSettings(inPath);
  for (const auto& [section, values] : kFixedSections) update(document, section, values);

  Json steamvr = document.at("steamvr");
  if (!steamvr.contains("supersampleManualOverride")) steamvr["supersampleManualOverride"] = true;
  if (!steamvr.contains("supersampleScale")) steamvr["supersampleScale"] = 0.55;
  steamvr["allowDisplayLockedMode"] = true;
  document["steamvr"] = std::move(steamvr);

  // The render-scale text is a switch, not a number: any text asks for full resolution.
  if (fullResolution) {
    update(document, "steamvr", {{"supersampleManualOverride", true}, {"supersampleScale", 1.0}});
  }
  if (noStandby) {
    update(document, "power",
           {{"pauseCompositorOnStandby", false}, {"turnOffScreensTimeout", 3600.0}});
  }

  if (!extraText.empty()) {
    const std::optional<Json> extra = parseJson(extraText);
    if (!extra || !extra->is_object()) throw Failure("extra settings: not a JSON object");
    // Every member is checked before any is merged, so a bad one changes nothing.
    for (const auto& [section, values] : extra->items()) {
      if (!values.is_object()) throw Failure("extra settings: " + section + " is not an object");
    }
    for (const auto& [section, values] : extra->items()) update(document, section, values);
  }

  std::string text;
  try {
    text = document.dump(2) + "\n";
  } catch (const Json::exception&) {
    throw Failure("cannot write the settings");
  }
  if (const int error = writeAtomically(outPath, text)) {
    throw Failure(outPath + ": " + std::strerror(error));
  }
}

}  // namespace kestrova::helper
