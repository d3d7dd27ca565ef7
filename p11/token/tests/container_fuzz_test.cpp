// A bounded fuzz run of the records of the token's key containers under
// CTest: volumes of records as the module writes them, among plain files,
// with repeated names and uncounted records, mutated where the lengths and
// names lie, and listed into buffers of every room. Seeded, so a failure
// repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "p11/token/tests/container_fuzz_input.h"
#include "tests/support/byte_builders.h"
#include "tests/support/byte_mutation.h"
#include "tests/support/ipc_isolation.h"

namespace {

using qvtest::Cat;
using qvtest::Text;
using qvtest::U8;
using Bytes = std::vector<uint8_t>;

Bytes File(uint8_t id, bool bRecord, const Bytes& bytes) {
  return Cat({U8(id), U8(bRecord ? 1 : 0), U8(static_cast<uint8_t>(bytes.size())),
              U8(static_cast<uint8_t>(bytes.size() >> 8)), bytes});
}

// A record as the module writes it: the name's length with its NUL
// (big-endian), the name, its NUL and the reference count.
Bytes Record(const std::string& name, bool bCounted = true) {
  const size_t n = name.size() + 1;
  Bytes record = Cat({U8(static_cast<uint8_t>(n >> 8)), U8(static_cast<uint8_t>(n)), Text(name), U8(0)});
  if (bCounted) record.push_back(2);
  return record;
}

TEST(ContainerFuzz, MutatedRecordsAreListedOnceEachAndWithinTheBuffer) {
  qvtest::IpcIsolation isolation;
  for (const std::string& lock : ContainerFuzzLocks()) isolation.RemoveSemaphoreAtEnd(lock);

  std::vector<Bytes> seeds;
  for (uint8_t room = 0; room < 8; ++room) {
    seeds.push_back(Cat({U8(room), File(2, true, Record("alpha")), File(3, false, Bytes(20, 0x11)),
                         File(4, true, Record("beta", false)), File(5, true, Record("alpha")),
                         File(9, true, Record(std::string(260, 'n')))}));
  }
  seeds.push_back(Cat({U8(6), File(7, true, Record("gamma")), File(8, true, Bytes(30, 0))}));
  // An empty record among good ones: it holds no name, the others are listed.
  // (Its id, kind and zero length are spelt out: GCC 12's optimiser takes
  // the insert of an empty vector for a write out of bounds.)
  seeds.push_back(Cat({U8(6), U8(7), U8(1), U8(0), U8(0), File(3, false, Bytes(30, 0)),
                       File(6, true, Record("delta"))}));
  seeds.push_back(Bytes{7});  // no files at all
  for (const Bytes& seed : seeds) {
    std::string why;
    ASSERT_TRUE(RunContainerFuzzInput(seed.data(), seed.size(), &why)) << why;
  }
  std::mt19937 random(20250303);
  const std::vector<uint8_t> interesting = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x7F, 0x80, 0xFE, 0xFF};
  for (int iteration = 0; iteration < 1500; ++iteration) {
    Bytes input = seeds[random() % seeds.size()];
    qvtest::MutateBytes(input, random, interesting);
    std::string why;
    ASSERT_TRUE(RunContainerFuzzInput(input.data(), input.size(), &why)) << "iteration " << iteration << ": " << why;
  }
}

}  // namespace
