// "--get <app id> --dry-run": the get-and-play flow without a window, as a dry run.

#include "app/core/model.h"
#include "app/entry/modes.h"

namespace kestrova::Modes {

int get(const QString& appID, bool flat) {
  AppModel model;
  await(model.refresh());
  await(model.loadLibrary());

  const auto title = Title::named(appID);
  if (!title) {
    say(appID + ": not a known title");
    return 2;
  }
  say("drive=" + Paths::drive() + " installed=" + yesNo(model.isInstalled(appID)) + " steamVR=" +
      yesNo(model.steamVR()) + " windowsSteam installed=" + yesNo(model.windowsSteamInstalled()) +
      " running=" + yesNo(model.windowsSteamRunning()) +
      " account=" + (model.account().isEmpty() ? QStringLiteral("-") : QStringLiteral("set")));

  // The get-and-play flow itself is not in this build: end with a failure rather than report
  // a flow that never ran.
  (void)flat;
  say("The get-and-play flow is not available in this build");
  return 1;
}

}  // namespace kestrova::Modes
