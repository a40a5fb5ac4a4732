#include <QCoreApplication>

#include "app/entry/entry.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kestrova::Entry::main();
  return 0;
}
