#include "tools/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace sim {

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  drain();
  ::close(fd_);
}

bool OutputFile::open(const std::string& path, std::uint64_t limit) {
  path_ = path;
  limit_ = limit;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    error_ = errno;
    return false;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

OutputFile::int_type OutputFile::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize OutputFile::xsputn(const char* data, std::streamsize size) {
  std::streamsize done = 0;
  while (done < size) {
    if (pptr() == epptr() && !drain()) return done;
    const std::streamsize room = epptr() - pptr();
    const std::streamsize now = std::min(room, size - done);
    std::memcpy(pptr(), data + done, static_cast<std::size_t>(now));
    pbump(static_cast<int>(now));
    done += now;
  }
  return done;
}

int OutputFile::sync() {
  return drain() ? 0 : -1;
}

bool OutputFile::drain() {
  if (fd_ < 0 || error_ != 0) return false;
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (full_ || pending == 0) return true;
  std::size_t take = pending;
  if (limit_ - written_ < pending) {
    // The last whole line that fits: a viewer reads the file up to there.
    take = 0;
    for (std::size_t i = static_cast<std::size_t>(limit_ - written_); i > 0; --i) {
      if (buffer_[i - 1] == '\n') {
        take = i;
        break;
      }
    }
    full_ = true;
  }
  return write_all(buffer_.data(), take);
}

bool OutputFile::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  unsigned shift = 0;
  if (unit == "k" || unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (value == 0 || value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return std::uint64_t{value} << shift;
}

}  // namespace sim
