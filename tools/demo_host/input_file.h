// Files named on the command line, read with a cap: a directory, a device or
// a pipe that never ends gets a one-line error, never a crash or an endless
// read.
#pragma once

#include <cstddef>
#include <string>

namespace demo {

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // False with `error` set when `path` cannot be opened, is a directory, or
  // is a regular file of more than `cap` bytes. `what` names it in errors.
  bool open(const std::string& what, const std::string& path, size_t cap, std::string& error);

  // Appends up to `count` bytes, fewer only at the end of the file.
  bool read(size_t count, std::string& bytes, std::string& error);

  // Appends the rest of the file; false when the file holds more than the
  // cap in all.
  bool readRest(std::string& bytes, std::string& error);

 private:
  std::string tooLarge() const;

  int fd = -1;
  std::string what;
  size_t cap = 0;
  size_t taken = 0;
};

}  // namespace demo
