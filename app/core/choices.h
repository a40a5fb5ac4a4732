#pragma once

// The user's headset choices. Each raw value is also the stored form and the id lists use, so
// raw values are never renamed.

#include <QList>
#include <QString>

#include <optional>

namespace kestrova {

class Route {
 public:
  enum Case { quor, visionApp };
  constexpr Route(Case c) : case_(c) {}
  constexpr operator Case() const { return case_; }
  static std::optional<Route> fromRaw(const QString& raw);
  static const QList<Route>& allCases();
  QString id() const;
  QString name() const;

 private:
  Case case_;
};

class Headset {
 public:
  enum Case { quest, visionApp, visionQUOR };
  constexpr Headset(Case c) : case_(c) {}
  constexpr operator Case() const { return case_; }
  static std::optional<Headset> fromRaw(const QString& raw);
  static const QList<Headset>& allCases();
  QString id() const;
  QString name() const;
  bool usesQUOR() const { return case_ != visionApp; }
  Route route() const { return case_ == visionApp ? Route::visionApp : Route::quor; }

 private:
  Case case_;
};

class Quality {
 public:
  enum Case { standard, sharp, k3, k25, max };
  constexpr Quality(Case c) : case_(c) {}
  constexpr operator Case() const { return case_; }
  static std::optional<Quality> fromRaw(const QString& raw);
  static const QList<Quality>& allCases();
  // The qualities offered for a headset: sharper streams need Quor, larger pictures the app.
  static QList<Quality> choices(Headset headset);
  QString id() const;
  QString name() const;
  QString detail() const;

 private:
  Case case_;
};

}  // namespace kestrova
