// Deterministic mutation of untrusted input for tests: a small seeded generator and the usual
// damage done to a good file or message (bytes flipped, set to edge values, cut short, grown,
// spliced, runs repeated, little-endian words overwritten with edge numbers). A test runs a fixed
// list of seeds for a bounded number of rounds; KV_MUTATE_ROUNDS raises the number of rounds for a
// longer run by hand, so that any fault found stays reproducible from its seed and round.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvmut {

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast, the same sequence everywhere for a seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1 (0 when n is 0).
  size_t below(size_t n) { return n ? size_t(next() % n) : 0; }
  bool chance(int percent) { return int(below(100)) < percent; }
  uint8_t byte() { return uint8_t(next()); }

 private:
  uint64_t s_;
};

// Rounds of a test: the number given, or KV_MUTATE_ROUNDS when it is set to a larger one.
inline int rounds(int bounded) {
  const char* e = std::getenv("KV_MUTATE_ROUNDS");
  int n = e ? std::atoi(e) : 0;
  return n > bounded ? n : bounded;
}

// The seeds every mutation test runs.
inline const std::vector<uint64_t>& seeds() {
  static const std::vector<uint64_t> s = {1, 2, 3, 0x5EED, 0xC0FFEE, 20261216};
  return s;
}

// Numbers that find the edges of length, count and offset checks.
inline uint32_t edge_number(Rng& r) {
  static const uint32_t v[] = {0, 1, 2, 7, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF,
                               0x10000, 60000, 60008, 63488, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  return v[r.below(sizeof v / sizeof v[0])];
}

inline void put_le(Bytes& b, size_t at, uint32_t v, int width) {
  for (int i = 0; i < width && at + size_t(i) < b.size(); i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// One mutation of b, in place; `limit` bounds the size it may grow to.
inline void mutate_once(Bytes& b, Rng& r, size_t limit = 1u << 16) {
  switch (r.below(b.empty() ? 1 : 9)) {
    case 0: {  // insert random bytes
      size_t at = r.below(b.size() + 1), n = 1 + r.below(16);
      if (b.size() + n > limit) break;
      Bytes add(n);
      for (auto& c : add) c = r.byte();
      b.insert(b.begin() + long(at), add.begin(), add.end());
      break;
    }
    case 1:  // one bit
      b[r.below(b.size())] ^= uint8_t(1u << r.below(8));
      break;
    case 2:  // one byte, random
      b[r.below(b.size())] = r.byte();
      break;
    case 3: {  // one byte, an edge value
      static const uint8_t v[] = {0, 1, 0x7F, 0x80, 0xFF, '\n', '\r', '"', '[', ']', '=', ',', '\\', ' ', '|'};
      b[r.below(b.size())] = v[r.below(sizeof v)];
      break;
    }
    case 4:  // a little-endian word of 16 or 32 bits, an edge number
      put_le(b, r.below(b.size()), edge_number(r), r.chance(50) ? 2 : 4);
      break;
    case 5:  // cut short
      b.resize(r.below(b.size()));
      break;
    case 6: {  // a run removed
      size_t at = r.below(b.size()), n = 1 + r.below(std::min<size_t>(32, b.size() - at));
      b.erase(b.begin() + long(at), b.begin() + long(at + n));
      break;
    }
    case 7: {  // a run repeated
      size_t at = r.below(b.size()), n = 1 + r.below(std::min<size_t>(64, b.size() - at));
      if (b.size() + n > limit) break;
      Bytes run(b.begin() + long(at), b.begin() + long(at + n));
      b.insert(b.begin() + long(r.below(b.size() + 1)), run.begin(), run.end());
      break;
    }
    default: {  // a run overwritten with one byte
      size_t at = r.below(b.size()), n = 1 + r.below(std::min<size_t>(16, b.size() - at));
      uint8_t v = r.chance(50) ? 0 : r.byte();
      for (size_t i = 0; i < n; i++) b[at + i] = v;
      break;
    }
  }
}

// A copy of good with one to `most` mutations.
inline Bytes mutated(const Bytes& good, Rng& r, int most = 4, size_t limit = 1u << 16) {
  Bytes b = good;
  int n = 1 + int(r.below(size_t(most)));
  for (int i = 0; i < n; i++) mutate_once(b, r, limit);
  return b;
}

inline std::string mutated(const std::string& good, Rng& r, int most = 4, size_t limit = 1u << 16) {
  Bytes b = mutated(Bytes(good.begin(), good.end()), r, most, limit);
  return std::string(b.begin(), b.end());
}

// n random bytes.
inline Bytes random_bytes(Rng& r, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = r.byte();
  return b;
}

}  // namespace kvmut
