// A bounded fuzz run of the records of RSA keys in token key slots under
// CTest: volumes with a key-slot index and key records of both halves,
// mutated where the structure lives, read as a slot reads them. Seeded, so a
// failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "p11/objects/tests/key_slot_record_fuzz_input.h"
#include "p11/token_records/key_slot_records.h"
#include "tests/support/byte_builders.h"
#include "tests/support/byte_mutation.h"

namespace {

using qvtest::Cat;
using qvtest::Text;
using qvtest::U32;
using qvtest::U8;
using qvtest::Zeros;
using Bytes = std::vector<uint8_t>;

Bytes File(uint8_t id, const Bytes& bytes) {
  return Cat({U8(id), U8(static_cast<uint8_t>(bytes.size())), U8(static_cast<uint8_t>(bytes.size() >> 8)), bytes});
}

// A key's record: identifier, label, two dates, subject, the flags of its
// list and its container's record id.
Bytes Record(bool bPrivate, uint8_t ucContainer) {
  const Bytes id = Text("key-id"), label = Text("fuzzed key"), subject = Text("CN=seed");
  return Cat({U32(static_cast<uint32_t>(id.size())), id, U32(static_cast<uint32_t>(label.size())), label,
              Zeros(8), Text("20250101"), U32(static_cast<uint32_t>(subject.size())), subject,
              Bytes(bPrivate ? 11 : 7, 1), U8(ucContainer)});
}

// A volume of one privacy whose index names records in some key slots.
Bytes Volume(uint8_t ucVersion, bool bPrivate, const std::vector<std::pair<uint8_t, uint8_t>>& slotsAndFiles) {
  Bytes index = Zeros(KEY_SLOT_INDEX_SIZE);
  for (uint8_t k = 0; k < KEY_SLOT_COUNT; ++k) index[k] = static_cast<uint8_t>(0x30 + k);
  Bytes input = U8(static_cast<uint8_t>(ucVersion | (bPrivate ? 4 : 0)));
  for (const auto& [slot, file] : slotsAndFiles) {
    index[KEY_SLOT_INDEX_ENTRIES + slot] = file;
    input = Cat({input, File(file, Record(bPrivate, file % 2 == 0 ? 5 : 7))});
  }
  return Cat({input, File(KEY_SLOT_INDEX_FILE_ID, index), File(6, Bytes(30, 0x66))});
}

TEST(KeySlotRecordFuzz, MutatedIndexesAndRecordsReadOnlyWhatTheyName) {
  std::vector<Bytes> seeds;
  for (uint8_t version = 0; version < 3; ++version) {
    for (bool bPrivate : {false, true}) {
      seeds.push_back(Volume(version, bPrivate, {{0, 2}, {3, 9}, {8, 200}}));
      seeds.push_back(Volume(version, bPrivate, {{1, 4}, {2, 4}}));  // two entries, one record
    }
  }
  for (const Bytes& seed : seeds) {
    std::string why;
    ASSERT_TRUE(RunKeySlotRecordFuzzInput(seed.data(), seed.size(), &why)) << why;
  }
  std::mt19937 random(20250217);
  const std::vector<uint8_t> interesting = {0x00, 0x01, 0x02, 0x05, 0x06, 0x07, 0x08, 0x7F, 0x80, 0xFE, 0xFF};
  for (int iteration = 0; iteration < 4000; ++iteration) {
    Bytes input = seeds[random() % seeds.size()];
    qvtest::MutateBytes(input, random, interesting);
    std::string why;
    ASSERT_TRUE(RunKeySlotRecordFuzzInput(input.data(), input.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
