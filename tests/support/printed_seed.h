// The seed of a randomised test: the value of an environment variable when it
// is set (a run repeated), a fresh one otherwise. Printed as VARIABLE=seed,
// which is how a run is repeated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace qvtest {

inline uint32_t PrintedSeed(const char* pVariable) {
  const char* pGiven = std::getenv(pVariable);
  const uint32_t seed =
      pGiven != nullptr ? static_cast<uint32_t>(std::strtoul(pGiven, nullptr, 0)) : std::random_device{}();
  std::printf("%s=%u\n", pVariable, seed);
  std::fflush(stdout);
  return seed;
}

}  // namespace qvtest
