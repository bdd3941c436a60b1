#include "tools/session_script.h"

#include <algorithm>

namespace sim {
namespace {

ScriptStep wake_at(Picos time) {
  ScriptStep step;
  step.wake = time;
  return step;
}

ScriptStep connect_now() {
  ScriptStep step;
  step.connect = true;
  return step;
}

ScriptStep disconnect_now() {
  ScriptStep step;
  step.disconnect = true;
  return step;
}

ScriptStep finished() {
  ScriptStep step;
  step.finished = true;
  return step;
}

ScriptStep needs_input() {
  ScriptStep step;
  step.needs_input = true;
  return step;
}

}  // namespace

void SessionScript::power_up() {
  phase_ = Phase::kConnecting;
  refused_ = false;
  retry_at_ = 0;
  wait_since_ = 0;
  received_at_wait_ = 0;
}

Picos SessionScript::wait_end(const LinkState& link, Picos since,
                              std::uint64_t received_before) const {
  if (link.received > received_before) return link.last_received + quiet_time();
  return since + kNothingComes;
}

void SessionScript::connect_result(bool accepted, const LinkState& link) {
  if (!accepted) {
    refused_ = true;
    if (pacing_ == Pacing::kLive) {
      retry_at_ = link.now + kPicosPerSecond;
    } else {
      phase_ = Phase::kDone;
    }
    return;
  }
  refused_ = false;
  phase_ = Phase::kGreeting;
  wait_since_ = link.now;
  received_at_wait_ = link.received;
}

ScriptStep SessionScript::step(const LinkState& link) {
  // The terminal follows its far end: it hangs up when the far end goes and connects again
  // when it comes back; a live session also connects again when the link drops. What a live
  // far end typed goes with it; a script's lines wait for the link.
  if (phase_ != Phase::kConnecting && phase_ != Phase::kDone) {
    if (!link.far_end_present) {
      phase_ = Phase::kConnecting;
      if (pacing_ == Pacing::kLive) input_.clear();
      if (link.connected) return disconnect_now();
    } else if (pacing_ == Pacing::kLive && !link.connected) {
      phase_ = Phase::kConnecting;
    }
  }
  // A batch terminal keeps what it has to send while the link is down, as a phone's app does,
  // and is greeted anew when it is back.
  if (pacing_ != Pacing::kLive) {
    const bool online = phase_ == Phase::kGreeting || phase_ == Phase::kSending ||
                        phase_ == Phase::kWaitingForReply;
    if (online && !link.connected) {
      phase_ = Phase::kOffline;
      offline_since_ = link.now;
    }
    if (phase_ == Phase::kOffline) {
      if (!link.connected) {
        if (link.now < offline_since_ + kOfflineLimit)
          return wake_at(offline_since_ + kOfflineLimit);
        gave_up_ = true;
        phase_ = Phase::kDone;
        return finished();
      }
      phase_ = Phase::kGreeting;
      wait_since_ = link.now;
      received_at_wait_ = link.received;
    }
  }
  switch (phase_) {
    case Phase::kOffline:
      return {};
    case Phase::kConnecting: {
      // Readiness and presence change with events the caller stops at.
      if (!link.module_ready || !link.far_end_present) return {};
      const Picos at = std::max(retry_at_, link.wires_quiet_since + kQuietBeforeConnect);
      if (link.now < at) return wake_at(at);
      return connect_now();
    }
    case Phase::kGreeting: {
      const Picos end = wait_end(link, wait_since_, received_at_wait_);
      if (link.now < end) return wake_at(end);
      phase_ = Phase::kSending;
      return send_next(link);
    }
    case Phase::kSending:
      return send_next(link);
    case Phase::kWaitingForReply: {
      if (link.now < link.sent_until) return wake_at(link.sent_until);
      const Picos end = wait_end(link, link.sent_until, received_at_wait_);
      if (link.now < end) return wake_at(end);
      phase_ = Phase::kSending;
      return send_next(link);
    }
    case Phase::kDraining: {
      if (link.now < link.sent_until) return wake_at(link.sent_until);
      const Picos end = std::max(link.sent_until, link.last_received) + quiet_time();
      if (link.now < end) return wake_at(end);
      phase_ = Phase::kDone;
      return finished();
    }
    case Phase::kDone:
      break;
  }
  return finished();
}

ScriptStep SessionScript::send_next(const LinkState& link) {
  if (input_.empty()) {
    if (input_ended_ && pacing_ != Pacing::kLive) {
      phase_ = Phase::kDraining;
      return step(link);
    }
    return needs_input();
  }
  const Picos ahead = static_cast<Picos>(kMostAhead) * byte_time_;
  if (link.sent_until > link.now + ahead) return wake_at(link.sent_until - ahead);
  ScriptStep out;
  if (pacing_ != Pacing::kLines) {
    const std::size_t length = std::min(input_.size(), kMostAhead);
    out.send = input_.substr(0, length);
    input_.erase(0, length);
    return out;
  }
  const auto lf = input_.find('\n');
  if (lf == std::string::npos && !input_ended_ && input_.size() < kMostAhead) {
    return needs_input();
  }
  const std::size_t length = lf == std::string::npos ? std::min(input_.size(), kMostAhead) : lf + 1;
  out.send = input_.substr(0, length);
  input_.erase(0, length);
  if (lf != std::string::npos) {
    phase_ = Phase::kWaitingForReply;
    received_at_wait_ = link.received;
  }
  return out;
}

}  // namespace sim
