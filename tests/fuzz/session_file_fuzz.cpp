// libFuzzer target for the bridge's start-up patch of the session file: any bytes as
// session.json, the encoder's variables drawn from the input, then the patch and every later
// reader of the file (display settings, refresh rate, streaming clients, the restart check).
//
// After the patch the file is a JSON object holding the encoder's edits, and every top-level
// member the patch does not edit is still there unchanged.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/bridge.h"
#include "quor/common/layout.h"
#include "quor/common/wire.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using kestrova::bridge::Json;
using kestrova::fuzz::check;
using kestrova::fuzz::FuzzInput;
using kestrova::fuzz::text_of;

// Builds one Layout for the whole process on first call and hands out the same one after that. The
// initializer runs once, so the directory is created and the exit handler is registered a single
// time.
const kestrova::bridge::Layout& layout() {
  static const auto* made = [] {
    // Memory-backed when it can be: the patch syncs the file it writes.
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    // Named by the process id, so fuzzing processes running side by side each get their own
    // session file.
    const auto dir = base / ("kestrova-fuzz-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // By exit time the static is set, so this layout() call returns the same Layout and removes
    // its config directory with everything the runs wrote.
    std::atexit([] { std::filesystem::remove_all(layout().config_dir); });
    // Allocated and never deleted, so the Layout is still there when the exit handler reads it.
    return new kestrova::bridge::Layout(kestrova::bridge::resolve_data_layout(dir));
  }();
  return *made;
}

// Walks the path one member name at a time and returns nullptr as soon as a step is not an object
// or lacks the name. An empty path returns the root itself.
const Json* at(const Json& root, std::initializer_list<const char*> path) {
  const Json* node = &root;
  for (const char* step : path) {
    if (!node->is_object()) return nullptr;
    const auto it = node->find(step);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// True only when the path exists and its value equals the given one as json_strict_equal judges.
bool holds(const Json& root, std::initializer_list<const char*> path, const Json& value) {
  const Json* node = at(root, path);
  return node && kestrova::bridge::json_strict_equal(*node, value);
}

// Stands in for the environment the patch reads. Each of the four names returns its field, where
// nullopt means unset, and any other name is unset.
struct Env {
  std::optional<std::string> protocol, device, buffer_ms, wired;
  std::optional<std::string> operator()(const char* name) const {
    const std::string_view n(name);
    if (n == "KESTROVA_QUOR_PROTOCOL") return protocol;
    if (n == "KESTROVA_QUOR_AUDIO_DEVICE") return device;
    if (n == "KESTROVA_QUOR_AUDIO_BUFFER_MS") return buffer_ms;
    if (n == "KESTROVA_QUOR_WIRED") return wired;
    return std::nullopt;
  }
};

// Picks 0 leaves the variable unset, and 1 to fixed.size() gives that fixed string. Anything above
// gives the fuzzed text. For the device, with two fixed strings: 1 gives "", 2 gives "Kestrova
// game audio", and 3 gives device_text.
std::optional<std::string> choice(std::uint8_t pick, std::span<const std::uint8_t> text,
                                  std::initializer_list<const char*> fixed) {
  if (pick == 0) return std::nullopt;
  if (pick <= fixed.size()) return std::string(fixed.begin()[pick - 1]);
  return std::string(text_of(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& l = layout();
  FuzzInput in(data, size);
  // Two bits per variable: bits 0–1 protocol, 2–3 device, 4–5 buffer, 6–7 wired. For example, 0x09
  // sets protocol 1 ("udp") and device 2 ("Kestrova game audio"), and leaves buffer and wired
  // unset.
  const std::uint8_t picks = in.byte();
  const auto device_text = in.piece();
  const auto buffer_text = in.piece();
  Env env;
  env.protocol = choice(picks & 3, {}, {"udp", "UDP", "tcp"});
  env.device = choice(picks >> 2 & 3, device_text, {"", "Kestrova game audio"});
  env.buffer_ms = choice(picks >> 4 & 3, buffer_text, {"+120", "18446744073709551616"});
  // With no text given, every pick above 0 is one of "1", "yes" or "true"; only "1" is expected to
  // add the wired client below.
  env.wired = choice(picks >> 6 & 3, {}, {"1", "yes", "true"});
  {
    // Scoped so the stream is flushed and closed before the patch reads the file. The remaining
    // input, empty or not JSON included, becomes the file's bytes.
    std::ofstream out(quor::common::session_file_path(l), std::ios::binary | std::ios::trunc);
    const auto file = in.rest();
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
  }

  // Read before the patch so untouched members can be compared afterwards; nullopt when the bytes
  // do not parse.
  const std::optional<Json> before = kestrova::bridge::read_session_json(l);
  // std::cref hands Env to the patch by reference as its variable lookup.
  kestrova::bridge::patch_session_file(l, std::cref(env));
  const std::optional<Json> after = kestrova::bridge::read_session_json(l);
  check(after && after->is_object(), "the patched session file is not a JSON object");
  const Json& s = *after;

  check(
      holds(s,
            {"session_settings", "connection", "client_discovery", "content", "auto_trust_clients"},
            true),
      "auto-trust is not on");
  // Protocol can only be unset, "udp", "UDP" or "tcp", so only the two udp spellings expect "Udp"
  // and the rest expect "Tcp".
  const bool udp = env.protocol && (*env.protocol == "udp" || *env.protocol == "UDP");
  check(holds(s, {"session_settings", "connection", "stream_protocol", "variant"},
              udp ? "Udp" : "Tcp"),
        "the transport is not the one asked for");
  // The fixed "" and fuzzed text that is not valid UTF-8 both expect game audio off.
  const bool audio = env.device && !env.device->empty() && quor::common::valid_utf8(*env.device);
  check(holds(s, {"session_settings", "audio", "game_audio", "enabled"}, audio),
        "game audio is not switched as the device variable says");
  check(!audio || holds(s,
                        {"session_settings", "audio", "game_audio", "content", "device", "content",
                         "NameSubstring"},
                        *env.device),
        "the game audio device is not the one named");
  for (const char* buffer : {"server_send_buffer_bytes", "server_recv_buffer_bytes"}) {
    check(holds(s, {"session_settings", "connection", buffer, "Custom"}, std::uint64_t{4'000'000}),
          "a socket buffer is not 4000000 bytes");
  }
  check(holds(s, {"session_settings", "video", "preferred_codec", "variant"}, "Hevc"),
        "the codec is not HEVC");
  check(holds(s, {"session_settings", "video", "foveated_encoding", "enabled"}, false),
        "foveated encoding is not off");
  // Any other wired value expects no such entry, even one the input file already held.
  const Json* wired = at(s, {"client_connections", "client.wired"});
  check(env.wired == "1" ? wired && wired->is_object() : wired == nullptr,
        "the wired client is not as the variable says");

  // Only an input object has members to keep; the two members the patch edits are skipped.
  if (before && before->is_object()) {
    for (const auto& [key, value] : before->items()) {
      if (key == "session_settings" || key == "client_connections") continue;
      check(holds(s, {key.c_str()}, value), "a member the patch does not edit was changed");
    }
  }

  // With no openvr_config member the reader must give null.
  const Json openvr = kestrova::bridge::read_openvr_config(l);
  const Json* stored = at(s, {"openvr_config"});
  check(kestrova::bridge::json_strict_equal(openvr, stored ? *stored : Json(nullptr)),
        "the display settings read back differ from the file's");
  (void)kestrova::bridge::openvr_refresh_rate(l);
  (void)kestrova::bridge::streaming_client_names(l);
  // The refresh rate, client names and restart check above and below have their results thrown
  // away; each only has to run on whatever file the patch left. The restart check gets the display
  // settings just read back and a default Instant.
  kestrova::bridge::BridgeState state(l);
  state.openvr_config = openvr;
  std::ostringstream err;
  (void)kestrova::bridge::restart_needed(state, kestrova::bridge::Instant{}, err);
  return 0;
}
