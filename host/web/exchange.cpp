#include "web/exchange.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace web {

void Batch::append(Batch&& later) {
  const std::size_t room = Exchange::kMaxEdges - std::min(Exchange::kMaxEdges, edges.size());
  if (later.edges.size() > room) {
    later.edges.resize(room);
    gap = true;
  }
  edges.insert(edges.end(), later.edges.begin(), later.edges.end());
  const std::size_t frame_room = Exchange::kMaxEdges - std::min(Exchange::kMaxEdges, frames.size());
  if (later.frames.size() > frame_room) {
    later.frames.resize(frame_room);
    gap = true;
  }
  frames.insert(frames.end(), later.frames.begin(), later.frames.end());
  received += later.received;
  for (FaultNote& f : later.faults) {
    if (faults.size() < Exchange::kMaxFaults) {
      faults.push_back(std::move(f));
    } else {
      ++faults_left_out;
    }
  }
  faults_left_out += later.faults_left_out;
  resets.insert(resets.end(), later.resets.begin(), later.resets.end());
  gap = gap || later.gap;
}

void Exchange::publish(Batch&& batch, const Status& status) {
  const std::lock_guard lock(mutex_);
  if (!batch.empty()) {
    batch_.append(std::move(batch));
    changed_ = true;
  }
  if (!(status == status_)) {
    status_ = status;
    changed_ = true;
  }
}

std::vector<Command> Exchange::take_commands() {
  const std::lock_guard lock(mutex_);
  std::vector<Command> taken;
  taken.swap(commands_);
  return taken;
}

void Exchange::wait_for_command(int timeout_ms) {
  std::unique_lock lock(mutex_);
  command_came_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [this] { return !commands_.empty(); });
}

void Exchange::set_vcd_size(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  vcd_size_ = bytes;
}

bool Exchange::take(Batch& batch, Status& status) {
  const std::lock_guard lock(mutex_);
  if (!changed_) return false;
  batch = std::move(batch_);
  batch_ = Batch{};
  status = status_;
  changed_ = false;
  return true;
}

Status Exchange::status() {
  const std::lock_guard lock(mutex_);
  return status_;
}

bool Exchange::push(Command command) {
  {
    const std::lock_guard lock(mutex_);
    if (commands_.size() >= kMaxCommands) return false;
    commands_.push_back(std::move(command));
  }
  command_came_.notify_one();
  return true;
}

std::uint64_t Exchange::vcd_size() {
  const std::lock_guard lock(mutex_);
  return vcd_size_;
}

}  // namespace web
