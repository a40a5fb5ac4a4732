/*
 * Gives the app entry tests one private temporary HOME and a small set of fixed environment
 * variables, set before main by a namespace-scope initializer. It also provides one offscreen
 * QGuiApplication and a helper that pumps its event loop. The HOME holder is a function-local
 * static, so entryHome can read it from any test, and its destructor removes the folder at exit.
 */
#include "tests/app_entry/entry_env.h"

#include <stdlib.h>

#include <QDeadlineTimer>
#include <QThread>

#include <filesystem>
#include <string>

namespace kestrova::testing {

namespace {
struct PrivateHome {
  PrivateHome() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrova-entry-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place. If it fails, path stays empty, HOME is set from that empty
    // path, and the destructor skips removal.
    if (::mkdtemp(templ.data())) path = templ;
    ::setenv("HOME", path.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("KESTROVA_REPO");
    ::unsetenv("QZRT_REDIST");
    ::unsetenv("KESTROVA_DRY_RUN");
    ::setenv("LANGUAGE", "en", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
PrivateHome& privateHome() {
  static PrivateHome home;
  return home;
}
// Evaluating privateHome during static initialization sets HOME and the other variables before
// main runs.
[[maybe_unused]] const bool homeReady = (privateHome(), true);
}  // namespace

const QString& entryHome() {
  static const QString home = QString::fromStdString(privateHome().path);
  return home;
}

QGuiApplication& entryApp() {
  static int argc = 1;
  static char name[] = "app_entry_tests";
  static char* argv[] = {name, nullptr};
  // argc and argv are static because QGuiApplication keeps references to them. The application
  // object is never deleted.
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

bool processEventsUntil(const std::function<bool()>& done, int timeout_ms) {
  entryApp();
  QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // Each pass handles events for up to 50 ms and then sleeps 5 ms before checking done again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace kestrova::testing
