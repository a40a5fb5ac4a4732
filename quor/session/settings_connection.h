/*
 * Runtime records hold exactly the values the core reads, and each Default twin adds the shipped
 * defaults and the GUI metadata (labels, help text, slider ranges, suffixes). Data-less choices
 * such as SocketProtocol are plain enums at runtime, while choices with data are std::variant
 * records whose alternative positions line up with their `variants` names; bounded_for_use depends
 * on those positions when it reaches into DscpTos. The runtime initialisers are zeros and false
 * rather than defaults, and bounded_for_use is the only code in this file that brings out-of-range
 * values back into bounds, for example a stored packet_size of 0 becoming 19.
 */
#pragma once

// Connection settings: stream transport, discovery and trust, the wired client, ports, socket
// buffers, the video send queue and the DSCP mark of the core's sockets. Runtime forms and
// stored twins (suffix Default); a stored choice keeps every variant's data beside `variant`.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quor/session/drop_probability.h"
#include "quor/session/settings_engine.h"

namespace quor::session {

// ---- socket protocol ------------------------------------------------------------------------

enum class SocketProtocol { Udp, Tcp };
// No variant carries data, so the runtime form is a plain enum rather than a variant record.
constexpr auto describe_enum(SocketProtocol*) {
  using E = SocketProtocol;
  return enum_names<E>({{"Udp", E::Udp}, {"Tcp", E::Tcp}});
}

enum class SocketProtocolDefaultVariant { Udp, Tcp };
constexpr auto describe_enum(SocketProtocolDefaultVariant*) {
  using E = SocketProtocolDefaultVariant;
  return enum_names<E>({EnumName<E>("Udp", E::Udp).display_name("UDP"),
                        EnumName<E>("Tcp", E::Tcp).display_name("TCP")})
      .with_gui(ChoiceGui::ButtonGroup);
}

// The stored twin wraps the enum in a record whose only field is `variant`, defaulting to UDP.
struct SocketProtocolDefault {
  static constexpr std::string_view record_name = "SocketProtocolDefault";
  SocketProtocolDefaultVariant variant = SocketProtocolDefaultVariant::Udp;
  static constexpr auto fields() {
    return std::tuple{field("variant", &SocketProtocolDefault::variant)};
  }
  friend bool operator==(const SocketProtocolDefault&, const SocketProtocolDefault&) = default;
};

// ---- wired client flavour -------------------------------------------------------------------

struct ClientFlavor {
  static constexpr std::string_view enum_name = "ClientFlavor";
  // Store and Github carry no data; Custom is at index 2 and carries a string, so the order must
  // match the alternatives of `value`.
  static constexpr std::array variants{VariantName{"Store"}, VariantName{"Github"},
                                       VariantName{"Custom"}};
  // Index 0 and 1 are both Unit, so they can only be told apart by index, not by type.
  std::variant<Unit, Unit, std::string> value;
  friend bool operator==(const ClientFlavor&, const ClientFlavor&) = default;
};

enum class ClientFlavorDefaultVariant { Store, Github, Custom };
constexpr auto describe_enum(ClientFlavorDefaultVariant*) {
  using E = ClientFlavorDefaultVariant;
  return enum_names<E>({{"Store", E::Store}, {"Github", E::Github}, {"Custom", E::Custom}});
}

struct ClientFlavorDefault {
  static constexpr std::string_view record_name = "ClientFlavorDefault";
  // The Custom text is kept even while another variant is selected, so switching back restores it.
  std::string Custom = "quor.client";
  // Store is only the initialiser's value; build_default_settings sets the flavour from the
  // build's version channel.
  ClientFlavorDefaultVariant variant = ClientFlavorDefaultVariant::Store;
  static constexpr auto fields() {
    using R = ClientFlavorDefault;
    return std::tuple{field("Custom", &R::Custom), field("variant", &R::variant)};
  }
  friend bool operator==(const ClientFlavorDefault&, const ClientFlavorDefault&) = default;
};

// ---- socket buffer size ---------------------------------------------------------------------

struct SocketBufferSize {
  static constexpr std::string_view enum_name = "SocketBufferSize";
  // Default and Maximum carry no data; Custom at index 2 carries a byte count.
  static constexpr std::array variants{VariantName{"Default"}, VariantName{"Maximum"},
                                       VariantName{"Custom"}};
  // The two Unit alternatives are distinguished only by index.
  std::variant<Unit, Unit, std::uint32_t> value;
  friend bool operator==(const SocketBufferSize&, const SocketBufferSize&) = default;
};

enum class SocketBufferSizeDefaultVariant { Default, Maximum, Custom };
constexpr auto describe_enum(SocketBufferSizeDefaultVariant*) {
  using E = SocketBufferSizeDefaultVariant;
  return enum_names<E>({{"Default", E::Default}, {"Maximum", E::Maximum}, {"Custom", E::Custom}});
}

struct SocketBufferSizeDefault {
  static constexpr std::string_view record_name = "SocketBufferSizeDefault";
  // The custom byte count is kept while Maximum is selected, so choosing Custom starts from 100000
  // B.
  std::uint32_t Custom = 100000;
  // Each of the four socket buffer fields in ConnectionConfigDefault starts from this same twin,
  // so all default to Maximum.
  SocketBufferSizeDefaultVariant variant = SocketBufferSizeDefaultVariant::Maximum;
  static constexpr auto fields() {
    using R = SocketBufferSizeDefault;
    return std::tuple{field("Custom", &R::Custom).suffix("B"), field("variant", &R::variant)};
  }
  friend bool operator==(const SocketBufferSizeDefault&, const SocketBufferSizeDefault&) = default;
};

// ---- DSCP -----------------------------------------------------------------------------------

struct DropProbabilityDefault {
  static constexpr std::string_view record_name = "DropProbabilityDefault";
  // Low drop probability is the default inside the assured-forwarding choice.
  DropProbabilityDefaultVariant variant = DropProbabilityDefaultVariant::Low;
  static constexpr auto fields() {
    return std::tuple{field("variant", &DropProbabilityDefault::variant)};
  }
  friend bool operator==(const DropProbabilityDefault&, const DropProbabilityDefault&) = default;
};

struct DscpTosAssuredForwarding {
  static constexpr std::string_view record_name = "DscpTosAssuredForwarding";
  // Named class_ because `class` is a C++ keyword; the field is still listed as "class".
  std::uint8_t class_ = 0;
  // Runtime initialisers are class 0 and Low; class 0 names no assured-forwarding class, which
  // bounded_for_use raises to 1.
  DropProbability drop_probability = DropProbability::Low;
  static constexpr auto fields() {
    using R = DscpTosAssuredForwarding;
    return std::tuple{field("class", &R::class_), field("drop_probability", &R::drop_probability)};
  }
  friend bool operator==(const DscpTosAssuredForwarding&,
                         const DscpTosAssuredForwarding&) = default;
};

struct DscpTosAssuredForwardingDefault {
  static constexpr std::string_view record_name = "DscpTosAssuredForwardingDefault";
  // Defaults to class 4, the top of the 1 to 4 slider range.
  std::uint8_t class_ = 4;
  DropProbabilityDefault drop_probability;
  static constexpr auto fields() {
    using R = DscpTosAssuredForwardingDefault;
    return std::tuple{field("class", &R::class_).slider(1, 4),
                      field("drop_probability", &R::drop_probability)};
  }
  friend bool operator==(const DscpTosAssuredForwardingDefault&,
                         const DscpTosAssuredForwardingDefault&) = default;
};

struct DscpTos {
  static constexpr std::string_view enum_name = "DscpTos";
  // Position order matters: bounded_for_use reads index 1 as ClassSelector and index 2 as
  // AssuredForwarding.
  static constexpr std::array variants{VariantName{"BestEffort"}, VariantName{"ClassSelector"},
                                       VariantName{"AssuredForwarding", keyed},
                                       VariantName{"ExpeditedForwarding"}};
  // BestEffort and ExpeditedForwarding share the type Unit and differ only by index; ClassSelector
  // carries a class number and AssuredForwarding a class with its drop probability.
  std::variant<Unit, std::uint8_t, DscpTosAssuredForwarding, Unit> value;
  friend bool operator==(const DscpTos&, const DscpTos&) = default;
};

// Same names and order as the runtime `variants`, so each enumerator names the alternative at its
// own position.
enum class DscpTosDefaultVariant { BestEffort, ClassSelector, AssuredForwarding,
                                   ExpeditedForwarding };
constexpr auto describe_enum(DscpTosDefaultVariant*) {
  using E = DscpTosDefaultVariant;
  return enum_names<E>({{"BestEffort", E::BestEffort},
                        {"ClassSelector", E::ClassSelector},
                        {"AssuredForwarding", E::AssuredForwarding},
                        {"ExpeditedForwarding", E::ExpeditedForwarding}});
}

struct DscpTosDefault {
  static constexpr std::string_view record_name = "DscpTosDefault";
  // Kept at 7, the top of its 1 to 7 slider, even while another variant is selected.
  std::uint8_t ClassSelector = 7;
  DscpTosAssuredForwardingDefault AssuredForwarding;
  // ExpeditedForwarding is the default variant, but it only takes effect when the optional dscp
  // field is set.
  DscpTosDefaultVariant variant = DscpTosDefaultVariant::ExpeditedForwarding;
  static constexpr auto fields() {
    using R = DscpTosDefault;
    return std::tuple{field("ClassSelector", &R::ClassSelector).slider(1, 7),
                      field("AssuredForwarding", &R::AssuredForwarding),
                      field("variant", &R::variant)};
  }
  friend bool operator==(const DscpTosDefault&, const DscpTosDefault&) = default;
};

// ---- discovery ------------------------------------------------------------------------------

struct DiscoveryConfig {
  static constexpr std::string_view record_name = "DiscoveryConfig";
  // Runtime initialiser; the stored twin also defaults to false.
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
    return std::tuple{field("auto_trust_clients", &DiscoveryConfigDefault::auto_trust_clients)
                          .help("Allow untrusted clients to connect without confirmation. This "
                                "is not recommended for security reasons.")};
  }
  friend bool operator==(const DiscoveryConfigDefault&, const DiscoveryConfigDefault&) = default;
};

// ---- the section ----------------------------------------------------------------------------

struct ConnectionConfig {
  static constexpr std::string_view record_name = "ConnectionConfig";
  // The runtime initialisers in this record are zeros and false; the shipped defaults live in
  // ConnectionConfigDefault.
  SocketProtocol stream_protocol = SocketProtocol::Udp;
  // Switch lets discovery be turned off while keeping its auto-trust setting.
  Switch<DiscoveryConfig> client_discovery;
  ClientFlavor wired_client_type;
  bool wired_client_autolaunch = false, enable_on_connect_script = false,
       enable_on_disconnect_script = false, allow_untrusted_http = false,
       avoid_video_glitching = false;
  // Signed, so a stored negative size is possible; bounded_for_use clamps it to at least 19.
  std::int32_t packet_size = 0;
  // Zero is only the runtime initialiser; the stored defaults are 9944, 8082 and 9942.
  std::uint16_t stream_port = 0, web_server_port = 0, osc_local_port = 0;
  // One SocketBufferSize per direction and side, so each of the four can be Default, Maximum or a
  // custom byte count independently.
  SocketBufferSize server_send_buffer_bytes, server_recv_buffer_bytes, client_send_buffer_bytes,
      client_recv_buffer_bytes;
  // A zero here would leave the video queue or statistics history with no room; bounded_for_use
  // raises each to 1.
  Usize max_queued_server_video_frames = 0, statistics_history_size = 0;
  std::uint64_t minimum_idr_interval_ms = 0;
  // std::nullopt leaves the core's sockets without a DSCP mark.
  std::optional<DscpTos> dscp;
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

struct ConnectionConfigDefault {
  static constexpr std::string_view record_name = "ConnectionConfigDefault";
  SocketProtocolDefault stream_protocol;
  // Discovery is enabled by default, with auto-trust off inside it.
  SwitchDefault<DiscoveryConfigDefault> client_discovery{true, {}};
  ClientFlavorDefault wired_client_type;
  // Autolaunch of the wired client is on by default; the other script and HTTP switches are off.
  bool wired_client_autolaunch = true, enable_on_connect_script = false,
       enable_on_disconnect_script = false, allow_untrusted_http = false,
       avoid_video_glitching = false;
  // 1400 B sits within the 1024 to 65507 slider range and within the range bounded_for_use
  // enforces.
  std::int32_t packet_size = 1400;
  std::uint16_t stream_port = 9944, web_server_port = 8082, osc_local_port = 9942;
  SocketBufferSizeDefault server_send_buffer_bytes, server_recv_buffer_bytes,
      client_send_buffer_bytes, client_recv_buffer_bytes;
  // Defaults of 1024 queued frames and 256 frames of statistics history.
  Usize max_queued_server_video_frames = 1024, statistics_history_size = 256;
  // 100 ms lies inside the 5 to 1000 ms slider range set below.
  std::uint64_t minimum_idr_interval_ms = 100;
  // The stored form of the optional DSCP mark, wrapping DscpTosDefault so all variant data is
  // kept.
  OptionalDefault<DscpTosDefault> dscp;
  static constexpr auto fields() {
    using R = ConnectionConfigDefault;
    return std::tuple{
        field("stream_protocol", &R::stream_protocol)
            .help("UDP: Faster, but less stable than TCP. Try this if your network is well "
                  "optimized and free of interference.\nTCP: Slower than UDP, but more stable. "
                  "Pick this if you experience video or audio stutters with UDP."),
        field("client_discovery", &R::client_discovery),
        field("wired_client_type", &R::wired_client_type)
            .help("Which release type of client should QUOR look for when establishing a "
                  "wired connection."),
        field("wired_client_autolaunch", &R::wired_client_autolaunch)
            .help("Wether QUOR should try to automatically launch the client when "
                  "establishing a wired connection."),
        field("enable_on_connect_script", &R::enable_on_connect_script)
            .help("If on_connect.sh exists alongside session.json, it will be run on headset "
                  "connect. Env var ACTION will be set to `connect`."),
        field("enable_on_disconnect_script", &R::enable_on_disconnect_script)
            .help("If on_disconnect.sh exists alongside session.json, it will be run on "
                  "headset disconnect. Env var ACTION will be set to `disconnect`.")
            .real_time(),
        field("allow_untrusted_http", &R::allow_untrusted_http)
            .help("Allow cross-origin browser requests to control QUOR settings remotely.")
            .real_time(),
        field("avoid_video_glitching", &R::avoid_video_glitching)
            .help("If the client, server or the network discarded one packet, discard "
                  "packets until a IDR packet is found."),
        field("packet_size", &R::packet_size).slider(1024, 65507, {}, true).suffix("B"),
        field("stream_port", &R::stream_port),
        field("web_server_port", &R::web_server_port),
        field("osc_local_port", &R::osc_local_port),
        field("server_send_buffer_bytes", &R::server_send_buffer_bytes)
            .display_name("Streamer send buffer size"),
        field("server_recv_buffer_bytes", &R::server_recv_buffer_bytes)
            .display_name("Streamer receive buffer size"),
        field("client_send_buffer_bytes", &R::client_send_buffer_bytes)
            .display_name("Client send buffer size"),
        field("client_recv_buffer_bytes", &R::client_recv_buffer_bytes)
            .display_name("Client receive buffer size"),
        field("max_queued_server_video_frames", &R::max_queued_server_video_frames)
            .help("The server discards video packets if it can't push them to the network.\n"
                  "This could happen on TCP. A IDR frame is requested in this case."),
        field("statistics_history_size", &R::statistics_history_size).suffix(" frames"),
        field("minimum_idr_interval_ms", &R::minimum_idr_interval_ms)
            .display_name("Minimum IDR interval")
            .slider(5, 1000, 5)
            .suffix("ms")
            .steamvr_restart(),
        field("dscp", &R::dscp)};
  }
  friend bool operator==(const ConnectionConfigDefault&, const ConnectionConfigDefault&) = default;
};

// The connection values as the core may use them. Stored values are not range-checked (the GUI
// limits are not enforced on a session file), yet the core divides by the packet payload, sizes
// its video queue and statistics history by these counts and shifts the DSCP class into the
// type-of-service byte: a packet must exceed its 18-byte prefix and fit a UDP datagram, the
// counts must be at least 1, and DSCP classes must name a real class.
inline ConnectionConfig bounded_for_use(ConnectionConfig c) {
  // 19 leaves at least one payload byte after the 18-byte prefix, and 65507 is the largest UDP
  // payload over IPv4 (65535 minus 20 IP and 8 UDP header bytes). Examples: 0 becomes 19, 70000
  // becomes 65507, 1400 stays 1400.
  c.packet_size = std::clamp<std::int32_t>(c.packet_size, 19, 65507);
  // A stored 0 becomes 1 so the video queue can hold at least one frame; any positive count is
  // kept.
  c.max_queued_server_video_frames = std::max<std::uint64_t>(c.max_queued_server_video_frames, 1);
  // Same rule for the statistics history: 0 becomes 1, larger values are kept.
  c.statistics_history_size = std::max<std::uint64_t>(c.statistics_history_size, 1);
  // When dscp is absent nothing is changed and no mark is applied.
  if (c.dscp) {
    // Index 1 is ClassSelector: a class of 0 becomes 1 and 9 becomes 7, matching the 1 to 7 GUI
    // slider.
    if (auto* cs = std::get_if<1>(&c.dscp->value)) *cs = std::clamp<std::uint8_t>(*cs, 1, 7);
    // Index 2 is AssuredForwarding: a class of 0 becomes 1 and 5 becomes 4; the drop probability
    // is left as stored.
    if (auto* af = std::get_if<2>(&c.dscp->value))
      af->class_ = std::clamp<std::uint8_t>(af->class_, 1, 4);
  }
  // `c` was taken by value, so the caller's record is unchanged and only this returned copy is
  // bounded.
  return c;
}

}  // namespace quor::session
