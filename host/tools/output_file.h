// An output file of the run (--vcd, --trace, --junit) as a stream: every failed write is
// kept with the system's reason, and past a size limit the file ends at a line boundary and
// the rest is dropped, so that a long run cannot fill the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace sim {

class OutputFile : private std::streambuf {
 public:
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

  OutputFile() : stream_(this) {}
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path`; false with error() set when that fails.
  bool open(const std::string& path, std::uint64_t limit = kNoLimit);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  std::ostream& stream() { return stream_; }

  // Hands what is buffered to the system.
  void flush() { stream_.flush(); }
  // 0, or the errno of the first open or write that failed; nothing is written after it.
  int error() const { return error_; }
  // The limit was reached: the file holds the whole lines that fitted, nothing after them.
  bool full() const { return full_; }
  std::uint64_t limit() const { return limit_; }

 private:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;
  // Writes the buffer out, up to the limit; false once a write has failed.
  bool drain();
  bool write_all(const char* data, std::size_t size);

  std::ostream stream_;
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool full_ = false;
  std::uint64_t limit_ = kNoLimit;
  std::uint64_t written_ = 0;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

// "4G", "512M", "100k" or a number of bytes, for --max-output-size; nothing for another text.
std::optional<std::uint64_t> parse_size(const std::string& text);

}  // namespace sim
