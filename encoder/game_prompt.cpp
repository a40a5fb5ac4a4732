/*
 * Reads a short prompt file on a poll schedule, renders its lines with FreeType into a rounded,
 * semi-transparent dark panel, and blends one copy of that panel into each eye's half of a
 * side-by-side picture, either as BGRA pixels or directly into luma and 2 x 2 chroma planes.
 * poll() swaps in new text and drops the cached image. prepare() re-renders lazily for each new
 * picture size. place() positions the copies from centers() and clips each to its half. Both draw
 * overloads then walk the clipped rectangles and fetch panel pixels through Placement::at. The
 * font face is process-wide and resized during rendering, so rendering must stay on one thread.
 */
#include "encoder/game_prompt.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>

#include "encoder/encoder_state.h"
#include "encoder/log.h"
#include "encoder/utf8.h"

namespace kestrova::encoder {
namespace {

// Seconds of `now` that must pass between two reads of the prompt file in poll().
constexpr double kPollSpacing = 0.25;
// The prompt file is a few lines of text; anything longer is cut, never read whole.
constexpr std::size_t kPromptFileLimit = 64 * 1024;

// Worked sizes for an eye 1800 px high: the font starts at 90 px, with padding 72 px, line pitch
// 121.5 px and corner radius 54 px, unless the width limit shrinks it.
constexpr double kFontShare = 0.05;     // of the eye's height
constexpr double kMaxTextShare = 0.6;   // of the eye's width
constexpr double kPaddingFactor = 0.8;  // of the font size
constexpr double kPitchFactor = 1.35;   // of the font size
constexpr double kCornerFactor = 0.6;   // of the font size
constexpr double kPanelAlpha = 0.8;
// Given in R, G, B order; render writes it reversed into B, G, R bytes, scaled by the panel alpha,
// so the pixels come out premultiplied.
constexpr double kPanelRgb[3] = {0.05, 0.05, 0.08};
constexpr const char* kFontPattern = "Helvetica Neue:weight=medium";

// ---------------------------------------------------------------------------------------------
// Text.

bool isSpace(char32_t c) {
  // The ASCII blanks tab through carriage return, the space, and the listed Unicode separators and
  // no-break spaces, so a prompt framed by any of them trims to its visible text.
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The file's text with broken UTF-8 replaced and white space trimmed at both ends; none when it
// cannot be read or holds nothing else.
std::optional<std::string> readPromptFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A short read sets eof and fail but not bad, so only bad() counts as an error, and gcount()
  // then shrinks the buffer to the bytes that arrived.
  std::string bytes(kPromptFileLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::u32string text = decodeUtf8(bytes);
  const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  // Also true for an empty text; &*first below is only reached when at least one character
  // remains.
  if (first >= last) return std::nullopt;
  return encodeUtf8(std::u32string_view(&*first, static_cast<std::size_t>(last - first)));
}

// ---------------------------------------------------------------------------------------------
// The font: matched once through fontconfig, loaded once with FreeType, kept for the process.

struct FtLibraryCloser {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FtFaceCloser {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// Meyers singleton: every failure step in the constructor leaves face_ null, and render treats a
// null face as "no font".
class PromptFont {
 public:
  static PromptFont& instance() {
    static PromptFont font;
    return font;
  }
  FT_Face face() const { return face_.get(); }

 private:
  PromptFont() {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return;
    library_.reset(library);
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(kFontPattern));
    if (pattern == nullptr) return;
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return;
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      // FC_INDEX selects the face inside a collection file; when it is absent, index stays 0.
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      FT_Face face = nullptr;
      if (FT_New_Face(library_.get(), reinterpret_cast<const char*>(file), index, &face) == 0) {
        face_.reset(face);
      }
    }
    FcPatternDestroy(match);
  }
  // Declared before face_ so that members are destroyed in reverse order: the face is closed
  // before its library is.
  std::unique_ptr<FT_LibraryRec_, FtLibraryCloser> library_;
  std::unique_ptr<FT_FaceRec_, FtFaceCloser> face_;
};

// Typographic width of a line at the face's current size, in pixels.
double lineWidth(FT_Face face, std::u32string_view line) {
  // Sums 26.6 fixed-point advances plus unfitted kerning, using the same pen steps as the drawing
  // loop in render, so centring matches what is drawn; missing characters (glyph 0) add their
  // advance but never kern.
  FT_Pos width = 0;
  FT_UInt previous = 0;
  for (const char32_t c : line) {
    const FT_UInt glyph = FT_Get_Char_Index(face, c);
    if (previous && glyph && FT_HAS_KERNING(face)) {
      FT_Vector kerning{};
      FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &kerning);
      width += kerning.x;
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) == 0) width += face->glyph->advance.x;
    previous = glyph;
  }
  return static_cast<double>(width) / 64.0;
}

bool setSize(FT_Face face, double pixels) {
  // At 72 dpi one point is one pixel, so 90 px becomes 5760 in 26.6; sizes that round to zero are
  // refused.
  const auto size = static_cast<FT_F26Dot6>(std::lround(pixels * 64));
  return size > 0 && FT_Set_Char_Size(face, 0, size, 72, 72) == 0;
}

// Premultiplied source over the destination, channel by channel (BGRA).
void over(std::uint8_t* dst, const std::uint8_t src[4]) {
  // keep is the destination's remaining share, and +127 rounds the division: with src alpha 204,
  // keep is 51, and a destination byte of 200 becomes src + 40.
  const int keep = 255 - src[3];
  for (int k = 0; k < 4; ++k)
    dst[k] = static_cast<std::uint8_t>(src[k] + (dst[k] * keep + 127) / 255);
}

// Share of the pixel whose top-left corner is (x, y) inside a rounded rectangle covering the
// whole w x h area with corner radius r.
double roundedCoverage(int x, int y, int w, int h, double r) {
  // Samples the pixel centre against the inner rectangle inset by r; the distance past r ramps
  // coverage over one pixel, so the corner pixel (0, 0) with r = 54 is about 75.7 from (54, 54)
  // and gets 0.
  const double px = x + 0.5, py = y + 0.5;
  const double cx = std::clamp(px, r, w - r), cy = std::clamp(py, r, h - r);
  const double d = std::hypot(px - cx, py - cy);
  return std::clamp(r - d + 0.5, 0.0, 1.0);
}

}  // namespace

// An empty path is treated like none, so poll() never reads anything.
GamePromptOverlay::GamePromptOverlay(std::optional<std::string> path)
    : path_(path && !path->empty() ? std::move(path) : std::nullopt), lastCheck_(kNever) {}

bool GamePromptOverlay::poll(double now) {
  if (!path_ || now - lastCheck_ < kPollSpacing) return false;
  lastCheck_ = now;
  std::optional<std::string> text = readPromptFile(*path_);
  // Equal results, including two unreadable reads, keep the cached image; a file that vanishes or
  // turns blank hides the panel.
  if (text == text_) return false;
  text_ = std::move(text);
  // Forces prepare() to render the new text on the next draw.
  image_.reset();
  if (text_) {
    std::string shown;
    // Newlines become " / " so the whole prompt logs as one line.
    for (const char c : *text_) shown += c == '\n' ? std::string(" / ") : std::string(1, c);
    logLine("Game prompt drawn into the picture: " + shown);
  } else {
    logLine("Game prompt taken away");
  }
  return true;
}

std::optional<PanelImage> GamePromptOverlay::render(const std::string& text, std::int64_t eyeWidth,
                                                    std::int64_t eyeHeight) {
  std::vector<std::u32string> lines;
  const std::u32string all = decodeUtf8(text);
  // Runs up to all.size() inclusive so a last line without a trailing newline is kept; empty lines
  // are dropped, so "a\n\nb" gives two lines.
  for (std::size_t start = 0; start <= all.size();) {
    const std::size_t end = std::min(all.find(U'\n', start), all.size());
    if (end > start) lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty() || eyeWidth <= 0 || eyeHeight <= 0) return std::nullopt;

  // One face for the process, used from the main thread only.
  FT_Face face = PromptFont::instance().face();
  if (face == nullptr) return std::nullopt;

  double s = kFontShare * static_cast<double>(eyeHeight);
  if (!setSize(face, s)) return std::nullopt;
  auto widest = [&] {
    double w = 0;
    for (const auto& line : lines) w = std::max(w, lineWidth(face, line));
    return w;
  };
  double w = widest();
  const double limit = kMaxTextShare * static_cast<double>(eyeWidth);
  // For an eye 1920 wide the limit is 1152; a 1440 px line at s = 90 scales s to 72, and the width
  // is measured again at that size rather than assumed.
  if (w > limit) {
    s = s * limit / w;
    if (!setSize(face, s)) return std::nullopt;
    w = widest();
  }

  const double p = kPaddingFactor * s, pitch = kPitchFactor * s;
  const double n = static_cast<double>(lines.size());
  const double panelWidth = std::ceil(w + 2 * p);
  // Two paddings plus n pitches, minus the leading after the last line: with s = 72, p = 57.6,
  // pitch = 97.2 and n = 2, 115.2 + 194.4 - 25.2 = 284.4, ceiled to 285.
  const double panelHeight = std::ceil(2 * p + pitch * n - (pitch - s));
  // A panel no picture could show is not made.
  if (!(panelWidth >= 1 && panelHeight >= 1 && panelWidth <= 16384 && panelHeight <= 16384)) {
    return std::nullopt;
  }
  PanelImage image;
  image.width = static_cast<int>(panelWidth);
  image.height = static_cast<int>(panelHeight);
  // Zero bytes are fully transparent premultiplied pixels.
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);

  const double radius = kCornerFactor * s;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Outside the corners a is 0; inside, full coverage gives alpha 0.8 x 255, about 204.
      const double a = kPanelAlpha * roundedCoverage(x, y, image.width, image.height, radius);
      std::uint8_t* px = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
      px[0] = static_cast<std::uint8_t>(std::lround(kPanelRgb[2] * a * 255));
      px[1] = static_cast<std::uint8_t>(std::lround(kPanelRgb[1] * a * 255));
      px[2] = static_cast<std::uint8_t>(std::lround(kPanelRgb[0] * a * 255));
      px[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }

  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Baseline measured from the top; lines are centred.
    const double baseline = 2 * p + pitch * static_cast<double>(k);
    double pen = (panelWidth - lineWidth(face, lines[k])) / 2;
    FT_UInt previous = 0;
    for (const char32_t c : lines[k]) {
      const FT_UInt glyph = FT_Get_Char_Index(face, c);
      if (previous && glyph && FT_HAS_KERNING(face)) {
        FT_Vector kerning{};
        FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNFITTED, &kerning);
        pen += static_cast<double>(kerning.x) / 64.0;
      }
      previous = glyph;
      // A glyph that fails to render is skipped without advancing the pen; previous has already
      // moved on, so the next glyph still kerns against it.
      if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot slot = face->glyph;
      const FT_Bitmap& bitmap = slot->bitmap;
      // Only 8-bit grey bitmaps are drawn; any other mode just advances the pen.
      if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        const int left = static_cast<int>(std::lround(pen)) + slot->bitmap_left;
        const int top = static_cast<int>(std::lround(baseline)) - slot->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
          const int y = top + static_cast<int>(row);
          if (y < 0 || y >= image.height) continue;
          for (unsigned col = 0; col < bitmap.width; ++col) {
            const int x = left + static_cast<int>(col);
            if (x < 0 || x >= image.width) continue;
            const std::uint8_t g = bitmap.buffer[row * bitmap.pitch + col];
            // The coverage goes into every channel: white premultiplied by its own alpha.
            const std::uint8_t white[4] = {g, g, g, g};
            over(&image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4], white);
          }
        }
      }
      pen += static_cast<double>(slot->advance.x) / 64.0;
    }
  }
  return image;
}

std::array<PicturePoint, 2> GamePromptOverlay::centers(std::int64_t width, std::int64_t height,
                                                       std::span<const float> tangents, float ipd) {
  const double half = static_cast<double>(width) / 2;
  float u[2] = {0.5f, 1.5f};
  float v[2] = {0.5f, 0.5f};
  // Without exactly eight tangents, the defaults put each panel at the centre of its half: u of
  // 0.5 and 1.5 half widths.
  if (tangents.size() == 8) {
    const float reciprocal = 1 / distance;
    for (int eye = 0; eye < 2; ++eye) {
      const float l = tangents[eye * 4], r = tangents[eye * 4 + 1];
      const float t = tangents[eye * 4 + 2], b = tangents[eye * 4 + 3];
      // The tangent of the direction to a point straight ahead at `distance`, from an eye
      // half the ipd to the side.
      const float ahead = (eye == 0 ? 1.0f : -1.0f) * ipd * 0.5f * reciprocal;
      u[eye] = (ahead - l) / (r - l) + static_cast<float>(eye);
      v[eye] = b / (b - t);
    }
  }
  return {PicturePoint{half * u[0], v[0] * static_cast<double>(height)},
          PicturePoint{half * u[1], v[1] * static_cast<double>(height)}};
}

bool GamePromptOverlay::prepare(std::int64_t w, std::int64_t h) {
  if (!text_) return false;
  if (!image_ || imageFor_ != std::make_pair(w, h)) {
    // Each eye gets half the picture width. imageFor_ is updated even when render fails, so a
    // failing size is not retried on every frame until the size or the text changes.
    image_ = render(*text_, w / 2, h);
    imageFor_ = {w, h};
  }
  return image_ && w > 0 && h > 0;
}

GamePromptOverlay::Placement GamePromptOverlay::place(std::int64_t w, std::int64_t h,
                                                      std::span<const float> tangents,
                                                      float ipd) const {
  // Valid only after prepare() returned true, since image_ is dereferenced.
  const PanelImage& panel = *image_;
  const std::array<PicturePoint, 2> centre = centers(w, h, tangents, ipd);
  Placement placement;
  for (int eye = 0; eye < 2; ++eye) {
    EyePanel& e = placement.eyes[eye];
    const double left = centre[eye].x - panel.width / 2.0;
    const double top = centre[eye].y - panel.height / 2.0;
    // A skipped eye keeps its zeroed EyePanel; x0 == x1, so it draws nothing and at() never
    // matches it.
    if (!std::isfinite(left) || !std::isfinite(top) || std::abs(left) > 1e9 ||
        std::abs(top) > 1e9) {
      continue;
    }
    e.left = static_cast<std::int64_t>(std::lround(left));
    e.top = static_cast<std::int64_t>(std::lround(top));
    // Each eye's panel is cut at its half's border and never bleeds into the other eye.
    const std::int64_t halfLeft = eye * (w / 2), halfRight = eye == 0 ? w / 2 : w;
    e.x0 = std::max(e.left, halfLeft);
    e.x1 = std::min(e.left + panel.width, halfRight);
    e.y0 = std::max<std::int64_t>(e.top, 0);
    e.y1 = std::min<std::int64_t>(e.top + panel.height, h);
  }
  return placement;
}

// The panel pixel (premultiplied B, G, R, A) drawn at picture pixel (x, y), or null.
const std::uint8_t* GamePromptOverlay::Placement::at(const PanelImage& panel, std::int64_t x,
                                                     std::int64_t y) const {
  // The two clip rectangles lie in disjoint halves, so at most one eye matches a pixel.
  for (const EyePanel& e : eyes) {
    if (x >= e.x0 && x < e.x1 && y >= e.y0 && y < e.y1) {
      return &panel.pixels[(static_cast<std::size_t>(y - e.top) * panel.width +
                            static_cast<std::size_t>(x - e.left)) *
                           4];
    }
  }
  return nullptr;
}

bool GamePromptOverlay::draw(BgraFrame& picture, std::span<const float> tangents, float ipd) {
  const std::int64_t w = picture.width, h = picture.height;
  // Rows are addressed by stride and pixels as 4 bytes each, so the buffer must hold stride x h
  // bytes.
  if (!prepare(w, h) || picture.pixels.size() < static_cast<std::size_t>(picture.stride) * h) {
    return false;
  }
  const PanelImage& panel = *image_;
  const Placement placement = place(w, h, tangents, ipd);
  for (const EyePanel& e : placement.eyes) {
    for (std::int64_t y = e.y0; y < e.y1; ++y) {
      for (std::int64_t x = e.x0; x < e.x1; ++x) {
        std::uint8_t* dst = &picture.pixels[static_cast<std::size_t>(y) * picture.stride +
                                            static_cast<std::size_t>(x) * 4];
        // Never null, since (x, y) lies inside this eye's clip rectangle.
        const std::uint8_t* src = placement.at(panel, x, y);
        const int keep = 255 - src[3];
        // The picture's alpha is not shown; only the colour channels take the panel.
        for (int k = 0; k < 3; ++k) {
          // The same rounding blend as over(), applied to B, G and R only.
          dst[k] = static_cast<std::uint8_t>(src[k] + (dst[k] * keep + 127) / 255);
        }
      }
    }
  }
  return true;
}

namespace {

// The panel blended into the planes the way it would be into the pixels before conversion:
// the conversion is affine, so "panel + (1 - alpha) x picture" carries over to each plane with
// the panel's own colour converted and the picture's value taken from its black level. Chroma
// takes the 2 x 2 block's average panel colour and alpha.
std::uint8_t toByte(double value) {
  // Rounds to the nearest integer and clamps into 0..255.
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

double panelLuma(const std::uint8_t* bgra) {
  // The weights sum to 220/256, so an opaque white panel pixel adds about 219 over the black level
  // 16, giving 235, while a transparent one adds nothing.
  return (47.0 * bgra[2] + 157.0 * bgra[1] + 16.0 * bgra[0]) / 256;
}
double panelCb(const std::uint8_t* bgra) {
  // Both chroma weight sets sum to zero, so grey panel pixels leave chroma neutral at 128.
  return (-26.0 * bgra[2] - 86.0 * bgra[1] + 112.0 * bgra[0]) / 256;
}
double panelCr(const std::uint8_t* bgra) {
  return (112.0 * bgra[2] - 102.0 * bgra[1] - 10.0 * bgra[0]) / 256;
}

}  // namespace

bool GamePromptOverlay::draw(YuvFrame& picture, std::span<const float> tangents, float ipd) {
  const std::int64_t w = picture.width, h = picture.height;
  if (!prepare(w, h)) return false;
  const PanelImage& panel = *image_;
  const Placement placement = place(w, h, tangents, ipd);
  for (const EyePanel& e : placement.eyes) {
    for (std::int64_t y = e.y0; y < e.y1; ++y) {
      std::uint8_t* row = picture.y() + y * picture.lumaStride;
      for (std::int64_t x = e.x0; x < e.x1; ++x) {
        const std::uint8_t* src = placement.at(panel, x, y);
        const double keep = (255 - src[3]) / 255.0;
        // Only the picture's offset above black is scaled: a transparent pixel (keep 1) keeps its
        // value, and an opaque one (keep 0) becomes 16 plus the panel luma.
        row[x] = toByte(16 + panelLuma(src) + (row[x] - 16) * keep);
      }
    }
  }
  // Chroma blocks, each once, over the union of the two eyes' rectangles (they can share the
  // block on the border between the halves).
  const std::int64_t chromaRows = picture.chromaHeight();
  for (std::int64_t cy = 0; cy < chromaRows; ++cy) {
    std::int64_t spans[2][2];
    int count = 0;
    for (const EyePanel& e : placement.eyes) {
      // Chroma row cy covers luma rows 2cy and 2cy + 1; eyes that are empty or miss both rows are
      // skipped.
      if (e.x0 >= e.x1 || e.y0 >= e.y1 || 2 * cy + 1 < e.y0 || 2 * cy >= e.y1) continue;
      // Rounds outward, so a rectangle from x0 = 1919 starts at block 959, which also holds x =
      // 1918.
      const std::int64_t from = e.x0 / 2, to = (e.x1 + 1) / 2;
      // A second span that touches or overlaps the first is merged into it, so a block shared
      // across the border is blended once; otherwise it is kept as a separate span.
      if (count == 1 && from <= spans[0][1] && to >= spans[0][0]) {
        spans[0][0] = std::min(spans[0][0], from);
        spans[0][1] = std::max(spans[0][1], to);
      } else {
        spans[count][0] = from;
        spans[count][1] = to;
        ++count;
      }
    }
    std::uint8_t* cbRow = picture.u() + cy * picture.chromaStride;
    std::uint8_t* crRow = picture.v() + cy * picture.chromaStride;
    for (int k = 0; k < count; ++k) {
      for (std::int64_t cx = spans[k][0]; cx < spans[k][1]; ++cx) {
        double cb = 0, cr = 0, keep = 0;
        int pixels = 0;
        // Blocks on an odd right or bottom edge hold fewer pixels, and pixels counts only those
        // present.
        for (std::int64_t y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
          for (std::int64_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x) {
            ++pixels;
            const std::uint8_t* src = placement.at(panel, x, y);
            // A pixel the panel does not cover keeps the picture's chroma in full.
            if (src == nullptr) {
              keep += 1;
              continue;
            }
            cb += panelCb(src);
            cr += panelCr(src);
            keep += (255 - src[3]) / 255.0;
          }
        }
        // Two pixels at alpha 204 (keep 0.2 each) and two uncovered give keep 2.4, so 0.6 of the
        // old chroma offset survives, plus the averaged panel chroma.
        cbRow[cx] = toByte(128 + cb / pixels + (cbRow[cx] - 128) * keep / pixels);
        crRow[cx] = toByte(128 + cr / pixels + (crRow[cx] - 128) * keep / pixels);
      }
    }
  }
  return true;
}

}  // namespace kestrova::encoder
