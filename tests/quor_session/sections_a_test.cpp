/*
 * Checks the video and audio settings records against hand-written fixture files. One fold over
 * the SectionRecords tuple compares each record's declared keys and empty-form errors with its
 * transcribed key list, and round-trips each stored default through its object and array forms.
 * Further tests read runtime fixtures and pin enum numbers against selector positions. Others fix
 * the exact error text of bad sections, check the schema nodes the stored defaults build, and
 * check the bounds applied when values are used. The record_sweep.h helpers load fixtures, capture
 * error text and turn objects into arrays.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "quor/session/session.h"
#include "quor/session/settings_audio.h"
#include "quor/session/settings_video.h"
#include "tests/quor_session/record_sweep.h"
#include "tests/support/test_support.h"

namespace quor::session {
namespace {

using kestrova::testing::PrintTo;
using sweep::as_array;
using sweep::fixture_json;
using sweep::KeyList;
using sweep::read_error;

// Re-reads and re-parses sections_a_records.txt on every call. The file lists each record's keys
// in declaration order, with '?' marking keys that can be left out.
std::map<std::string, KeyList> transcribed_key_lists() {
  return sweep::transcribed_key_lists("sections_a_records.txt");
}

// ---- one sweep over every record of the sections -------------------------------------------

using SectionRecords = std::tuple<
    EncoderConfig, EncoderConfigDefault, HDRConfig, HDRConfigDefault, NvencConfig,
    NvencConfigDefault, AmfConfig, AmfConfigDefault, SoftwareEncodingConfig,
    SoftwareEncodingConfigDefault, EncoderQualityPresetDefault, RateControlModeDefault,
    H264ProfileDefault, EntropyCodingDefault, CodecTypeDefault, MediacodecPropTypeDefault,
    EncoderQualityPresetNvidiaDefault, NvencTuningPresetDefault, NvencMultiPassDefault,
    NvencAdaptiveQuantizationModeDefault, MediacodecProperty, MediacodecPropertyDefault,
    EncoderLatencyLimiter, EncoderLatencyLimiterDefault, DecoderLatencyLimiter,
    DecoderLatencyLimiterDefault, FoveatedEncodingConfig, FoveatedEncodingConfigDefault,
    ClientsideFoveationLevelDefault, ClientsideFoveationModeStatic,
    ClientsideFoveationModeDynamic, ClientsideFoveationModeStaticDefault,
    ClientsideFoveationModeDynamicDefault, ClientsideFoveationModeDefault,
    ClientsideFoveationConfig, ClientsideFoveationConfigDefault, BitrateModeAdaptive,
    BitrateModeAdaptiveDefault, BitrateModeDefault, BitrateAdaptiveFramerateConfig,
    BitrateAdaptiveFramerateConfigDefault, BitrateConfig, BitrateConfigDefault,
    ColorCorrectionConfig, ColorCorrectionConfigDefault, PassthroughModeBlend,
    PassthroughModeBlendDefault, RgbChromaKeyConfig, RgbChromaKeyConfigDefault,
    HsvChromaKeyConfig, HsvChromaKeyConfigDefault, PassthroughModeDefault, FrameSizeAbsolute,
    FrameSizeAbsoluteDefault, FrameSizeDefault, ClientsidePostProcessingSuperSamplingModeDefault,
    ClientsidePostProcessingSharpeningModeDefault, ClientsidePostProcessingConfig,
    ClientsidePostProcessingConfigDefault, UpscalingConfig, UpscalingConfigDefault, VideoConfig,
    VideoConfigDefault, CustomAudioDeviceConfigDefault, AudioBufferingConfig,
    AudioBufferingConfigDefault, GameAudioConfig, GameAudioConfigDefault,
    MicrophoneDevicesConfigCustom, MicrophoneDevicesConfigCustomDefault,
    MicrophoneDevicesConfigDefault, MicrophoneConfig, MicrophoneConfigDefault, AudioConfig,
    AudioConfigDefault>;

// Runs the shared checks for one record type R and counts the records it finds in the transcribed
// lists. The caller compares that count with the list size to catch names listed but never
// declared.
template <class R>
void sweep_one(const std::map<std::string, KeyList>& lists, std::size_t& visited) {
  const std::string name(R::record_name);
  // Tags every failure below with the record's name, since one test body covers every record in
  // the tuple.
  SCOPED_TRACE(name);
  auto it = lists.find(name);
  // ASSERT returns only from this sweep_one call. The fold moves on to the next record, and
  // visited stays lower, so the final count check also fails.
  ASSERT_NE(it, lists.end()) << "not transcribed";
  // Counted only after the name is found. A tuple type missing from the file fails here, and a
  // file entry missing from the tuple fails the count.
  ++visited;
  const KeyList& list = it->second;
  // Checks that the declared keys equal the list, that {} names the first key without '?', and
  // that [] reports the list's length.
  sweep::expect_keys_and_empty_forms<R>(list);

  // A stored twin's default, written, reads back the same from its object and array forms.
  if constexpr (R::record_name.ends_with("Default")) {
    // The default-constructed twin is written and then read back both from the object and from an
    // array built in the transcribed key order. The array read works only if that order matches
    // the declaration order.
    const Json object = write(R{});
    EXPECT_EQ(read<R>(object), R{});
    EXPECT_EQ(read<R>(as_array(object, list.keys)), R{});
  }
}

TEST(SectionsA, EveryRecordMatchesItsTranscribedKeysAndFailsOnEmptyForms) {
  const auto lists = transcribed_key_lists();
  std::size_t visited = 0;
  // std::apply unpacks a default-constructed tuple into a pack. The comma fold then calls
  // sweep_one for each type in declared order, so every listed type must be default-constructible.
  std::apply([&](auto... r) { (sweep_one<decltype(r)>(lists, visited), ...); }, SectionRecords{});
  EXPECT_EQ(visited, lists.size()) << "a transcribed record is not declared";
}

// ---- stored defaults ------------------------------------------------------------------------

TEST(SectionsA, StoredDefaultsEqualTheHandWrittenFixtures) {
  // The written defaults must equal the fixtures exactly, and reading the fixtures must give back
  // the default objects.
  EXPECT_EQ(write(VideoConfigDefault{}), fixture_json("video_default.json"));
  EXPECT_EQ(write(AudioConfigDefault{}), fixture_json("audio_default.json"));
  EXPECT_EQ(read<VideoConfigDefault>(fixture_json("video_default.json")), VideoConfigDefault{});
  EXPECT_EQ(read<AudioConfigDefault>(fixture_json("audio_default.json")), AudioConfigDefault{});
}

// ---- runtime forms --------------------------------------------------------------------------

TEST(SectionsA, RuntimeVideoReadsEveryMemberInEitherForm) {
  // Reads the full runtime fixture and rebuilds it in array form from the transcribed VideoConfig
  // keys. Both forms must give the same value.
  const Json object = fixture_json("video_runtime.json");
  const auto video = read<VideoConfig>(object);
  const auto keys = transcribed_key_lists().at("VideoConfig").keys;
  EXPECT_EQ(read<VideoConfig>(as_array(object, keys)), video);

  ASSERT_TRUE(video.passthrough.is_enabled());
  // Alternative 2 of the passthrough choice is the HSV chroma key. get_if yields nullptr for any
  // other alternative, which the ASSERT turns into a stop.
  const auto* hsv = std::get_if<2>(&video.passthrough.content()->value);
  ASSERT_NE(hsv, nullptr);
  EXPECT_EQ(hsv->value_end_max, 1.25f);

  // Alternative 1 of the bitrate mode is the adaptive record.
  const auto* adaptive = std::get_if<1>(&video.bitrate.mode.value);
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(*adaptive->max_throughput_mbps.content(), 150u);
  EXPECT_FALSE(adaptive->min_throughput_mbps.is_enabled());
  EXPECT_EQ(adaptive->decoder_latency_limiter.content()->latency_overstep_frames, 90u);
  EXPECT_EQ(video.bitrate.history_size, 128u);

  EXPECT_EQ(video.preferred_codec, CodecType::Hevc);
  EXPECT_EQ(video.foveated_encoding.content()->center_size_y, 0.375f);
  EXPECT_EQ(video.encoder_config.rate_control_mode, RateControlMode::Vbr);
  EXPECT_EQ(video.encoder_config.nvenc.quality_preset, EncoderQualityPresetNvidia::P4);
  // P4 converts to 4, its declared number, not position 3.
  EXPECT_EQ(static_cast<std::uint32_t>(video.encoder_config.nvenc.quality_preset), 4u);
  EXPECT_EQ(video.encoder_config.nvenc.rc_buffer_size, 1000000);
  EXPECT_TRUE(video.encoder_config.amf.use_preproc);

  ASSERT_EQ(video.mediacodec_extra_options.size(), 2u);  // list order is kept
  EXPECT_EQ(video.mediacodec_extra_options[0].first, "priority");
  // The second option's value is a Float property with the text "120.0".
  EXPECT_EQ(video.mediacodec_extra_options[1].second,
            (MediacodecProperty{MediacodecPropType::Float, "120.0"}));

  // Alternative 0 is the scale, and alternative 1 is the Absolute width and height.
  EXPECT_EQ(std::get<0>(video.transcoding_view_resolution.value), 0.75f);
  const auto& absolute = std::get<1>(video.emulated_headset_view_resolution.value);
  EXPECT_EQ(absolute.width, 2144u);
  EXPECT_FALSE(absolute.height.has_value());

  const auto& mode = video.clientside_foveation.content()->mode.value;
  // Alternative 0 of the foveation mode is the static record with a single level.
  EXPECT_EQ(std::get<0>(mode).level, ClientsideFoveationLevel::Medium);
  EXPECT_EQ(video.clientside_post_processing.content()->super_sampling,
            ClientsidePostProcessingSuperSamplingMode::Normal);
  EXPECT_EQ(video.upscaling.content()->upscale_factor, 1.5f);
}

// ---- numbers of the unit choices ------------------------------------------------------------

// Each variant, read by name, carries its declared number in the runtime enum and its position
// in the stored selector, which writes the same name back.
template <class E, class V>
void expect_numbers(const std::vector<std::pair<std::string, std::uint32_t>>& variants) {
  for (std::uint32_t position = 0; position < variants.size(); ++position) {
    const auto& [name, number] = variants[position];
    SCOPED_TRACE(name);
    // The runtime enum converts to the declared number, for example 4 for Normal sharpening.
    EXPECT_EQ(static_cast<std::uint32_t>(read<E>(Json(name))), number);
    // The stored selector reads the same name and converts to its position, which is 1 for Normal
    // sharpening.
    const V stored = read<V>(Json(name));
    EXPECT_EQ(static_cast<std::uint32_t>(stored), position);
    // Writing the stored selector must give back the same name.
    EXPECT_EQ(write(stored), Json(name));
  }
}

TEST(SectionsA, ChoicesCarryTheirDeclaredNumbersAndTheirSelectorsThePositions) {
  // Sets of declared numbers whose runtime number and selector position differ. Sharpening jumps
  // 0, 4, 8, while its positions are 0, 1, 2.
  expect_numbers<EntropyCoding, EntropyCodingDefaultVariant>({{"Cavlc", 1}, {"Cabac", 0}});
  expect_numbers<NvencTuningPreset, NvencTuningPresetDefaultVariant>(
      {{"HighQuality", 1}, {"LowLatency", 2}, {"UltraLowLatency", 3}, {"Lossless", 4}});
  expect_numbers<EncoderQualityPresetNvidia, EncoderQualityPresetNvidiaDefaultVariant>(
      {{"P1", 1}, {"P2", 2}, {"P3", 3}, {"P4", 4}, {"P5", 5}, {"P6", 6}, {"P7", 7}});
  expect_numbers<ClientsideFoveationLevel, ClientsideFoveationLevelDefaultVariant>(
      {{"Low", 1}, {"Medium", 2}, {"High", 3}});
  expect_numbers<ClientsidePostProcessingSharpeningMode,
                 ClientsidePostProcessingSharpeningModeDefaultVariant>(
      {{"Disabled", 0}, {"Normal", 4}, {"Quality", 8}});
  expect_numbers<ClientsidePostProcessingSuperSamplingMode,
                 ClientsidePostProcessingSuperSamplingModeDefaultVariant>(
      {{"Disabled", 0}, {"Normal", 1}, {"Quality", 2}});
}

// The stored defaults select by position and convert to the runtime numbers.
TEST(SectionsA, StoredSelectorsConvertToTheRuntimeNumbers) {
  // Both switches are turned on because the checks below dereference their content().
  SessionConfig session = default_session();
  session.session_settings.video.clientside_foveation.enabled = true;
  session.session_settings.video.clientside_post_processing.enabled = true;
  // Converts the stored session to runtime settings, taking each selector's default position to
  // its runtime enum value.
  const VideoConfig video = session_to_settings(session).video;
  // The stored defaults select Cavlc, LowLatency, Quality and High, and each must arrive as its
  // runtime value.
  EXPECT_EQ(video.encoder_config.entropy_coding, EntropyCoding::Cavlc);
  EXPECT_EQ(video.encoder_config.nvenc.tuning_preset, NvencTuningPreset::LowLatency);
  EXPECT_EQ(video.clientside_post_processing.content()->sharpening,
            ClientsidePostProcessingSharpeningMode::Quality);
  const auto& mode = video.clientside_foveation.content()->mode.value;
  EXPECT_EQ(std::get<1>(mode).max_level, ClientsideFoveationLevel::High);
}

TEST(SectionsA, RuntimeAudioReadsDevicesAndAbsentDevice) {
  const Json object = fixture_json("audio_runtime.json");
  const auto audio = read<AudioConfig>(object);
  // AudioConfig has two keys in this order, so the array form is written inline instead of taken
  // from the transcribed list.
  EXPECT_EQ(read<AudioConfig>(as_array(object, {"game_audio", "microphone"})), audio);

  EXPECT_EQ(audio.game_audio.content()->device, (CustomAudioDeviceConfig{Usize{2}}));
  // Alternative 6 is the custom device pair, the last of the seven entries the schema test counts.
  const auto& custom = std::get<6>(audio.microphone.content()->devices.value);
  // Alternative 0 of the sink choice is a name substring.
  EXPECT_EQ(std::get<0>(custom.sink.value), "CABLE Input");
  EXPECT_EQ(audio.microphone.content()->buffering.batch_ms, 20u);

  // Leaving device out and giving it as null must both give an empty device.
  for (const char* text : {R"({"mute_when_streaming": false, "buffering": [50, 10]})",
                           R"({"device": null, "mute_when_streaming": false,
                               "buffering": [50, 10]})"}) {
    EXPECT_FALSE(read<GameAudioConfig>(Json::parse(text)).device.has_value()) << text;
  }
}

// json is an owning std::string here because the cases are built by helpers at instantiation. A
// c_str() from their temporaries would dangle.
struct ErrorCase {
  const char* name;
  std::function<void(Json)> read;
  std::string json;
  const char* error;
};

// Same wrapper as in read_test.cpp: it hides T behind one std::function type so the cases can
// share a field.
template <class T>
std::function<void(Json)> as() {
  return [](Json v) { (void)read<T>(std::move(v)); };
}

class SectionsAErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SectionsAErrors, ReportTheExactText) {
  const auto& c = GetParam();
  // read_error returns "(no error)" when nothing is thrown, so an accepted input shows up as a
  // text mismatch.
  EXPECT_EQ(read_error([&] { c.read(Json::parse(c.json)); }), c.error);
}

// Returns the runtime fixture with key replaced by parsed value, then drop erased. A null key
// leaves the fixture unchanged, and value is not parsed.
std::string video_with(const char* key, const char* value, const char* drop = nullptr) {
  Json v = fixture_json("video_runtime.json");
  if (key) v[key] = Json::parse(value);
  if (drop) v.erase(drop);
  return v.dump();
}

// Spoils two fields at once. The expected error names bitrate, so bitrate is read and reported
// before upscaling.
std::string bad_bitrate_and_upscaling() {
  Json v = Json::parse(video_with("bitrate", "true"));
  v["upscaling"] = 7;
  return v.dump();
}

// Starts from the written stored default and removes device. The stored twin treats device as
// required even though the runtime twin can leave it out.
std::string game_audio_default_without_device() {
  Json v = write(GameAudioConfigDefault{});
  v.erase("device");
  return v.dump();
}

// Erasing by index means the fixture holds nvenc in array form. Dropping the last of its elements
// leaves 17, one short of the 18 expected.
std::string nvenc_17_elements() {
  Json v = Json::parse(video_with(nullptr, nullptr))["encoder_config"]["nvenc"];
  v.erase(v.size() - 1);
  return v.dump();
}

// In MissingUpscalingAfterBadBitrate, a bad value in a present field is reported ahead of a
// missing later field. NvencRuntimeElementsAreNotTheStoredTwin shows that the runtime array fails
// as the stored twin at its first element, "P4", where the twin expects a boolean. A stored choice
// needs each variant's data key, not just the selected one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionsAErrors,
    ::testing::Values(
        ErrorCase{"MissingUpscalingAfterBadBitrate", as<VideoConfig>(),
                  video_with("bitrate", "5", "upscaling"),
                  "invalid type: integer `5`, expected struct BitrateConfig"},
        ErrorCase{"BadBitrateBeforeBadUpscaling", as<VideoConfig>(), bad_bitrate_and_upscaling(),
                  "invalid type: boolean `true`, expected struct BitrateConfig"},
        ErrorCase{"PassthroughNotSwitch", as<VideoConfig>(), video_with("passthrough", "1"),
                  "invalid type: integer `1`, expected string or map"},
        ErrorCase{"ExtraOptionsAsMap", as<VideoConfig>(),
                  video_with("mediacodec_extra_options", "{}"),
                  "invalid type: map, expected a sequence"},
        ErrorCase{"AdapterIndexTooLarge", as<VideoConfig>(),
                  video_with("adapter_index", "4294967296"),
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"RedTooLarge", as<RgbChromaKeyConfig>(),
                  R"({"red": 256, "green": 0, "blue": 0, "distance_threshold": 1,
                      "feathering": 1})",
                  "invalid value: integer `256`, expected u8"},
        ErrorCase{"RedFloat", as<RgbChromaKeyConfig>(), "[1.5, 0, 0, 1, 1]",
                  "invalid type: floating point `1.5`, expected u8"},
        ErrorCase{"BufferingNegative", as<AudioBufferingConfig>(), "[-1, 10]",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"StoredIndexNegative", as<CustomAudioDeviceConfigDefault>(),
                  R"(["", -1, "Index"])", "invalid value: integer `-1`, expected usize"},
        ErrorCase{"HistorySizeIsACount", as<BitrateConfig>(),
                  R"({"mode": {"ConstantMbps": 30}, "adapt_to_framerate": "Disabled",
                      "history_size": -1, "image_corruption_fix": false})",
                  "invalid value: integer `-1`, expected usize"},
        ErrorCase{"StoredDeviceRequired", as<GameAudioConfigDefault>(),
                  game_audio_default_without_device(), "missing field `device`"},
        ErrorCase{"StoredChoiceNeedsEveryVariantData", as<PassthroughModeDefault>(),
                  R"({"Blend": [true, 0.5], "variant": "Blend"})",
                  "missing field `RgbChromaKey`"},
        ErrorCase{"NvencShort", as<NvencConfig>(), nvenc_17_elements(),
                  "invalid length 17, expected struct NvencConfig with 18 elements"},
        ErrorCase{"NvencRuntimeElementsAreNotTheStoredTwin", as<NvencConfigDefault>(),
                  Json::parse(video_with(nullptr, nullptr))["encoder_config"]["nvenc"].dump(),
                  "invalid type: string \"P4\", expected a boolean"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- schema ---------------------------------------------------------------------------------

struct SectionShape {
  const char* name;
  // Builds the schema fresh for each test, from a default-constructed stored twin.
  std::function<SchemaNode()> build;
  // The expected number of top-level entries in the built node.
  std::size_t entries;
  // Expected collapsible flag of the section node.
  bool collapsible;
};

class SectionSchemas : public ::testing::TestWithParam<SectionShape> {};

// Each stored section must build a Section node with the listed entry count and collapsible flag.
TEST_P(SectionSchemas, HaveTheirEntryCount) {
  const SchemaNode node = GetParam().build();
  EXPECT_EQ(node.kind, SchemaKind::Section);
  EXPECT_EQ(node.entries.size(), GetParam().entries);
  EXPECT_EQ(node.collapsible, GetParam().collapsible);
}

template <class T>
std::function<SchemaNode()> schema_of() {
  return [] { return build_schema(T{}); };
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, SectionSchemas,
    ::testing::Values(SectionShape{"Encoder", schema_of<EncoderConfigDefault>(), 16, true},
                      SectionShape{"Hdr", schema_of<HDRConfigDefault>(), 4, true},
                      SectionShape{"Nvenc", schema_of<NvencConfigDefault>(), 18, true},
                      SectionShape{"Amf", schema_of<AmfConfigDefault>(), 5, true},
                      SectionShape{"Software", schema_of<SoftwareEncodingConfigDefault>(), 2, true},
                      SectionShape{"Bitrate", schema_of<BitrateConfigDefault>(), 4, true},
                      SectionShape{"Foveation", schema_of<FoveatedEncodingConfigDefault>(), 7, true},
                      SectionShape{"ClientFoveation", schema_of<ClientsideFoveationConfigDefault>(),
                                   2, false},
                      SectionShape{"Colour", schema_of<ColorCorrectionConfigDefault>(), 5, false},
                      SectionShape{"Hsv", schema_of<HsvChromaKeyConfigDefault>(), 12, false},
                      SectionShape{"DecoderLimiter", schema_of<DecoderLatencyLimiterDefault>(), 3,
                                   true},
                      SectionShape{"EncoderLimiter", schema_of<EncoderLatencyLimiterDefault>(), 1,
                                   false},
                      SectionShape{"Video", schema_of<VideoConfigDefault>(), 18, false},
                      SectionShape{"Audio", schema_of<AudioConfigDefault>(), 2, false},
                      SectionShape{"GameAudio", schema_of<GameAudioConfigDefault>(), 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Linear search that returns the first entry with that name. A missing name throws, so the test
// fails with a message instead of dereferencing nothing.
const NamedEntry& entry(const SchemaNode& node, std::string_view name) {
  for (const auto& e : node.entries)
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + std::string(name));
}

using Flags = std::set<std::string>;

// Covers entry flags and strings and choice defaults and GUI. Float defaults and slider bounds are
// compared as the double value of the float constant. For example, 2.2f widens to
// 2.200000047683716 and 0.3f to 0.30000001192092896.
TEST(SectionsASchema, EncoderEntriesCarryTheirStringsFlagsAndSingleFloatSliders) {
  const SchemaNode encoder = build_schema(EncoderConfigDefault{});
  EXPECT_EQ(entry(encoder, "rate_control_mode").flags, (Flags{"hidden", "steamvr-restart"}));
  EXPECT_EQ(entry(encoder, "amf").flags, (Flags{"hidden", "steamvr-restart"}));
  EXPECT_TRUE(entry(encoder, "software").flags.empty());
  EXPECT_FALSE(entry(encoder, "rate_control_mode").strings.contains("display_name"));
  const SchemaNode& rate = *entry(encoder, "rate_control_mode").content();
  EXPECT_EQ(rate.kind, SchemaKind::Choice);
  EXPECT_EQ(rate.default_variant, "Cbr");
  EXPECT_EQ(rate.gui, ChoiceGui::ButtonGroup);
  EXPECT_EQ(rate.entries[1].strings.at("display_name"), "VBR");

  EncoderConfigDefault changed;
  // Changing the stored default variant must change the schema's default_variant. This choice has
  // no GUI style, unlike the button group of rate_control_mode.
  changed.quality_preset.variant = EncoderQualityPreset::Balanced;
  changed.encoding_gamma = 2.2f;
  const SchemaNode other = build_schema(changed);
  const SchemaNode& preset = *entry(other, "quality_preset").content();
  EXPECT_EQ(preset.default_variant, "Balanced");
  EXPECT_EQ(preset.gui, ChoiceGui::None);
  ASSERT_EQ(preset.entries.size(), 3u);
  EXPECT_EQ(preset.entries[0].name, "Quality");
  const SchemaNode& gamma = *entry(other, "encoding_gamma").content();
  EXPECT_EQ(gamma.default_number, 2.200000047683716);
  // The gamma number has no slider at all, so it is edited as a plain number.
  EXPECT_FALSE(gamma.slider.has_value());

  const SchemaNode& nvenc = *entry(encoder, "nvenc").content();
  const SchemaNode& scale = *entry(nvenc, "low_delay_key_frame_scale").content();
  // Signed with default -1, which an unsigned number type could not hold.
  EXPECT_EQ(scale.number_type, NumberType::SignedInteger);
  EXPECT_EQ(scale.default_number, -1.0);
  const SchemaNode& multi_pass = *entry(nvenc, "multi_pass").content();
  EXPECT_EQ(multi_pass.entries[1].strings.at("display_name"), "1/4 resolution");
  EXPECT_TRUE(entry(nvenc, "tuning_preset").strings.empty());

  const SchemaNode limiter = build_schema(EncoderLatencyLimiterDefault{});
  // The only entry of the encoder limiter. Its slider bounds are the doubles of 0.3f, 1.0 and
  // 0.01f.
  const Slider& s = *limiter.entries[0].content()->slider;
  EXPECT_EQ(s.min, 0.30000001192092896);
  EXPECT_EQ(s.max, 1.0);
  EXPECT_EQ(s.step, 0.009999999776482582);
  EXPECT_FALSE(s.logarithmic);

  const SchemaNode decoder = build_schema(DecoderLatencyLimiterDefault{});
  EXPECT_EQ(entry(decoder, "latency_overstep_frames").content()->suffix, " frames");
  // A slider can exist without a step, which then stays unset.
  EXPECT_FALSE(entry(decoder, "max_decoder_latency_ms").content()->slider->step.has_value());
}

// Reads video and bitrate nodes down to nested choices, switches and optionals. Float defaults are
// again compared as widened doubles, for example 0.9f as 0.8999999761581421.
TEST(SectionsASchema, VideoAndBitrateNodes) {
  const SchemaNode video = build_schema(VideoConfigDefault{});
  EXPECT_TRUE(entry(video, "bitrate").strings.empty());
  EXPECT_TRUE(entry(video, "bitrate").flags.empty());
  EXPECT_EQ(entry(video, "encoder_config").flags, Flags{"steamvr-restart"});
  const NamedEntry& foveated = entry(video, "foveated_encoding");
  EXPECT_TRUE(foveated.strings.contains("notice"));
  EXPECT_FALSE(foveated.strings.contains("help"));
  EXPECT_TRUE(foveated.content()->default_bool);

  const SchemaNode& adapter = *entry(video, "adapter_index").content();
  EXPECT_EQ(adapter.number_type, NumberType::UnsignedInteger);
  EXPECT_FALSE(adapter.slider.has_value());
  EXPECT_TRUE(adapter.suffix.empty());
  EXPECT_EQ(entry(video, "buffering_history_weight").content()->default_number,
            0.8999999761581421);
  EXPECT_EQ(entry(video, "buffering_history_weight").content()->slider->max, 0.9900000095367432);
  EXPECT_TRUE(entry(video, "max_buffering_frames").content()->slider->logarithmic);

  const SchemaNode& options = *entry(video, "mediacodec_extra_options").content();
  EXPECT_EQ(options.kind, SchemaKind::Dictionary);
  EXPECT_EQ(options.default_text, "");
  // The dictionary defaults to three pairs, and operating-rate comes first.
  ASSERT_EQ(options.default_pairs.size(), 3u);
  EXPECT_EQ(options.default_pairs[0].first, "operating-rate");

  const SchemaNode& resolution = *entry(video, "transcoding_view_resolution").content();
  EXPECT_EQ(resolution.default_variant, "Absolute");
  // Absolute is alternative 1. Its height optional is off by default, yet its child still carries
  // the default 1072.
  const SchemaNode& height = *entry(*resolution.entries[1].content(), "height").content();
  EXPECT_EQ(height.kind, SchemaKind::Optional);
  EXPECT_FALSE(height.default_bool);
  EXPECT_EQ(height.children[0].default_number, 1072.0);

  // The mode choice defaults to ConstantMbps. Its entry 0 has a log-scale slider starting at 5,
  // and entry 1 is the collapsible adaptive record with six entries.
  const SchemaNode& mode = *entry(*entry(video, "bitrate").content(), "mode").content();
  EXPECT_EQ(mode.default_variant, "ConstantMbps");
  EXPECT_EQ(mode.gui, ChoiceGui::ButtonGroup);
  EXPECT_EQ(mode.entries[0].strings.at("display_name"), "Constant");
  EXPECT_TRUE(mode.entries[0].flags.empty());
  const Slider& constant = *mode.entries[0].content()->slider;
  EXPECT_TRUE(constant.logarithmic);
  EXPECT_EQ(constant.min, 5.0);
  const SchemaNode& adaptive = *mode.entries[1].content();
  EXPECT_TRUE(adaptive.collapsible);
  EXPECT_EQ(adaptive.entries.size(), 6u);
  const NamedEntry& max_rate = entry(adaptive, "max_throughput_mbps");
  EXPECT_EQ(max_rate.flags, Flags{"real-time"});
  EXPECT_EQ(max_rate.content()->kind, SchemaKind::Switch);
  // A switch keeps its content node in children[0], which is where the slider and the Mbps suffix
  // live.
  EXPECT_TRUE(max_rate.content()->children[0].slider->logarithmic);
  EXPECT_EQ(max_rate.content()->children[0].suffix, "Mbps");
  EXPECT_FALSE(entry(adaptive, "max_network_latency_ms").content()->children[0].slider->logarithmic);

  const SchemaNode& passthrough = entry(video, "passthrough").content()->children[0];
  EXPECT_EQ(passthrough.entries[1].strings.at("display_name"), "RGB Chroma Key");
  const SchemaNode& rgb = *passthrough.entries[1].content();
  // The minimum is compared with double(0.01f) instead of a written decimal, so the float's exact
  // widened value is matched.
  EXPECT_EQ(entry(rgb, "feathering").content()->slider->min, double(0.01f));
  EXPECT_EQ(entry(rgb, "feathering").content()->default_number, 0.05000000074505806);
}

// Choice entries carry their stored data even when another variant is the default. Custom, the
// last of the seven device entries, has its sink help text and default variant.
TEST(SectionsASchema, AudioChoicesShowStoredDataOfUnselectedVariants) {
  const SchemaNode audio = build_schema(AudioConfigDefault{});
  const SchemaNode& microphone = *entry(audio, "microphone").content();
  // The microphone switch is off by default, and its record is the switch's children[0].
  EXPECT_FALSE(microphone.default_bool);
  const SchemaNode& devices = *entry(microphone.children[0], "devices").content();
  EXPECT_EQ(devices.default_variant, "Automatic");
  ASSERT_EQ(devices.entries.size(), 7u);
  EXPECT_TRUE(devices.entries[0].strings.empty());
  EXPECT_EQ(devices.entries[5].strings.at("display_name"), "VoiceMeeter VAIO3");
  const SchemaNode& custom = *devices.entries[6].content();
  EXPECT_FALSE(custom.collapsible);
  const NamedEntry& sink = entry(custom, "sink");
  EXPECT_EQ(sink.strings.at("help"), "This device is used by QUOR to output microphone audio");
  EXPECT_EQ(sink.content()->default_variant, "NameSubstring");
  EXPECT_EQ(sink.content()->gui, ChoiceGui::ButtonGroup);
  EXPECT_TRUE(sink.content()->entries[0].content()->default_text.empty());

  const SchemaNode& game = entry(audio, "game_audio").content()->children[0];
  const SchemaNode& batch = *entry(*entry(game, "buffering").content(), "batch_ms").content();
  EXPECT_EQ(batch.slider->min, 1.0);
  EXPECT_EQ(batch.slider->max, 20.0);
  EXPECT_EQ(batch.suffix, "ms");
}

// ---- values the core divides by or sizes buffers with --------------------------------------

TEST(SectionsA, RatesAndCountsNeverReachTheCoreBelowOne) {
  // A stored fps of zero, a negative value, NaN or below one is used as 1, and 90 passes
  // unchanged.
  VideoConfig video;
  for (const auto& [stored, used] : std::vector<std::pair<float, float>>{
           {0.0f, 1.0f}, {-72.0f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f},
           {0.5f, 1.0f}, {90.0f, 90.0f}}) {
    video.preferred_fps = stored;
    EXPECT_EQ(effective_preferred_fps(video), used) << stored;
  }
  BitrateConfig bitrate;
  // A history size of 0 is used as 1, and 256 is used as given.
  bitrate.history_size = 0;
  EXPECT_EQ(effective_history_size(bitrate), 1u);
  bitrate.history_size = 256;
  EXPECT_EQ(effective_history_size(bitrate), 256u);
  // Stored values outside the sliders are read as given; only their use is bounded.
  const auto buffering = read<AudioBufferingConfig>(Json::parse("[500, 0]"));
  EXPECT_EQ(buffering.average_buffering_ms, 500u);
  EXPECT_EQ(effective_batch_ms(buffering), 1u);
  // The aggregate initialiser follows the array order: average 50, then batch 10, which is used
  // unchanged.
  EXPECT_EQ(effective_batch_ms(AudioBufferingConfig{50, 10}), 10u);
}

}  // namespace
}  // namespace quor::session
