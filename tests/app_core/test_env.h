#pragma once

// Shared set-up of the app core tests: each test process runs with its own HOME (so every
// path and the user-defaults store live in a temporary folder) and one QCoreApplication.

#include <QCoreApplication>
#include <QString>

#include <functional>
#include <ostream>

// Texts as texts in failure messages. Every test file of this binary sees this (through this
// header), so all of them print QString the same way.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace kestrova::testing {

// The private HOME of this test process.
const QString& testHome();
// The application object, created on first use on the calling (main) thread.
QCoreApplication& testApp();
// Runs the event loop until `done` holds or `timeout_ms` pass; returns whether it held.
bool processEventsUntil(const std::function<bool()>& done, int timeout_ms);

}  // namespace kestrova::testing
