// The budgets of request bodies held in memory, shared by the connections of one server, and
// the bodies that grow within them.

#include <algorithm>
#include <utility>

#include "quor/web_server/internal.h"

namespace quor::web_server {

namespace {

// A body's first storage: small bodies, the usual ones, never grow twice.
constexpr std::size_t kFirstBodyStorage = 4 * 1024;

}  // namespace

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

bool ServerBodies::take(const BodyPeer& peer, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(peer.address);
  const std::size_t held = it == held_.end() ? 0 : it->second;
  if (bytes > share_ - held || bytes > capacity_ - used_) return false;
  if (!peer.local && bytes > capacity_ - reserve_ - used_by_network_) return false;
  if (bytes == 0) return true;
  held_[peer.address] = held + bytes;
  used_ += bytes;
  if (!peer.local) used_by_network_ += bytes;
  return true;
}

void ServerBodies::give(const BodyPeer& peer, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  const auto it = held_.find(peer.address);
  if (it == held_.end()) return;
  it->second -= bytes;
  if (it->second == 0) held_.erase(it);
  used_ -= bytes;
  if (!peer.local) used_by_network_ -= bytes;
}

BodyCharge::BodyCharge(BodyCharge&& other) noexcept
    : server_(std::move(other.server_)),
      peer_(std::move(other.peer_)),
      connection_(std::exchange(other.connection_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

BodyCharge& BodyCharge::operator=(BodyCharge&& other) noexcept {
  if (this != &other) {
    release();
    server_ = std::move(other.server_);
    peer_ = std::move(other.peer_);
    connection_ = std::exchange(other.connection_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyCharge::add(std::size_t more) {
  if (server_ && !server_->take(peer_, more)) return false;
  if (connection_ && !connection_->take(more)) {
    if (server_) server_->give(peer_, more);
    return false;
  }
  bytes_ += more;
  return true;
}

void BodyCharge::release() {
  if (server_) server_->give(peer_, bytes_);
  if (connection_) connection_->give(bytes_);
  bytes_ = 0;
}

bool HeldBody::append(std::string_view bytes) {
  if (refused_) return false;
  const std::size_t needed = data_.size() + bytes.size();
  if (needed > data_.capacity()) {
    const std::size_t target =
        std::max(needed, std::min(std::max(2 * data_.capacity(), kFirstBodyStorage), limit_));
    // Charged before it is taken; the bytes already held are charged already.
    if (target > charge_.bytes() && !charge_.add(target - charge_.bytes())) {
      refused_ = true;
      release();
      return false;
    }
    // A new string reserved from empty gets what it asks for, where growing one in place may
    // round up to twice its old storage.
    std::string grown;
    grown.reserve(target);
    grown.append(data_);
    data_.swap(grown);
    if (data_.capacity() > charge_.bytes() && !charge_.add(data_.capacity() - charge_.bytes())) {
      refused_ = true;
      release();
      return false;
    }
  }
  data_.append(bytes);
  return true;
}

void HeldBody::release() {
  std::string().swap(data_);
  charge_.release();
}

}  // namespace quor::web_server
