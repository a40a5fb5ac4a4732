/*
 * Turns the quor client's command line into an Options value. parse_options looks up each argument
 * first among the flags that take no value, then among the options that take the next argument,
 * and each option's handler parses that text into its field. The first unknown name, missing value
 * or rejected value stops parsing and leaves a message in error. Numbers go through
 * std::from_chars and count only when the whole text is consumed, so trailing junk or an empty
 * string fails. kUsage is printed beside such an error and lists each option with the default it
 * names.
 */
#include "tools/quor_headset_client/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

namespace kestrova::quor_client {

const char* const kUsage =
    "usage: kestrova-quor-client [options]\n"
    "  --server IP             where announcements go (127.0.0.1)\n"
    "  --discovery-port N      the server's announcement port (9943)\n"
    "  --control-port N        where the server's control connection is awaited (9943)\n"
    "  --stream-port N         stream port when the session names none (9944)\n"
    "  --hostname NAME         announced host name (quor-test-headset)\n"
    "  --refresh-rates LIST    offered refresh rates in Hz (72,90,120)\n"
    "  --display WxH           default view resolution (1832x1920)\n"
    "  --microphone-rate N     microphone sample rate (48000)\n"
    "  --multimodal            offer the multimodal tracking protocol\n"
    "  --head-pose X,Y,Z[,QX,QY,QZ,QW]  head pose sent on the tracking stream (0,1.6,0)\n"
    "  --tracking-hz N         tracking and statistics rate (72)\n"
    "  --button PATH=VALUE     button to send (true/false or a number); repeatable\n"
    "  --button-at-ms N        when to send the buttons, after streaming starts (1000)\n"
    "  --request-idr           send a key-frame request once streaming starts\n"
    "  --keyframe-on-loss      send a key-frame request after each video loss\n"
    "  --view-params ipd=M     send the eye views with this distance in metres\n"
    "  --view-steps N          send N views, each 0.2 mm wider than the one before (1)\n"
    "  --play-space MODE|WxH   send the play space (a mode name sends no size)\n"
    "  --png PATH              write the first decoded frame's luma as PNG\n"
    "  --check-eyes            say which test pattern each eye half of each frame shows\n"
    "  --duration-ms N         stop after N ms (10000)\n"
    "  --frames N              stop after N decoded frames\n";

namespace {

// from_chars skips no whitespace and takes no leading plus sign. A value outside the type's range
// gives result_out_of_range, so "70000" fails for a 16-bit port.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// from_chars accepts "inf" and "nan" for floats; isfinite turns them away.
bool parse_float(std::string_view text, float& out) {
  return parse_number(text, out) && std::isfinite(out);
}

// Empty pieces are kept: "1,,2" gives three parts with an empty middle, and an empty text gives
// one empty part. Callers then fail on the empty number.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool parse_floats(std::string_view text, std::vector<float>& out) {
  out.clear();
  for (auto part : split(text, ',')) {
    float v;
    if (!parse_float(part, v)) return false;
    out.push_back(v);
  }
  return true;
}

// "2.5x3" gives 2.5 by 3; "2x3x4" splits into three parts and fails.
bool parse_size(std::string_view text, float& w, float& h) {
  auto parts = split(text, 'x');
  return parts.size() == 2 && parse_float(parts[0], w) && parse_float(parts[1], h);
}

bool parse_port(std::string_view text, std::uint16_t& out) {
  return parse_number(text, out) && out != 0;
}

// Parsed as a signed 64-bit value first, so "-5" is read and then rejected instead of failing as
// junk.
bool parse_ms(std::string_view text, std::chrono::milliseconds& out) {
  std::int64_t ms;
  if (!parse_number(text, ms) || ms < 0) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}

bool parse_button(std::string_view text, ButtonPress& out) {
  // rfind takes the last '=', so a path may itself contain '=': "a=b=true" gives path "a=b". A
  // leading '=' means an empty path and is rejected.
  auto at = text.rfind('=');
  if (at == std::string_view::npos || at == 0) return false;
  out.path = std::string(text.substr(0, at));
  auto value = text.substr(at + 1);
  // Only these exact lowercase words become booleans. Any other value must be a finite number and
  // is stored as a float.
  if (value == "true" || value == "false") {
    out.value = value == "true";
    return true;
  }
  float scalar;
  if (!parse_float(value, scalar)) return false;
  out.value = scalar;
  return true;
}

bool parse_pose(std::string_view text, quor::common::Pose& out) {
  std::vector<float> v;
  // Three values set only the position and leave the orientation as it was. Seven values also set
  // the orientation, normalised, so 0,0,0,2 becomes 0,0,0,1. A zero-length quaternion is rejected.
  if (!parse_floats(text, v) || (v.size() != 3 && v.size() != 7)) return false;
  out.position = {v[0], v[1], v[2]};
  if (v.size() == 7) {
    float norm = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6]);
    if (norm <= 0) return false;
    out.orientation = {v[3] / norm, v[4] / norm, v[5] / norm, v[6] / norm};
  }
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  using Handler = std::function<bool(std::string_view)>;
  // Each handler returns whether its value is acceptable. The text handlers assign first and only
  // then check for emptiness, through the comma operator.
  const std::map<std::string_view, Handler> with_value = {
      {"--server", [&](std::string_view v) { return o.server = v, !v.empty(); }},
      {"--discovery-port", [&](std::string_view v) { return parse_port(v, o.discovery_port); }},
      {"--control-port", [&](std::string_view v) { return parse_port(v, o.control_port); }},
      {"--stream-port", [&](std::string_view v) { return parse_port(v, o.stream_port); }},
      {"--hostname", [&](std::string_view v) { return o.hostname = v, !v.empty(); }},
      {"--refresh-rates",
       [&](std::string_view v) {
         // Negative entries would read as hidden capability bytes on the server.
         if (!parse_floats(v, o.refresh_rates)) return false;
         // Zero is rejected along with negative rates.
         for (float r : o.refresh_rates)
           if (r <= 0) return false;
         return true;
       }},
      {"--display",
       [&](std::string_view v) {
         auto parts = split(v, 'x');
         // Both sides must parse completely and be positive, as in "1832x1920".
         return parts.size() == 2 && parse_number(parts[0], o.display_width) &&
                parse_number(parts[1], o.display_height) && o.display_width > 0 &&
                o.display_height > 0;
       }},
      {"--microphone-rate", [&](std::string_view v) { return parse_number(v, o.microphone_rate); }},
      {"--head-pose", [&](std::string_view v) { return parse_pose(v, o.head_pose); }},
      {"--tracking-hz",
       [&](std::string_view v) {
         float hz;
         // Accepts rates above 0 up to 1000 inclusive.
         if (!parse_float(v, hz) || hz <= 0 || hz > 1000) return false;
         o.tracking_hz = hz;
         return true;
       }},
      {"--button",
       [&](std::string_view v) {
         ButtonPress press;
         if (!parse_button(v, press)) return false;
         o.buttons.push_back(std::move(press));
         return true;
       }},
      {"--button-at-ms", [&](std::string_view v) { return parse_ms(v, o.button_at); }},
      {"--view-params",
       [&](std::string_view v) {
         float ipd;
         // The prefix must be exactly "ipd=": "ipd=0.063" gives 0.063 m, and zero is allowed.
         if (v.substr(0, 4) != "ipd=" || !parse_float(v.substr(4), ipd) || ipd < 0) return false;
         o.view_ipd_m = ipd;
         return true;
       }},
      {"--view-steps",
       [&](std::string_view v) { return parse_number(v, o.view_steps) && o.view_steps > 0; }},
      {"--play-space",
       [&](std::string_view v) {
         // The raw text is stored whichever form it takes; a size such as "3x4" also fills
         // play_space_size with 3 by 4.
         o.play_space = std::string(v);
         float w, h;
         if (parse_size(v, w, h)) {
           o.play_space_size = std::pair{w, h};
           return true;
         }
         // A mode name: letters and hyphens only, so a mistyped size is not taken for one.
         return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
           // Uppercase letters, digits and dots fail here, so "3x4m" is rejected instead of being
           // taken as a mode.
           return c == '-' || (c >= 'a' && c <= 'z');
         });
       }},
      {"--png", [&](std::string_view v) { return o.png_path = v, !v.empty(); }},
      {"--duration-ms", [&](std::string_view v) { return parse_ms(v, o.duration); }},
      {"--frames", [&](std::string_view v) { return parse_number(v, o.frames); }},
  };
  // Flags are checked first, so a flag name is never taken as wanting a value.
  const std::map<std::string_view, std::function<void()>> flags = {
      {"--multimodal", [&] { o.multimodal = true; }},
      {"--request-idr", [&] { o.request_idr = true; }},
      {"--check-eyes", [&] { o.check_eyes = true; }},
      {"--keyframe-on-loss", [&] { o.keyframe_on_loss = true; }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (auto flag = flags.find(name); flag != flags.end()) {
      flag->second();
      continue;
    }
    auto option = with_value.find(name);
    if (option == with_value.end()) {
      error = "unknown option " + std::string(name);
      return false;
    }
    // An option that wants a value arrived as the last argument, with nothing after it.
    if (i + 1 >= argc) {
      error = std::string(name) + " needs a value";
      return false;
    }
    // The pre-increment consumes the value so the loop skips it. A value starting with "--" is
    // still taken as the value: "--server --multimodal" sets server to "--multimodal".
    if (!option->second(argv[++i])) {
      error = "bad value for " + std::string(name) + ": " + argv[i];
      return false;
    }
  }
  // With no arguments this returns true and leaves o as it was.
  return true;
}

}  // namespace kestrova::quor_client
