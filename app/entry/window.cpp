// Without a command-line mode the window application starts.

#include "app/entry/modes.h"

namespace kestrova::Modes {

int window() {
  // The window and its pages are not in this build; ending with a clear line beats a process
  // that sits there with nothing on screen.
  say("The Kestrova window is not available in this build; use a command-line mode "
      "(--play <app id> [seconds], --missing-functions <log>, --headset-report <log> [fps])");
  return 1;
}

}  // namespace kestrova::Modes
