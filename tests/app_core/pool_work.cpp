#include "tests/app_core/pool_work.h"

#include <gtest/gtest.h>

#include <QThreadPool>

namespace kestrova::testing {
namespace {

constexpr int kBoundMs = 60'000;

// Waits at the end of the test run, before GoogleTest's main returns: an atexit handler would
// run after statics made later than it were destroyed.
class PoolWorkAtExit : public ::testing::Environment {
 public:
  void TearDown() override { finishPoolWork(); }
};

[[maybe_unused]] ::testing::Environment* const atExit =
    ::testing::AddGlobalTestEnvironment(new PoolWorkAtExit);

}  // namespace

void finishPoolWork() {
  if (!QThreadPool::globalInstance()->waitForDone(kBoundMs)) {
    ADD_FAILURE() << "work in the global thread pool still running after " << kBoundMs << " ms";
  }
}

}  // namespace kestrova::testing
