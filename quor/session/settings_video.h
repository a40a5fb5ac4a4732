/*
 * Declares the video section of a session as records whose members can be visited by key: each
 * record names itself through record_name and lists its members as field(key, member pointer)
 * entries in a constexpr fields() tuple. The stored twins chain GUI metadata onto those entries,
 * such as sliders, help text, display names and the steamvr_restart, real_time and hidden tags.
 * Choices appear in two shapes: a runtime struct holding a std::variant plus a variants name
 * array, and a stored struct with one member per variant plus a selector enum named by
 * describe_enum. VideoConfig and VideoConfigDefault gather every record here into one section. The
 * two functions at the end read clamped values from the runtime form.
 */
#pragma once

// Video settings: the video section with its bitrate, foveation, colour correction,
// passthrough, frame size, client-side post-processing and upscaling records. Runtime forms and
// stored twins (suffix Default) as in settings_encoder.h; the stored twin of a choice whose
// variants carry data keeps every variant's data beside the selected `variant`.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quor/session/settings_choice.h"
#include "quor/session/settings_encoder.h"
#include "quor/session/settings_engine.h"

namespace quor::session {

// ---- foveation ------------------------------------------------------------------------------

struct FoveatedEncodingConfig {
  // Runtime foveation geometry. Every float starts at 0 here; the non-zero starting values live
  // only in the stored twin below.
  static constexpr std::string_view record_name = "FoveatedEncodingConfig";
  bool force_enable = false;
  float center_size_x = 0, center_size_y = 0, center_shift_x = 0, center_shift_y = 0,
        edge_ratio_x = 0, edge_ratio_y = 0;
  // Keys are the stored twin's keys without gui_collapsed, in the same order, as also holds for
  // BitrateModeAdaptive and BitrateConfig; a new member needs an entry in both lists.
  static constexpr auto fields() {
    using R = FoveatedEncodingConfig;
    return std::tuple{
        field("force_enable", &R::force_enable),     field("center_size_x", &R::center_size_x),
        field("center_size_y", &R::center_size_y),   field("center_shift_x", &R::center_shift_x),
        field("center_shift_y", &R::center_shift_y), field("edge_ratio_x", &R::edge_ratio_x),
        field("edge_ratio_y", &R::edge_ratio_y)};
  }
  // The defaulted == compares members in declaration order with plain float ==, so records differ
  // as soon as one float differs, and a record holding NaN never equals itself.
  friend bool operator==(const FoveatedEncodingConfig&, const FoveatedEncodingConfig&) = default;
};

// Stored foveation geometry. VideoConfigDefault wraps it in a SwitchDefault constructed with true.
// Every geometry field carries steamvr_restart; only force_enable has help text and no slider.
struct FoveatedEncodingConfigDefault {
  static constexpr std::string_view record_name = "FoveatedEncodingConfigDefault";
  bool gui_collapsed = true;
  bool force_enable = false;
  // Each default lies inside its slider: centre sizes 0.45 and 0.4 in 0..1, shifts 0.4 and 0.1 in
  // -1..1, and edge ratios 4 and 5 in 1..10, whose step of 1.0 keeps the ratios whole.
  float center_size_x = 0.45f, center_size_y = 0.4f, center_shift_x = 0.4f, center_shift_y = 0.1f,
        edge_ratio_x = 4.0f, edge_ratio_y = 5.0f;
  static constexpr auto fields() {
    using R = FoveatedEncodingConfigDefault;
    // double(0.01f) widens the float 0.01, giving about 0.0099999998 rather than the double
    // literal 0.01; every fractional step in this header is written this way.
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("force_enable", &R::force_enable).help("Force enable on smartphone clients"),
        field("center_size_x", &R::center_size_x)
            .display_name("Center region width")
            .slider(0.0, 1.0, double(0.01f))
            .steamvr_restart(),
        field("center_size_y", &R::center_size_y)
            .display_name("Center region height")
            .slider(0.0, 1.0, double(0.01f))
            .steamvr_restart(),
        field("center_shift_x", &R::center_shift_x)
            .display_name("Center shift X")
            .slider(-1.0, 1.0, double(0.01f))
            .steamvr_restart(),
        field("center_shift_y", &R::center_shift_y)
            .display_name("Center shift Y")
            .slider(-1.0, 1.0, double(0.01f))
            .steamvr_restart(),
        field("edge_ratio_x", &R::edge_ratio_x)
            .display_name("Horizontal edge ratio")
            .slider(1.0, 10.0, 1.0)
            .steamvr_restart(),
        field("edge_ratio_y", &R::edge_ratio_y)
            .display_name("Vertical edge ratio")
            .slider(1.0, 10.0, 1.0)
            .steamvr_restart()};
  }
  friend bool operator==(const FoveatedEncodingConfigDefault&,
                         const FoveatedEncodingConfigDefault&) = default;
};

// Runtime level with explicit values 1 to 3 stored in one byte.
enum class ClientsideFoveationLevel : std::uint8_t { Low = 1, Medium = 2, High = 3 };
// The unnamed pointer parameter only selects this overload by enum type; the list pairs each key
// string with its enumerator.
constexpr auto describe_enum(ClientsideFoveationLevel*) {
  using E = ClientsideFoveationLevel;
  return enum_names<E>({{"Low", E::Low}, {"Medium", E::Medium}, {"High", E::High}});
}
// The stored selector numbers its members from 0 (Low 0, Medium 1, High 2) while the runtime level
// numbers from 1, so a static_cast between the two would shift every level by one.
enum class ClientsideFoveationLevelDefaultVariant { Low, Medium, High };
constexpr auto describe_enum(ClientsideFoveationLevelDefaultVariant*) {
  return selector_names<ClientsideFoveationLevelDefaultVariant, ClientsideFoveationLevel>();
}
using ClientsideFoveationLevelDefault =
    UnitChoiceDefault<"ClientsideFoveationLevelDefault", ClientsideFoveationLevelDefaultVariant>;

// Static holds a fixed level; Dynamic, below, holds a ceiling named max_level. Both hold the
// runtime level enum directly rather than a stored choice.
struct ClientsideFoveationModeStatic {
  static constexpr std::string_view record_name = "ClientsideFoveationModeStatic";
  ClientsideFoveationLevel level{};
  static constexpr auto fields() {
    return std::tuple{field("level", &ClientsideFoveationModeStatic::level)};
  }
  friend bool operator==(const ClientsideFoveationModeStatic&,
                         const ClientsideFoveationModeStatic&) = default;
};

struct ClientsideFoveationModeDynamic {
  static constexpr std::string_view record_name = "ClientsideFoveationModeDynamic";
  ClientsideFoveationLevel max_level{};
  static constexpr auto fields() {
    return std::tuple{field("max_level", &ClientsideFoveationModeDynamic::max_level)};
  }
  friend bool operator==(const ClientsideFoveationModeDynamic&,
                         const ClientsideFoveationModeDynamic&) = default;
};

// Runtime choice: value holds exactly one alternative, and variants lists the names in the same
// order as the alternatives of value. Because std::variant constructs its first alternative, a
// default-constructed mode holds Static.
struct ClientsideFoveationMode {
  static constexpr std::string_view enum_name = "ClientsideFoveationMode";
  static constexpr std::array variants{VariantName{"Static", keyed}, VariantName{"Dynamic", keyed}};
  std::variant<ClientsideFoveationModeStatic, ClientsideFoveationModeDynamic> value;
  friend bool operator==(const ClientsideFoveationMode&, const ClientsideFoveationMode&) = default;
};

// Stored twin of Static; its level is a unit choice that starts at High.
struct ClientsideFoveationModeStaticDefault {
  static constexpr std::string_view record_name = "ClientsideFoveationModeStaticDefault";
  ClientsideFoveationLevelDefault level{ClientsideFoveationLevelDefaultVariant::High};
  static constexpr auto fields() {
    return std::tuple{field("level", &ClientsideFoveationModeStaticDefault::level)};
  }
  friend bool operator==(const ClientsideFoveationModeStaticDefault&,
                         const ClientsideFoveationModeStaticDefault&) = default;
};

// Both stored modes start at High, so switching the selector between Static and Dynamic in a fresh
// session leaves the level unchanged.
struct ClientsideFoveationModeDynamicDefault {
  static constexpr std::string_view record_name = "ClientsideFoveationModeDynamicDefault";
  ClientsideFoveationLevelDefault max_level{ClientsideFoveationLevelDefaultVariant::High};
  static constexpr auto fields() {
    return std::tuple{field("max_level", &ClientsideFoveationModeDynamicDefault::max_level)};
  }
  friend bool operator==(const ClientsideFoveationModeDynamicDefault&,
                         const ClientsideFoveationModeDynamicDefault&) = default;
};

// The same spelling, Static or Dynamic, appears as an enumerator key here, as a field key in
// ClientsideFoveationModeDefault and as a runtime variant name; a rename has to touch all three.
enum class ClientsideFoveationModeDefaultVariant { Static, Dynamic };
constexpr auto describe_enum(ClientsideFoveationModeDefaultVariant*) {
  using E = ClientsideFoveationModeDefaultVariant;
  return enum_names<E>({{"Static", E::Static}, {"Dynamic", E::Dynamic}});
}

struct ClientsideFoveationModeDefault {
  static constexpr std::string_view record_name = "ClientsideFoveationModeDefault";
  ClientsideFoveationModeStaticDefault Static;
  ClientsideFoveationModeDynamicDefault Dynamic;
  // A fresh stored session selects Dynamic, while a default-constructed runtime mode holds Static.
  ClientsideFoveationModeDefaultVariant variant = ClientsideFoveationModeDefaultVariant::Dynamic;
  static constexpr auto fields() {
    using R = ClientsideFoveationModeDefault;
    // variant comes last, after the per-variant members, here and in every other stored choice in
    // this header.
    return std::tuple{field("Static", &R::Static), field("Dynamic", &R::Dynamic),
                      field("variant", &R::variant)};
  }
  friend bool operator==(const ClientsideFoveationModeDefault&,
                         const ClientsideFoveationModeDefault&) = default;
};

// Runtime client-side foveation: the chosen mode plus a vertical offset in degrees. The stored
// slider limits the offset to -45..45 in 0.1 steps, but this float carries no range of its own.
struct ClientsideFoveationConfig {
  static constexpr std::string_view record_name = "ClientsideFoveationConfig";
  ClientsideFoveationMode mode;
  float vertical_offset_deg = 0;
  static constexpr auto fields() {
    using R = ClientsideFoveationConfig;
    return std::tuple{field("mode", &R::mode),
                      field("vertical_offset_deg", &R::vertical_offset_deg)};
  }
  friend bool operator==(const ClientsideFoveationConfig&,
                         const ClientsideFoveationConfig&) = default;
};

// Stored twin; its mode starts at Dynamic with max_level High, and its offset at 0 degrees.
struct ClientsideFoveationConfigDefault {
  static constexpr std::string_view record_name = "ClientsideFoveationConfigDefault";
  ClientsideFoveationModeDefault mode;
  float vertical_offset_deg = 0.0f;
  static constexpr auto fields() {
    using R = ClientsideFoveationConfigDefault;
    return std::tuple{field("mode", &R::mode), field("vertical_offset_deg", &R::vertical_offset_deg)
                                                   .display_name("Foveation offset")
                                                   .slider(-45.0, 45.0, double(0.1f))
                                                   .suffix("°")};
  }
  friend bool operator==(const ClientsideFoveationConfigDefault&,
                         const ClientsideFoveationConfigDefault&) = default;
};

// ---- bitrate --------------------------------------------------------------------------------

struct BitrateModeAdaptive {
  // Runtime adaptive-bitrate parameters. The three numeric limits share one declaration but are
  // separate Switch<std::uint64_t> members, each with its own key.
  static constexpr std::string_view record_name = "BitrateModeAdaptive";
  float saturation_multiplier = 0;
  Switch<std::uint64_t> max_throughput_mbps, min_throughput_mbps, max_network_latency_ms;
  Switch<EncoderLatencyLimiter> encoder_latency_limiter;
  Switch<DecoderLatencyLimiter> decoder_latency_limiter;
  static constexpr auto fields() {
    using R = BitrateModeAdaptive;
    return std::tuple{field("saturation_multiplier", &R::saturation_multiplier),
                      field("max_throughput_mbps", &R::max_throughput_mbps),
                      field("min_throughput_mbps", &R::min_throughput_mbps),
                      field("max_network_latency_ms", &R::max_network_latency_ms),
                      field("encoder_latency_limiter", &R::encoder_latency_limiter),
                      field("decoder_latency_limiter", &R::decoder_latency_limiter)};
  }
  friend bool operator==(const BitrateModeAdaptive&, const BitrateModeAdaptive&) = default;
};

// Runtime bitrate choice: ConstantMbps is a bare std::uint64_t alternative with no record, and
// Adaptive is the record above. Default construction value-initializes the first alternative, so a
// fresh BitrateMode is ConstantMbps with 0.
struct BitrateMode {
  static constexpr std::string_view enum_name = "BitrateMode";
  // Only Adaptive is marked keyed; the names follow the order of the variant's alternatives, with
  // the bare number first.
  static constexpr std::array variants{VariantName{"ConstantMbps"}, VariantName{"Adaptive", keyed}};
  std::variant<std::uint64_t, BitrateModeAdaptive> value;
  friend bool operator==(const BitrateMode&, const BitrateMode&) = default;
};

// Stored adaptive settings. The three numeric limits are constructed with false and the values
// 100, 5 and 8, and both latency limiters with true and their own default records.
struct BitrateModeAdaptiveDefault {
  static constexpr std::string_view record_name = "BitrateModeAdaptiveDefault";
  bool gui_collapsed = true;
  float saturation_multiplier = 0.95f;
  SwitchDefault<std::uint64_t> max_throughput_mbps{false, 100};
  SwitchDefault<std::uint64_t> min_throughput_mbps{false, 5};
  SwitchDefault<std::uint64_t> max_network_latency_ms{false, 8};
  SwitchDefault<EncoderLatencyLimiterDefault> encoder_latency_limiter{true, {}};
  SwitchDefault<DecoderLatencyLimiterDefault> decoder_latency_limiter{true, {}};
  // Every member except gui_collapsed is tagged real_time. The two throughput sliders pass a
  // fourth argument true, which the latency slider does not.
  static constexpr auto fields() {
    using R = BitrateModeAdaptiveDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("saturation_multiplier", &R::saturation_multiplier)
            .help("Percentage of network bandwidth to allocate for video transmission")
            .slider(0.5, 5.0, double(0.01f))
            .real_time(),
        field("max_throughput_mbps", &R::max_throughput_mbps)
            .display_name("Maximum bitrate")
            .slider(1, 1000, {}, true)
            .suffix("Mbps")
            .real_time(),
        field("min_throughput_mbps", &R::min_throughput_mbps)
            .display_name("Minimum bitrate")
            .slider(1, 100, {}, true)
            .suffix("Mbps")
            .real_time(),
        field("max_network_latency_ms", &R::max_network_latency_ms)
            .display_name("Maximum network latency")
            .slider(1, 50)
            .suffix("ms")
            .real_time(),
        field("encoder_latency_limiter", &R::encoder_latency_limiter).real_time(),
        field("decoder_latency_limiter", &R::decoder_latency_limiter)
            .help("Currently there is a bug where the decoder latency keeps rising when above a "
                  "certain bitrate")
            .real_time()};
  }
  friend bool operator==(const BitrateModeAdaptiveDefault&,
                         const BitrateModeAdaptiveDefault&) = default;
};

// ConstantMbps is shown as Constant while its key stays ConstantMbps, the same spelling as the
// BitrateModeDefault member key and the runtime variant name.
enum class BitrateModeDefaultVariant { ConstantMbps, Adaptive };
constexpr auto describe_enum(BitrateModeDefaultVariant*) {
  using E = BitrateModeDefaultVariant;
  return enum_names<E>({EnumName<E>("ConstantMbps", E::ConstantMbps).display_name("Constant"),
                        {"Adaptive", E::Adaptive}})
      .with_gui(ChoiceGui::ButtonGroup);
}

// Stored bitrate choice. A fresh session selects ConstantMbps at 30, inside its 5..1000 slider.
struct BitrateModeDefault {
  static constexpr std::string_view record_name = "BitrateModeDefault";
  // ConstantMbps is a plain number with no record of its own, so its slider is attached here on
  // the choice; FrameSizeDefault does the same for Scale.
  std::uint64_t ConstantMbps = 30;
  BitrateModeAdaptiveDefault Adaptive;
  BitrateModeDefaultVariant variant = BitrateModeDefaultVariant::ConstantMbps;
  static constexpr auto fields() {
    using R = BitrateModeDefault;
    return std::tuple{
        field("ConstantMbps", &R::ConstantMbps).slider(5, 1000, {}, true).suffix("Mbps"),
        field("Adaptive", &R::Adaptive), field("variant", &R::variant)};
  }
  friend bool operator==(const BitrateModeDefault&, const BitrateModeDefault&) = default;
};

// Runtime framerate-adaptation factor. The stored default is 2.0 on a 1.0..3.0 slider, inside a
// switch constructed with false.
struct BitrateAdaptiveFramerateConfig {
  static constexpr std::string_view record_name = "BitrateAdaptiveFramerateConfig";
  float framerate_reset_threshold_multiplier = 0;
  static constexpr auto fields() {
    return std::tuple{field("framerate_reset_threshold_multiplier",
                            &BitrateAdaptiveFramerateConfig::framerate_reset_threshold_multiplier)};
  }
  friend bool operator==(const BitrateAdaptiveFramerateConfig&,
                         const BitrateAdaptiveFramerateConfig&) = default;
};

struct BitrateAdaptiveFramerateConfigDefault {
  static constexpr std::string_view record_name = "BitrateAdaptiveFramerateConfigDefault";
  float framerate_reset_threshold_multiplier = 2.0f;
  static constexpr auto fields() {
    using R = BitrateAdaptiveFramerateConfigDefault;
    return std::tuple{
        field("framerate_reset_threshold_multiplier", &R::framerate_reset_threshold_multiplier)
            .display_name("FPS reset threshold multiplier")
            .help("If the framerate changes more than this factor, trigger a parameters update")
            .slider(1.0, 3.0, double(0.1f))
            .real_time()};
  }
  friend bool operator==(const BitrateAdaptiveFramerateConfigDefault&,
                         const BitrateAdaptiveFramerateConfigDefault&) = default;
};

// Runtime bitrate section. history_size reaches the core through effective_history_size, which
// turns a stored 0 into 1.
struct BitrateConfig {
  static constexpr std::string_view record_name = "BitrateConfig";
  BitrateMode mode;
  Switch<BitrateAdaptiveFramerateConfig> adapt_to_framerate;
  Usize history_size;
  bool image_corruption_fix = false;
  static constexpr auto fields() {
    using R = BitrateConfig;
    return std::tuple{field("mode", &R::mode), field("adapt_to_framerate", &R::adapt_to_framerate),
                      field("history_size", &R::history_size),
                      field("image_corruption_fix", &R::image_corruption_fix)};
  }
  friend bool operator==(const BitrateConfig&, const BitrateConfig&) = default;
};

// Stored bitrate section. It starts expanded (gui_collapsed false), unlike
// FoveatedEncodingConfigDefault and BitrateModeAdaptiveDefault. mode and adapt_to_framerate are
// real_time, image_corruption_fix carries steamvr_restart, and history_size carries neither tag.
struct BitrateConfigDefault {
  static constexpr std::string_view record_name = "BitrateConfigDefault";
  bool gui_collapsed = false;
  BitrateModeDefault mode;
  SwitchDefault<BitrateAdaptiveFramerateConfigDefault> adapt_to_framerate{false, {}};
  // Starts at 256. No slider is attached, so the GUI metadata sets no bounds on it.
  Usize history_size{256};
  bool image_corruption_fix = false;
  static constexpr auto fields() {
    using R = BitrateConfigDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed), field("mode", &R::mode).real_time(),
        field("adapt_to_framerate", &R::adapt_to_framerate)
            .help("Ensure that the specified bitrate value is respected regardless of the "
                  "framerate")
            .real_time(),
        field("history_size", &R::history_size).help("Controls the smoothness during calculations"),
        field("image_corruption_fix", &R::image_corruption_fix)
            .help("When this is enabled, an IDR frame is requested after the bitrate is "
                  "changed.\nThis has an effect only on AMD GPUs.")
            .steamvr_restart()};
  }
  friend bool operator==(const BitrateConfigDefault&, const BitrateConfigDefault&) = default;
};

// ---- colour correction and passthrough ------------------------------------------------------

struct ColorCorrectionConfig {
  // Runtime colour correction. All five values start at 0 here, while the stored defaults are
  // brightness 0, contrast 0, saturation 0.5, gamma 1 and sharpening 0.5.
  static constexpr std::string_view record_name = "ColorCorrectionConfig";
  float brightness = 0, contrast = 0, saturation = 0, gamma = 0, sharpening = 0;
  static constexpr auto fields() {
    using R = ColorCorrectionConfig;
    return std::tuple{field("brightness", &R::brightness), field("contrast", &R::contrast),
                      field("saturation", &R::saturation), field("gamma", &R::gamma),
                      field("sharpening", &R::sharpening)};
  }
  friend bool operator==(const ColorCorrectionConfig&, const ColorCorrectionConfig&) = default;
};

// Every field carries steamvr_restart. Brightness and contrast step by 0.001 and the rest by 0.01;
// gamma's slider runs 0..5 and sharpening's -1..5.
struct ColorCorrectionConfigDefault {
  static constexpr std::string_view record_name = "ColorCorrectionConfigDefault";
  float brightness = 0.0f, contrast = 0.0f, saturation = 0.5f, gamma = 1.0f, sharpening = 0.5f;
  static constexpr auto fields() {
    using R = ColorCorrectionConfigDefault;
    return std::tuple{
        field("brightness", &R::brightness).slider(-1.0, 1.0, double(0.001f)).steamvr_restart(),
        field("contrast", &R::contrast).slider(-1.0, 1.0, double(0.001f)).steamvr_restart(),
        field("saturation", &R::saturation).slider(-1.0, 1.0, double(0.01f)).steamvr_restart(),
        field("gamma", &R::gamma).slider(0.0, 5.0, double(0.01f)).steamvr_restart(),
        field("sharpening", &R::sharpening).slider(-1.0, 5.0, double(0.01f)).steamvr_restart()};
  }
  friend bool operator==(const ColorCorrectionConfigDefault&,
                         const ColorCorrectionConfigDefault&) = default;
};

// Runtime blend settings. As the first alternative of PassthroughMode, it is what a
// default-constructed mode holds, with premultiplied_alpha false and threshold 0.
struct PassthroughModeBlend {
  static constexpr std::string_view record_name = "PassthroughModeBlend";
  bool premultiplied_alpha = false;
  float threshold = 0;
  static constexpr auto fields() {
    using R = PassthroughModeBlend;
    return std::tuple{field("premultiplied_alpha", &R::premultiplied_alpha),
                      field("threshold", &R::threshold)};
  }
  friend bool operator==(const PassthroughModeBlend&, const PassthroughModeBlend&) = default;
};

// Runtime RGB key. Colour channels and distance_threshold are single bytes, so each holds only
// 0..255.
struct RgbChromaKeyConfig {
  static constexpr std::string_view record_name = "RgbChromaKeyConfig";
  std::uint8_t red = 0, green = 0, blue = 0, distance_threshold = 0;
  float feathering = 0;
  static constexpr auto fields() {
    using R = RgbChromaKeyConfig;
    return std::tuple{field("red", &R::red), field("green", &R::green), field("blue", &R::blue),
                      field("distance_threshold", &R::distance_threshold),
                      field("feathering", &R::feathering)};
  }
  friend bool operator==(const RgbChromaKeyConfig&, const RgbChromaKeyConfig&) = default;
};

// Twelve limits, each in the order start max, start min, end min, end max of one channel.
struct HsvChromaKeyConfig {
  // Runtime HSV key. All twelve limits start at 0 and nothing here orders them; the stored twin
  // supplies limits that rise within each channel.
  static constexpr std::string_view record_name = "HsvChromaKeyConfig";
  float hue_start_max_deg = 0, hue_start_min_deg = 0, hue_end_min_deg = 0, hue_end_max_deg = 0,
        saturation_start_max = 0, saturation_start_min = 0, saturation_end_min = 0,
        saturation_end_max = 0, value_start_max = 0, value_start_min = 0, value_end_min = 0,
        value_end_max = 0;
  static constexpr auto fields() {
    using R = HsvChromaKeyConfig;
    return std::tuple{field("hue_start_max_deg", &R::hue_start_max_deg),
                      field("hue_start_min_deg", &R::hue_start_min_deg),
                      field("hue_end_min_deg", &R::hue_end_min_deg),
                      field("hue_end_max_deg", &R::hue_end_max_deg),
                      field("saturation_start_max", &R::saturation_start_max),
                      field("saturation_start_min", &R::saturation_start_min),
                      field("saturation_end_min", &R::saturation_end_min),
                      field("saturation_end_max", &R::saturation_end_max),
                      field("value_start_max", &R::value_start_max),
                      field("value_start_min", &R::value_start_min),
                      field("value_end_min", &R::value_end_min),
                      field("value_end_max", &R::value_end_max)};
  }
  friend bool operator==(const HsvChromaKeyConfig&, const HsvChromaKeyConfig&) = default;
};

// Runtime passthrough choice with alternatives in the order Blend, RgbChromaKey, HsvChromaKey,
// matching variants. Only Blend is marked keyed, and default construction yields Blend.
struct PassthroughMode {
  static constexpr std::string_view enum_name = "PassthroughMode";
  static constexpr std::array variants{VariantName{"Blend", keyed}, VariantName{"RgbChromaKey"},
                                       VariantName{"HsvChromaKey"}};
  std::variant<PassthroughModeBlend, RgbChromaKeyConfig, HsvChromaKeyConfig> value;
  friend bool operator==(const PassthroughMode&, const PassthroughMode&) = default;
};

// Stored blend starts with premultiplied alpha on and threshold 0.5 on a 0..1 slider; both fields
// are real_time.
struct PassthroughModeBlendDefault {
  static constexpr std::string_view record_name = "PassthroughModeBlendDefault";
  bool premultiplied_alpha = true;
  float threshold = 0.5f;
  static constexpr auto fields() {
    using R = PassthroughModeBlendDefault;
    return std::tuple{
        field("premultiplied_alpha", &R::premultiplied_alpha)
            .help("Enabling this will adapt transparency based on the brightness of each "
                  "pixel.\nThis is a similar effect to AR glasses.")
            .real_time(),
        field("threshold", &R::threshold).slider(0.0, 1.0, double(0.01f)).real_time()};
  }
  friend bool operator==(const PassthroughModeBlendDefault&,
                         const PassthroughModeBlendDefault&) = default;
};

// Stored RGB key starts at red 0, green 255, blue 0 with distance_threshold 85. The threshold
// slider starts at 1 and feathering's at the 0.01 step, so neither slider reaches 0.
struct RgbChromaKeyConfigDefault {
  static constexpr std::string_view record_name = "RgbChromaKeyConfigDefault";
  std::uint8_t red = 0, green = 255, blue = 0, distance_threshold = 85;
  float feathering = 0.05f;
  static constexpr auto fields() {
    using R = RgbChromaKeyConfigDefault;
    return std::tuple{
        field("red", &R::red).slider(0, 255).real_time(),
        field("green", &R::green).slider(0, 255).real_time(),
        field("blue", &R::blue).slider(0, 255).real_time(),
        field("distance_threshold", &R::distance_threshold)
            .help("The threshold is applied per-channel")
            .slider(1, 255)
            .real_time(),
        field("feathering", &R::feathering).slider(double(0.01f), 1.0, double(0.01f)).real_time()};
  }
  friend bool operator==(const RgbChromaKeyConfigDefault&,
                         const RgbChromaKeyConfigDefault&) = default;
};

// Stored HSV key. Each channel's defaults rise through start max, start min, end min, end max: hue
// 70, 80, 160, 170 degrees and saturation 0.2, 0.3, 1.0, 1.1. Hue sliders span -179..539 degrees,
// wider than one turn.
struct HsvChromaKeyConfigDefault {
  static constexpr std::string_view record_name = "HsvChromaKeyConfigDefault";
  float hue_start_max_deg = 70.0f, hue_start_min_deg = 80.0f, hue_end_min_deg = 160.0f,
        hue_end_max_deg = 170.0f, saturation_start_max = 0.2f, saturation_start_min = 0.3f,
        saturation_end_min = 1.0f, saturation_end_max = 1.1f, value_start_max = 0.0f,
        value_start_min = 0.1f, value_end_min = 1.0f, value_end_max = 1.1f;
  static constexpr auto fields() {
    using R = HsvChromaKeyConfigDefault;
    // s widens the float 0.01 once and is shared by the eight saturation and value sliders, which
    // all run -0.5..1.5.
    constexpr double s = double(0.01f);
    return std::tuple{
        field("hue_start_max_deg", &R::hue_start_max_deg)
            .display_name("Hue start max")
            .slider(-179.0, 539.0, 1.0)
            .suffix("°")
            .real_time(),
        field("hue_start_min_deg", &R::hue_start_min_deg)
            .display_name("Hue start min")
            .slider(-179.0, 539.0, 1.0)
            .suffix("°")
            .real_time(),
        field("hue_end_min_deg", &R::hue_end_min_deg)
            .display_name("Hue end min")
            .slider(-179.0, 539.0, 1.0)
            .suffix("°")
            .real_time(),
        field("hue_end_max_deg", &R::hue_end_max_deg)
            .display_name("Hue end max")
            .slider(-179.0, 539.0, 1.0)
            .suffix("°")
            .real_time(),
        field("saturation_start_max", &R::saturation_start_max).slider(-0.5, 1.5, s).real_time(),
        field("saturation_start_min", &R::saturation_start_min).slider(-0.5, 1.5, s).real_time(),
        field("saturation_end_min", &R::saturation_end_min).slider(-0.5, 1.5, s).real_time(),
        field("saturation_end_max", &R::saturation_end_max).slider(-0.5, 1.5, s).real_time(),
        field("value_start_max", &R::value_start_max).slider(-0.5, 1.5, s).real_time(),
        field("value_start_min", &R::value_start_min).slider(-0.5, 1.5, s).real_time(),
        field("value_end_min", &R::value_end_min).slider(-0.5, 1.5, s).real_time(),
        field("value_end_max", &R::value_end_max).slider(-0.5, 1.5, s).real_time()};
  }
  friend bool operator==(const HsvChromaKeyConfigDefault&,
                         const HsvChromaKeyConfigDefault&) = default;
};

enum class PassthroughModeDefaultVariant { Blend, RgbChromaKey, HsvChromaKey };
constexpr auto describe_enum(PassthroughModeDefaultVariant*) {
  using E = PassthroughModeDefaultVariant;
  return enum_names<E>(
             {{"Blend", E::Blend},
              EnumName<E>("RgbChromaKey", E::RgbChromaKey).display_name("RGB Chroma Key"),
              EnumName<E>("HsvChromaKey", E::HsvChromaKey).display_name("HSV Chroma Key")})
      .with_gui(ChoiceGui::ButtonGroup);
}

// Stored passthrough choice. Blend is selected, and VideoConfigDefault wraps the whole choice in a
// SwitchDefault constructed with false.
struct PassthroughModeDefault {
  static constexpr std::string_view record_name = "PassthroughModeDefault";
  PassthroughModeBlendDefault Blend;
  RgbChromaKeyConfigDefault RgbChromaKey;
  HsvChromaKeyConfigDefault HsvChromaKey;
  PassthroughModeDefaultVariant variant = PassthroughModeDefaultVariant::Blend;
  static constexpr auto fields() {
    using R = PassthroughModeDefault;
    return std::tuple{field("Blend", &R::Blend), field("RgbChromaKey", &R::RgbChromaKey),
                      field("HsvChromaKey", &R::HsvChromaKey), field("variant", &R::variant)};
  }
  friend bool operator==(const PassthroughModeDefault&, const PassthroughModeDefault&) = default;
};

// ---- frame size -----------------------------------------------------------------------------

struct FrameSizeAbsolute {
  // Runtime absolute size. Width is always present while height is optional, so an unset height is
  // std::nullopt rather than 0.
  static constexpr std::string_view record_name = "FrameSizeAbsolute";
  std::uint32_t width = 0;
  std::optional<std::uint32_t> height;
  static constexpr auto fields() {
    return std::tuple{field("width", &FrameSizeAbsolute::width),
                      field("height", &FrameSizeAbsolute::height)};
  }
  friend bool operator==(const FrameSizeAbsolute&, const FrameSizeAbsolute&) = default;
};

// Runtime size choice: Scale is a bare float factor and Absolute the record above. Default
// construction gives Scale with 0.0f.
struct FrameSize {
  static constexpr std::string_view enum_name = "FrameSize";
  static constexpr std::array variants{VariantName{"Scale"}, VariantName{"Absolute", keyed}};
  std::variant<float, FrameSizeAbsolute> value;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// The default width 2144 is 67 steps of 32 on its 32..8192 slider; height 1072, half of that, is
// held in an OptionalDefault constructed with false.
struct FrameSizeAbsoluteDefault {
  static constexpr std::string_view record_name = "FrameSizeAbsoluteDefault";
  std::uint32_t width = 2144;
  OptionalDefault<std::uint32_t> height{false, 1072};
  static constexpr auto fields() {
    using R = FrameSizeAbsoluteDefault;
    return std::tuple{field("width", &R::width).slider(32, 8192, 32),
                      field("height", &R::height).slider(32, 8192, 32)};
  }
  friend bool operator==(const FrameSizeAbsoluteDefault&,
                         const FrameSizeAbsoluteDefault&) = default;
};

enum class FrameSizeDefaultVariant { Scale, Absolute };
constexpr auto describe_enum(FrameSizeDefaultVariant*) {
  using E = FrameSizeDefaultVariant;
  return enum_names<E>({{"Scale", E::Scale}, {"Absolute", E::Absolute}})
      .with_gui(ChoiceGui::ButtonGroup);
}

// Stored size choice used for both the transcoding and the emulated headset resolution. A fresh
// session selects Absolute, while Scale keeps 1.0 on its 0.25..2.0 slider.
struct FrameSizeDefault {
  static constexpr std::string_view record_name = "FrameSizeDefault";
  float Scale = 1.0f;
  FrameSizeAbsoluteDefault Absolute;
  FrameSizeDefaultVariant variant = FrameSizeDefaultVariant::Absolute;
  static constexpr auto fields() {
    using R = FrameSizeDefault;
    return std::tuple{field("Scale", &R::Scale).slider(0.25, 2.0, double(0.01f)),
                      field("Absolute", &R::Absolute), field("variant", &R::variant)};
  }
  friend bool operator==(const FrameSizeDefault&, const FrameSizeDefault&) = default;
};

// ---- client-side post-processing and upscaling ----------------------------------------------

enum class ClientsidePostProcessingSuperSamplingMode : std::uint8_t { Disabled, Normal, Quality };
// Supersampling is the one unit choice in this header whose runtime enum also serves as its stored
// selector, through the alias below, so both forms share the values 0, 1, 2.
constexpr auto describe_enum(ClientsidePostProcessingSuperSamplingMode*) {
  using E = ClientsidePostProcessingSuperSamplingMode;
  return enum_names<E>({{"Disabled", E::Disabled}, {"Normal", E::Normal}, {"Quality", E::Quality}})
      .with_gui(ChoiceGui::ButtonGroup);
}
using ClientsidePostProcessingSuperSamplingModeDefaultVariant =
    ClientsidePostProcessingSuperSamplingMode;
using ClientsidePostProcessingSuperSamplingModeDefault =
    UnitChoiceDefault<"ClientsidePostProcessingSuperSamplingModeDefault",
                      ClientsidePostProcessingSuperSamplingModeDefaultVariant>;

// Runtime sharpening uses 0, 4 and 8 in one byte. Its stored selector below numbers 0, 1, 2, so
// only Disabled has the same number in both.
enum class ClientsidePostProcessingSharpeningMode : std::uint8_t {
  Disabled = 0,
  Normal = 4,
  Quality = 8
};
constexpr auto describe_enum(ClientsidePostProcessingSharpeningMode*) {
  using E = ClientsidePostProcessingSharpeningMode;
  return enum_names<E>({{"Disabled", E::Disabled}, {"Normal", E::Normal}, {"Quality", E::Quality}})
      .with_gui(ChoiceGui::ButtonGroup);
}
enum class ClientsidePostProcessingSharpeningModeDefaultVariant { Disabled, Normal, Quality };
constexpr auto describe_enum(ClientsidePostProcessingSharpeningModeDefaultVariant*) {
  return selector_names<ClientsidePostProcessingSharpeningModeDefaultVariant,
                        ClientsidePostProcessingSharpeningMode>();
}
using ClientsidePostProcessingSharpeningModeDefault =
    UnitChoiceDefault<"ClientsidePostProcessingSharpeningModeDefault",
                      ClientsidePostProcessingSharpeningModeDefaultVariant>;

// Runtime post-processing. Both members value-initialize to 0, which is Disabled in each enum.
struct ClientsidePostProcessingConfig {
  static constexpr std::string_view record_name = "ClientsidePostProcessingConfig";
  ClientsidePostProcessingSuperSamplingMode super_sampling{};
  ClientsidePostProcessingSharpeningMode sharpening{};
  static constexpr auto fields() {
    using R = ClientsidePostProcessingConfig;
    return std::tuple{field("super_sampling", &R::super_sampling),
                      field("sharpening", &R::sharpening)};
  }
  friend bool operator==(const ClientsidePostProcessingConfig&,
                         const ClientsidePostProcessingConfig&) = default;
};

// Both choices start at Quality. super_sampling is built from the runtime enumerator and
// sharpening from its separate selector, matching the two aliases above.
struct ClientsidePostProcessingConfigDefault {
  static constexpr std::string_view record_name = "ClientsidePostProcessingConfigDefault";
  ClientsidePostProcessingSuperSamplingModeDefault super_sampling{
      ClientsidePostProcessingSuperSamplingMode::Quality};
  ClientsidePostProcessingSharpeningModeDefault sharpening{
      ClientsidePostProcessingSharpeningModeDefaultVariant::Quality};
  static constexpr auto fields() {
    using R = ClientsidePostProcessingConfigDefault;
    return std::tuple{
        field("super_sampling", &R::super_sampling)
            .help("Reduce flicker for high contrast edges.\nUseful when the input resolution is "
                  "high compared to the headset display"),
        field("sharpening", &R::sharpening)
            .help("Improve clarity of high contrast edges and counteract blur.\nUseful when the "
                  "input resolution is low compared to the headset display")};
  }
  friend bool operator==(const ClientsidePostProcessingConfigDefault&,
                         const ClientsidePostProcessingConfigDefault&) = default;
};

// Runtime upscaling: everything starts at false or 0. The stored defaults are edge_direction on,
// threshold 4, sharpness 2 and factor 1.5.
struct UpscalingConfig {
  static constexpr std::string_view record_name = "UpscalingConfig";
  bool edge_direction = false;
  float edge_threshold = 0, edge_sharpness = 0, upscale_factor = 0;
  static constexpr auto fields() {
    using R = UpscalingConfig;
    return std::tuple{
        field("edge_direction", &R::edge_direction), field("edge_threshold", &R::edge_threshold),
        field("edge_sharpness", &R::edge_sharpness), field("upscale_factor", &R::upscale_factor)};
  }
  friend bool operator==(const UpscalingConfig&, const UpscalingConfig&) = default;
};

// edge_threshold steps in whole numbers over 1..16. The upscale_factor slider keeps the factor
// within 1..3, a range the runtime float does not carry.
struct UpscalingConfigDefault {
  static constexpr std::string_view record_name = "UpscalingConfigDefault";
  bool edge_direction = true;
  float edge_threshold = 4.0f, edge_sharpness = 2.0f, upscale_factor = 1.5f;
  static constexpr auto fields() {
    using R = UpscalingConfigDefault;
    return std::tuple{
        field("edge_direction", &R::edge_direction)
            .help("Improves visual quality by using the edge direction to upscale at a slight "
                  "performance loss"),
        field("edge_threshold", &R::edge_threshold).slider(1.0, 16.0, 1.0),
        field("edge_sharpness", &R::edge_sharpness).slider(1.0, 2.0, double(0.01f)),
        field("upscale_factor", &R::upscale_factor)
            .help("Dimensional resolution multiplier, high values will cause performance issues "
                  "with weaker headset hardware or higher resolutions")
            .slider(1.0, 3.0, double(0.01f))};
  }
  friend bool operator==(const UpscalingConfigDefault&, const UpscalingConfigDefault&) = default;
};

// ---- the video section ----------------------------------------------------------------------

struct VideoConfig {
  // Runtime video section, gathering every runtime record above.
  static constexpr std::string_view record_name = "VideoConfig";
  Switch<PassthroughMode> passthrough;
  BitrateConfig bitrate;
  CodecType preferred_codec{};
  Switch<FoveatedEncodingConfig> foveated_encoding;
  Switch<ColorCorrectionConfig> color_correction;
  float max_buffering_frames = 0, buffering_history_weight = 0;
  bool enforce_server_frame_pacing = false;
  EncoderConfig encoder_config;
  bool force_software_decoder = false;
  // Options as an ordered list of key and value pairs; a std::vector keeps their order and does
  // not merge repeated keys.
  std::vector<std::pair<std::string, MediacodecProperty>> mediacodec_extra_options;
  // Two independent FrameSize members that share one declaration, each with its own key.
  FrameSize transcoding_view_resolution, emulated_headset_view_resolution;
  // Raw stored rate. Read it through effective_preferred_fps, which turns 0 or 0.5 into 1 so that
  // 1 / fps stays finite, and leaves 72 as 72.
  float preferred_fps = 0;
  std::uint32_t adapter_index = 0;
  Switch<ClientsideFoveationConfig> clientside_foveation;
  Switch<ClientsidePostProcessingConfig> clientside_post_processing;
  Switch<UpscalingConfig> upscaling;
  // Eighteen entries with the same keys, in the same order, as VideoConfigDefault::fields.
  static constexpr auto fields() {
    using R = VideoConfig;
    return std::tuple{
        field("passthrough", &R::passthrough),
        field("bitrate", &R::bitrate),
        field("preferred_codec", &R::preferred_codec),
        field("foveated_encoding", &R::foveated_encoding),
        field("color_correction", &R::color_correction),
        field("max_buffering_frames", &R::max_buffering_frames),
        field("buffering_history_weight", &R::buffering_history_weight),
        field("enforce_server_frame_pacing", &R::enforce_server_frame_pacing),
        field("encoder_config", &R::encoder_config),
        field("force_software_decoder", &R::force_software_decoder),
        field("mediacodec_extra_options", &R::mediacodec_extra_options),
        field("transcoding_view_resolution", &R::transcoding_view_resolution),
        field("emulated_headset_view_resolution", &R::emulated_headset_view_resolution),
        field("preferred_fps", &R::preferred_fps),
        field("adapter_index", &R::adapter_index),
        field("clientside_foveation", &R::clientside_foveation),
        field("clientside_post_processing", &R::clientside_post_processing),
        field("upscaling", &R::upscaling)};
  }
  friend bool operator==(const VideoConfig&, const VideoConfig&) = default;
};

// A MediaCodec option of type Int32 whose value is n in decimal.
MediacodecPropertyDefault mediacodec_int32_property(std::uint32_t n);
// The decoder options a fresh session passes to the headset's video decoder.
DictionaryDefault<MediacodecPropertyDefault> default_mediacodec_extra_options();

// Stored video section: the starting values and GUI metadata for every runtime field of
// VideoConfig.
struct VideoConfigDefault {
  static constexpr std::string_view record_name = "VideoConfigDefault";
  // Of the six switches here, only foveated_encoding is constructed with true; passthrough,
  // color_correction and the three client-side records start with false.
  SwitchDefault<PassthroughModeDefault> passthrough{false, {}};
  BitrateConfigDefault bitrate;
  CodecTypeDefault preferred_codec{CodecType::H264};
  SwitchDefault<FoveatedEncodingConfigDefault> foveated_encoding{true, {}};
  SwitchDefault<ColorCorrectionConfigDefault> color_correction{false, {}};
  // Buffering starts at 2 frames on a 1..10 slider stepped by 0.1, and the history weight at 0.9
  // on a 0.5..0.99 slider.
  float max_buffering_frames = 2.0f, buffering_history_weight = 0.9f;
  bool enforce_server_frame_pacing = true;
  EncoderConfigDefault encoder_config;
  bool force_software_decoder = false;
  // The initializer calls a function that is not constexpr, so the function must be declared above
  // this struct, and each construction of VideoConfigDefault runs it and gets its own dictionary
  // holding the three options.
  DictionaryDefault<MediacodecPropertyDefault> mediacodec_extra_options =
      default_mediacodec_extra_options();
  // Both resolutions start from the same FrameSizeDefault, so a fresh session selects Absolute
  // with width 2144 for each.
  FrameSizeDefault transcoding_view_resolution, emulated_headset_view_resolution;
  // 72 lies inside the 60..120 slider.
  float preferred_fps = 72.0f;
  std::uint32_t adapter_index = 0;
  SwitchDefault<ClientsideFoveationConfigDefault> clientside_foveation{false, {}};
  SwitchDefault<ClientsidePostProcessingConfigDefault> clientside_post_processing{false, {}};
  SwitchDefault<UpscalingConfigDefault> upscaling{false, {}};
  // steamvr_restart marks preferred_codec, foveated_encoding, color_correction, encoder_config,
  // both resolutions, preferred_fps and adapter_index. real_time marks passthrough,
  // enforce_server_frame_pacing and clientside_post_processing. hidden marks
  // enforce_server_frame_pacing and adapter_index.
  static constexpr auto fields() {
    using R = VideoConfigDefault;
    return std::tuple{
        field("passthrough", &R::passthrough).real_time(),
        field("bitrate", &R::bitrate),
        field("preferred_codec", &R::preferred_codec)
            .help("HEVC may provide better visual fidelity at the cost of increased encoder "
                  "latency")
            .steamvr_restart(),
        field("foveated_encoding", &R::foveated_encoding)
            .notice("Disabling foveated encoding may result in significantly higher "
                    "encode/decode times and stuttering, or even crashing.\nIf you want to "
                    "reduce the amount of pixelation on the edges, increase the center region "
                    "width and height")
            .steamvr_restart(),
        field("color_correction", &R::color_correction).steamvr_restart(),
        field("max_buffering_frames", &R::max_buffering_frames)
            .display_name("Maximum buffering")
            .help("Increasing this value will help reduce stutter but it will increase latency")
            .slider(1.0, 10.0, double(0.1f), true)
            .suffix(" frames"),
        field("buffering_history_weight", &R::buffering_history_weight)
            .slider(0.5, double(0.99f), double(0.01f)),
        field("enforce_server_frame_pacing", &R::enforce_server_frame_pacing)
            .help("This works only on Windows. It shouldn't be disabled except in certain "
                  "circumstances when you know the VR game will not meet the target framerate.")
            .hidden()
            .real_time(),
        field("encoder_config", &R::encoder_config).steamvr_restart(),
        field("force_software_decoder", &R::force_software_decoder)
            .help("Attempts to use a software decoder on the device. Slow, but may work around "
                  "broken codecs."),
        field("mediacodec_extra_options", &R::mediacodec_extra_options),
        field("transcoding_view_resolution", &R::transcoding_view_resolution)
            .help("Resolution used for encoding and decoding. Relative to a single eye view.")
            .steamvr_restart(),
        field("emulated_headset_view_resolution", &R::emulated_headset_view_resolution)
            .help("This is the resolution that SteamVR will use as default for the game "
                  "rendering. Relative to a single eye view.")
            .steamvr_restart(),
        field("preferred_fps", &R::preferred_fps)
            .display_name("Preferred FPS")
            .slider(60.0, 120.0)
            .suffix("Hz")
            .steamvr_restart(),
        field("adapter_index", &R::adapter_index)
            .help("You probably don't want to change this. Allows for changing adapter for QUOR "
                  "compositor.")
            .hidden()
            .steamvr_restart(),
        field("clientside_foveation", &R::clientside_foveation),
        field("clientside_post_processing", &R::clientside_post_processing)
            .display_name("Client-side post-processing")
            .help("Hardware optimized algorithms, available on Quest and Pico headsets")
            .real_time(),
        field("upscaling", &R::upscaling)
            .help("Snapdragon Game Super Resolution client-side upscaling")};
  }
  friend bool operator==(const VideoConfigDefault&, const VideoConfigDefault&) = default;
};

// ---- values as the streaming core uses them ---------------------------------------------------
//
// Stored values are not held to the GUI's ranges, so a hand-edited session may carry a zero or
// negative rate or count. These give the value the core divides by or sizes a buffer with,
// never below 1.

float effective_preferred_fps(const VideoConfig& video);
// Checks the number held in the Usize (.value): a stored 0 yields 1, and 256 yields 256.
std::uint64_t effective_history_size(const BitrateConfig& bitrate);

}  // namespace quor::session
