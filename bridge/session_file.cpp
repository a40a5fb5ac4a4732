// The session file as the bridge reads and edits it before the core starts.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>

#include "bridge/bridge.h"
#include "quor/common/wire.h"
#include "quor/server_io/files.h"
#include "quor/session/engine/read.h"
#include "quor/session/session.h"

namespace kestrova::bridge {
namespace {

// Joined below the home folder by default_data_dir.
constexpr const char* kDataFolder = "Library/Application Support/Kestrova/QUOR";
// Used when the variable is unset, not UTF-8, not plain digits, or overflows.
constexpr std::uint64_t kDefaultAudioBufferMs = 250;
// Applied to both the send buffer and the receive buffer.
constexpr std::uint64_t kSocketBufferBytes = 4'000'000;
// Kept in the session file's folder, beside it.
constexpr const char* kInvalidSessionFile = "session_invalid.json";
// The session names the user's headsets and their addresses.
constexpr mode_t kPrivateMode = 0600;

// Returns the whole file as raw bytes, nullopt when it cannot be opened or the read fails; an
// empty file gives an empty string.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A value that is not valid UTF-8 is treated as unset.
std::optional<std::string> unicode_env(const EnvFn& env, const char* name) {
  auto value = env(name);
  if (value && !quor::common::valid_utf8(*value)) return std::nullopt;
  return value;
}

// The member at `path` below `root`, objects made on the way (over null, or over any other
// kind, which the core could not read there anyway).
Json& member_at(Json& root, std::initializer_list<const char*> path) {
  // Any non-object on the way is replaced by an empty object and its value is lost: root {"a":5}
  // with path a, b becomes {"a":{"b":null}}, and the null is returned.
  Json* at = &root;
  for (const char* step : path) {
    if (!at->is_object()) *at = Json::object();
    at = &(*at)[step];
  }
  return *at;
}

// Accepts an optional leading '+' and then digits only: "+300" gives 300, while "-5", " 300" or ""
// give 250.
std::uint64_t audio_buffer_ms(const std::optional<std::string>& text) {
  if (!text) return kDefaultAudioBufferMs;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultAudioBufferMs;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultAudioBufferMs;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks that value·10 + digit still fits in 64 bits before computing it.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return kDefaultAudioBufferMs;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Only ASCII letters are folded; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Creates `dir` and its missing parents private to the user; existing folders keep their mode.
void make_private_dirs(const std::filesystem::path& dir) {
  // Builds the path one component at a time: /a/b tries "/", "/a", "/a/b". Creation stops at the
  // first failure other than already existing.
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

// Out-of-range doubles become infinities rather than undefined casts.
float to_f32(double value) {
  // NaN passes both tests and reaches the cast.
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace

std::optional<Json> parse_session_text(std::string_view text) {
  // The settings reader's parser: it refuses nesting past its depth limit before building
  // anything, so a hostile file can neither exhaust the stack here nor in a later dump.
  try {
    // Any exception from the parser counts as unreadable text.
    return quor::session::parse_json_text(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_session_json(const Layout& layout) {
  // A missing or unreadable file gives nullopt, the same as unparsable text.
  const auto text = read_text(quor::common::session_file_path(layout));
  if (!text) return std::nullopt;
  return parse_session_text(*text);
}

std::optional<std::string> process_env(const char* name) {
  // A variable set to an empty string is present and returned as "".
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> default_data_dir() {
  std::string home;
  // An empty HOME counts as unset and falls back to the password database.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    // A lookup failure or a missing entry leaves home empty, and the result is nullopt.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / kDataFolder;
}

// Executables, configuration and logs all share the one data folder.
Layout resolve_data_layout(const std::filesystem::path& data_dir) {
  Layout layout;
  layout.executables_dir = data_dir;
  layout.config_dir = data_dir;
  layout.log_dir = data_dir;
  return layout;
}

void patch_session_json(Json& session, const EnvFn& env) {
  // Set on every patch, whatever the file held.
  member_at(session, {"session_settings", "connection", "client_discovery", "content",
                      "auto_trust_clients"}) = true;

  const auto protocol = unicode_env(env, "KESTROVA_QUOR_PROTOCOL");
  // Udp only for "udp" in any case; anything else, or an unset variable, gives Tcp.
  member_at(session, {"session_settings", "connection", "stream_protocol", "variant"}) =
      protocol && equals_ignoring_ascii_case(*protocol, "udp") ? "Udp" : "Tcp";

  const auto device = unicode_env(env, "KESTROVA_QUOR_AUDIO_DEVICE");
  // A nonempty device name enables game audio and selects the device by a substring of its name.
  if (device && !device->empty()) {
    member_at(session, {"session_settings", "audio", "game_audio", "enabled"}) = true;
    member_at(session, {"session_settings", "audio", "game_audio", "content", "device", "set"}) =
        true;
    member_at(session, {"session_settings", "audio", "game_audio", "content", "device", "content",
                        "variant"}) = "NameSubstring";
    member_at(session, {"session_settings", "audio", "game_audio", "content", "device", "content",
                        "NameSubstring"}) = *device;
    // The buffer setting is written only when a device is set.
    member_at(session, {"session_settings", "audio", "game_audio", "content", "buffering",
                        "average_buffering_ms"}) =
        audio_buffer_ms(unicode_env(env, "KESTROVA_QUOR_AUDIO_BUFFER_MS"));
  } else {
    // The other game-audio fields are left as they were.
    member_at(session, {"session_settings", "audio", "game_audio", "enabled"}) = false;
  }

  const auto wired = env("KESTROVA_QUOR_WIRED");
  // Read raw and matched only against exactly "1".
  if (wired && *wired == "1") {
    Json& clients = member_at(session, {"client_connections"});
    if (!clients.is_object()) clients = Json::object();
    // An existing wired entry is kept as it stands, trust and state included.
    if (!clients.contains("client.wired")) {
      clients["client.wired"] = Json{{"display_name", "Wired"},
                                     {"current_ip", nullptr},
                                     {"manual_ips", Json::array()},
                                     {"trusted", true},
                                     {"connection_state", "Disconnected"}};
    }
  } else if (auto it = session.find("client_connections"); it != session.end() && it->is_object()) {
    // The wired entry is removed when wired mode is off.
    it->erase("client.wired");
  }

  // Both socket buffers get the same custom size.
  for (const char* buffer : {"server_send_buffer_bytes", "server_recv_buffer_bytes"}) {
    member_at(session, {"session_settings", "connection", buffer, "variant"}) = "Custom";
    member_at(session, {"session_settings", "connection", buffer, "Custom"}) = kSocketBufferBytes;
  }
  member_at(session, {"session_settings", "video", "preferred_codec", "variant"}) = "Hevc";
  member_at(session, {"session_settings", "video", "foveated_encoding", "enabled"}) = false;
}

std::string patched_session_text(const std::optional<std::string>& text, const EnvFn& env) {
  std::optional<Json> session;
  if (text) session = parse_session_text(*text);
  // A missing, unparsable or non-object text is replaced by the default session, serialised to
  // JSON.
  if (!session || !session->is_object()) {
    session = quor::session::write(quor::session::default_session());
  }
  patch_session_json(*session, env);
  // Sorted keys and two-space indentation; no line feed after the last brace.
  return session->dump(2);
}

void patch_session_file(const Layout& layout, const EnvFn& env) {
  make_private_dirs(layout.config_dir);
  const auto path = quor::common::session_file_path(layout);
  const auto text = read_text(path);
  // An empty or missing file is not kept aside; it is simply replaced.
  if (text && !text->empty()) {
    const auto parsed = parse_session_text(*text);
    if (!parsed || !parsed->is_object()) {
      // The default session replaces it below; the user's bytes are kept beside it, as the
      // core keeps a file it cannot read.
      const auto invalid = path.parent_path() / kInvalidSessionFile;
      // Each unreadable file overwrites the previously kept copy.
      if (const auto kept = quor::server_io::write_file_atomically(invalid, *text, kPrivateMode);
          !kept.ok()) {
        std::cerr << "QUOR: cannot keep the unreadable session file as " << invalid.string() << ": "
                  << *kept.error << '\n';
      }
    }
  }
  // The patched text is written even when keeping the old bytes failed; errors go only to stderr.
  const auto written =
      quor::server_io::write_file_atomically(path, patched_session_text(text, env), kPrivateMode);
  if (!written.ok()) {
    std::cerr << "QUOR: cannot write the session file " << path.string() << ": " << *written.error
              << '\n';
  }
}

Json read_openvr_config(const Layout& layout) {
  const auto session = read_session_json(layout);
  // Gives JSON null when there is no readable session object.
  if (!session || !session->is_object()) return nullptr;
  const auto it = session->find("openvr_config");
  return it == session->end() ? Json(nullptr) : *it;
}

bool json_strict_equal(const Json& a, const Json& b) {
  // Unsigned, signed and floating-point numbers are distinct types here.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      // Objects match when they have the same key count and each key's value matches strictly.
      if (other == b.end() || !json_strict_equal(*it, *other)) return false;
    }
    return true;
  }
  // Scalars of the same type are compared with ==.
  return a == b;
}

std::vector<std::string> streaming_client_names(const Layout& layout) {
  std::vector<std::string> names;
  const auto session = read_session_json(layout);
  if (!session || !session->is_object()) return names;
  const auto clients = session->find("client_connections");
  if (clients == session->end() || !clients->is_object()) return names;
  for (const auto& entry : *clients) {  // object members iterate in key order
    if (!entry.is_object()) continue;
    const auto state = entry.find("connection_state");
    const auto name = entry.find("display_name");
    // Only entries in the Streaming state that have a string display name are counted.
    if (state != entry.end() && *state == "Streaming" && name != entry.end() && name->is_string()) {
      names.push_back(name->get<std::string>());
    }
  }
  return names;
}

std::optional<float> openvr_refresh_rate(const Layout& layout) {
  const Json config = read_openvr_config(layout);
  if (!config.is_object()) return std::nullopt;
  const auto rate = config.find("refresh_rate");
  if (rate == config.end() || !rate->is_number()) return std::nullopt;
  // Integers are converted exactly as far as float allows; doubles go through to_f32 so that
  // out-of-range values become infinities.
  if (rate->is_number_unsigned()) return static_cast<float>(rate->get<std::uint64_t>());
  if (rate->is_number_integer()) return static_cast<float>(rate->get<std::int64_t>());
  return to_f32(rate->get<double>());
}

}  // namespace kestrova::bridge
