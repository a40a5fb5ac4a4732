// The replacement operators below pair malloc with free; GCC cannot see that they replace
// the global ones and warns on every inlined delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/quor_session/test_records.h"

// Counts the largest single allocation while `g_watch` is set, to see what a list reader asks
// for before it has read any element.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_watch.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load();
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quor::session::test {
namespace {

TEST(ListReader, ReservesAtMostOneMebibyteBeforeTheFirstElement) {
  // A million elements whose first one fails: everything allocated is allocated up front.
  Json list = Json::array();
  list.get_ref<Json::array_t&>().resize(1'000'000, Json("x"));
  list[0] = 1;
  Json copy = list;

  g_largest = 0;
  g_watch = true;
  // The engine's entry leaves `list` with the caller: releasing a JSON value of a million
  // elements costs its own bookkeeping, which is not the reader's reservation.
  ReadContext ctx;
  EXPECT_THROW((void)engine::read_value<std::vector<std::string>>(std::move(list), ctx), ReadError);
  g_watch = false;
  EXPECT_LE(g_largest.load(), std::size_t{1} << 20);

  copy[0] = "x";
  const auto texts = read<std::vector<std::string>>(std::move(copy));
  EXPECT_EQ(texts.size(), 1'000'000u);
}

}  // namespace
}  // namespace quor::session::test
