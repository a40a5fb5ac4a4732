// kestrova-session-guard <process group> <runtime folder>: started by the application for each
// game session with its standard input on a pipe the application holds. Ends the session's
// processes when that pipe closes without the word "end" first, that is when the application
// died with the session still running.

#include <signal.h>
#include <unistd.h>

#include <QString>

#include <cstdlib>

#include "app/core/session_guard.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const long group = std::strtol(argv[1], nullptr, 10);
  if (group <= 1) return 2;
  // The application's terminal and the pipe's end must not end the guard before its work.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  kestrova::SessionGuard::guard(STDIN_FILENO, pid_t(group), QString::fromLocal8Bit(argv[2]));
  return 0;
}
