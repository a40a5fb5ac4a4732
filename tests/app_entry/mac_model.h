#pragma once

// The modes run in-process on a model whose probes answer as a Mac ready to play would (Apple
// silicon, Rosetta, Steam for Mac running, nothing else of the runtime's running), with a games
// drive the test fills.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <functional>
#include <memory>

#include "app/core/model.h"
#include "tests/app_core/fake_probes.h"
#include "tests/app_core/pool_work.h"

namespace kestrova::testing {

// A refresh timer that never fires: the modes' own awaits drive the probes.
class StillTimer : public RefreshTimer {
 public:
  void start(std::chrono::milliseconds, std::function<void()>) override {}
};

inline void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

// A steamcmd-installed app on the games drive `drive`, with its program when one is named.
inline void installOn(const QString& drive, const QString& id, const QString& name,
                      const QString& program) {
  const QString library = drive + "/qzrt_steam/steamapps";
  write(library + "/appmanifest_" + id + ".acf",
        QStringLiteral("\"AppState\"\n{\n\t\"appid\"\t\t\"%1\"\n\t\"name\"\t\t\"%2\"\n"
                       "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"dir%1\"\n}\n")
            .arg(id, name)
            .toUtf8());
  QDir().mkpath(library + "/common/dir" + id);
  if (!program.isEmpty()) write(library + "/common/dir" + id + "/" + program, "MZ");
}

// One gathered runtime DLL, as the setup checks want.
inline void gatherOne(const QString& drive) {
  write(drive + "/qzrt_redist/manifest.json", R"({"dlls": {"d3dcompiler_47.dll": {}}})");
}

inline ModelPtr macModel(std::shared_ptr<FakeProbes> probes) {
  return makeModel(std::move(probes), std::make_unique<StillTimer>());
}

}  // namespace kestrova::testing
