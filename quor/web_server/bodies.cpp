// The budgets of request bodies held in memory, shared by the connections of one server.

#include <utility>

#include "quor/web_server/internal.h"

namespace quor::web_server {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > capacity_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void BodyBudget::give(std::size_t bytes) {
  used_.fetch_sub(bytes);
}

BodyCharge::BodyCharge(BodyCharge&& other) noexcept
    : server_(std::move(other.server_)),
      connection_(std::exchange(other.connection_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
  if (this != &other) {
    release();
    server_ = std::move(other.server_);
    connection_ = std::exchange(other.connection_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyCharge::add(std::size_t more) {
  if (server_ && !server_->take(more)) return false;
  if (connection_ && !connection_->take(more)) {
    if (server_) server_->give(more);
    return false;
  }
  bytes_ += more;
  return true;
}

void BodyCharge::release() {
  if (server_) server_->give(bytes_);
  if (connection_) connection_->give(bytes_);
  bytes_ = 0;
}

}  // namespace quor::web_server
