/*
 * Turns the fuzz bytes into the oracle's choices and runs oracle steps until the bytes are used
 * up, stopping at the first broken rule.
 */
#include "slotd/tests/message_assembly_fuzz_input.h"

#include "slotd/tests/message_assembly_oracle.h"

bool RunMessageAssemblyFuzzInput(const uint8_t* pData, size_t size, std::string* pWhy) {
  size_t at = 0;
  const auto choose = [&](uint64_t n) {
    const int width = n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i, ++at)
      if (at < size) value |= uint64_t{pData[at]} << (8 * i);
    return value % n;
  };
  MessageAssemblyOracle oracle(choose);
  // Every choice advances at, even past the end, so each step uses up bytes and the loop ends.
  while (at < size)
    if (!oracle.Step(pWhy)) return false;
  return true;
}
