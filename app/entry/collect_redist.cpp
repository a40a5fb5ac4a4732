// "--collect-redist": gathers the Windows runtime DLLs and prints their count.

#include "app/core/support.h"
#include "app/entry/modes.h"
#include "app/services/redist.h"

namespace kestrova::Modes {

int collectRedist() {
  // Notes arrive on the collection's thread; `say` writes whole lines, so they need no hop.
  const QFuture<int> collection = Redist::collect([](const QString& note) { say("  " + note); });
  await(collection);
  try {
    const int gathered = collection.result();
    say(QStringLiteral("%1 DLLs in %2").arg(gathered).arg(Paths::redist()));
    return 0;
  } catch (const Failure& failure) {
    say(failure.text());
  } catch (const std::exception& error) {
    say(QString::fromLocal8Bit(error.what()));
  }
  return 1;
}

}  // namespace kestrova::Modes
