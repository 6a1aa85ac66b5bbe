#include "src/governed/batch_broker/registration.h"

namespace tessaline::terminal_batch_broker {

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    index_ = other.index_;
    registry_ = std::exchange(other.registry_, nullptr);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void Registration::release() noexcept {
  if (registry_ == nullptr) return;
  // The work is told first, so it stops even when the registry cannot be
  // changed any more.
  if (flag_) flag_->store(true);
  if (auto entries = registry_->lock()) (*entries)->erase(index_);
  registry_ = nullptr;
  flag_.reset();
}

void remove_batch_child(Children& children, std::uint64_t index) {
  // Every pair is moved into one of two lists, so no live registration is
  // ever assigned over; the removed ones are released when `removed` goes,
  // after the job's list is whole again.
  Children kept;
  Children removed;
  kept.reserve(children.size());
  for (auto& child : children) (child.first == index ? removed : kept).push_back(std::move(child));
  children = std::move(kept);
}

}  // namespace tessaline::terminal_batch_broker
