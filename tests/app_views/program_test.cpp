// The real program in its snapshot mode: every page is shown, pictured and the program quits.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QSet>

#include "tests/app_views/views_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// Distinct colours on a coarse grid: a blank or one-colour picture has very few.
int colours(const QImage& image) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) seen.insert(image.pixel(x, y));
  }
  return static_cast<int>(seen.size());
}

TEST(SnapshotMode, PicturesEveryPageThenQuits) {
  testing::TempDir home;
  const auto folder = home / "snapshots";
  testing::ChildProcess program({KESTROVA_PROGRAM, "--snapshot", folder.string()},
                                {{"HOME", home.path().string()},
                                 {"QT_QPA_PLATFORM", "offscreen"},
                                 {"QT_QUICK_BACKEND", "software"},
                                 {"LANGUAGE", "en"}});
  const auto status = program.wait(120s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << program.errorOutput();

  const QDir dir(QString::fromStdString(folder.string()));
  for (const QString page : {"setup", "play", "headset", "help"}) {
    const QImage image(dir.filePath(page + ".png"));
    ASSERT_FALSE(image.isNull()) << page.toStdString();
    EXPECT_EQ(image.size(), QSize(1060, 760)) << page.toStdString();
    EXPECT_GT(colours(image), 20) << page.toStdString();
  }
  // The Get started page is longer than the window: it is scrolled into further pictures, at
  // most six in all, and nothing else is written.
  EXPECT_TRUE(dir.exists("setup-2.png"));
  for (const QString& name : dir.entryList(QDir::Files)) {
    EXPECT_TRUE(
        QRegularExpression(R"(^(setup|play|headset|help)(-[2-6])?\.png$)").match(name).hasMatch())
        << name.toStdString();
  }
}

}  // namespace
}  // namespace kestrova
