// Without a command-line mode the window application starts.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>

#include "app/core/model.h"
#include "app/entry/modes.h"
#include "app/views/views.h"

namespace kestrova::Modes {

int window() {
  AppModel model;
  return window(model, QCoreApplication::arguments());
}

int window(AppModel& model, const QStringList& arguments) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    say("The Kestrova window needs the GUI application");
    return 1;
  }
  Views views(model);
  AppWindow window(views);
  if (!window.window()) {
    say("The Kestrova window could not be loaded");
    return 1;
  }

  // Every way of quitting (the close button, the end of the snapshots) goes through the one
  // rule: a session is stopped and waited for, a download cancelled.
  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    window.prepareQuit();
    // exit, not quit: quitting asks the window to close, which is what brought us here.
    QCoreApplication::exit(0);
  };
  QObject::connect(&window, &AppWindow::closeRequested, quit);
  QTimer::singleShot(0, &window, [&] {
    if (runSnapshotsIfAsked(arguments, views, window, sleepFor)) quit();
  });
  QGuiApplication::exec();
  return 0;
}

}  // namespace kestrova::Modes
