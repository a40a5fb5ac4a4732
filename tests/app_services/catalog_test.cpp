/*
 * Checks the fixed title catalog: the ids `Title::all` lists in order, the launch facts one entry
 * carries, and how titles are looked up and compared. `Title::named` matches only the exact id
 * string. Equality and `QSet` hashing go by id alone, as a renamed copy shows.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "app/core/title.h"

namespace kestrova {
namespace {

TEST(Catalog, SixTitlesInTheirFixedOrder) {
  QStringList ids;
  for (const Title& t : Title::all()) ids << t.id;
  EXPECT_EQ(ids, (QStringList{"250820", "546560", "450390", "348250", "359320", "275850"}));
  EXPECT_EQ(Title::steamVR, "250820");
}

TEST(Catalog, EntriesCarryTheirLaunchFacts) {
  const Title elite = *Title::named("359320");
  EXPECT_EQ(elite.name, "Elite Dangerous");
  EXPECT_EQ(elite.bytes, 58055995280);
  EXPECT_EQ(elite.args, QStringList{"/steam"});
  EXPECT_EQ(elite.vrArgs, QStringList{"/vr"});
  EXPECT_EQ(elite.captureProxy, "Products/elite-dangerous-odyssey-64/Openvr/win64/openvr_api.dll");
  // Checks four flags at once on this entry: `launcher` and `flat` set, `free` and `works`
  // cleared.
  EXPECT_TRUE(elite.launcher && elite.flat && !elite.free && !elite.works);
  EXPECT_EQ(elite.gameExe, "EliteDangerous64.exe");
  EXPECT_EQ(elite.source(), Title::Source::steamcmd);

  const Title nms = *Title::named("275850");
  EXPECT_EQ(nms.source(), Title::Source::windowsSteam);
  EXPECT_EQ(nms.exe, "NMS.exe");
  EXPECT_EQ(Title::named("250820")->summary, "Needed for every game. Free.");
  EXPECT_FALSE(Title::named("450390")->captureProxy);
}

TEST(Catalog, LookupIsExactAndIdentityIsTheId) {
  EXPECT_FALSE(Title::named(" 546560"));
  EXPECT_FALSE(Title::named("0546560"));
  EXPECT_FALSE(Title::named(""));
  Title renamed = *Title::named("546560");
  renamed.name = "Other";
  EXPECT_EQ(renamed, *Title::named("546560"));
  // Both elements differ only in name, so they collapse to one.
  QSet<Title> set{renamed, *Title::named("546560")};
  EXPECT_EQ(set.size(), 1);
}

}  // namespace
}  // namespace kestrova
