// The game prompt overlay (file polling, placement, panel, drawing) and the prompt self-test,
// in-process and through the real Torvenc.
#include "encoder/game_prompt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "encoder/log.h"
#include "encoder/prompt_selftest.h"
#include "tests/encoder/log_capture.h"
#include "tests/encoder/png_reader.h"
#include "tests/support/test_support.h"

namespace kestrova::encoder {
namespace {

using kestrova::testing::PrintTo;
using namespace std::chrono_literals;
using kestrova::testing::ChildProcess;
using kestrova::testing::TempDir;

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(GamePromptOverlay, FollowsTheFileAtMostFourTimesASecond) {
  TempDir dir;
  const auto file = dir / "prompt.txt";
  LogCapture log;
  GamePromptOverlay overlay(file.string());
  // The first poll reads the file and starts the 0.25 s wait, even when nothing is there.
  EXPECT_FALSE(overlay.poll(10)) << "no file, no prompt";

  writeText(file, "  Hold the trigger to start\n");
  EXPECT_FALSE(overlay.poll(10.2)) << "read again only after 0.25 s";
  // 10.25 - 10 = 0.25 s, the first moment another read is allowed; leading spaces and the trailing
  // newline are trimmed.
  EXPECT_TRUE(overlay.poll(10.25));
  EXPECT_EQ(overlay.text(), std::optional<std::string>("Hold the trigger to start"));
  writeText(file, "Hold the trigger to start");
  // The text is the same after trimming, so no change is reported.
  EXPECT_FALSE(overlay.poll(11));

  writeText(file, "Press A\n\nto go on");
  EXPECT_TRUE(overlay.poll(12));
  std::filesystem::remove(file);
  EXPECT_TRUE(overlay.poll(12.25));
  EXPECT_FALSE(overlay.text());
  writeText(file, " \n\t ");
  EXPECT_FALSE(overlay.poll(13)) << "blank is no prompt";
  // Inner newlines show as " / " in the log, and an empty line gives a doubled separator; the
  // blank file at 13 adds no line.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "Game prompt drawn into the picture: Hold the trigger to start",
                           "Game prompt drawn into the picture: Press A /  / to go on",
                           "Game prompt taken away"}));
  // An empty path never yields a prompt.
  GamePromptOverlay unset(std::string(""));
  EXPECT_FALSE(unset.poll(100));
}

struct CentreCase {
  const char* name;
  std::vector<float> tangents;
  float ipd;
  double leftX, rightX, y;  // expected, for a 2000 x 1000 picture
};
class PromptCentres : public ::testing::TestWithParam<CentreCase> {};

TEST_P(PromptCentres, LieStraightAheadOfEachEye) {
  const CentreCase& c = GetParam();
  // Each eye is half of the 2000-wide picture; with fewer than eight tangents the centres fall
  // back to the middle of each half: x 500 and 1500, y 500.
  const auto centres = GamePromptOverlay::centers(2000, 1000, c.tangents, c.ipd);
  EXPECT_NEAR(centres[0].x, c.leftX, 1e-3);
  EXPECT_NEAR(centres[1].x, c.rightX, 1e-3);
  EXPECT_NEAR(centres[0].y, c.y, 1e-3);
  EXPECT_NEAR(centres[1].y, c.y, 1e-3);
}

// Symmetric: 507.875 and 1492.125 move each centre 7.875 px inward, which equals 0.0315 (half the
// IPD) × 250 px per tangent unit for a 1000 px eye over a span of 2. Asymmetric with IPD 0:
// tangent 0 lies 1.5 of 2 units from -1.5, so x = 750 in the left eye and 1000 + 0.5/2 × 1000 =
// 1250 in the right; y = 750 fits 3 of 4 units measured from the bound 3.
INSTANTIATE_TEST_SUITE_P(
    Frustums, PromptCentres,
    ::testing::Values(
        CentreCase{"NoTangents", {}, 0.063f, 500, 1500, 500},
        CentreCase{"SevenTangentsAreNone", {-1, 1, -1, 1, -1, 1, -1}, 0.063f, 500, 1500, 500},
        CentreCase{"Symmetric", {-1, 1, -1, 1, -1, 1, -1, 1}, 0.063f, 507.875, 1492.125, 500},
        CentreCase{"Asymmetric", {-1.5f, 0.5f, -1, 3, -0.5f, 1.5f, -1, 3}, 0, 750, 1250, 750}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GamePromptPanel, SizedByTheFontAndScaledDownForLongLines) {
  // Eye height 1000: font size 50, padding 40, pitch 67.5.
  const auto one = GamePromptOverlay::render("Hold", 1000, 1000);
  ASSERT_TRUE(one) << "no font found";
  // One line is font 50 plus 2 × 40 padding, 130 in all.
  EXPECT_EQ(one->height, 130);
  const auto two = GamePromptOverlay::render("Hold\nthe trigger", 1000, 1000);
  const auto gap = GamePromptOverlay::render("Hold\n\nthe trigger", 1000, 1000);
  ASSERT_TRUE(two && gap);
  // Two lines add one pitch: 130 + 67.5 = 197.5, expected as 198.
  EXPECT_EQ(two->height, 198);
  EXPECT_EQ(gap->height, two->height) << "empty lines are dropped";
  EXPECT_EQ(gap->width, two->width);
  // Text made only of empty lines leaves nothing to render.
  EXPECT_FALSE(GamePromptOverlay::render("\n\n", 1000, 1000));

  const auto longLine = GamePromptOverlay::render(std::string(300, 'W'), 1000, 1000);
  ASSERT_TRUE(longLine);
  // Text at most 0.6 of the eye, plus the padding of the smaller font on both sides.
  EXPECT_LE(longLine->width, 600 + 2 * 0.8 * 50);
  // The scaled-down font also makes the panel shorter than the normal one-line panel.
  EXPECT_LT(longLine->height, 130);
}

TEST(GamePromptOverlay, EachPanelIsCutAtItsHalfOfThePicture) {
  TempDir dir;
  writeText(dir / "prompt.txt", "Hi");
  LogCapture log;
  GamePromptOverlay overlay((dir / "prompt.txt").string());
  overlay.poll(0);
  BgraFrame picture = makeBgraFrame(400, 200);
  // Mid grey everywhere, so any drawn pixel differs in its first byte.
  std::fill(picture.pixels.begin(), picture.pixels.end(), 0x80);
  // Left panel centred 4 px before the middle, right panel near the right edge.
  const std::vector<float> tangents = {-1, 0.0204f, -1, 1, -1.98f, 0.02f, -1, 1};
  ASSERT_TRUE(overlay.draw(picture, tangents, 0));
  auto changed = [&](int x, int y) {
    // Checks only the first byte of each BGRA pixel; rows are stride bytes apart.
    return picture.pixels[static_cast<std::size_t>(y) * picture.stride + x * 4] != 0x80;
  };
  EXPECT_TRUE(changed(199, 100));
  EXPECT_TRUE(changed(190, 100));
  // The left panel would reach past 200 but is cut at its half; the right panel, centred near 398,
  // does not reach back as far as 360.
  for (int x = 200; x < 360; ++x) EXPECT_FALSE(changed(x, 100)) << x;
  EXPECT_TRUE(changed(399, 100));
}

TEST(GamePromptOverlay, OnThePlanesLooksAsIfDrawnBeforeTheConversion) {
  TempDir dir;
  writeText(dir / "prompt.txt", "Hold the trigger\nto start");
  LogCapture log;
  GamePromptOverlay overlay((dir / "prompt.txt").string());
  overlay.poll(0);
  // An odd half width (201), so that one chroma column straddles the two eyes.
  constexpr int kWidth = 402, kHeight = 200;
  BgraFrame drawn = makeBgraFrame(kWidth, kHeight);
  for (std::size_t i = 0; i < drawn.pixels.size(); i += 4) {
    drawn.pixels[i] = 40, drawn.pixels[i + 1] = 160, drawn.pixels[i + 2] = 90;
  }
  YuvFrame planes = makeYuvFrame(kWidth, kHeight);
  // planes start as the converted plain picture, which is kept in before so changed luma can be
  // counted.
  convertRowsToYuv(drawn.pixels.data(), drawn.stride, PixelOrder::bgra, 0, kHeight, planes);
  const YuvFrame before = planes;
  // Panels running over the border between the eyes from both sides.
  const std::vector<float> tangents = {-1, 0.0204f, -1, 1, -0.02f, 1.98f, -1, 1};
  ASSERT_TRUE(overlay.draw(drawn, tangents, 0));
  // Drawing the same prompt onto the planes must match converting the BGRA drawing, within 1 for
  // luma and 2 for chroma.
  ASSERT_TRUE(overlay.draw(planes, tangents, 0));
  YuvFrame expected = makeYuvFrame(kWidth, kHeight);
  convertRowsToYuv(drawn.pixels.data(), drawn.stride, PixelOrder::bgra, 0, kHeight, expected);

  int changed = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int at = y * planes.lumaStride + x;
      ASSERT_NEAR(planes.y()[at], expected.y()[at], 1) << x << "," << y;
      changed += planes.y()[at] != before.y()[at];
    }
  }
  // If neither draw had changed anything, the comparison would still pass, so enough luma must
  // differ from before.
  EXPECT_GT(changed, 1000);
  for (int y = 0; y < planes.chromaHeight(); ++y) {
    for (int x = 0; x < planes.chromaWidth(); ++x) {
      const int at = y * planes.chromaStride + x;
      ASSERT_NEAR(planes.u()[at], expected.u()[at], 2) << x << "," << y;
      ASSERT_NEAR(planes.v()[at], expected.v()[at], 2) << x << "," << y;
    }
  }
}

struct SelfTestCase {
  const char* name;
  std::map<std::string, std::string> env;
  int status;
  std::string line;  // %s is the output path
  int width, height;
};
class PromptSelfTest : public ::testing::TestWithParam<SelfTestCase> {};

TEST_P(PromptSelfTest, WritesTheTestPictureOrSaysWhyNot) {
  const SelfTestCase& c = GetParam();
  TempDir dir;
  const std::string output = (dir / "selftest.png").string();
  LogCapture log;
  // Environment lookup from the case's map; anything not in it is unset.
  const int status = runPromptSelfTest(output, [&](const char* name) -> std::optional<std::string> {
    const auto it = c.env.find(name);
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(status, c.status);
  ASSERT_FALSE(log.lines.empty());
  // format puts the output path in place of %s in the expected line.
  EXPECT_EQ(log.lines.back(), format(c.line.c_str(), output.c_str()));
  const auto image = kestrova::testing::readPng(output);
  // A PNG exists exactly when the status is 0.
  ASSERT_EQ(image.has_value(), c.status == 0);
  if (image) {
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
  }
}

// Only lowercase WxH with both numbers is taken; 640X360, 640x and 1x2x3 fall back to 2880x1620,
// whose centres sit at a quarter and three quarters of the width and half the height. Tangents may
// be separated by several spaces, and this symmetric frustum moves each centre 11.3 px inward.
// Blank text draws nothing and a zero width leaves no pixel buffer; both return 1.
INSTANTIATE_TEST_SUITE_P(
    Settings, PromptSelfTest,
    ::testing::Values(
        SelfTestCase{"Size",
                     {{"KESTROVA_PROMPT_SELFTEST_SIZE", "1920x1080"}},
                     0,
                     "prompt selftest: 1920x1080, centres (480.0, 540.0) and (1440.0, 540.0) -> %s",
                     1920,
                     1080},
        SelfTestCase{"CapitalX",
                     {{"KESTROVA_PROMPT_SELFTEST_SIZE", "640X360"}},
                     0,
                     "prompt selftest: 2880x1620, centres (720.0, 810.0) and (2160.0, 810.0) -> %s",
                     2880,
                     1620},
        SelfTestCase{"OneNumber",
                     {{"KESTROVA_PROMPT_SELFTEST_SIZE", "640x"}},
                     0,
                     "prompt selftest: 2880x1620, centres (720.0, 810.0) and (2160.0, 810.0) -> %s",
                     2880,
                     1620},
        SelfTestCase{"ThreeNumbersAndTangents",
                     {{"KESTROVA_PROMPT_SELFTEST_SIZE", "1x2x3"},
                      {"KESTROVA_PROMPT_SELFTEST_TANGENTS", "-1 1 -1 1 -1 1 -1  1"}},
                     0,
                     "prompt selftest: 2880x1620, centres (731.3, 810.0) and (2148.7, 810.0) -> %s",
                     2880,
                     1620},
        SelfTestCase{"BlankText",
                     {{"KESTROVA_PROMPT_SELFTEST_TEXT", "  \n "}},
                     1,
                     "prompt selftest: nothing drawn",
                     0,
                     0},
        SelfTestCase{
            "NoPicture", {{"KESTROVA_PROMPT_SELFTEST_SIZE", "0x10"}}, 1, "no pixel buffer", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PromptSelfTest, FloatListKeepsThePiecesThatRead) {
  // Pieces that do not read as numbers, such as abc, are skipped without ending the list.
  EXPECT_EQ(parseFloatList("-1.2 1.1  -1.3 abc 1.3"),
            (std::vector<float>{-1.2f, 1.1f, -1.3f, 1.3f}));
  EXPECT_TRUE(parseFloatList("  ").empty());
}

// Pixels a little red: the test's crosses seen through the panel's 80 % cover.
bool reddish(const std::uint8_t* rgb) {
  // The red channel must exceed both the green and the blue by more than 25.
  return rgb[0] > rgb[1] + 25 && rgb[0] > rgb[2] + 25;
}

TEST(PromptSelfTest, TorvencDrawsCrossesAndPanelsAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A private TMPDIR lets the test see that no temporary file is left behind.
  std::filesystem::create_directories(dir / "tmp");
  const std::string output = (dir / "selftest.png").string();
  ChildProcess torvenc({TORVENC}, {{"HOME", dir.path().string()},
                                   {"TMPDIR", (dir / "tmp").string()},
                                   {"KESTROVA_PROMPT_SELFTEST", output}});
  // Self-test mode exits on its own after writing the picture.
  ASSERT_EQ(torvenc.wait(60s), std::optional<int>(0)) << torvenc.output();
  EXPECT_NE(torvenc.output().find("prompt selftest: 2880x1620, centres (720.0, 810.0) and "
                                  "(2160.0, 810.0) -> " +
                                  output + "\n"),
            std::string::npos)
      << torvenc.output();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

  const auto image = kestrova::testing::readPng(output);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 2880);
  ASSERT_EQ(image->height, 1620);
  // The background outside the panels is grey 0x30.
  EXPECT_EQ(std::vector<int>(image->at(100, 100), image->at(100, 100) + 3),
            (std::vector<int>{0x30, 0x30, 0x30}));
  // The default centres for a 2880x1620 picture.
  for (const int cx : {720, 2160}) {
    int crossPixels = 0, besideCross = 0, white = 0;
    // Covers 81 pixels of the cross's vertical bar at each centre; at least 20 must be reddish,
    // and none 60 px to the right.
    for (int k = -40; k <= 40; ++k) {
      crossPixels += reddish(image->at(cx, 810 + k));
      besideCross += reddish(image->at(cx + 60, 810 + k));
    }
    // Along row 800, the 800 px around the centre must include white text pixels.
    for (int x = cx - 400; x < cx + 400; ++x) {
      const std::uint8_t* p = image->at(x, 800);
      white += p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
    EXPECT_GE(crossPixels, 20) << cx;
    EXPECT_EQ(besideCross, 0) << cx;
    EXPECT_GT(white, 20) << "text in the panel " << cx;
    // Above the text and the cross, inside the panel: dark, a little blue.
    const std::uint8_t* panel = image->at(cx, 745);
    // Red below 0x30 and below blue: darker than the background and tinted blue.
    EXPECT_LT(panel[0], 0x30);
    EXPECT_LT(panel[0], panel[2]) << cx;
  }
}

}  // namespace
}  // namespace kestrova::encoder
