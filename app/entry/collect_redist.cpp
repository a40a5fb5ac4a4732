// "--collect-redist": gathers the Windows runtime DLLs and prints their count.

#include "app/entry/modes.h"

namespace kestrova::Modes {

int collectRedist() {
  // The gathering service is not in this build; say so as the mode's failure rather than
  // pretend to have gathered anything.
  say("Gathering the Windows runtime DLLs is not available in this build");
  return 1;
}

}  // namespace kestrova::Modes
