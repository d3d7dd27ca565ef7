// An object's index file split into part 0's rows and its id list: by the
// class's own rows, and before the class is known, by the volume's version.
#include <gtest/gtest.h>

#include <vector>

#include "p11/objects/object_index_file.h"
#include "p11/token_records/fat8_records.h"
#include "tests/support/byte_builders.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::Cat;
using qvtest::U32;

constexpr uint8_t kOwnId = 0x21;

TEST(ObjectIndexFile, TheClassIsTheFirstRow) {
  const Bytes file = Cat({U32(CKO_SECRET_KEY), {1, 0, kOwnId}});
  CK_OBJECT_CLASS objectClass = 0;
  EXPECT_TRUE(CObjectIndexFile(file.data(), uint32_t(file.size())).ReadClass(&objectClass));
  EXPECT_EQ(objectClass, CKO_SECRET_KEY);
  EXPECT_FALSE(CObjectIndexFile(file.data(), 3).ReadClass(&objectClass));
}

TEST(ObjectIndexFile, TheClassRowsDecideWhereTheIdsBegin) {
  const Bytes file = Cat({U32(CKO_DATA), {1, 1}, {kOwnId, 0x22, 0x23}});
  CObjectIndexFile index(file.data(), uint32_t(file.size()));
  ASSERT_TRUE(index.SplitAfterRows(6));
  EXPECT_EQ(index.RowsLength(), 6u);
  EXPECT_EQ(Bytes(index.Ids(), index.Ids() + index.IdCount()), Bytes({kOwnId, 0x22, 0x23}));
  EXPECT_TRUE(index.SplitAfterRows(9)) << "rows only: no ids";
  EXPECT_EQ(index.IdCount(), 0u);
  EXPECT_FALSE(index.SplitAfterRows(10));
  EXPECT_FALSE(CObjectIndexFile(nullptr, 0).SplitAfterRows(0));
}

// Before the class is known, part 0 holds the class alone on 0x02020354 and
// the class, CKA_TOKEN and CKA_PRIVATE later; a DSA or Diffie-Hellman key
// keeps all three on 0x02020354 too, and is found by its own id.
TEST(ObjectIndexFile, TheVersionDecidesWhereAKeysIdsBegin) {
  const Bytes five = {kOwnId, 0x22, 0x23, 0x24, 0x25};
  const Bytes three = {kOwnId, 0x22, 0x23};
  const Bytes twentyTwo = Cat({{kOwnId}, Bytes(21, 0x30)});
  const Bytes twenty = Cat({{kOwnId}, Bytes(19, 0x30)});
  const Bytes refused;
  const struct Case {
    const char* name;
    uint32_t version;
    Bytes file;
    Bytes ids;  // empty: refused
  } cases[] = {
      {"0x02020354: the class alone", FAT8_VERSION_2_2, Cat({U32(CKO_SECRET_KEY), five}), five},
      {"0x02020354: a DSA key's three rows", FAT8_VERSION_2_2, Cat({U32(CKO_PRIVATE_KEY), {1, 1}, five}), five},
      {"0x02020354: three ids behind three rows", FAT8_VERSION_2_2, Cat({U32(CKO_PRIVATE_KEY), {1, 1}, three}),
       three},
      {"0x02020354: two ids behind three rows", FAT8_VERSION_2_2,
       Cat({U32(CKO_PRIVATE_KEY), {1, 1}, {kOwnId, 0x22}}), refused},
      {"0x02030001", FAT8_VERSION_3_1, Cat({U32(CKO_PRIVATE_KEY), {1, 1}, five}), five},
      {"0x02030002", FAT8_VERSION_3_2, Cat({U32(CKO_SECRET_KEY), {1, 0}, three}), three},
      {"22 ids on 0x02020354", FAT8_VERSION_2_2, Cat({U32(CKO_SECRET_KEY), twentyTwo}), twentyTwo},
      {"20 ids on 0x02030002", FAT8_VERSION_3_2, Cat({U32(CKO_SECRET_KEY), {1, 0}, twenty}), twenty},
      {"an unknown version", FAT8_VERSION_1, Cat({U32(CKO_SECRET_KEY), {1, 0}, three}), refused},
      {"two ids", FAT8_VERSION_3_2, Cat({U32(CKO_SECRET_KEY), {1, 0}, {kOwnId, 0x22}}), refused},
      {"rows only", FAT8_VERSION_3_2, Cat({U32(CKO_SECRET_KEY), {1}}), refused},
      {"another file's ids", FAT8_VERSION_3_2, Cat({U32(CKO_SECRET_KEY), {1, 0}, {0x40, 0x22, 0x23}}), refused},
  };
  for (const Case& c : cases) {
    CObjectIndexFile index(c.file.data(), uint32_t(c.file.size()));
    const bool bSplit = index.SplitByVersion(c.version, kOwnId);
    EXPECT_EQ(bSplit, !c.ids.empty()) << c.name;
    if (bSplit) {
      EXPECT_EQ(Bytes(index.Ids(), index.Ids() + index.IdCount()), c.ids) << c.name;
    }
  }
}

}  // namespace
