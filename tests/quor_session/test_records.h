/*
 * Each record gives a record_name and a constexpr fields() tuple that binds JSON keys to member
 * pointers; the stored "Default" records chain GUI metadata onto those bindings. Enums are
 * described in one of two ways. A plain enum class gets a describe_enum overload returning a name
 * table. A struct instead carries enum_name, a variants array and a std::variant whose
 * alternatives match the names by position. Runtime records are paired with stored twins that add
 * gui_collapsed and wrap containers in *Default types, and twins_match checks each pair at compile
 * time.
 */
#pragma once

// Records and enums declared on the settings engine for its tests. Their names, keys and
// variants follow real settings records where a test checks a text that names them.

#include "quor/session/drop_probability.h"
#include "quor/session/settings_engine.h"

namespace quor::session::test {

// ---- the small example: a runtime record, its collapsible stored twin ------------------------

struct VMCConfig {
  static constexpr std::string_view record_name = "VMCConfig";
  std::string host;
  std::uint16_t port = 0;
  bool publish = false;
  bool orientation_correction = false;
  // Binds each JSON key to a member. The stored twin below lists the same four keys plus
  // gui_collapsed.
  static constexpr auto fields() {
    using R = VMCConfig;
    return std::tuple{field("host", &R::host), field("port", &R::port),
                      field("publish", &R::publish),
                      field("orientation_correction", &R::orientation_correction)};
  }
  friend bool operator==(const VMCConfig&, const VMCConfig&) = default;
};

struct VMCConfigDefault {
  static constexpr std::string_view record_name = "VMCConfigDefault";
  // Exists only in the stored twin; VMCConfig has no such member, yet twins_match still accepts
  // the pair.
  bool gui_collapsed = true;
  std::string host = "127.0.0.1";
  std::uint16_t port = 39539;
  bool publish = true;
  bool orientation_correction = true;
  static constexpr auto fields() {
    using R = VMCConfigDefault;
    // The chained calls attach schema metadata to single fields: a display name, help text, a
    // slider from 1024 to 65535 with step 1, and the restart, real-time and hidden markers.
    return std::tuple{
        field("gui_collapsed", &R::gui_collapsed),
        field("host", &R::host).display_name("Host").steamvr_restart(),
        field("port", &R::port).help("Port of the VMC receiver").slider(1024, 65535, 1),
        field("publish", &R::publish).real_time(),
        field("orientation_correction", &R::orientation_correction).hidden()};
  }
  friend bool operator==(const VMCConfigDefault&, const VMCConfigDefault&) = default;
};

// Compile-time check that the runtime record and its stored twin describe the same fields.
static_assert(twins_match<VMCConfig, VMCConfigDefault>());

// ---- enums -------------------------------------------------------------------------------------

enum class SocketProtocol { Udp, Tcp };
// The pointer parameter only selects the overload for this enum type. The returned table maps each
// name to its enumerator.
constexpr auto describe_enum(SocketProtocol*) {
  return enum_names<SocketProtocol>({{"Udp", SocketProtocol::Udp}, {"Tcp", SocketProtocol::Tcp}});
}

// Underlying values start at 1 (P1 = 1), so each value is one more than the name's position in the
// table.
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

enum class ConnectionState { Disconnected, Connecting, Connected, Streaming, Disconnecting };
constexpr auto describe_enum(ConnectionState*) {
  using E = ConnectionState;
  return enum_names<E>({{"Disconnected", E::Disconnected},
                        {"Connecting", E::Connecting},
                        {"Connected", E::Connected},
                        {"Streaming", E::Streaming},
                        {"Disconnecting", E::Disconnecting}});
}

enum class FrameSizeDefaultVariant { Scale, Absolute };
constexpr auto describe_enum(FrameSizeDefaultVariant*) {
  using E = FrameSizeDefaultVariant;
  // with_gui sets the ButtonGroup hint on this choice; the other enum tables here do not call it.
  return enum_names<E>({{"Scale", E::Scale}, {"Absolute", E::Absolute}})
      .with_gui(ChoiceGui::ButtonGroup);
}

struct ClientFlavor {
  static constexpr std::string_view enum_name = "ClientFlavor";
  // The names match the alternatives of value by position: Store and Github carry nothing, and
  // Custom carries a string.
  static constexpr std::array variants{VariantName{"Store"}, VariantName{"Github"},
                                       VariantName{"Custom"}};
  std::variant<Unit, Unit, std::string> value;
  friend bool operator==(const ClientFlavor&, const ClientFlavor&) = default;
};

struct SocketBufferSize {
  static constexpr std::string_view enum_name = "SocketBufferSize";
  static constexpr std::array variants{VariantName{"Default"}, VariantName{"Maximum"},
                                       VariantName{"Custom"}};
  std::variant<Unit, Unit, std::uint32_t> value;
  friend bool operator==(const SocketBufferSize&, const SocketBufferSize&) = default;
};

struct FrameSizeAbsolute {
  static constexpr std::string_view record_name = "FrameSizeAbsolute";
  std::uint32_t width = 0;
  std::optional<std::uint32_t> height;
  static constexpr auto fields() {
    return std::tuple{field("width", &FrameSizeAbsolute::width),
                      field("height", &FrameSizeAbsolute::height)};
  }
  friend bool operator==(const FrameSizeAbsolute&, const FrameSizeAbsolute&) = default;
};

struct FrameSize {
  static constexpr std::string_view enum_name = "FrameSize";
  // keyed is used here only on variants whose payload is a record: Absolute here and
  // AssuredForwarding in DscpTos.
  static constexpr std::array variants{VariantName{"Scale"}, VariantName{"Absolute", keyed}};
  std::variant<float, FrameSizeAbsolute> value;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

struct DscpTosAssuredForwarding {
  static constexpr std::string_view record_name = "DscpTosAssuredForwarding";
  // Named class_ because class is a keyword; the JSON key is "class".
  std::uint8_t class_ = 0;
  DropProbability drop_probability = DropProbability::Low;
  static constexpr auto fields() {
    using R = DscpTosAssuredForwarding;
    return std::tuple{field("class", &R::class_), field("drop_probability", &R::drop_probability)};
  }
  friend bool operator==(const DscpTosAssuredForwarding&,
                         const DscpTosAssuredForwarding&) = default;
};

struct DscpTos {
  static constexpr std::string_view enum_name = "DscpTos";
  static constexpr std::array variants{VariantName{"BestEffort"}, VariantName{"ClassSelector"},
                                       VariantName{"AssuredForwarding", keyed},
                                       VariantName{"ExpeditedForwarding"}};
  // The two Unit alternatives differ only by index (0 and 3), and that index picks the variant
  // name.
  std::variant<Unit, std::uint8_t, DscpTosAssuredForwarding, Unit> value;
  friend bool operator==(const DscpTos&, const DscpTos&) = default;
};

// ---- runtime records of the connection section's shape -----------------------------------------

struct DiscoveryConfig {
  static constexpr std::string_view record_name = "DiscoveryConfig";
  bool auto_trust_clients = false;
  static constexpr auto fields() {
    return std::tuple{field("auto_trust_clients", &DiscoveryConfig::auto_trust_clients)};
  }
  friend bool operator==(const DiscoveryConfig&, const DiscoveryConfig&) = default;
};

struct DiscoveryConfigDefault {
  static constexpr std::string_view record_name = "DiscoveryConfigDefault";
  bool auto_trust_clients = false;
  static constexpr auto fields() {
    return std::tuple{field("auto_trust_clients", &DiscoveryConfigDefault::auto_trust_clients)};
  }
  friend bool operator==(const DiscoveryConfigDefault&, const DiscoveryConfigDefault&) = default;
};

struct ConnectionConfig {
  static constexpr std::string_view record_name = "ConnectionConfig";
  SocketProtocol stream_protocol{};
  Switch<DiscoveryConfig> client_discovery;
  ClientFlavor wired_client_type;
  bool wired_client_autolaunch = false, enable_on_connect_script = false,
       enable_on_disconnect_script = false, allow_untrusted_http = false,
       avoid_video_glitching = false;
  std::int32_t packet_size = 0;
  std::uint16_t stream_port = 0, web_server_port = 0, osc_local_port = 0;
  SocketBufferSize server_send_buffer_bytes, server_recv_buffer_bytes, client_send_buffer_bytes,
      client_recv_buffer_bytes;
  Usize max_queued_server_video_frames, statistics_history_size;
  std::uint64_t minimum_idr_interval_ms = 0;
  std::optional<DscpTos> dscp;
  // Twenty bindings, in member order.
  static constexpr auto fields() {
    using R = ConnectionConfig;
    return std::tuple{field("stream_protocol", &R::stream_protocol),
                      field("client_discovery", &R::client_discovery),
                      field("wired_client_type", &R::wired_client_type),
                      field("wired_client_autolaunch", &R::wired_client_autolaunch),
                      field("enable_on_connect_script", &R::enable_on_connect_script),
                      field("enable_on_disconnect_script", &R::enable_on_disconnect_script),
                      field("allow_untrusted_http", &R::allow_untrusted_http),
                      field("avoid_video_glitching", &R::avoid_video_glitching),
                      field("packet_size", &R::packet_size),
                      field("stream_port", &R::stream_port),
                      field("web_server_port", &R::web_server_port),
                      field("osc_local_port", &R::osc_local_port),
                      field("server_send_buffer_bytes", &R::server_send_buffer_bytes),
                      field("server_recv_buffer_bytes", &R::server_recv_buffer_bytes),
                      field("client_send_buffer_bytes", &R::client_send_buffer_bytes),
                      field("client_recv_buffer_bytes", &R::client_recv_buffer_bytes),
                      field("max_queued_server_video_frames", &R::max_queued_server_video_frames),
                      field("statistics_history_size", &R::statistics_history_size),
                      field("minimum_idr_interval_ms", &R::minimum_idr_interval_ms),
                      field("dscp", &R::dscp)};
  }
  friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

// ---- a runtime record holding every value kind -------------------------------------------------

struct AllKinds {
  static constexpr std::string_view record_name = "AllKinds";
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  Usize count;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  std::string text;
  IpAddress address;
  std::optional<IpAddress> current_ip;
  IpAddressSet manual_ips;
  SemVer version;
  std::array<float, 3> offset{};
  // A pair of a string and arbitrary Json.
  std::pair<std::string, Json> pair;
  std::vector<std::string> list;
  Json any;
  std::map<std::string, DiscoveryConfig> clients;
  VMCConfig nested;
  ConnectionState state{};
  FrameSize frame;
  Switch<VMCConfig> vmc;
  static constexpr auto fields() {
    using R = AllKinds;
    return std::tuple{field("flag", &R::flag),
                      field("u8", &R::u8),
                      field("u16", &R::u16),
                      field("u32", &R::u32),
                      field("u64", &R::u64),
                      field("count", &R::count),
                      field("i32", &R::i32),
                      field("i64", &R::i64),
                      field("f32", &R::f32),
                      field("text", &R::text),
                      field("address", &R::address),
                      field("current_ip", &R::current_ip),
                      field("manual_ips", &R::manual_ips),
                      field("version", &R::version),
                      field("offset", &R::offset),
                      field("pair", &R::pair),
                      field("list", &R::list),
                      field("any", &R::any),
                      field("clients", &R::clients),
                      field("nested", &R::nested),
                      field("state", &R::state),
                      field("frame", &R::frame),
                      field("vmc", &R::vmc)};
  }
  friend bool operator==(const AllKinds&, const AllKinds&) = default;
};

// ---- stored shape: twins and every container ---------------------------------------------------

struct FrameSizeAbsoluteDefault {
  static constexpr std::string_view record_name = "FrameSizeAbsoluteDefault";
  std::uint32_t width = 1920;
  OptionalDefault<std::uint32_t> height;
  static constexpr auto fields() {
    using R = FrameSizeAbsoluteDefault;
    return std::tuple{field("width", &R::width).suffix("px"),
                      field("height", &R::height).suffix("px")};
  }
  friend bool operator==(const FrameSizeAbsoluteDefault&,
                         const FrameSizeAbsoluteDefault&) = default;
};

// Stored form of the FrameSize choice. It has one member per variant, named exactly after that
// variant (Scale, Absolute), plus the selected variant. It is the same shape as the {"Custom":…,
// "variant":…} JSON checked in the connection tests.
struct FrameSizeDefault {
  static constexpr std::string_view record_name = "FrameSizeDefault";
  float Scale = 0.75f;
  FrameSizeAbsoluteDefault Absolute;
  FrameSizeDefaultVariant variant = FrameSizeDefaultVariant::Scale;
  static constexpr auto fields() {
    using R = FrameSizeDefault;
    // The slider step is given as double(0.01f), the float step widened, not as 0.01.
    return std::tuple{field("Scale", &R::Scale).slider(0.25, 2.0, double(0.01f)),
                      field("Absolute", &R::Absolute), field("variant", &R::variant)};
  }
  friend bool operator==(const FrameSizeDefault&, const FrameSizeDefault&) = default;
};

// Stored form of a binding target: the destination text and its binary conditions.
struct ButtonBindingTargetDefault {
  static constexpr std::string_view record_name = "ButtonBindingTargetDefault";
  std::string destination;
  // binary_conditions is wrapped in VectorDefault.
  VectorDefault<std::string> binary_conditions;
  static constexpr auto fields() {
    using R = ButtonBindingTargetDefault;
    return std::tuple{field("destination", &R::destination),
                      field("binary_conditions", &R::binary_conditions)};
  }
  friend bool operator==(const ButtonBindingTargetDefault&,
                         const ButtonBindingTargetDefault&) = default;
};

// Gathers one field of each stored wrapper kind. packet_size defaults to -1, a negative stored
// default.
struct StoredKinds {
  static constexpr std::string_view record_name = "StoredKinds";
  bool gui_collapsed = false;
  float gamma = 0.1f;
  std::int32_t packet_size = -1;
  SwitchDefault<std::uint64_t> max_throughput_mbps;
  SwitchDefault<VMCConfigDefault> vmc;
  SwitchDefault<DiscoveryConfigDefault> client_discovery;
  OptionalDefault<std::uint32_t> height;
  ArrayDefault<float, 3> position_offset;
  VectorDefault<std::string> button_set;
  // Nests four wrappers: an optional dictionary of vectors of binding-target records.
  OptionalDefault<DictionaryDefault<VectorDefault<ButtonBindingTargetDefault>>> button_mappings;
  FrameSizeDefault frame_size;
  static constexpr auto fields() {
    using R = StoredKinds;
    return std::tuple{field("gui_collapsed", &R::gui_collapsed),
                      field("gamma", &R::gamma),
                      field("packet_size", &R::packet_size),
                      field("max_throughput_mbps", &R::max_throughput_mbps).suffix("Mbps"),
                      field("vmc", &R::vmc),
                      field("client_discovery", &R::client_discovery),
                      field("height", &R::height),
                      field("position_offset", &R::position_offset).suffix("m"),
                      field("button_set", &R::button_set),
                      field("button_mappings", &R::button_mappings),
                      field("frame_size", &R::frame_size)};
  }
  friend bool operator==(const StoredKinds&, const StoredKinds&) = default;
};

// DiscoveryConfig pairs with its own stored twin but not with VMCConfigDefault, whose keys differ.
static_assert(twins_match<DiscoveryConfig, DiscoveryConfigDefault>());
static_assert(!twins_match<DiscoveryConfig, VMCConfigDefault>());

}  // namespace quor::session::test
