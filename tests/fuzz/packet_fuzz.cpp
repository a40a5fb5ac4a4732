// libFuzzer target for everything the core reads from a peer: the first byte picks the reader,
// the rest is its input. A decoded packet must encode again and decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "quor/common/common.h"
#include "quor/events/events.h"

namespace {

using namespace quor;

template <class T>
void round_trip(std::span<const std::uint8_t> bytes) {
  T value;
  try {
    value = common::decode<T>(bytes);
  } catch (const common::WireError&) {
    return;
  }
  auto once = common::encode(value);
  if (once.size() > bytes.size()) std::abort();  // a record never grows on re-encoding
  auto twice = common::encode(common::decode<T>(once));
  if (once != twice) std::abort();
}

template <class Read>
void read_text(std::string_view text, Read read) {
  try {
    read(text);
  } catch (const events::ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      round_trip<common::ClientControlPacket>(body);
      break;
    case 1:
      round_trip<common::ClientConnectionResult>(body);
      break;
    case 2:
      round_trip<common::Tracking>(body);
      break;
    case 3:
      round_trip<common::ClientStatistics>(body);
      break;
    case 4:
      round_trip<common::ServerControlMessage>(body);
      break;
    case 5:
      read_text(text, [](std::string_view t) {
        auto event = events::parse_event_text(t);
        std::string out;
        try {
          events::serialize_event(out, event);
        } catch (const events::WriteError&) {
        }
        events::event_log_message(event);
      });
      break;
    case 6:
      read_text(text, [](std::string_view t) { events::read_server_request(t); });
      break;
    default:
      read_text(text, [](std::string_view t) { events::read_reserved_client_packet(t); });
      break;
  }
  return 0;
}
