// Cost of loading session.json as a session and converting it to runtime settings, against a
// plain nlohmann parse of the same text measured in the same run; then the same load with a
// growing list of known clients, to show that its cost grows linearly with the list.
// Usage: session_load_bench [rounds=200]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quor/session/session.h"

namespace {

using namespace quor::session;
using Clock = std::chrono::steady_clock;

// Median seconds of one call of f over `rounds` calls, after one warm-up call.
template <class F>
double median_seconds(int rounds, F&& f) {
  f();
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + rounds / 2, samples.end());
  return samples[rounds / 2];
}

std::string session_text(std::size_t clients) {
  SessionConfig session = default_session();
  for (std::size_t i = 0; i < clients; ++i) {
    ClientConnectionConfig client;
    client.display_name = "Headset " + std::to_string(i);
    client.current_ip =
        IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                      static_cast<std::uint8_t>(i));
    client.manual_ips.insert(*client.current_ip);
    client.trusted = i % 2 == 0;
    session.client_connections.emplace("client-" + std::to_string(i) + ".client.quor", client);
  }
  return write(session).dump(2);
}

volatile std::size_t sink;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;

  const std::string text = session_text(0);
  const double parse = median_seconds(rounds, [&] { sink = Json::parse(text).size(); });
  const double load = median_seconds(
      rounds, [&] { sink = read_text<SessionConfig>(text).client_connections.size(); });
  const double convert = median_seconds(rounds, [&] {
    const SessionConfig session = read_text<SessionConfig>(text);
    sink = session_to_settings(session).connection.stream_port;
  });
  std::printf("default session.json: %zu bytes\n", text.size());
  std::printf("  plain JSON parse          %9.1f us  (baseline)\n", parse * 1e6);
  std::printf("  load as SessionConfig     %9.1f us  %6.2fx the parse\n", load * 1e6, load / parse);
  std::printf("  load + session_to_settings%9.1f us  %6.2fx the parse\n", convert * 1e6,
              convert / parse);

  std::printf("\nload + convert with N known clients (per-client cost should stay flat)\n");
  std::printf("  %6s %12s %14s %12s\n", "N", "total us", "us per client", "vs N=500");
  double reference = 0;
  for (std::size_t n : {500, 1000, 2000, 4000, 8000}) {
    const std::string big = session_text(n);
    const double t = median_seconds(std::max(5, rounds / 20), [&] {
      const SessionConfig session = read_text<SessionConfig>(big);
      sink =
          session_to_settings(session).connection.stream_port + session.client_connections.size();
    });
    const double extra = std::max(t - convert, 0.0);
    if (n == 500) reference = extra / n;
    std::printf("  %6zu %12.1f %14.3f %11.2fx\n", n, t * 1e6, extra / n * 1e6,
                reference > 0 ? (extra / n) / reference : 1.0);
  }
  return 0;
}
