/*
 * Reads a file under a size cap. open() records the name and cap and turns away directories and
 * regular files already too big; read() and readRest() then add to one running count, so bytes
 * read earlier still count against the cap. open() must run once per object, because nothing
 * resets the descriptor or the count.
 */
#include "tools/demo_host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace demo {
namespace {

// Picks the largest unit that divides evenly: 65536 gives "64 KiB", while 1536 stays "1536 bytes".
std::string sizeText(size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

InputFile::~InputFile() {
  if (fd >= 0) ::close(fd);
}

bool InputFile::open(const std::string& name, const std::string& path, size_t limit,
                     std::string& error) {
  what = name;
  cap = limit;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // A descriptor that fails this or a later check stays in fd until the destructor closes it.
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    error = "cannot open " + what + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error = "cannot read " + what + ": " + std::strerror(EISDIR);
    return false;
  }
  // Devices and pipes have no size to look at; reading stops at the cap.
  if (S_ISREG(info.st_mode) && static_cast<unsigned long long>(info.st_size) > cap) {
    error = tooLarge();
    return false;
  }
  return true;
}

bool InputFile::read(size_t count, std::string& bytes, std::string& error) {
  char buffer[65536];
  while (count > 0) {
    const ssize_t got = ::read(fd, buffer, std::min(count, sizeof buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read " + what + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    taken += static_cast<size_t>(got);
    count -= static_cast<size_t>(got);
  }
  return true;
}

// With a cap of 10 and 4 bytes taken this asks for 7; getting all 7 makes taken 11, which fails.
bool InputFile::readRest(std::string& bytes, std::string& error) {
  // One byte past the cap tells a file that ends there from a longer one.
  if (!read(cap + 1 - std::min(taken, cap + 1), bytes, error)) return false;
  if (taken > cap) {
    error = tooLarge();
    return false;
  }
  return true;
}

std::string InputFile::tooLarge() const {
  return what + " is larger than " + sizeText(cap) + ", the most the demo host reads";
}

}  // namespace demo
