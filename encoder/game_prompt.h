// The game prompt overlay: while the game prompt file holds text, a rounded dark panel with the
// text in white is drawn into each eye's half of the side-by-side picture, centred where a point
// 2 m straight ahead of the head appears. FreeType and fontconfig stay inside game_prompt.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoder/frame_converter.h"

namespace kestrova::encoder {

// A rendered panel: BGRA with premultiplied alpha, rows tightly packed.
struct PanelImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct PicturePoint {
  double x = 0, y = 0;  // pixels from the left and top edges
};

// Main thread only (the read loop or the self-test): no lock.
class GamePromptOverlay {
 public:
  // The prompt is seen straight ahead at this many metres.
  static constexpr float distance = 2;

  // `path` is the game prompt file; none or empty: the overlay never shows anything.
  explicit GamePromptOverlay(std::optional<std::string> path);

  // Re-reads the file at most every 0.25 s of `now` (seconds, monotonic); true when the shown
  // text changed (and says so in one line).
  bool poll(double now);
  const std::optional<std::string>& text() const { return text_; }

  // Draws the panel into both halves of `picture` when a text is shown; true when it drew.
  // `tangents` is the session's eye frustum (used only when it has exactly eight values).
  bool draw(BgraFrame& picture, std::span<const float> tangents, float ipd);
  // The same into the encoder's planes, as if drawn before the conversion.
  bool draw(YuvFrame& picture, std::span<const float> tangents, float ipd);

  // The panel for one eye of `eyeWidth` x `eyeHeight` pixels; none when the text has no line
  // or no font can be had.
  static std::optional<PanelImage> render(const std::string& text, std::int64_t eyeWidth,
                                          std::int64_t eyeHeight);
  // The panel centres of the left and right eye in a side-by-side picture.
  static std::array<PicturePoint, 2> centers(std::int64_t width, std::int64_t height,
                                             std::span<const float> tangents, float ipd);

 private:
  // Where one eye's panel lands: its top-left corner and the part of it inside its half.
  struct EyePanel {
    std::int64_t left = 0, top = 0;
    std::int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // picture pixels covered, end exclusive
  };
  struct Placement {
    EyePanel eyes[2];
    const std::uint8_t* at(const PanelImage& panel, std::int64_t x, std::int64_t y) const;
  };
  // Renders the panel for this picture size when needed; false when there is nothing to draw.
  bool prepare(std::int64_t width, std::int64_t height);
  Placement place(std::int64_t width, std::int64_t height, std::span<const float> tangents,
                  float ipd) const;

  std::optional<std::string> path_;
  std::optional<std::string> text_;
  double lastCheck_;
  std::optional<PanelImage> image_;
  std::pair<std::int64_t, std::int64_t> imageFor_{0, 0};
};

}  // namespace kestrova::encoder
