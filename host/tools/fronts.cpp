#include "tools/fronts.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "tools/console.h"
#include "terminal/cp1250.h"
#include "tools/pty.h"
#include "tools/session_script.h"

namespace sim {
namespace {

// Returns 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads what `fd` has, waiting at most `timeout_ms` (-1: for ever). Returns false at its end.
bool read_from(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return true;  // nothing yet, or a signal to look at
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

class BatchFront : public Front {
 public:
  explicit BatchFront(bool raw) : raw_(raw) {}

  bool read_input(std::string& input, int timeout_ms) override {
    std::string bytes;
    while (bytes.empty()) {
      if (stop_requested() || !read_from(STDIN_FILENO, bytes, timeout_ms)) {
        // A CR held back at the very end goes out as it came.
        if (held_cr_) input += '\r';
        held_cr_ = false;
        return !input.empty();
      }
      if (timeout_ms >= 0) break;
    }
    widen_line_ends(bytes, input);
    return true;
  }
  void received(std::string_view bytes) override { pending_ += bytes; }
  void flush() override {
    if (error_ == 0) error_ = write_fully(STDOUT_FILENO, pending_);
    pending_.clear();
  }
  int output_error() const override { return error_; }

 private:
  // LF goes out as CR LF, and so does CR LF (a script saved with CR LF line ends), even when
  // the two arrive in different reads.
  void widen_line_ends(std::string_view bytes, std::string& input) {
    if (raw_) {
      input += bytes;
      return;
    }
    for (const char c : bytes) {
      if (held_cr_ && c != '\n') input += '\r';
      held_cr_ = c == '\r';
      if (held_cr_) continue;
      if (c == '\n') input += '\r';
      input += c;
    }
  }

  bool raw_;
  bool held_cr_ = false;
  int error_ = 0;
  std::string pending_;
};

class InteractiveFront : public Front {
 public:
  InteractiveFront() : raw_(STDIN_FILENO), screen_(STDOUT_FILENO) {
    std::setlocale(LC_CTYPE, "");
    utf8_ = locale_is_utf8();
  }

  bool read_input(std::string&, int) override { return true; }
  void poll_input(std::string& input) override {
    input += typed_;
    typed_.clear();
    take_keys(input, 0);
  }
  void wait_for_input(int timeout_ms) override { take_keys(typed_, timeout_ms); }
  void received(std::string_view bytes) override {
    std::string text;
    for (const char c : bytes) {
      if (utf8_) {
        append_cp1250_as_utf8(static_cast<std::uint8_t>(c), text);
      } else {
        append_cp1250_as_ascii(static_cast<std::uint8_t>(c), text);
      }
    }
    screen_.text(text);
  }
  void show_state(const LedBrightness& leds, std::uint32_t sysclk_hz, bool connected) override {
    screen_.resize_if_needed();
    screen_.status(status_line(leds, sysclk_hz, connected, {screen_.columns(), utf8_}));
  }

 private:
  // Reads the keys there are (waiting at most `timeout_ms`) and appends what they send.
  void take_keys(std::string& input, int timeout_ms) {
    std::string keys;
    if (!read_from(STDIN_FILENO, keys, timeout_ms)) ended_ = true;
    for (const char key : keys) {
      if (ended_) break;
      const KeyAction action = keys_.feed(static_cast<std::uint8_t>(key));
      ended_ = action.end;
      input += action.send;
      screen_.text(action.echo);
    }
  }

  RawMode raw_;
  Screen screen_;
  KeyDecoder keys_;
  bool utf8_ = true;
  std::string typed_;  // keys read while waiting, handed over at the next poll
};

class PtyFront : public Front {
 public:
  PtyFront() {
    const std::string line = "quorel-sim: terminal on " + pty_.path() + "\n";
    write_fully(STDERR_FILENO, line);
  }

  bool read_input(std::string&, int) override { return true; }
  void poll_input(std::string& input) override {
    input += waiting_;
    waiting_.clear();
    if (pty_.client_present()) read_from(pty_.fd(), input, 0);
  }
  void wait_for_input(int timeout_ms) override {
    if (pty_.client_present()) {
      read_from(pty_.fd(), waiting_, timeout_ms);
    } else {
      ::poll(nullptr, 0, timeout_ms);  // our end shows POLLHUP at once while nobody is there
    }
  }
  void received(std::string_view bytes) override { pty_.write_some(std::string(bytes)); }
  bool far_end_present() const override { return pty_.client_present(); }

 private:
  PseudoTerminal pty_;
  std::string waiting_;
};

}  // namespace

std::unique_ptr<Front> make_batch_front(bool raw) {
  return std::make_unique<BatchFront>(raw);
}
std::unique_ptr<Front> make_interactive_front() {
  return std::make_unique<InteractiveFront>();
}
std::unique_ptr<Front> make_pty_front() {
  return std::make_unique<PtyFront>();
}

}  // namespace sim
