/*
 * Implements json-get: reads a file, walks a dotted key path through nested objects and prints the
 * value found as one line for shell scripts. An unreadable file, invalid JSON, a missing key or a
 * non-object on the way returns 1 with nothing printed.
 */
#include <cmath>
#include <cstdint>
#include <string_view>

#include "helper/commands.h"
#include "helper/json_files.h"

namespace kestrova::helper {

namespace {

// Dots separate keys; empty pieces are dropped, so "a..b" and ".a.b." both mean a, then b.
std::vector<std::string> splitKeyPath(std::string_view path) {
  std::vector<std::string> keys;
  // An empty path yields no keys, so the whole document is printed.
  while (!path.empty()) {
    const auto dot = path.find('.');
    if (auto piece = path.substr(0, dot); !piece.empty()) keys.emplace_back(piece);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return keys;
}

// Whole numbers print without a fractional part (3600.0 prints 3600); others as the JSON
// writer spells them.
std::string numberText(const Json& number) {
  if (number.is_number_float()) {
    const double x = number.get<double>();
    constexpr double kInt64Limit = 9223372036854775808.0;
    // The 2^63 limit keeps the cast defined; 1e20 fails it and prints as the JSON writer spells
    // it.
    if (std::trunc(x) == x && std::fabs(x) < kInt64Limit) {
      return std::to_string(static_cast<std::int64_t>(x));
    }
  }
  return number.dump();
}

}  // namespace

int jsonGet(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 2) throw Failure(kJsonGetUsage);
  const FileText file = readWholeFile(args[0]);
  if (file.error) return 1;
  const std::optional<Json> document = parseJson(file.text);
  if (!document) return 1;

  const Json* current = &*document;
  for (const std::string& key : splitKeyPath(args[1])) {
    // Arrays are not indexed: a key into an array returns 1.
    if (!current->is_object()) return 1;
    const auto member = current->find(key);
    if (member == current->end()) return 1;
    current = &*member;
  }

  std::string text;
  switch (current->type()) {
    // A null prints nothing and counts as absent.
    case Json::value_t::null:
    case Json::value_t::discarded:
      return 1;
    case Json::value_t::string:
      // Strings print raw, without quotes or escapes.
      text = current->get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      text = current->get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      text = numberText(*current);
      break;
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::binary:
      try {
        text = compactJsonEscapingSlashes(*current);
      } catch (const Json::exception&) {
        return 1;
      }
      break;
  }
  out << text << '\n';
  return 0;
}

}  // namespace kestrova::helper
