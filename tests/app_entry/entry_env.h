#pragma once

// The in-process tests of the command-line and window modes run with a private HOME (set before
// main, so no path or setting is fixed from the real one), English texts and one offscreen GUI
// application, which both kinds of mode can run on.

#include <QGuiApplication>
#include <QString>

#include <functional>

namespace kestrova::testing {

const QString& entryHome();
QGuiApplication& entryApp();
// Runs the event loop until `done` holds or `timeout_ms` passes; true when it held.
bool processEventsUntil(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace kestrova::testing
