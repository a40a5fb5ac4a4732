#pragma once

// Facts about the machine and the two Steam clients a session can use. The probes that run a
// program answer asynchronously; the others are cheap synchronous queries.

#include <QFuture>
#include <QString>
#include <QStringList>

#include <optional>

#include "app/core/support.h"

namespace kestrova {

namespace Mac {
// This platform has no Apple-silicon or Rosetta switches: a 64-bit ARM or x86-64 machine, on
// which the runtime runs, counts as Apple silicon, and Intel programs run when the machine is
// Intel or has an x86-64 binary handler.
bool appleSilicon();
QString chip();
QString model();
int memoryGB();
QString macOS();
QFuture<bool> rosetta();
QFuture<Output> installRosetta();
// Measured on the nearest existing ancestor of `path`, so a games folder that does not exist
// yet reports the space of the volume it will be on.
std::optional<qint64> freeSpace(const QString& path);
std::optional<quint64> volumeID(const QString& path);
}  // namespace Mac

namespace Steam {
std::optional<QString> appURL();
bool installed();
QFuture<bool> running();
void open();
}  // namespace Steam

namespace WindowsSteam {
// Windows Steam run by the runtime program (build/qzrt), matched against full command lines.
inline constexpr char pattern[] =
    "build/qzrt(-arm64)? (.*/)?[Ss][Tt][Ee][Aa][Mm]\\.[Ee][Xx][Ee]( |$)";
bool installed();
QFuture<bool> running();
// The process line belongs to Windows Steam itself (or its helpers), not to a game.
bool isOwn(const QString& line);
}  // namespace WindowsSteam

// The probes as one replaceable object: the application's model asks through it, and tests
// put the answers of another machine behind it. The defaults ask this machine.
class SystemProbes {
 public:
  virtual ~SystemProbes() = default;
  virtual bool appleSilicon() const { return Mac::appleSilicon(); }
  virtual QString chip() const { return Mac::chip(); }
  virtual QString model() const { return Mac::model(); }
  virtual int memoryGB() const { return Mac::memoryGB(); }
  virtual QString macOS() const { return Mac::macOS(); }
  virtual QFuture<bool> rosetta() const { return Mac::rosetta(); }
  virtual QFuture<Output> installRosetta() const { return Mac::installRosetta(); }
  virtual std::optional<qint64> freeSpace(const QString& path) const {
    return Mac::freeSpace(path);
  }
  virtual std::optional<quint64> volumeID(const QString& path) const { return Mac::volumeID(path); }
  virtual bool steamInstalled() const { return Steam::installed(); }
  virtual QFuture<bool> steamRunning() const { return Steam::running(); }
  virtual void openSteam() const { Steam::open(); }
  virtual bool windowsSteamInstalled() const { return WindowsSteam::installed(); }
  virtual QFuture<bool> windowsSteamRunning() const { return WindowsSteam::running(); }
  // The system is recent enough for the application. The minimum is a macOS release; this
  // platform has no such floor, so every system passes.
  virtual bool systemVersionOK() const { return true; }
  virtual QFuture<QStringList> pgrep(const QString& pattern) const {
    return kestrova::pgrep(pattern);
  }
};

}  // namespace kestrova
