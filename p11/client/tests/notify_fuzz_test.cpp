// A bounded fuzz run of the module's notification receiver under CTest:
// notifications of every code as the daemon sends them (object changes with
// records of both kinds), pieces of them and stray codes, mutated where the
// lengths, slot ids and records lie, applied to a recording slot. Seeded, so
// a failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "daemon_protocol/obj_change_info.h"
#include "p11/client/tests/notify_fuzz_input.h"
#include "tests/support/byte_builders.h"
#include "tests/support/byte_mutation.h"
#include "tests/support/ipc_isolation.h"

namespace {

using qvtest::Cat;
using qvtest::U32;
using qvtest::U8;
using Bytes = std::vector<uint8_t>;

// One packet of the input: the code's index, the shape byte and the payload.
Bytes Packet(uint8_t code, const Bytes& payload, uint8_t shape = 0, const Bytes& header = {}) {
  return Cat({U8(code), U8(shape), header, U8(static_cast<uint8_t>(payload.size())),
              U8(static_cast<uint8_t>(payload.size() >> 8)), payload});
}

Bytes ForSlot() { return U32(kNotifyFuzzSlotId); }

Bytes Change(uint32_t kind, uint8_t id, uint8_t file, uint8_t privacy) {
  return Cat({ForSlot(), U32(kind), U8(id), U8(file), U8(privacy)});
}

TEST(NotifyFuzz, MutatedNotificationsReachTheSlotOnlyWhenWholeAndInRange) {
  qvtest::IpcIsolation isolation;
  for (const std::string& lock : NotifyFuzzLocks()) isolation.RemoveSemaphoreAtEnd(lock);

  Bytes everyCode;
  for (uint8_t code = 0; code < 15; ++code) {
    const bool bChange = code >= 2 && code <= 4;
    everyCode = Cat({everyCode, Packet(code, bChange ? Change(OBJ_CHANGE_FILE, 5, 0, 1) : ForSlot())});
  }
  const std::vector<Bytes> seeds = {
      everyCode,
      Cat({Packet(3, Change(OBJ_CHANGE_KEY_SLOT, 8, 0, 0)), Packet(2, Change(OBJ_CHANGE_KEY_SLOT, 0, 2, 1)),
           Packet(4, Change(OBJ_CHANGE_FILE, 255, 0, 0))}),
      // Pieces: an offset, a total that says more.
      Cat({Packet(0, ForSlot(), 1, U32(4)), Packet(1, ForSlot(), 2, U32(8)), Packet(5, ForSlot(), 3, Cat({U32(0), U32(4)}))}),
      // Another slot, a stray code, an overlong payload.
      Cat({Packet(6, U32(7)), Packet(40, ForSlot()), Packet(7, Cat({ForSlot(), Bytes(2100, 0)}))}),
      Cat({Packet(10, ForSlot()), Packet(15, {}), Packet(0, ForSlot())}),
  };
  for (const Bytes& seed : seeds) {
    std::string why;
    ASSERT_TRUE(RunNotifyFuzzInput(seed.data(), seed.size(), &why)) << why;
  }
  std::mt19937 random(20250301);
  const std::vector<uint8_t> interesting = {0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x09, 0x0B, 0x0F, 0x10, 0x7F, 0x80, 0xFF};
  for (int iteration = 0; iteration < 3000; ++iteration) {
    Bytes input = seeds[random() % seeds.size()];
    qvtest::MutateBytes(input, random, interesting);
    std::string why;
    ASSERT_TRUE(RunNotifyFuzzInput(input.data(), input.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
