/*
 * Parses semantic version texts and holds the core's own version, parsed once from a constant. It
 * derives the protocol text from the major number and pre-release tag, and hashes texts into
 * 64-bit ids. protocol_id runs the protocol text through the same hash as path ids, so both depend
 * only on server_version() and the hash function.
 */
#include "quor/common/version.h"

#include <charconv>

namespace quor::common {

namespace {

constexpr std::string_view kServerVersion = "20.14.1";

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  // A zero key leaves the initial words as the bare constants.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Empty parts and leading zeros ("01") fail. from_chars must consume the whole part, so "1a", "+1"
// and "-1" fail, and a value above 2^64-1 fails as out of range.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

bool parse_semantic_version(std::string_view text, SemanticVersion& out) {
  SemanticVersion v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build_metadata = text.substr(plus + 1);
    if (v.build_metadata.empty()) return false;
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = text.substr(dash + 1);
    if (v.pre_release.empty()) return false;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return false;
  }
  out = std::move(v);
  return true;
}

const SemanticVersion& server_version() {
  // A function-local static is initialised once even when first calls race. Never destroyed:
  // handshakes may read it while a host ends the process with exit().
  static const SemanticVersion& version = *new SemanticVersion([] {
    SemanticVersion v;
    parse_semantic_version(kServerVersion, v);
    return v;
  }());
  return version;
}

bool version_is_nightly(const SemanticVersion& v) {
  return v.build_metadata.find("nightly") != std::string::npos;
}

bool version_is_stable(const SemanticVersion& v) {
  return v.pre_release.empty() && !version_is_nightly(v);
}

// Minor and patch play no part: 7.3.0 gives "7" and 7.0.0-rc.1 gives "7-rc.1".
std::string protocol_id_text(const SemanticVersion& v) {
  std::string text = std::to_string(v.major);
  if (!v.pre_release.empty()) text += "-" + v.pre_release;
  return text;
}

std::uint64_t protocol_id() {
  return hash_path_id(protocol_id_text());
}

std::uint64_t hash_path_id(std::string_view path) {
  SipState s;
  // The message is the text followed by one 0xFF byte.
  const std::size_t total = path.size() + 1;
  auto byte_at = [&](std::size_t i) -> std::uint64_t {
    return i < path.size() ? static_cast<unsigned char>(path[i]) : 0xFFu;
  };
  std::size_t i = 0;
  for (; i + 8 <= total; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < 8; ++k) m |= byte_at(i + k) << (8 * k);
    s.compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xFF) << 56;
  for (std::size_t k = 0; i + k < total; ++k) last |= byte_at(i + k) << (8 * k);
  s.compress(last);
  // compress runs one round per word, and this step plus three rounds closes the hash, which gives
  // the 1 and 3 of SipHash-1-3.
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quor::common
