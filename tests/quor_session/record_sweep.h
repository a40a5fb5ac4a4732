#pragma once

// What the record sweeps share: fixture files, a read's error text, and the key lists written
// out by hand (one record a line: its name, then its keys in declaration order; a trailing ?
// marks a key the object form may leave out).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quor/session/settings_engine.h"

namespace quor::session::sweep {

inline std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(KESTROVA_FIXTURE_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Json fixture_json(const std::string& name) {
  return Json::parse(fixture_text(name));
}

inline std::string read_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(no error)";
}

// The object form's values in the given key order: the record's array form.
inline Json as_array(const Json& object, const std::vector<std::string>& keys) {
  Json out = Json::array();
  for (const auto& k : keys) out.push_back(object.at(k));
  return out;
}

struct KeyList {
  std::vector<std::string> keys;  // declaration order
  std::string first_required;
};

inline std::map<std::string, KeyList> transcribed_key_lists(const std::string& fixture) {
  std::map<std::string, KeyList> out;
  std::istringstream lines(fixture_text(fixture));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, key;
    words >> name;
    KeyList& list = out[name];
    while (words >> key) {
      const bool may_be_absent = key.back() == '?';
      if (may_be_absent) key.pop_back();
      if (!may_be_absent && list.first_required.empty()) list.first_required = key;
      list.keys.push_back(key);
    }
  }
  return out;
}

// The declared keys equal the list; {} names the first required key missing; [] reports the
// record's element count.
template <class R>
void expect_keys_and_empty_forms(const KeyList& list) {
  const std::string name(R::record_name);
  const auto& declared = engine::field_names<R>;
  EXPECT_EQ(std::vector<std::string>(declared.begin(), declared.end()), list.keys);
  EXPECT_EQ(read_error([] { (void)read<R>(Json::object()); }),
            "missing field `" + list.first_required + "`");
  const std::size_t n = list.keys.size();
  EXPECT_EQ(read_error([] { (void)read<R>(Json::array()); }),
            "invalid length 0, expected struct " + name + " with " + std::to_string(n) +
                (n == 1 ? " element" : " elements"));
}

}  // namespace quor::session::sweep
