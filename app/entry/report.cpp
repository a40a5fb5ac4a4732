// "--report": saves the redacted log zip and prints the problem-report link.

#include "app/entry/modes.h"

namespace kestrova::Modes {

int report() {
  // Neither the log zip nor the report link exists in this build; a link without the zip
  // would send the user to report without the logs, so nothing is printed as if it worked.
  say("Saving the log zip and the problem-report link are not available in this build");
  return 1;
}

}  // namespace kestrova::Modes
