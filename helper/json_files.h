// JSON text and whole-file reading and writing shared by the helper's commands.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::helper {

using Json = nlohmann::json;

// Deeper nesting than any settings file has; the cap keeps a hostile file from exhausting the
// stack of the recursive writer.
inline constexpr int kMaxJsonDepth = 256;

// A parsed document (a bare value at the top is accepted), or nothing when the text is not
// JSON or nests deeper than kMaxJsonDepth.
std::optional<Json> parseJson(std::string_view text);

// Compact JSON (no spaces or line breaks, keys sorted) with every '/' written as "\/", the form
// shell scripts of the runtime already expect. Throws nlohmann's exception when a string is not
// valid UTF-8.
std::string compactJsonEscapingSlashes(const Json& value);

// The whole content of a file, or the errno of the open or read that failed.
struct FileText {
  std::string text;
  int error = 0;
};
FileText readWholeFile(const std::string& path);

// Replaces the file at `path` with `text` in one step: a temporary file in the same folder,
// flushed to disk, then renamed over it, so a reader never sees a partial file. An existing
// file's permissions are kept. Returns 0, or the errno of the step that failed (the temporary
// file is then removed and `path` is untouched).
int writeAtomically(const std::string& path, std::string_view text);

}  // namespace kestrova::helper
