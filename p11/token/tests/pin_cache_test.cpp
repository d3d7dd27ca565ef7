// The PIN cache: what it keeps, what it refuses, and how its memory is held.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "p11/token/pin_cache.h"

namespace {

// Six bytes, which fit in the 8-byte room allocated below.
const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};

// The VmFlags line of the mapping that holds address p.
std::string VmFlagsOf(const void* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    // A mapping's block starts with a "from-to" range line. Checking for the dash keeps a field
    // line whose name starts with hex letters, such as "Anonymous:", from being read as a range.
    if (range >> std::hex >> from >> dash >> to && dash == '-') inside = from <= address && address < to;
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  // Empty when no mapping holds the address, and then the flag search below fails.
  return "";
}

TEST(PinCache, KeepsAPinUpToItsRoomAndRefusesLongerOnes) {
  CPinCache cache;
  EXPECT_FALSE(cache.Store(kPin, sizeof kPin)) << "no room yet";
  ASSERT_TRUE(cache.Allocate(8));
  ASSERT_TRUE(cache.Store(kPin, sizeof kPin));
  ASSERT_EQ(cache.Length(), sizeof kPin);
  EXPECT_EQ(std::memcmp(cache.Data(), kPin, sizeof kPin), 0);

  const uint8_t longPin[9] = {'9', '9', '9', '9', '9', '9', '9', '9', '9'};
  EXPECT_FALSE(cache.Store(longPin, sizeof longPin));
  EXPECT_EQ(cache.Length(), sizeof kPin) << "a refused PIN leaves the cached one";
  EXPECT_EQ(std::memcmp(cache.Data(), kPin, sizeof kPin), 0);

  // The second Allocate still succeeds, but the capacity stays 8 as set first.
  ASSERT_TRUE(cache.Allocate(1000)) << "room is made once";
  EXPECT_EQ(cache.Capacity(), 8u);

  const uint8_t shorter[] = {'4', '2', '4', '2'};
  ASSERT_TRUE(cache.Store(shorter, sizeof shorter));
  // Bytes 4 and 5 held '5' and '6' of the earlier PIN.
  EXPECT_EQ(cache.Data()[4], 0) << "a replaced PIN leaves nothing of the old one behind";
  EXPECT_EQ(cache.Data()[5], 0);
}

TEST(PinCache, ClearWipesAndTheMemoryStaysOutOfDumps) {
  CPinCache cache;
  ASSERT_TRUE(cache.Allocate(1000));
  ASSERT_TRUE(cache.Store(kPin, sizeof kPin));
  const std::string flags = VmFlagsOf(cache.Data());
  // In smaps, the "dd" flag marks an area left out of core dumps.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // Locking is best effort (and a no-op under AddressSanitizer), so only
  // the dump exclusion is checked.

  cache.Clear();
  EXPECT_FALSE(cache.IsSet());
  // Every byte up to the capacity must be zero, not just the stored length.
  for (uint32_t i = 0; i < cache.Capacity(); ++i) ASSERT_EQ(cache.Data()[i], 0) << "byte " << i;
  cache.Release();
  EXPECT_FALSE(cache.IsAllocated());
  // After Release, Store is refused just as before Allocate.
  EXPECT_FALSE(cache.Store(kPin, sizeof kPin));
}

}  // namespace
