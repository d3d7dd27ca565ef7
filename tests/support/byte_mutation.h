// The mutation the bounded fuzz loops apply to a seed: one to four changes
// at random places, each a flipped bit, an interesting byte, a random byte,
// a byte taken out or the tail cut off behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace qvtest {

inline void MutateBytes(std::vector<uint8_t>& input, std::mt19937& random, const std::vector<uint8_t>& interesting) {
  const int mutations = 1 + static_cast<int>(random() % 4);
  for (int m = 0; m < mutations && !input.empty(); ++m) {
    const size_t at = random() % input.size();
    switch (random() % 5) {
      case 0: input[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
      case 1: input[at] = interesting[random() % interesting.size()]; break;
      case 2: input[at] = static_cast<uint8_t>(random()); break;
      case 3: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: input.resize(at + 1); break;
    }
  }
}

}  // namespace qvtest
