#pragma once

// Shared set-up of the app core tests: each test process runs with its own HOME (so every
// path and the user-defaults store live in a temporary folder) and one QCoreApplication.

#include <QCoreApplication>
#include <QString>

#include <functional>

namespace kestrova::testing {

// The private HOME of this test process.
const QString& testHome();
// The application object, created on first use on the calling (main) thread.
QCoreApplication& testApp();
// Runs the event loop until `done` holds or `timeout_ms` pass; returns whether it held.
bool processEventsUntil(const std::function<bool()>& done, int timeout_ms);

}  // namespace kestrova::testing
