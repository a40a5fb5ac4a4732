// The decisions the window's pages make, checked without a window.

#include <gtest/gtest.h>

#include "app/views/views.h"
#include "tests/app_views/views_env.h"
#include "tests/support/test_support.h"

namespace kestrova {
namespace {

using kestrova::testing::PrintTo;
using ViewRules::SessionState;
using ViewRules::Step;
using Phase = Play::Phase;

// setupBadge(done, of) gives "done/of" while checks remain open, even "0/5", and an empty text
// once done equals of, which is what hides the badge.
TEST(SetupBadge, CountsOpenChecksAndVanishesWhenAllPass) {
  EXPECT_EQ(ViewRules::setupBadge(0, 5), "0/5");
  EXPECT_EQ(ViewRules::setupBadge(3, 5), "3/5");
  EXPECT_EQ(ViewRules::setupBadge(5, 5), "");
}

// One row of the jobDetail table: the instance name, the detail text, the optional fraction of the
// job done (0 to 1) and the text expected back.
struct DetailCase {
  const char* name;
  QString detail;
  std::optional<double> progress;
  QString expected;
};
class JobDetail : public ::testing::TestWithParam<DetailCase> {};
// The expected texts show how the parts join: the detail alone, the percentage alone, or both
// separated by " · ". The fraction is scaled by 100, so 0.42 reads "42 %" and 1.0 reads "100 %".
// With neither part the result is "".
TEST_P(JobDetail, JoinsTheDetailAndThePercentage) {
  EXPECT_EQ(ViewRules::jobDetail(GetParam().detail, GetParam().progress), GetParam().expected);
}
// The naming lambda turns each case's name field into the instance name, so a failure reads as
// Parts/JobDetail.Both and not as an index.
INSTANTIATE_TEST_SUITE_P(Parts, JobDetail,
                         ::testing::Values(DetailCase{"Nothing", "", std::nullopt, ""},
                                           DetailCase{"PercentOnly", "", 0.42, "42 %"},
                                           DetailCase{"Both", "vcredist_x64.exe", 0.5,
                                                      "vcredist_x64.exe · 50 %"},
                                           DetailCase{"DetailOnly", "vcredist_x64.exe",
                                                      std::nullopt, "vcredist_x64.exe"},
                                           DetailCase{"RoundsDown", "", 0.004, "0 %"},
                                           DetailCase{"Full", "", 1.0, "100 %"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of the download rule: whether a job runs, the account as typed, the ticked ids, the ids
// the installed check reports present, and whether the button should be enabled.
struct DownloadCase {
  const char* name;
  bool job;
  QString account;
  QSet<QString> wanted;
  QSet<QString> installed;
  bool enabled;
};
class Download : public ::testing::TestWithParam<DownloadCase> {};
// downloadEnabled takes the installed check as a callback, so the rule is tested without a disk.
// Here the lambda answers from the case's installed set.
TEST_P(Download, NeedsAnAccountSomethingMissingAndNoJob) {
  const DownloadCase& c = GetParam();
  EXPECT_EQ(ViewRules::downloadEnabled(c.job, c.account, c.wanted,
                                       [&](const QString& id) { return c.installed.contains(id); }),
            c.enabled);
}
// Enabled needs all three at once: no job, an account that is not blank once spaces and tabs are
// trimmed (" gordon " passes), and a ticked id that is not installed. The id "999" is ticked and
// not installed, yet the button stays off, so an id the rule does not know is not counted as
// missing.
INSTANTIATE_TEST_SUITE_P(
    Rules, Download,
    ::testing::Values(
        DownloadCase{"Ready", false, "gordon", {"250820", "546560"}, {}, true},
        DownloadCase{"JobRuns", true, "gordon", {"250820"}, {}, false},
        DownloadCase{"BlankAccount", false, " \t ", {"250820"}, {}, false},
        DownloadCase{"AllTickedInstalled",
                     false,
                     "gordon",
                     {"250820", "546560"},
                     {"250820", "546560"},
                     false},
        DownloadCase{"OneTickedMissing", false, " gordon ", {"250820", "450390"}, {"250820"}, true},
        DownloadCase{"UnknownIdIsNotDownloaded", false, "gordon", {"999"}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Only spaces and tabs are stripped, at both ends. Newlines stay, so "\ngordon\n" comes back
// unchanged.
TEST(Trimmed, TakesOnlySpacesAndTabs) {
  EXPECT_EQ(ViewRules::trimmed(" \tgordon \t"), "gordon");
  EXPECT_EQ(ViewRules::trimmed("\ngordon\n"), "\ngordon\n");
}

// Of the five apps, 450390 drops out because it is installed. 620 and 275850 are not ticked
// either, so being in the list is not enough. The empty name of 348250 does not keep it out. The
// expected list fixes the order as well as the members.
TEST(ImportPreselection, TicksCatalogGamesNotYetHereThatSteamcmdFetches) {
  const QList<SteamApp> apps{{"620", "Portal 2", {}, {}, 1},
                             {"546560", "Half-Life: Alyx", {}, {}, 1},
                             {"275850", "No Man's Sky", {}, {}, 1},
                             {"450390", "The Lab", {}, {}, 1},
                             {"348250", "", {}, {}, 1}};
  // Only 450390 counts as present on this machine.
  const auto installed = [](const QString& id) { return id == "450390"; };
  EXPECT_EQ(ViewRules::importPreselection(apps, installed), (QStringList{"546560", "348250"}));
}

// One chip case: the optional catalog id (nullopt leaves the game without a title), the anti-cheat
// names, and the chip's expected text and colour name.
struct ChipCase {
  const char* name;
  std::optional<QString> title;
  QStringList antiCheat;
  QString text;
  QString color;
};
class GameChip : public ::testing::TestWithParam<ChipCase> {};
// With no title, the game id falls back to "999". Title::named supplies the catalog entry for the
// id, and Chip is compared as a text and colour pair.
TEST_P(GameChip, FirstRuleThatHoldsWins) {
  Game game;
  game.id = GetParam().title.value_or("999");
  game.name = "Game";
  if (GetParam().title) game.title = Title::named(*GetParam().title);
  game.antiCheat = GetParam().antiCheat;
  EXPECT_EQ(ViewRules::gameChip(game), (ViewRules::Chip{GetParam().text, GetParam().color}));
}
// Anti-cheat outranks even a title that plays, giving red "Anti-cheat". Otherwise the title's
// standing picks the chip: green "Plays", blue "Runs" or purple "Mac screen + VR". A game with no
// title reads "Not tested" in "secondary".
INSTANTIATE_TEST_SUITE_P(
    Rules, GameChip,
    ::testing::Values(ChipCase{"AntiCheatFirst", "546560", {"EasyAntiCheat"}, "Anti-cheat", "red"},
                      ChipCase{"Works", "546560", {}, "Plays", "green"},
                      ChipCase{"FlatNotWorking", "359320", {}, "Mac screen + VR", "purple"},
                      ChipCase{"NoEntry", std::nullopt, {}, "Not tested", "secondary"},
                      ChipCase{"Runs", "450390", {}, "Runs", "blue"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a title, the anti-cheat names are listed joined by ", ". With no anti-cheat as well, the
// text warns and asks for a report. Once a title is set, its own summary is returned word for
// word.
TEST(GameDescription, UncataloguedGamesSayWhy) {
  Game game;
  game.id = "999";
  game.antiCheat = {"BattlEye", "EasyAntiCheat"};
  EXPECT_EQ(ViewRules::gameDescription(game),
            "Uses BattlEye, EasyAntiCheat; Kestrova does not run games with anti-cheat.");
  game.antiCheat.clear();
  EXPECT_EQ(ViewRules::gameDescription(game),
            "Not tried on Kestrova yet: it may not start. A report helps.");
  game.title = Title::named("546560");
  EXPECT_EQ(ViewRules::gameDescription(game), game.title->summary);
}

// 546560 is reported installed and so left out. The expected list is compared exactly, so it also
// fixes the order of the titles that remain.
TEST(MissingTitles, LeaveOutSteamVRAndWhatIsInstalled) {
  const auto missing = ViewRules::missingTitles([](const QString& id) { return id == "546560"; });
  QStringList ids;
  for (const Title& title : missing) ids << title.id;
  EXPECT_EQ(ids, (QStringList{"450390", "348250", "359320", "275850"}));
}

// Three cases: not set up gives "setup", set up while Steam is not running gives "steam", and both
// true gives "" (no banner).
TEST(ReadinessBanner, SteamMattersOnlyOnceSetUp) {
  EXPECT_EQ(ViewRules::readinessBanner(false, false), "setup");
  EXPECT_EQ(ViewRules::readinessBanner(true, false), "steam");
  EXPECT_EQ(ViewRules::readinessBanner(true, true), "");
}

// Marks of the steps: done "d", active "a", waiting "-".
QString marks(const QList<Step>& steps) {
  // done is tested before active, so a step that is both reads "d". There is one character per
  // step, so the length of the string is the number of steps.
  QString out;
  for (const Step& step : steps) out += step.done ? 'd' : step.active ? 'a' : '-';
  return out;
}

// A SessionState is built positionally as {flat, phase, headset connected, launcher, game seen
// running}, going by the case comments and names below.
struct StepCase {
  const char* name;
  SessionState state;
  QString marks;
};
class SessionSteps : public ::testing::TestWithParam<StepCase> {};
TEST_P(SessionSteps, FollowThePhase) {
  EXPECT_EQ(marks(ViewRules::sessionSteps(GetParam().state)), GetParam().marks);
}
// In steamVR the SteamVR step is done while the headset and game steps are both active ("daa"). A
// connected headset is done even while starting ("ad-"). Playing without a headset leaves that
// step active ("dad"). With a launcher, the game step waits until the fifth flag is set. Flat
// sessions drop the SteamVR and headset steps, leaving one "-" step when there is no launcher.
INSTANTIATE_TEST_SUITE_P(
    Phases, SessionSteps,
    ::testing::Values(
        // headset, no launcher: SteamVR, headset, Game
        StepCase{"Starting", {false, Phase::starting, false, false, false}, "a--"},
        StepCase{"StartingConnected", {false, Phase::starting, true, false, false}, "ad-"},
        StepCase{"SteamVR", {false, Phase::steamVR, false, false, false}, "daa"},
        StepCase{"Playing", {false, Phase::playing, true, false, false}, "ddd"},
        StepCase{"PlayingNoHeadset", {false, Phase::playing, false, false, false}, "dad"},
        StepCase{"Stopping", {false, Phase::stopping, false, false, false}, "da-"},
        StepCase{"Ended", {false, Phase::ended, false, false, false}, "d--"},
        // with a launcher: SteamVR, headset, Launcher, Game
        StepCase{"LauncherStarting", {false, Phase::starting, false, true, false}, "a---"},
        StepCase{"LauncherWaiting", {false, Phase::steamVR, false, true, false}, "daa-"},
        StepCase{"LauncherGameRuns", {false, Phase::playing, true, true, true}, "dddd"},
        // flat: Launcher and Game only
        StepCase{"FlatLauncherAtOnce", {true, Phase::starting, false, true, false}, "a-"},
        StepCase{"FlatPlaying", {true, Phase::playing, false, false, false}, "d"},
        StepCase{"FlatStarting", {true, Phase::starting, false, false, false}, "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// Step 1 is the headset step: its text switches on the connected flag, between the instruction and
// "Headset connected".
TEST(SessionSteps, HeadsetStepSaysWhatToDo) {
  const auto steps = ViewRules::sessionSteps({false, Phase::steamVR, false, false, false});
  EXPECT_EQ(steps.at(1).text, "Open the app on the headset");
  EXPECT_EQ(ViewRules::sessionSteps({false, Phase::steamVR, true, false, false}).at(1).text,
            "Headset connected");
}

// The note shows in steamVR and hides once playing. With a launcher, playing is not enough and the
// note stays until the fifth flag says the game was seen running. The note is off once the session
// has ended.
TEST(ShaderNote, ShowsUntilTheGameIsSeenRunning) {
  EXPECT_TRUE(ViewRules::shaderNote({false, Phase::steamVR, false, false, false}));
  EXPECT_FALSE(ViewRules::shaderNote({false, Phase::playing, false, false, false}));
  EXPECT_TRUE(ViewRules::shaderNote({false, Phase::playing, false, true, false}));
  EXPECT_FALSE(ViewRules::shaderNote({false, Phase::playing, false, true, true}));
  EXPECT_FALSE(ViewRules::shaderNote({false, Phase::ended, false, false, false}));
}

// With no steamcmd ids even an empty account confirms. With ids, a blank account of spaces and
// tabs blocks the flow and a real one lets it through.
TEST(ConfirmFlow, AnAccountIsNeededOnlyForSteamcmd) {
  EXPECT_TRUE(ViewRules::confirmEnabled({}, ""));
  EXPECT_FALSE(ViewRules::confirmEnabled({"546560"}, " \t"));
  EXPECT_TRUE(ViewRules::confirmEnabled({"546560"}, "gordon"));
}

}  // namespace
}  // namespace kestrova
