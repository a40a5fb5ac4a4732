#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>

#include "app/entry/entry.h"

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  // Only the window needs a display; the command-line modes run without one.
  std::unique_ptr<QCoreApplication> app;
  if (kestrova::Entry::parse(arguments).mode == kestrova::Command::Mode::window) {
    app = std::make_unique<QGuiApplication>(argc, argv);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  kestrova::Entry::main();
  return 0;
}
