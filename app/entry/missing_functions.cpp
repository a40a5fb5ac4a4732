// "--missing-functions <log>": the Windows functions a game log says the runtime lacked.

#include "app/core/play.h"
#include "app/entry/modes.h"

namespace kestrova::Modes {

int missingFunctions(const QString& path) {
  // An unreadable file is no error: it names nothing.
  for (const QString& name : Play::missingFunctionsInFile(path)) say(name);
  return 0;
}

}  // namespace kestrova::Modes
