/*
 * Declares the encoder settings as pairs of plain records. The runtime record holds only values.
 * Its stored twin annotates members with display names, help text, sliders, hidden flags and a
 * steamvr_restart or real_time tag, and several twins add a gui_collapsed flag. Both halves expose
 * a static record_name and a constexpr fields() tuple that binds a name to each member pointer,
 * listed in the order the members are declared, so code holding only the type can reach every
 * member by name. EncoderConfig nests the HDR, NVENC, AMF and software records and
 * EncoderConfigDefault nests their twins, so one walk descends through the whole tree. Every
 * record defaults operator== to compare its members one by one.
 */
#pragma once

// Encoder settings: the encoder record with its HDR, NVENC, AMF and software members, the codec
// and decoder-option choices, and the two latency limiters of adaptive bitrate. Each record has
// its runtime form and its stored twin (suffix Default); the stored twins' member initialisers
// are the defaults of a fresh session. A unit-only choice whose enumerators are its positions
// serves as its own stored variant selector (the DefaultVariant alias), so its names and GUI
// hints are written once. One whose enumerators carry other numbers (numbers peers read from
// the OpenVR configuration) has a twin enum of its own that keeps the positions, as every
// stored variant selector does.

#include <cstdint>
#include <string>

#include "quor/session/settings_choice.h"
#include "quor/session/settings_engine.h"

namespace quor::session {

// ---- choices --------------------------------------------------------------------------------

enum class EncoderQualityPreset { Quality, Balanced, Speed };
// The pointer parameter is unnamed and never read, so only its type picks this overload; each enum
// in the header gets its own describe_enum in the same way.
constexpr auto describe_enum(EncoderQualityPreset*) {
  using E = EncoderQualityPreset;
  // Plain brace pairs give each enumerator only its stored name, with no display_name or GUI hint,
  // unlike the lists built from EnumName.
  return enum_names<E>({{"Quality", E::Quality}, {"Balanced", E::Balanced}, {"Speed", E::Speed}});
}
using EncoderQualityPresetDefaultVariant = EncoderQualityPreset;
using EncoderQualityPresetDefault =
    UnitChoiceDefault<"EncoderQualityPresetDefault", EncoderQualityPresetDefaultVariant>;

enum class RateControlMode { Cbr, Vbr };
constexpr auto describe_enum(RateControlMode*) {
  using E = RateControlMode;
  // Stored names stay Cbr and Vbr while the display names read CBR and VBR; with_gui attaches the
  // ButtonGroup hint to the whole list.
  return enum_names<E>({EnumName<E>("Cbr", E::Cbr).display_name("CBR"),
                        EnumName<E>("Vbr", E::Vbr).display_name("VBR")})
      .with_gui(ChoiceGui::ButtonGroup);
}
using RateControlModeDefaultVariant = RateControlMode;
using RateControlModeDefault =
    UnitChoiceDefault<"RateControlModeDefault", RateControlModeDefaultVariant>;

// High is position 0, so a value-initialised H264Profile is High, and the stored default below
// also picks High.
enum class H264Profile { High, Main, Baseline };
constexpr auto describe_enum(H264Profile*) {
  using E = H264Profile;
  return enum_names<E>({EnumName<E>("High", E::High).display_name("High"),
                        EnumName<E>("Main", E::Main).display_name("Main"),
                        EnumName<E>("Baseline", E::Baseline).display_name("Baseline")})
      .with_gui(ChoiceGui::ButtonGroup);
}
using H264ProfileDefaultVariant = H264Profile;
using H264ProfileDefault = UnitChoiceDefault<"H264ProfileDefault", H264ProfileDefaultVariant>;

// The encoder API's numbers: CABAC is 0.
enum class EntropyCoding : std::uint8_t { Cavlc = 1, Cabac = 0 };
// The names are listed Cavlc first, in the selector's order, although Cabac has the lower
// underlying value, 0.
constexpr auto describe_enum(EntropyCoding*) {
  using E = EntropyCoding;
  return enum_names<E>({EnumName<E>("Cavlc", E::Cavlc).display_name("CAVLC"),
                        EnumName<E>("Cabac", E::Cabac).display_name("CABAC")})
      .with_gui(ChoiceGui::ButtonGroup);
}
// Worked case: stored selector position 0 is Cavlc, while EntropyCoding::Cavlc has value 1; using
// EntropyCoding itself as the selector would turn a stored 0 into Cabac.
enum class EntropyCodingDefaultVariant { Cavlc, Cabac };
constexpr auto describe_enum(EntropyCodingDefaultVariant*) {
  // The selector declares Cavlc then Cabac, the same order as EntropyCoding's name list, so a
  // position in one matches the same name in the other; keep both orders identical when editing
  // either.
  return selector_names<EntropyCodingDefaultVariant, EntropyCoding>();
}
using EntropyCodingDefault =
    UnitChoiceDefault<"EntropyCodingDefault", EntropyCodingDefaultVariant>;

// Display names mix case (h264, HEVC, AV1), while the stored names stay H264, Hevc and AV1.
enum class CodecType { H264, Hevc, AV1 };
constexpr auto describe_enum(CodecType*) {
  using E = CodecType;
  return enum_names<E>({EnumName<E>("H264", E::H264).display_name("h264"),
                        EnumName<E>("Hevc", E::Hevc).display_name("HEVC"),
                        EnumName<E>("AV1", E::AV1).display_name("AV1")})
      .with_gui(ChoiceGui::ButtonGroup);
}
using CodecTypeDefaultVariant = CodecType;
using CodecTypeDefault = UnitChoiceDefault<"CodecTypeDefault", CodecTypeDefaultVariant>;

// Float to String sit at positions 0 to 3 with matching values, so the enum doubles as its own
// stored selector.
enum class MediacodecPropType { Float, Int32, Int64, String };
constexpr auto describe_enum(MediacodecPropType*) {
  using E = MediacodecPropType;
  return enum_names<E>({{"Float", E::Float},
                        {"Int32", E::Int32},
                        {"Int64", E::Int64},
                        {"String", E::String}});
}
using MediacodecPropTypeDefaultVariant = MediacodecPropType;
using MediacodecPropTypeDefault =
    UnitChoiceDefault<"MediacodecPropTypeDefault", MediacodecPropTypeDefaultVariant>;

// The NVENC presets keep the encoder API's numbering, P1 = 1.
enum class EncoderQualityPresetNvidia : std::uint32_t { P1 = 1, P2, P3, P4, P5, P6, P7 };
constexpr auto describe_enum(EncoderQualityPresetNvidia*) {
  using E = EncoderQualityPresetNvidia;
  return enum_names<E>({{"P1", E::P1},
                        {"P2", E::P2},
                        {"P3", E::P3},
                        {"P4", E::P4},
                        {"P5", E::P5},
                        {"P6", E::P6},
                        {"P7", E::P7}});
}
// Positions run 0 to 6, one below the runtime values: stored selector P5 is position 4 and maps to
// EncoderQualityPresetNvidia::P5, value 5.
enum class EncoderQualityPresetNvidiaDefaultVariant { P1, P2, P3, P4, P5, P6, P7 };
constexpr auto describe_enum(EncoderQualityPresetNvidiaDefaultVariant*) {
  return selector_names<EncoderQualityPresetNvidiaDefaultVariant, EncoderQualityPresetNvidia>();
}
using EncoderQualityPresetNvidiaDefault =
    UnitChoiceDefault<"EncoderQualityPresetNvidiaDefault",
                      EncoderQualityPresetNvidiaDefaultVariant>;

// The encoder API's numbering, HighQuality = 1.
enum class NvencTuningPreset : std::uint32_t {
  // LowLatency, UltraLowLatency and Lossless follow by increment as 2, 3 and 4.
  HighQuality = 1,
  LowLatency,
  UltraLowLatency,
  Lossless
};
constexpr auto describe_enum(NvencTuningPreset*) {
  using E = NvencTuningPreset;
  return enum_names<E>({{"HighQuality", E::HighQuality},
                        {"LowLatency", E::LowLatency},
                        {"UltraLowLatency", E::UltraLowLatency},
                        {"Lossless", E::Lossless}});
}
// Same names at positions 0 to 3, so the stored default LowLatency is position 1 while the runtime
// LowLatency is 2.
enum class NvencTuningPresetDefaultVariant { HighQuality, LowLatency, UltraLowLatency, Lossless };
constexpr auto describe_enum(NvencTuningPresetDefaultVariant*) {
  return selector_names<NvencTuningPresetDefaultVariant, NvencTuningPreset>();
}
using NvencTuningPresetDefault =
    UnitChoiceDefault<"NvencTuningPresetDefault", NvencTuningPresetDefaultVariant>;

// Values equal positions, so this enum serves as its own selector; only QuarterResolution gets a
// separate display name.
enum class NvencMultiPass { Disabled, QuarterResolution, FullResolution };
constexpr auto describe_enum(NvencMultiPass*) {
  using E = NvencMultiPass;
  return enum_names<E>(
      {{"Disabled", E::Disabled},
       EnumName<E>("QuarterResolution", E::QuarterResolution).display_name("1/4 resolution"),
       {"FullResolution", E::FullResolution}});
}
using NvencMultiPassDefaultVariant = NvencMultiPass;
using NvencMultiPassDefault =
    UnitChoiceDefault<"NvencMultiPassDefault", NvencMultiPassDefaultVariant>;

// Disabled, Spatial and Temporal are 0, 1 and 2, so no twin selector is needed; the stored default
// below picks Spatial.
enum class NvencAdaptiveQuantizationMode { Disabled, Spatial, Temporal };
constexpr auto describe_enum(NvencAdaptiveQuantizationMode*) {
  using E = NvencAdaptiveQuantizationMode;
  return enum_names<E>(
      {{"Disabled", E::Disabled}, {"Spatial", E::Spatial}, {"Temporal", E::Temporal}});
}
using NvencAdaptiveQuantizationModeDefaultVariant = NvencAdaptiveQuantizationMode;
using NvencAdaptiveQuantizationModeDefault =
    UnitChoiceDefault<"NvencAdaptiveQuantizationModeDefault",
                      NvencAdaptiveQuantizationModeDefaultVariant>;

// ---- HDR ------------------------------------------------------------------------------------

struct HDRConfig {
  // Names the runtime record; the stored twin carries its own name with the Default suffix.
  static constexpr std::string_view record_name = "HDRConfig";
  // All four flags start false, matching the stored twin's defaults.
  bool enable_hdr = false, server_overrides_enable_hdr = false,
       force_hdr_srgb_correction = false, clamp_hdr_extended_range = false;
  static constexpr auto fields() {
    using R = HDRConfig;
    // Each entry binds a member's stored name to its member pointer; the runtime record adds no
    // labels, help or tags.
    return std::tuple{field("enable_hdr", &R::enable_hdr),
                      field("server_overrides_enable_hdr", &R::server_overrides_enable_hdr),
                      field("force_hdr_srgb_correction", &R::force_hdr_srgb_correction),
                      field("clamp_hdr_extended_range", &R::clamp_hdr_extended_range)};
  }
  friend bool operator==(const HDRConfig&, const HDRConfig&) = default;
};

struct HDRConfigDefault {
  static constexpr std::string_view record_name = "HDRConfigDefault";
  // Only the stored twin has this flag; HDRConfig has no member for it.
  bool gui_collapsed = true;
  bool enable_hdr = false, server_overrides_enable_hdr = false,
       force_hdr_srgb_correction = false, clamp_hdr_extended_range = false;
  static constexpr auto fields() {
    using R = HDRConfigDefault;
    // gui_collapsed comes first and gets no display name or tags; each of the four HDR flags gets
    // a label, help text and steamvr_restart.
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("enable_hdr", &R::enable_hdr)
            .display_name("Enable HDR")
            .help("If the client has no preference, enables compositing VR layers to an RGBA "
                  "float16 framebuffer, and doing sRGB/YUV conversions in shader code.")
            .steamvr_restart(),
        field("server_overrides_enable_hdr", &R::server_overrides_enable_hdr)
            .display_name("Override for HDR")
            .help("The server will override the headset client's preference for HDR.")
            .steamvr_restart(),
        field("force_hdr_srgb_correction", &R::force_hdr_srgb_correction)
            .display_name("Force HDR sRGB Correction")
            .help("Forces sRGB correction on all composited SteamVR layers. Useful if an "
                  "HDR-injected game is too dark.")
            .steamvr_restart(),
        field("clamp_hdr_extended_range", &R::clamp_hdr_extended_range)
            .display_name("Clamp HDR extended range")
            .help("Clamps HDR extended range to 0.0~1.0, useful if you only want HDR to reduce "
                  "banding.")
            .steamvr_restart()};
  }
  friend bool operator==(const HDRConfigDefault&, const HDRConfigDefault&) = default;
};

// ---- NVENC ----------------------------------------------------------------------------------

// The twelve signed tuning values use -1 for "leave the encoder's own default".
struct NvencConfig {
  static constexpr std::string_view record_name = "NvencConfig";
  // Set to P1 explicitly; P1's underlying value is 1, not 0.
  EncoderQualityPresetNvidia quality_preset = EncoderQualityPresetNvidia::P1;
  NvencTuningPreset tuning_preset{};
  // Value-initialised to Disabled, position 0.
  NvencMultiPass multi_pass{};
  NvencAdaptiveQuantizationMode adaptive_quantization_mode{};
  std::int64_t low_delay_key_frame_scale = -1, refresh_rate = -1;
  // Intra refresh is off by default here and in the stored twin, while its period and count stay
  // at -1.
  bool enable_intra_refresh = false;
  std::int64_t intra_refresh_period = -1, intra_refresh_count = -1, max_num_ref_frames = -1,
               gop_length = -1, p_frame_strategy = -1, rate_control_mode = -1,
               rc_buffer_size = -1, rc_initial_delay = -1, rc_max_bitrate = -1,
               rc_average_bitrate = -1;
  bool enable_weighted_prediction = false;
  static constexpr auto fields() {
    using R = NvencConfig;
    // Lists all eighteen members; the stored twin lists the same names with gui_collapsed in
    // front.
    return std::tuple{field("quality_preset", &R::quality_preset),
                      field("tuning_preset", &R::tuning_preset),
                      field("multi_pass", &R::multi_pass),
                      field("adaptive_quantization_mode", &R::adaptive_quantization_mode),
                      field("low_delay_key_frame_scale", &R::low_delay_key_frame_scale),
                      field("refresh_rate", &R::refresh_rate),
                      field("enable_intra_refresh", &R::enable_intra_refresh),
                      field("intra_refresh_period", &R::intra_refresh_period),
                      field("intra_refresh_count", &R::intra_refresh_count),
                      field("max_num_ref_frames", &R::max_num_ref_frames),
                      field("gop_length", &R::gop_length),
                      field("p_frame_strategy", &R::p_frame_strategy),
                      field("rate_control_mode", &R::rate_control_mode),
                      field("rc_buffer_size", &R::rc_buffer_size),
                      field("rc_initial_delay", &R::rc_initial_delay),
                      field("rc_max_bitrate", &R::rc_max_bitrate),
                      field("rc_average_bitrate", &R::rc_average_bitrate),
                      field("enable_weighted_prediction", &R::enable_weighted_prediction)};
  }
  friend bool operator==(const NvencConfig&, const NvencConfig&) = default;
};

struct NvencConfigDefault {
  static constexpr std::string_view record_name = "NvencConfigDefault";
  bool gui_collapsed = true;
  // Stored as selector position 0, which names EncoderQualityPresetNvidia::P1 with value 1.
  EncoderQualityPresetNvidiaDefault quality_preset{EncoderQualityPresetNvidiaDefaultVariant::P1};
  // Selector position 1; the runtime value for LowLatency is 2.
  NvencTuningPresetDefault tuning_preset{NvencTuningPresetDefaultVariant::LowLatency};
  // NvencMultiPass is its own selector, so the runtime enumerator is passed directly.
  NvencMultiPassDefault multi_pass{NvencMultiPass::QuarterResolution};
  NvencAdaptiveQuantizationModeDefault adaptive_quantization_mode{
      NvencAdaptiveQuantizationMode::Spatial};
  // The stored twin keeps the -1 values, so a fresh session leaves these tuning values to the
  // encoder as well.
  std::int64_t low_delay_key_frame_scale = -1, refresh_rate = -1;
  bool enable_intra_refresh = false;
  std::int64_t intra_refresh_period = -1, intra_refresh_count = -1, max_num_ref_frames = -1,
               gop_length = -1, p_frame_strategy = -1, rate_control_mode = -1,
               rc_buffer_size = -1, rc_initial_delay = -1, rc_max_bitrate = -1,
               rc_average_bitrate = -1;
  bool enable_weighted_prediction = false;
  static constexpr auto fields() {
    using R = NvencConfigDefault;
    // Only quality_preset, multi_pass and adaptive_quantization_mode carry help text; the
    // remaining entries add steamvr_restart and no display name.
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("quality_preset", &R::quality_preset)
            .help("P1 is the fastest preset and P7 is the preset that produces better quality. "
                  "P6 and P7 are too slow to be usable.")
            .steamvr_restart(),
        field("tuning_preset", &R::tuning_preset).steamvr_restart(),
        field("multi_pass", &R::multi_pass)
            .help("Reduce compression artifacts at the cost of small performance penalty")
            .steamvr_restart(),
        field("adaptive_quantization_mode", &R::adaptive_quantization_mode)
            .help("Spatial: Helps reduce color banding, but high-complexity scenes might look "
                  "worse.\nTemporal: Helps improve overall encoding quality, very small "
                  "trade-off in speed.")
            .steamvr_restart(),
        field("low_delay_key_frame_scale", &R::low_delay_key_frame_scale).steamvr_restart(),
        field("refresh_rate", &R::refresh_rate).steamvr_restart(),
        field("enable_intra_refresh", &R::enable_intra_refresh).steamvr_restart(),
        field("intra_refresh_period", &R::intra_refresh_period).steamvr_restart(),
        field("intra_refresh_count", &R::intra_refresh_count).steamvr_restart(),
        field("max_num_ref_frames", &R::max_num_ref_frames).steamvr_restart(),
        field("gop_length", &R::gop_length).steamvr_restart(),
        field("p_frame_strategy", &R::p_frame_strategy).steamvr_restart(),
        field("rate_control_mode", &R::rate_control_mode).steamvr_restart(),
        field("rc_buffer_size", &R::rc_buffer_size).steamvr_restart(),
        field("rc_initial_delay", &R::rc_initial_delay).steamvr_restart(),
        field("rc_max_bitrate", &R::rc_max_bitrate).steamvr_restart(),
        field("rc_average_bitrate", &R::rc_average_bitrate).steamvr_restart(),
        field("enable_weighted_prediction", &R::enable_weighted_prediction).steamvr_restart()};
  }
  friend bool operator==(const NvencConfigDefault&, const NvencConfigDefault&) = default;
};

// ---- AMF and software encoding --------------------------------------------------------------

struct AmfConfig {
  static constexpr std::string_view record_name = "AmfConfig";
  // Runtime members start at false and 0; the stored twin supplies the nonzero defaults, sigma 4
  // and tor 7.
  bool enable_hmqb = false, use_preproc = false;
  std::uint32_t preproc_sigma = 0, preproc_tor = 0;
  bool enable_pre_analysis = false;
  static constexpr auto fields() {
    using R = AmfConfig;
    return std::tuple{field("enable_hmqb", &R::enable_hmqb),
                      field("use_preproc", &R::use_preproc),
                      field("preproc_sigma", &R::preproc_sigma),
                      field("preproc_tor", &R::preproc_tor),
                      field("enable_pre_analysis", &R::enable_pre_analysis)};
  }
  friend bool operator==(const AmfConfig&, const AmfConfig&) = default;
};

struct AmfConfigDefault {
  static constexpr std::string_view record_name = "AmfConfigDefault";
  bool gui_collapsed = true;
  bool enable_hmqb = false, use_preproc = false;
  // Both sliders below span 0 to 10, so the defaults 4 and 7 sit inside their ranges.
  std::uint32_t preproc_sigma = 4, preproc_tor = 7;
  bool enable_pre_analysis = false;
  static constexpr auto fields() {
    using R = AmfConfigDefault;
    // use_preproc, preproc_sigma and preproc_tor get no display name or help, only
    // steamvr_restart, and the sliders give the two numbers their 0 to 10 bounds.
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("enable_hmqb", &R::enable_hmqb)
            .display_name("Enable High-Motion Quality Boost")
            .help("Enables high motion quality boost mode.\nAllows the encoder to perform "
                  "pre-analysis the motion of the video and use the information for better "
                  "encoding")
            .steamvr_restart(),
        field("use_preproc", &R::use_preproc).steamvr_restart(),
        field("preproc_sigma", &R::preproc_sigma).slider(0, 10).steamvr_restart(),
        field("preproc_tor", &R::preproc_tor).slider(0, 10).steamvr_restart(),
        field("enable_pre_analysis", &R::enable_pre_analysis)
            .display_name("Enable Pre-analysis")
            .help("Enables pre-analysis during encoding. This will likely result in reduced "
                  "performance, but may increase quality.\nDoes not work with the \"Reduce "
                  "color banding\" option, requires enabling \"Use preproc\"")
            .steamvr_restart()};
  }
  friend bool operator==(const AmfConfigDefault&, const AmfConfigDefault&) = default;
};

struct SoftwareEncodingConfig {
  static constexpr std::string_view record_name = "SoftwareEncodingConfig";
  // Runtime and stored defaults agree: software encoding not forced and a thread_count of 0.
  bool force_software_encoding = false;
  std::uint32_t thread_count = 0;
  static constexpr auto fields() {
    using R = SoftwareEncodingConfig;
    return std::tuple{field("force_software_encoding", &R::force_software_encoding),
                      field("thread_count", &R::thread_count)};
  }
  friend bool operator==(const SoftwareEncodingConfig&, const SoftwareEncodingConfig&) = default;
};

struct SoftwareEncodingConfigDefault {
  static constexpr std::string_view record_name = "SoftwareEncodingConfigDefault";
  bool gui_collapsed = true;
  bool force_software_encoding = false;
  std::uint32_t thread_count = 0;
  static constexpr auto fields() {
    using R = SoftwareEncodingConfigDefault;
    // thread_count has a display name but no help text or slider, so no range is attached to it.
    return std::tuple{field("gui_collapsed", &R::gui_collapsed),
                      field("force_software_encoding", &R::force_software_encoding)
                          .display_name("Force software encoding")
                          .help("Forces the encoder to use CPU instead of GPU")
                          .steamvr_restart(),
                      field("thread_count", &R::thread_count)
                          .display_name("Encoder thread count")
                          .steamvr_restart()};
  }
  friend bool operator==(const SoftwareEncodingConfigDefault&,
                         const SoftwareEncodingConfigDefault&) = default;
};

// ---- the encoder record ---------------------------------------------------------------------

struct EncoderConfig {
  static constexpr std::string_view record_name = "EncoderConfig";
  // Value-initialised to Quality, position 0; the stored default is Speed.
  EncoderQualityPreset quality_preset{};
  bool enable_vbaq = false;
  RateControlMode rate_control_mode{};
  H264Profile h264_profile{};
  // Value-initialised to underlying value 0, which is Cabac in this enum; the stored default
  // selects Cavlc.
  EntropyCoding entropy_coding{};
  bool filler_data = false, use_10bit = false, server_overrides_use_10bit = false,
       use_full_range = false, server_overrides_use_full_range = false;
  // Runtime gamma starts at 0; the stored twin's 1.0 is the default of a fresh session.
  float encoding_gamma = 0;
  bool server_overrides_encoding_gamma = false;
  // The four nested runtime records appear in fields() like scalar members, and the defaulted
  // operator== compares them through their own equality.
  HDRConfig hdr;
  NvencConfig nvenc;
  AmfConfig amf;
  SoftwareEncodingConfig software;
  static constexpr auto fields() {
    using R = EncoderConfig;
    return std::tuple{
        field("quality_preset", &R::quality_preset),
        field("enable_vbaq", &R::enable_vbaq),
        field("rate_control_mode", &R::rate_control_mode),
        field("h264_profile", &R::h264_profile),
        field("entropy_coding", &R::entropy_coding),
        field("filler_data", &R::filler_data),
        field("use_10bit", &R::use_10bit),
        field("server_overrides_use_10bit", &R::server_overrides_use_10bit),
        field("use_full_range", &R::use_full_range),
        field("server_overrides_use_full_range", &R::server_overrides_use_full_range),
        field("encoding_gamma", &R::encoding_gamma),
        field("server_overrides_encoding_gamma", &R::server_overrides_encoding_gamma),
        field("hdr", &R::hdr),
        field("nvenc", &R::nvenc),
        field("amf", &R::amf),
        field("software", &R::software)};
  }
  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

struct EncoderConfigDefault {
  static constexpr std::string_view record_name = "EncoderConfigDefault";
  bool gui_collapsed = true;
  // Speed is position 2 of EncoderQualityPreset, passed directly because the enum is its own
  // selector.
  EncoderQualityPresetDefault quality_preset{EncoderQualityPreset::Speed};
  bool enable_vbaq = false;
  RateControlModeDefault rate_control_mode{RateControlMode::Cbr};
  H264ProfileDefault h264_profile{H264Profile::High};
  // Selector position 0, which maps to EntropyCoding::Cavlc, underlying value 1.
  EntropyCodingDefault entropy_coding{EntropyCodingDefaultVariant::Cavlc};
  // Apart from gui_collapsed, use_full_range is the only flag in this record that defaults to
  // true.
  bool filler_data = false, use_10bit = false, server_overrides_use_10bit = false,
       use_full_range = true, server_overrides_use_full_range = false;
  // No slider is attached to encoding_gamma, so the field carries no range; the help text names
  // 1.0 and 2.2 as the two usual values.
  float encoding_gamma = 1.0f;
  bool server_overrides_encoding_gamma = false;
  HDRConfigDefault hdr;
  NvencConfigDefault nvenc;
  AmfConfigDefault amf;
  SoftwareEncodingConfigDefault software;
  static constexpr auto fields() {
    using R = EncoderConfigDefault;
    // rate_control_mode and amf are marked hidden; software is the only nested record without
    // steamvr_restart at this level, though its own fields carry it.
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("quality_preset", &R::quality_preset)
            .display_name("Quality preset")
            .help("Controls overall quality preset of the encoder. Works only on Windows AMD "
                  "AMF, Linux VAAPI (AMD/Intel).")
            .steamvr_restart(),
        field("enable_vbaq", &R::enable_vbaq)
            .display_name("Enable VBAQ/CAQ")
            .help("Enables Variance Based Adaptive Quantization on h264 and HEVC, and Content "
                  "Adaptive Quantization on AV1")
            .steamvr_restart(),
        field("rate_control_mode", &R::rate_control_mode)
            .help("CBR: Constant BitRate mode. This is recommended.\nVBR: Variable BitRate "
                  "mode. Not commended because it may throw off the adaptive bitrate "
                  "algorithm. This is only supported on Windows and only with AMD/Nvidia GPUs")
            .hidden()
            .steamvr_restart(),
        field("h264_profile", &R::h264_profile)
            .display_name("h264: Profile")
            .help("Whenever possible, attempts to use this profile. May increase compatibility "
                  "with varying mobile devices. Only has an effect for h264. Doesn't affect "
                  "NVENC on Windows.")
            .steamvr_restart(),
        field("entropy_coding", &R::entropy_coding)
            .help("CAVLC algorithm is recommended.\nCABAC produces better compression but it's "
                  "significantly slower and may lead to runaway latency")
            .steamvr_restart(),
        field("filler_data", &R::filler_data)
            .help("In CBR mode, this makes sure the bitrate does not fall below the assigned "
                  "value. This is mostly useful for debugging.")
            .steamvr_restart(),
        field("use_10bit", &R::use_10bit)
            .display_name("10-bit encoding")
            .help("Sets the encoder to use 10 bits per channel instead of 8, if the client has "
                  "no preference. Does not work on Linux with Nvidia")
            .steamvr_restart(),
        field("server_overrides_use_10bit", &R::server_overrides_use_10bit)
            .display_name("Override for 10-bit encoding")
            .help("The server will override the headset client's preference for 10-bit "
                  "encoding.")
            .steamvr_restart(),
        field("use_full_range", &R::use_full_range)
            .display_name("Full range color")
            .help("Sets the encoder to encode full range RGB (0-255) instead of limited/video "
                  "range RGB (16-235), if the client has no preference")
            .steamvr_restart(),
        field("server_overrides_use_full_range", &R::server_overrides_use_full_range)
            .display_name("Override for full range color")
            .help("The server will override the headset client's preference for full range "
                  "color.")
            .steamvr_restart(),
        field("encoding_gamma", &R::encoding_gamma)
            .display_name("Encoding Gamma")
            .help("To prioritize darker pixels at the expense of potentially additional "
                  "banding in midtones, set to 2.2. To allow the encoder to decide priority on "
                  "its own, set to 1.0.")
            .steamvr_restart(),
        field("server_overrides_encoding_gamma", &R::server_overrides_encoding_gamma)
            .display_name("Override for encoding gamma")
            .help("The server will override the headset client's preference for encoding "
                  "gamma.")
            .steamvr_restart(),
        field("hdr", &R::hdr).display_name("HDR").steamvr_restart(),
        field("nvenc", &R::nvenc).display_name("NVENC").steamvr_restart(),
        field("amf", &R::amf).display_name("AMF").hidden().steamvr_restart(),
        field("software", &R::software).display_name("Software (CPU) encoding")};
  }
  friend bool operator==(const EncoderConfigDefault&, const EncoderConfigDefault&) = default;
};

// ---- decoder options ------------------------------------------------------------------------

struct MediacodecProperty {
  static constexpr std::string_view record_name = "MediacodecProperty";
  MediacodecPropType ty{};
  // The value is held as text whatever ty selects; the stored default pairs Int32 with "0".
  std::string value;
  static constexpr auto fields() {
    using R = MediacodecProperty;
    return std::tuple{field("ty", &R::ty), field("value", &R::value)};
  }
  friend bool operator==(const MediacodecProperty&, const MediacodecProperty&) = default;
};

struct MediacodecPropertyDefault {
  static constexpr std::string_view record_name = "MediacodecPropertyDefault";
  // Int32 is position 1, passed directly since MediacodecPropType is its own selector.
  MediacodecPropTypeDefault ty{MediacodecPropType::Int32};
  std::string value = "0";
  static constexpr auto fields() {
    using R = MediacodecPropertyDefault;
    // ty is shown as Type; value keeps its stored name.
    return std::tuple{field("ty", &R::ty).display_name("Type"), field("value", &R::value)};
  }
  friend bool operator==(const MediacodecPropertyDefault&,
                         const MediacodecPropertyDefault&) = default;
};

// ---- latency limiters of adaptive bitrate ---------------------------------------------------

struct EncoderLatencyLimiter {
  static constexpr std::string_view record_name = "EncoderLatencyLimiter";
  // Runtime default 0; the stored twin starts at 0.9.
  float max_saturation_multiplier = 0;
  static constexpr auto fields() {
    return std::tuple{
        field("max_saturation_multiplier", &EncoderLatencyLimiter::max_saturation_multiplier)};
  }
  friend bool operator==(const EncoderLatencyLimiter&, const EncoderLatencyLimiter&) = default;
};

struct EncoderLatencyLimiterDefault {
  static constexpr std::string_view record_name = "EncoderLatencyLimiterDefault";
  // Read with the help text as a share of the frame interval: at 90 frames per second the interval
  // is about 11.1 ms, and 0.9 of it is about 10 ms.
  float max_saturation_multiplier = 0.9f;
  static constexpr auto fields() {
    // double(0.3f) and double(0.01f) widen float literals, so the bounds are the float values
    // (0.3f lies slightly above 0.3) rather than exact decimals; this field is tagged real_time
    // rather than steamvr_restart, like every limiter field here.
    return std::tuple{
        field("max_saturation_multiplier",
              &EncoderLatencyLimiterDefault::max_saturation_multiplier)
            .help("Allowed percentage of frame interval to allocate for video encoding")
            .slider(double(0.3f), 1.0, double(0.01f))
            .real_time()};
  }
  friend bool operator==(const EncoderLatencyLimiterDefault&,
                         const EncoderLatencyLimiterDefault&) = default;
};

struct DecoderLatencyLimiter {
  static constexpr std::string_view record_name = "DecoderLatencyLimiter";
  std::uint64_t max_decoder_latency_ms = 0;
  Usize latency_overstep_frames;
  float latency_overstep_multiplier = 0;
  static constexpr auto fields() {
    using R = DecoderLatencyLimiter;
    return std::tuple{field("max_decoder_latency_ms", &R::max_decoder_latency_ms),
                      field("latency_overstep_frames", &R::latency_overstep_frames),
                      field("latency_overstep_multiplier", &R::latency_overstep_multiplier)};
  }
  friend bool operator==(const DecoderLatencyLimiter&, const DecoderLatencyLimiter&) = default;
};

struct DecoderLatencyLimiterDefault {
  static constexpr std::string_view record_name = "DecoderLatencyLimiterDefault";
  // Unlike the other stored twins in this header, this group starts with gui_collapsed false.
  bool gui_collapsed = false;
  // The 30 ms default lies inside the slider's 1 to 50 range; this suffix has no leading space,
  // unlike the frames suffix below.
  std::uint64_t max_decoder_latency_ms = 30;
  // 90 lies within the 1 to 100 slider; with the defaults, per the help text, 90 consecutive
  // frames above 30 ms trigger a bitrate reduction.
  Usize latency_overstep_frames{90};
  // 0.99 lies within the 0.5 to 1.0 slider, whose bounds are plain double literals with no float
  // conversion.
  float latency_overstep_multiplier = 0.99f;
  static constexpr auto fields() {
    using R = DecoderLatencyLimiterDefault;
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("max_decoder_latency_ms", &R::max_decoder_latency_ms)
            .display_name("Maximum decoder latency")
            .help("When the decoder latency goes above this threshold, the bitrate will be "
                  "reduced")
            .slider(1, 50)
            .suffix("ms")
            .real_time(),
        field("latency_overstep_frames", &R::latency_overstep_frames)
            .display_name("latency overstep")
            .help("Number of consecutive frames above the threshold to trigger a bitrate "
                  "reduction")
            .slider(1, 100)
            .suffix(" frames")
            .real_time(),
        field("latency_overstep_multiplier", &R::latency_overstep_multiplier)
            .help("Controls how much the bitrate is reduced when the decoder latency goes above "
                  "the threshold")
            .slider(0.5, 1.0)
            .real_time()};
  }
  friend bool operator==(const DecoderLatencyLimiterDefault&,
                         const DecoderLatencyLimiterDefault&) = default;
};

}  // namespace quor::session
