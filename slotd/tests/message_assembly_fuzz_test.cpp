// A bounded fuzz run of the daemon's message reassembly under CTest: random
// byte scripts through the same input function as the libFuzzer target.
// Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "slotd/tests/message_assembly_fuzz_input.h"

namespace {

TEST(MessageAssemblyFuzz, RandomScriptsKeepTheOraclesRules) {
  std::mt19937 random(20261217);
  for (int iteration = 0; iteration < 60; ++iteration) {
    std::vector<uint8_t> script(random() % 1024);
    for (uint8_t& byte : script) byte = static_cast<uint8_t>(random());
    std::string why;
    ASSERT_TRUE(RunMessageAssemblyFuzzInput(script.data(), script.size(), &why))
        << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
