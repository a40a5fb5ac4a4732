/*
 * Gives each headset choice a stable raw id and a display text in the interface language, and maps
 * raw ids back by searching allCases in order. Quality::choices narrows the qualities to those a
 * headset offers, and the model uses it to drop a quality that is not offered back to standard.
 */
#include "app/core/choices.h"

#include "app/core/language.h"

namespace kestrova {

namespace {
// Returns the first case whose id equals raw exactly and case-sensitively. For example,
// Quality::fromRaw("2.5k") gives k25, while the display name "2.5K" or an empty string gives
// nullopt, since no id is empty.
template <typename E>
std::optional<E> fromRawIn(const QList<E>& cases, const QString& raw) {
  for (E e : cases) {
    if (e.id() == raw) return e;
  }
  return std::nullopt;
}
}  // namespace

std::optional<Route> Route::fromRaw(const QString& raw) {
  return fromRawIn(allCases(), raw);
}

const QList<Route>& Route::allCases() {
  static const QList<Route> cases = {quor, visionApp};
  return cases;
}

QString Route::id() const {
  // Any case other than quor reads as visionApp, so id and name always agree on the case.
  return case_ == quor ? "quor" : "visionApp";
}

QString Route::name() const {
  return case_ == quor ? T("QUOR app", "QUOR アプリ") : T("Kestrova app", "Kestrova アプリ");
}

std::optional<Headset> Headset::fromRaw(const QString& raw) {
  return fromRawIn(allCases(), raw);
}

const QList<Headset>& Headset::allCases() {
  static const QList<Headset> cases = {quest, visionApp, visionQUOR};
  return cases;
}

QString Headset::id() const {
  switch (case_) {
    case quest:
      return "quest";
    case visionApp:
      return "visionApp";
    case visionQUOR:
      return "visionQUOR";
  }
  // Reached only for a value outside the enum; the empty id it gives matches no case in fromRaw.
  return {};
}

QString Headset::name() const {
  switch (case_) {
    case quest:
      return T("Meta Quest or Pico (QUOR)", "Meta Quest・Pico（QUOR）");
    case visionApp:
      return T("Apple Vision Pro: the Kestrova app", "Apple Vision Pro：Kestrova アプリ");
    case visionQUOR:
      return T("Apple Vision Pro: the QUOR app", "Apple Vision Pro：QUOR アプリ");
  }
  return {};
}

std::optional<Quality> Quality::fromRaw(const QString& raw) {
  return fromRawIn(allCases(), raw);
}

const QList<Quality>& Quality::allCases() {
  static const QList<Quality> cases = {standard, sharp, k3, k25, max};
  return cases;
}

QList<Quality> Quality::choices(Headset headset) {
  // Both lists hold standard, so standard is offered for every headset and is always a valid
  // fallback; quest and visionQUOR share the second list.
  if (headset == Headset::visionApp) return {standard, k3, k25, max};
  return {standard, sharp};
}

QString Quality::id() const {
  switch (case_) {
    case standard:
      return "standard";
    case sharp:
      return "sharp";
    case k3:
      return "3k";
    case k25:
      return "2.5k";
    case max:
      return "max";
  }
  return {};
}

QString Quality::name() const {
  switch (case_) {
    case standard:
      return T("Recommended", "おすすめ");
    case sharp:
      return T("Sharper", "高精細");
    // Resolution names read the same in every language.
    case k3:
      return "3K";
    case k25:
      return "2.5K";
    case max:
      return T("Maximum", "最高");
  }
  return {};
}

QString Quality::detail() const {
  switch (case_) {
    case standard:
      return T("Smooth on any Apple silicon Mac.", "どの Apple silicon Mac でも滑らか。");
    case sharp:
      return T(
          "Renders about 1300×1400 per eye (Recommended: 850×920), at 100 Mbps: for Pro and Max "
          "chips, best over a USB cable.",
          "片目 約 1300×1400 で描画（おすすめは 850×920）・100 Mbps。Pro・Max チップ向け、USB "
          "ケーブル推奨。");
    case k3:
      return T("1440×1620 per eye, 60 fps: for Pro and Max chips (24+ GPU cores).",
               "片目 1440×1620・60 fps。Pro・Max チップ向け（GPU 24 コア以上）。");
    case k25:
      return T("2560×2880 per eye rendered: Max chips; 30–50 fps.",
               "片目 2560×2880 で描画。Max チップ向け、30〜50 fps。");
    case max:
      return T("A Vision Pro eye's pixels: 16–21 fps on an M1 Max.",
               "Vision Pro の片目の画素数。M1 Max で 16〜21 fps。");
  }
  return {};
}

}  // namespace kestrova
