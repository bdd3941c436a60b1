#include "web/view.h"

namespace web {

std::string default_view_dir() {
  return QUOREL_VIEW_DIR;
}

View::View(sim::Board& board, std::uint16_t port, const std::string& vcd,
           const std::string& view_dir)
    : board_(board), lines_(board.image().path) {
  server_ = std::make_unique<Server>(port, ServerFiles{view_dir, vcd}, exchange_,
                                     [this](std::uint32_t pc) { return lines_.at(pc); });
  board_.add_observer(this);
}

View::~View() {
  board_.remove_observer(this);
  server_.reset();  // its thread stops before the exchange goes
}

void View::publish(const Status& status) {
  exchange_.publish(std::move(batch_), status);
  batch_ = Batch{};
}

void View::on_reset(sim::ResetKind kind, sim::Picos at) {
  batch_.resets.push_back({epoch_ + at, kind == sim::ResetKind::kPowerUp});
}

void View::on_pin(sim::Port port, unsigned pin, bool level, sim::Picos at) {
  unsigned signal = kSignalCount;
  if (port == sim::Port::kA) {
    signal = pin == 0 ? 0 : pin == 2 ? 1 : pin == 3 ? 2 : kSignalCount;
  } else if (pin >= 8 && pin <= 15) {
    signal = static_cast<unsigned>(Signal::kPB8) + pin - 8;
  }
  if (signal == kSignalCount || batch_.edges.size() >= Exchange::kMaxEdges) {
    batch_.gap = batch_.gap || signal != kSignalCount;
    return;
  }
  batch_.edges.push_back({epoch_ + at, static_cast<std::uint8_t>(signal), level});
}

void View::on_frame(sim::Direction direction, const sim::Frame& frame) {
  if (batch_.frames.size() >= Exchange::kMaxEdges) {
    batch_.gap = true;
    return;
  }
  const auto signal = static_cast<std::uint8_t>(direction == sim::Direction::kToModule ? 1 : 2);
  batch_.frames.push_back({epoch_ + frame.start, frame.bit_time, signal, frame.data,
                           frame.format.data_bits, frame.format.stop_halves});
}

void View::on_terminal_received(std::uint8_t byte, sim::Picos /*at*/) {
  batch_.received += static_cast<char>(byte);
}

void View::on_fault(const sim::BoardFault& fault) {
  if (batch_.faults.size() >= Exchange::kMaxFaults) {
    ++batch_.faults_left_out;
    return;
  }
  FaultNote note{epoch_ + fault.at, fault.message};
  if (fault.cpu) {
    note.pc = fault.cpu->pc;
    note.has_pc = true;
  }
  batch_.faults.push_back(std::move(note));
}

}  // namespace web
