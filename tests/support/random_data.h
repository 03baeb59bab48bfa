// Pseudo-random test data, the same on every run and quick to make: contents
// that no compressor shrinks, for large uploads and downloads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace korvex::test {

// The default seed makes the same bytes on every run; a seed from
// std::random_device makes bytes that differ from run to run.
inline constexpr std::uint64_t kFixedSeed = 0x9e3779b97f4a7c15ULL;

// Fills `out` with the next `size` bytes of one xorshift sequence.
class PseudoRandomBytes {
 public:
  explicit PseudoRandomBytes(std::uint64_t seed = kFixedSeed) : x_(seed | 1) {}
  void fill(char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 8) {
      x_ ^= x_ << 13, x_ ^= x_ >> 7, x_ ^= x_ << 17;
      std::memcpy(out + i, &x_, std::min<std::size_t>(8, size - i));
    }
  }

 private:
  std::uint64_t x_;
};

// `size` pseudo-random bytes.
inline std::string random_bytes(std::size_t size, std::uint64_t seed = kFixedSeed) {
  std::string data(size, '\0');
  PseudoRandomBytes(seed).fill(data.data(), size);
  return data;
}

// Writes `size` pseudo-random bytes to `path` a megabyte at a time, so a
// large file costs the test no more memory than that.
inline void write_random_file(const std::string& path, long long size, std::uint64_t seed = kFixedSeed) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  PseudoRandomBytes bytes(seed);
  std::string piece(1 << 20, '\0');
  for (long long done = 0; done < size; done += static_cast<long long>(piece.size())) {
    bytes.fill(piece.data(), piece.size());
    file.write(piece.data(), std::min<long long>(size - done, static_cast<long long>(piece.size())));
  }
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace korvex::test
