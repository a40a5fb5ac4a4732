/*
 * Expands one key list four ways: a runtime enum valued by OpenVR property numbers, a stored enum
 * valued by list position, and a name table for each, so both share one spelling and order.
 * OpenvrProperty pairs a runtime key with its text value. OpenvrPropertyDefault is its stored
 * twin, holding the key inside the one-field record OpenvrPropKeyDefault. The engine's generic
 * readers, writers and schema builder work on these records only through their fields() tuples and
 * the name tables. A static_assert ties the list's length to 184.
 */
#pragma once

// OpenVR tracked-device properties that the emulated headset and controllers may report in
// addition to their built-in ones. The key list below is the one source of the key enum, its
// stored twin, the name lookup, the readers and the schema node; each key's number is the
// property's OpenVR value and its name ends in the word for the property's value type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor/session/settings_engine.h"

// X(name, OpenVR property number), in rising number order; numbers between runs have no key.
#define QUOR_OPENVR_PROPERTY_KEYS(X) \
  X(TrackingSystemNameString, 1000) \
  X(ModelNumberString, 1001) \
  X(SerialNumberString, 1002) \
  X(RenderModelNameString, 1003) \
  X(WillDriftInYawBool, 1004) \
  X(ManufacturerNameString, 1005) \
  X(TrackingFirmwareVersionString, 1006) \
  X(HardwareRevisionString, 1007) \
  X(AllWirelessDongleDescriptionsString, 1008) \
  X(ConnectedWirelessDongleString, 1009) \
  X(DeviceIsWirelessBool, 1010) \
  X(DeviceIsChargingBool, 1011) \
  X(DeviceBatteryPercentageFloat, 1012) \
  X(FirmwareUpdateAvailableBool, 1014) \
  X(FirmwareManualUpdateBool, 1015) \
  X(FirmwareManualUpdateURLString, 1016) \
  X(HardwareRevisionUint64, 1017) \
  X(FirmwareVersionUint64, 1018) \
  X(FPGAVersionUint64, 1019) \
  X(VRCVersionUint64, 1020) \
  X(RadioVersionUint64, 1021) \
  X(DongleVersionUint64, 1022) \
  X(BlockServerShutdownBool, 1023) \
  X(CanUnifyCoordinateSystemWithHmdBool, 1024) \
  X(ContainsProximitySensorBool, 1025) \
  X(DeviceProvidesBatteryStatusBool, 1026) \
  X(DeviceCanPowerOffBool, 1027) \
  X(FirmwareProgrammingTargetString, 1028) \
  X(DeviceClassInt32, 1029) \
  X(HasCameraBool, 1030) \
  X(DriverVersionString, 1031) \
  X(FirmwareForceUpdateRequiredBool, 1032) \
  X(ViveSystemButtonFixRequiredBool, 1033) \
  X(ParentDriverUint64, 1034) \
  X(ResourceRootString, 1035) \
  X(RegisteredDeviceTypeString, 1036) \
  X(InputProfilePathString, 1037) \
  X(NeverTrackedBool, 1038) \
  X(NumCamerasInt32, 1039) \
  X(CameraFrameLayoutInt32, 1040) \
  X(CameraStreamFormatInt32, 1041) \
  X(AdditionalDeviceSettingsPathString, 1042) \
  X(IdentifiableBool, 1043) \
  X(BootloaderVersionUint64, 1044) \
  X(AdditionalSystemReportDataString, 1045) \
  X(CompositeFirmwareVersionString, 1046) \
  X(FirmwareRemindUpdateBool, 1047) \
  X(PeripheralApplicationVersionUint64, 1048) \
  X(ManufacturerSerialNumberString, 1049) \
  X(ComputedSerialNumberString, 1050) \
  X(EstimatedDeviceFirstUseTimeInt32, 1051) \
  X(ReportsTimeSinceVSyncBool, 2000) \
  X(SecondsFromVsyncToPhotonsFloat, 2001) \
  X(DisplayFrequencyFloat, 2002) \
  X(UserIpdMetersFloat, 2003) \
  X(CurrentUniverseIdUint64, 2004) \
  X(PreviousUniverseIdUint64, 2005) \
  X(DisplayFirmwareVersionUint64, 2006) \
  X(IsOnDesktopBool, 2007) \
  X(DisplayMCTypeInt32, 2008) \
  X(DisplayMCOffsetFloat, 2009) \
  X(DisplayMCScaleFloat, 2010) \
  X(EdidVendorIDInt32, 2011) \
  X(DisplayMCImageLeftString, 2012) \
  X(DisplayMCImageRightString, 2013) \
  X(DisplayGCBlackClampFloat, 2014) \
  X(EdidProductIDInt32, 2015) \
  X(DisplayGCTypeInt32, 2017) \
  X(DisplayGCOffsetFloat, 2018) \
  X(DisplayGCScaleFloat, 2019) \
  X(DisplayGCPrescaleFloat, 2020) \
  X(DisplayGCImageString, 2021) \
  X(LensCenterLeftUFloat, 2022) \
  X(LensCenterLeftVFloat, 2023) \
  X(LensCenterRightUFloat, 2024) \
  X(LensCenterRightVFloat, 2025) \
  X(UserHeadToEyeDepthMetersFloat, 2026) \
  X(CameraFirmwareVersionUint64, 2027) \
  X(CameraFirmwareDescriptionString, 2028) \
  X(DisplayFPGAVersionUint64, 2029) \
  X(DisplayBootloaderVersionUint64, 2030) \
  X(DisplayHardwareVersionUint64, 2031) \
  X(AudioFirmwareVersionUint64, 2032) \
  X(CameraCompatibilityModeInt32, 2033) \
  X(ScreenshotHorizontalFieldOfViewDegreesFloat, 2034) \
  X(ScreenshotVerticalFieldOfViewDegreesFloat, 2035) \
  X(DisplaySuppressedBool, 2036) \
  X(DisplayAllowNightModeBool, 2037) \
  X(DisplayMCImageWidthInt32, 2038) \
  X(DisplayMCImageHeightInt32, 2039) \
  X(DisplayMCImageNumChannelsInt32, 2040) \
  X(SecondsFromPhotonsToVblankFloat, 2042) \
  X(DriverDirectModeSendsVsyncEventsBool, 2043) \
  X(DisplayDebugModeBool, 2044) \
  X(GraphicsAdapterLuidUint64, 2045) \
  X(DriverProvidedChaperonePathString, 2048) \
  X(ExpectedTrackingReferenceCountInt32, 2049) \
  X(ExpectedControllerCountInt32, 2050) \
  X(NamedIconPathControllerLeftDeviceOffString, 2051) \
  X(NamedIconPathControllerRightDeviceOffString, 2052) \
  X(NamedIconPathTrackingReferenceDeviceOffString, 2053) \
  X(DoNotApplyPredictionBool, 2054) \
  X(DistortionMeshResolutionInt32, 2056) \
  X(DriverIsDrawingControllersBool, 2057) \
  X(DriverRequestsApplicationPauseBool, 2058) \
  X(DriverRequestsReducedRenderingBool, 2059) \
  X(MinimumIpdStepMetersFloat, 2060) \
  X(AudioBridgeFirmwareVersionUint64, 2061) \
  X(ImageBridgeFirmwareVersionUint64, 2062) \
  X(ImuFactoryGyroBiasVector3, 2064) \
  X(ImuFactoryGyroScaleVector3, 2065) \
  X(ImuFactoryAccelerometerBiasVector3, 2066) \
  X(ImuFactoryAccelerometerScaleVector3, 2067) \
  X(ConfigurationIncludesLighthouse20FeaturesBool, 2069) \
  X(AdditionalRadioFeaturesUint64, 2070) \
  X(ExpectedControllerTypeString, 2074) \
  X(HmdTrackingStyleInt32, 2075) \
  X(DriverProvidedChaperoneVisibilityBool, 2076) \
  X(HmdColumnCorrectionSettingPrefixString, 2077) \
  X(CameraSupportsCompatibilityModesBool, 2078) \
  X(SupportsRoomViewDepthProjectionBool, 2079) \
  X(DisplaySupportsMultipleFrameratesBool, 2081) \
  X(DisplayColorMultLeftVector3, 2082) \
  X(DisplayColorMultRightVector3, 2083) \
  X(DisplaySupportsRuntimeFramerateChangeBool, 2084) \
  X(DisplaySupportsAnalogGainBool, 2085) \
  X(DisplayMinAnalogGainFloat, 2086) \
  X(DisplayMaxAnalogGainFloat, 2087) \
  X(DashboardScaleFloat, 2091) \
  X(IpdUIRangeMinMetersFloat, 2100) \
  X(IpdUIRangeMaxMetersFloat, 2101) \
  X(HmdSupportsHDCP14LegacyCompatBool, 2102) \
  X(HmdSupportsMicMonitoringBool, 2103) \
  X(DriverRequestedMuraCorrectionModeInt32, 2200) \
  X(DriverRequestedMuraFeatherInnerLeftInt32, 2201) \
  X(DriverRequestedMuraFeatherInnerRightInt32, 2202) \
  X(DriverRequestedMuraFeatherInnerTopInt32, 2203) \
  X(DriverRequestedMuraFeatherInnerBottomInt32, 2204) \
  X(DriverRequestedMuraFeatherOuterLeftInt32, 2205) \
  X(DriverRequestedMuraFeatherOuterRightInt32, 2206) \
  X(DriverRequestedMuraFeatherOuterTopInt32, 2207) \
  X(DriverRequestedMuraFeatherOuterBottomInt32, 2208) \
  X(AudioDefaultPlaybackDeviceIdString, 2300) \
  X(AudioDefaultRecordingDeviceIdString, 2301) \
  X(AudioDefaultPlaybackDeviceVolumeFloat, 2302) \
  X(AudioSupportsDualSpeakerAndJackOutputBool, 2303) \
  X(AttachedDeviceIdString, 3000) \
  X(SupportedButtonsUint64, 3001) \
  X(Axis0TypeInt32, 3002) \
  X(Axis1TypeInt32, 3003) \
  X(Axis2TypeInt32, 3004) \
  X(Axis3TypeInt32, 3005) \
  X(Axis4TypeInt32, 3006) \
  X(ControllerRoleHintInt32, 3007) \
  X(FieldOfViewLeftDegreesFloat, 4000) \
  X(FieldOfViewRightDegreesFloat, 4001) \
  X(FieldOfViewTopDegreesFloat, 4002) \
  X(FieldOfViewBottomDegreesFloat, 4003) \
  X(TrackingRangeMinimumMetersFloat, 4004) \
  X(TrackingRangeMaximumMetersFloat, 4005) \
  X(ModeLabelString, 4006) \
  X(CanWirelessIdentifyBool, 4007) \
  X(NonceInt32, 4008) \
  X(IconPathNameString, 5000) \
  X(NamedIconPathDeviceOffString, 5001) \
  X(NamedIconPathDeviceSearchingString, 5002) \
  X(NamedIconPathDeviceSearchingAlertString, 5003) \
  X(NamedIconPathDeviceReadyString, 5004) \
  X(NamedIconPathDeviceReadyAlertString, 5005) \
  X(NamedIconPathDeviceNotReadyString, 5006) \
  X(NamedIconPathDeviceStandbyString, 5007) \
  X(NamedIconPathDeviceAlertLowString, 5008) \
  X(NamedIconPathDeviceStandbyAlertString, 5009) \
  X(OverrideContainerUint64, 5152) \
  X(UserConfigPathString, 6000) \
  X(InstallPathString, 6001) \
  X(HasDisplayComponentBool, 6002) \
  X(HasControllerComponentBool, 6003) \
  X(HasCameraComponentBool, 6004) \
  X(HasDriverDirectModeComponentBool, 6005) \
  X(HasVirtualDisplayComponentBool, 6006) \
  X(HasSpatialAnchorsSupportBool, 6007) \
  X(ControllerTypeString, 7000) \
  X(ControllerHandSelectionPriorityInt32, 7002)

namespace quor::session {

// A key as the runtime uses it: the value is the OpenVR property number.
enum class OpenvrPropKey : std::uint32_t {
// Each key becomes an enumerator set to its property number, so numbers skipped in the list, such
// as 1013 or 2016, name no key. A value cast from such a number has no entry in the name table,
// and write_value then throws its enum-without-a-name logic_error.
#define QUOR_OPENVR_KEY_NUMBER(name, number) name = number,
  QUOR_OPENVR_PROPERTY_KEYS(QUOR_OPENVR_KEY_NUMBER)
#undef QUOR_OPENVR_KEY_NUMBER
};

// The stored twin's variant: the same names, valued by their position in the list.
enum class OpenvrPropKeyDefaultVariant : std::uint8_t {
// Without initializers the enumerators count up from 0 in list order: TrackingSystemNameString is
// 0 and ControllerHandSelectionPriorityInt32 is 183. The uint8_t base holds at most 256 positions,
// and a longer list would not compile.
#define QUOR_OPENVR_KEY_POSITION(name, number) name,
  QUOR_OPENVR_PROPERTY_KEYS(QUOR_OPENVR_KEY_POSITION)
#undef QUOR_OPENVR_KEY_POSITION
};

// The pointer argument is unused; only its type picks this overload. The X-macro stringizes each
// name, so the table pairs the exact spelling "ModelNumberString" with
// OpenvrPropKey::ModelNumberString (1001), in list order.
constexpr auto describe_enum(OpenvrPropKey*) {
#define QUOR_OPENVR_KEY_NAME(name, number) {#name, OpenvrPropKey::name},
  return enum_names<OpenvrPropKey>({QUOR_OPENVR_PROPERTY_KEYS(QUOR_OPENVR_KEY_NAME)});
#undef QUOR_OPENVR_KEY_NAME
}

// Built from the same list in the same order, this table gives position i the same name as
// position i of the runtime table. That is what lets a stored position and a runtime key be
// matched by name.
constexpr auto describe_enum(OpenvrPropKeyDefaultVariant*) {
#define QUOR_OPENVR_KEY_NAME(name, number) {#name, OpenvrPropKeyDefaultVariant::name},
  return enum_names<OpenvrPropKeyDefaultVariant>(
      {QUOR_OPENVR_PROPERTY_KEYS(QUOR_OPENVR_KEY_NAME)});
#undef QUOR_OPENVR_KEY_NAME
}

// The count comes from the runtime name table, so it follows the list's length. The assertion
// below stops the build if a key is added or removed without changing 184.
inline constexpr std::size_t openvr_prop_key_count = enum_table<OpenvrPropKey>().names.size();
static_assert(openvr_prop_key_count == 184);

// The position (0 to 183) of the key of exactly this name; throws the unknown-key ReadError.
std::size_t openvr_prop_key_index_from_name(std::string_view name);

// Stores a key as a record whose only field, named variant, holds a position enum. This is the
// shape schema.h's is_choice_twin looks for, so its schema node is a choice with one data-less
// entry per key and the stored variant as its default.
struct OpenvrPropKeyDefault {
  static constexpr std::string_view record_name = "OpenvrPropKeyDefault";
  // This is position 0, so a default-built twin names the same key as a default-built
  // OpenvrProperty: TrackingSystemNameString (1000).
  OpenvrPropKeyDefaultVariant variant = OpenvrPropKeyDefaultVariant::TrackingSystemNameString;
  static constexpr auto fields() {
    // Written, this record is {"variant":"SerialNumberString"}. Read, it takes that object or the
    // array form ["SerialNumberString"]. The field is not optional, so an object without variant
    // is a missing-field error.
    return std::tuple{field("variant", &OpenvrPropKeyDefault::variant)};
  }
  // Compares only the variant, so two twins are equal exactly when they name one key.
  friend bool operator==(const OpenvrPropKeyDefault&, const OpenvrPropKeyDefault&) = default;
};

// One extra property: the value is text whatever type the key's name ends in.
struct OpenvrProperty {
  // Appears in read errors: a wrong kind expects "struct OpenvrProperty", and a short array
  // expects "struct OpenvrProperty with 2 elements".
  static constexpr std::string_view record_name = "OpenvrProperty";
  OpenvrPropKey key = OpenvrPropKey::TrackingSystemNameString;
  // A JSON number or boolean here is refused as a wrong type expecting "a string", so a value of
  // 90 for DisplayFrequencyFloat must be stored as "90".
  std::string value;
  static constexpr auto fields() {
    // Field order sets the array form, ["DeviceIsWirelessBool","true"], with the key first. The
    // object form matches entries by name, skips keys that name no field, and reports either field
    // as missing because neither is optional.
    return std::tuple{field("key", &OpenvrProperty::key), field("value", &OpenvrProperty::value)};
  }
  friend bool operator==(const OpenvrProperty&, const OpenvrProperty&) = default;
};

// As the stored twin of OpenvrProperty, it has the same field names in the same order and no
// gui_collapsed, so twins_match<OpenvrProperty, OpenvrPropertyDefault>() holds. Its schema is a
// section, not a choice, because its last field is value rather than variant.
struct OpenvrPropertyDefault {
  static constexpr std::string_view record_name = "OpenvrPropertyDefault";
  // The key is a nested record, so its stored form nests too:
  // {"key":{"variant":"ModelNumberString"},"value":"X1"}.
  OpenvrPropKeyDefault key;
  std::string value;
  static constexpr auto fields() {
    return std::tuple{field("key", &OpenvrPropertyDefault::key),
                      field("value", &OpenvrPropertyDefault::value)};
  }
  friend bool operator==(const OpenvrPropertyDefault&, const OpenvrPropertyDefault&) = default;
};

}  // namespace quor::session
