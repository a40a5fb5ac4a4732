// "--get <app id> --dry-run": the get-and-play flow without a window, as a dry run: what the
// flow decided, every note it made, where it stopped and what the session would have run.

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "app/core/model.h"
#include "app/entry/modes.h"

namespace kestrova::Modes {

namespace {

using namespace std::chrono_literals;
using Stage = AppModel::Flow::Stage;

// The characters a string literal writes with a backslash, and the letter after it.
constexpr std::pair<char32_t, char> kEscapes[] = {{U'\\', '\\'}, {U'"', '"'},  {U'\'', '\''},
                                                  {U'\n', 'n'},  {U'\r', 'r'}, {U'\t', 't'},
                                                  {U'\0', '0'}};

// A text as a double-quoted literal: quotes, backslashes and control characters escaped.
QString quoted(const QString& text) {
  QString out = QStringLiteral("\"");
  for (const char32_t c : text.toUcs4()) {
    const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [c](const auto& e) { return e.first == c; });
    if (escape != std::end(kEscapes)) {
      out += u'\\';
      out += QChar(escape->second);
    } else if (c < 0x20 || c == 0x7F) {
      out += QStringLiteral("\\u{") + QString::number(uint(c), 16).toUpper() + '}';
    } else {
      out += QString::fromUcs4(&c, 1);
    }
  }
  return out + '"';
}

// The shortest decimal text that reads back as the same number, always with a fraction or an
// exponent: 0.25, 1.0, 1e-05.
QString shortest(double value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, error == std::errc() ? end - buffer : 0);
  if (!text.contains('.') && !text.contains('e') && !text.contains("inf") &&
      !text.contains("nan")) {
    text += QStringLiteral(".0");
  }
  return text;
}

// The stage as the line "stage: " shows it: the case's name, with its value in parentheses.
QString plain(const Stage& stage) {
  switch (stage.kind) {
    case Stage::Case::stopped:
      return stage.name() + '(' + quoted(stage.reason) + ')';
    case Stage::Case::windowsSteamInstalling:
      return stage.name() + '(' +
             (stage.fraction ? "Optional(" + shortest(*stage.fraction) + ')'
                             : QStringLiteral("nil")) +
             ')';
    default:
      return stage.name();
  }
}

bool working(const AppModel& model) {
  return model.flow() && model.flow()->stage.kind == Stage::Case::working;
}

}  // namespace

int get(const QString& appID, bool flat) {
  AppModel model;
  return get(model, appID, flat);
}

int get(AppModel& model, const QString& appID, bool flat) {
  await(model.refresh());
  await(model.loadLibrary());

  const auto title = Title::named(appID);
  if (!title) {
    say(appID + ": not a known title");
    return 2;
  }
  say("drive=" + Paths::drive() + " installed=" + yesNo(model.isInstalled(appID)) + " steamVR=" +
      yesNo(model.steamVR()) + " windowsSteam installed=" + yesNo(model.windowsSteamInstalled()) +
      " running=" + yesNo(model.windowsSteamRunning()) +
      " account=" + (model.account().isEmpty() ? QStringLiteral("-") : QStringLiteral("set")));

  model.getAndPlay(*title, flat);
  waitWhile(50, 100ms, [&] { return working(model); });
  if (model.flow() && model.flow()->stage.kind == Stage::Case::confirm) {
    const AppModel::Flow& flow = *model.flow();
    say("asks: " + gigabytes(flow.bytes) + ", free " +
        (flow.free ? gigabytes(*flow.free) : QStringLiteral("?")) + "; answered yes");
    await(model.confirmFlow());
  }
  waitWhile(50, 100ms, [&] { return model.play() && model.play()->running(); });

  for (const QString& note : model.flowLog()) say(note);
  if (model.flow()) say("stage: " + plain(model.flow()->stage));
  if (const Play* session = model.play()) {
    say(QStringLiteral("started (dry run):"));
    say(session->dryRunText());
  }
  return 0;
}

}  // namespace kestrova::Modes
