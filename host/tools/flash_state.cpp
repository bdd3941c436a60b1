#include "tools/flash_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace sim {

namespace {

std::string why(int error) {
  return std::strerror(error);
}

}  // namespace

std::optional<std::string> load_flash_state(Board& board, const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    if (error) return "cannot read flash state '" + path + "': " + error.message();
    return save_flash_state(board, path);
  }
  if (!std::filesystem::is_regular_file(path, error)) {
    return "flash state '" + path + "' is not a regular file";
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return "cannot read flash state '" + path + "': " + error.message();
  if (size != kFlashStateSize) {
    return "flash state '" + path + "' is " + std::to_string(size) + " bytes; this board's is " +
           std::to_string(kFlashStateSize) +
           " (64 KiB of flash, then the 16 option bytes): not a state of this board";
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(kFlashStateSize);
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return "cannot read flash state '" + path + "': " + why(errno);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  board.load_nonvolatile(data, data + FlashInterface::kFlashSize);
  return std::nullopt;
}

std::optional<std::string> save_flash_state(const Board& board, const std::string& path) {
  std::vector<char> bytes(kFlashStateSize);
  std::memcpy(bytes.data(), board.cpu().flash(), FlashInterface::kFlashSize);
  board.cpu().read_memory(CoreMemory::kOptionBytesBase, bytes.data() + FlashInterface::kFlashSize,
                          FlashInterface::kOptionBytes);
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
        !out.flush()) {
      const int error = errno;
      std::remove(temporary.c_str());
      return "cannot write flash state '" + path + "': " + why(error);
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::remove(temporary.c_str());
    return "cannot write flash state '" + path + "': " + error.message();
  }
  return std::nullopt;
}

}  // namespace sim
