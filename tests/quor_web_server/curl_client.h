// curl as the dashboard's real HTTP client: one exchange per run, over HTTP/1.1 or HTTP/2 with
// prior knowledge, its answer read back from curl's "-i" output.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace kestrova::testing {

struct CurlReply {
  int exit_code = -1;
  std::string version;  // "1.1" or "2"
  unsigned status = 0;
  // Lower-case names, sorted; without the fields that only one protocol can carry.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // curl's standard error
};

enum class Http { V1_1, V2 };

inline std::string lower_text(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads the last header block of curl's "-i" output (an interim block such as 100 Continue
// comes first) and the body after it.
inline void parse_curl_output(const std::string& out, CurlReply& reply) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = out.find("\r\n\r\n", start);
    if (end == std::string::npos) return;
    const std::string block = out.substr(start, end - start);
    const std::size_t first_line_end = block.find("\r\n");
    const std::string status_line = block.substr(0, first_line_end);
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const std::size_t space = status_line.find(' ');
    if (!status_line.starts_with("HTTP/") || space == std::string::npos) return;
    reply.version = status_line.substr(5, space - 5);
    reply.status = static_cast<unsigned>(std::stoul(status_line.substr(space + 1, 3)));
    reply.headers.clear();
    std::size_t at = first_line_end == std::string::npos ? block.size() : first_line_end + 2;
    while (at < block.size()) {
      std::size_t eol = block.find("\r\n", at);
      if (eol == std::string::npos) eol = block.size();
      const std::string line = block.substr(at, eol - at);
      at = eol + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower_text(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "connection" || name == "keep-alive") continue;
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
    std::sort(reply.headers.begin(), reply.headers.end());
    start = end + 4;
    if (reply.status >= 200) {
      reply.body = out.substr(start);
      return;
    }
  }
}

// One run of curl against `url` with the extra arguments (method, headers, body).
inline CurlReply curl(Http http, const std::string& url, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {
      "curl",       "-sS", "-i",
      "--max-time", "30",  http == Http::V2 ? "--http2-prior-knowledge" : "--http1.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  ChildProcess process(argv);
  CurlReply reply;
  const auto status = process.wait(std::chrono::seconds(60));
  reply.exit_code = status.value_or(-1);
  reply.error = process.errorOutput();
  parse_curl_output(process.output(), reply);
  return reply;
}

}  // namespace kestrova::testing
