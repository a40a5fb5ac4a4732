#pragma once

// The settings engine. Every settings and session record is declared once, as a struct with a
// field table beside it; the engine derives from that table the object-form and array-form
// readers, the record entry, the stored-form writer, the schema node and every error text.
//
// Declaring a record:
//
//   struct VMCConfigDefault {
//     static constexpr std::string_view record_name = "VMCConfigDefault";
//     bool gui_collapsed = false;               // collapsible twins lead with it
//     std::string host;
//     std::uint16_t port = 0;
//     static constexpr auto fields() {
//       using R = VMCConfigDefault;
//       return std::tuple{
//           field("gui_collapsed", &R::gui_collapsed),
//           field("host", &R::host).display_name("Host").steamvr_restart(),
//           field("port", &R::port).help("OSC port").slider(1024, 65535, 1),
//       };
//     }
//     friend bool operator==(const VMCConfigDefault&, const VMCConfigDefault&) = default;
//   };
//
// The table's order is the declaration order of both JSON forms. A member of kind
// std::optional<T> may be absent from the object form. Member kinds: bool, std::uint8_t,
// std::uint16_t, std::uint32_t, std::uint64_t, Usize (a count, "usize"), std::int32_t,
// std::int64_t, float, std::string, IpAddress, IpAddressSet, SemVer, std::array<float, 3>,
// std::pair<std::string, T>, std::vector<T>, std::optional<T>, std::map<std::string, T>,
// Json (any value), records, enums, Switch<T>, and the stored containers OptionalDefault<T>,
// SwitchDefault<T>, ArrayDefault<T, N>, VectorDefault<T>, DictionaryDefault<T>.
//
// Declaring a unit-only enum (enumerators may carry declared numbers):
//
//   enum class SocketProtocol { Udp, Tcp };
//   constexpr auto describe_enum(SocketProtocol*) {
//     return enum_names<SocketProtocol>({{"Udp", SocketProtocol::Udp}, {"Tcp",
//     SocketProtocol::Tcp}});
//   }
//
// `describe_enum` sits in the enum's namespace (found by argument-dependent lookup). Append
// `.with_gui(ChoiceGui::DropDown)` to the table and `.help(...)` to a name for the schema.
//
// Declaring an enum whose variants carry data: alternative i of `value` is variant i's data,
// Unit when it carries none; `keyed` marks a struct variant (a record read from an object).
//
//   struct FrameSize {
//     static constexpr std::string_view enum_name = "FrameSize";
//     static constexpr std::array variants{VariantName{"Scale"}, VariantName{"Absolute", keyed}};
//     std::variant<float, FrameSizeAbsolute> value;
//   };
//
// The stored twin of an enum is a plain record whose last field is `variant` (of the
// DefaultVariant enum); the schema builder turns such a record into a choice node.
//
// A stored twin is declared beside its runtime record with
// `static_assert(twins_match<VMCConfig, VMCConfigDefault>());` so their keys stay in step.
//
// Use: read<T>(Json) and read_text<T>(text) throw ReadError; write(stored) gives its JSON;
// build_schema(stored) its schema node.

#include "quor/session/engine/declare.h"
#include "quor/session/engine/read.h"
#include "quor/session/engine/schema.h"
#include "quor/session/engine/write.h"
