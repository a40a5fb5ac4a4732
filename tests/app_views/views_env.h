#pragma once

// The views' tests run with a private HOME (set before main, so no path or setting is fixed from
// the real one), English texts and an offscreen GUI application.

#include <QGuiApplication>
#include <QString>

#include <functional>

namespace kestrova::testing {

const QString& viewsHome();
QGuiApplication& viewsApp();
// Runs the event loop until `done` holds or `timeout_ms` passes; true when it held.
bool processEventsUntil(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace kestrova::testing
