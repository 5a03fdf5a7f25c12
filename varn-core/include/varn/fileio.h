// Reading byte ranges of files that other programs may be using, and
// writing files that hold secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace varn {

// Reads exactly count bytes at offset; false when fewer could be read.
bool readFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count,
                   std::string& out);

// Room for bytes read from files, kept from one read to the next: growing it
// never clears the bytes a read is about to overwrite.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept { *this = std::move(other); }
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Makes it n bytes long; what it held before is not kept when it grows.
  void resize(std::size_t n);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads exactly count bytes at offset of an open file; false when fewer could
// be read.
bool readRange(int fd, std::uint64_t offset, std::uint64_t count, ReadBuffer& out);

// Reads a whole file, or its first maxBytes bytes, through plain descriptors:
// false when it cannot be opened or read, or is a folder (out unchanged). The
// buffers it used are wiped, since the file may hold a key.
bool readWholeFile(const std::string& path, std::string& out, std::uint64_t maxBytes = UINT64_MAX);

// The same for an open file, read from where it stands (the descriptor stays
// open).
bool readWholeFd(int fd, std::string& out, std::uint64_t maxBytes = UINT64_MAX);

// Writes a file that holds a secret (a signing key, a store key): the text goes
// into a new file in the same folder that is created with mode 0600 before
// anything is written to it, and that file then replaces path. An earlier file
// at path (and every handle still open on it) never sees the secret.
// Error: "cannot write " + path + ": " + the system's reason.
bool writeSecretFile(const std::string& path, std::string_view text, std::string* err = nullptr);

}  // namespace varn
