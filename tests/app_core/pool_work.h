#pragma once

// Work the application hands to Qt's global thread pool (a model's games list, an import, a
// report) reports back from the pool's thread: a games list posts its result to its model. The
// application's own modes wait for the pool before they end; a test must too, before a model
// it made goes (or the report may reach the model while it is destroyed) and before the process
// exits (or the work may read statics the exit handlers have destroyed).

#include <memory>
#include <utility>

#include "app/core/model.h"

namespace kestrova::testing {

// Returns once the global pool has no work left, the reports its work makes included.
void finishPoolWork();

struct DeleteAfterPoolWork {
  void operator()(AppModel* model) const {
    finishPoolWork();
    delete model;
  }
};

// A test's model: it goes only once the pool's work has reported.
using ModelPtr = std::unique_ptr<AppModel, DeleteAfterPoolWork>;

template <typename... Args>
ModelPtr makeModel(Args&&... args) {
  return ModelPtr(new AppModel(std::forward<Args>(args)...));
}

}  // namespace kestrova::testing
