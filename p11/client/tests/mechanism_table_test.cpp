// The merged mechanism list: software rows, the token's records on top, and
// the questions the module asks of both lists.
#include <gtest/gtest.h>

#include <vector>

#include "p11/client/mechanism_table.h"
#include "tsp_interface.h"

namespace {

// Copies the rows' raw bytes, in their in-memory layout, as the token reply that Load parses.
std::vector<uint8_t> Records(const std::vector<TOKEN_MECH_INFO>& rows) {
  const auto* p = reinterpret_cast<const uint8_t*>(rows.data());
  return std::vector<uint8_t>(p, p + rows.size() * sizeof(TOKEN_MECH_INFO));
}

// Uses the two-call form: a null buffer learns the count, then a buffer of that size is filled,
// and both calls must return CKR_OK.
std::vector<CK_MECHANISM_TYPE> List(const CMechanismTable& table) {
  CK_ULONG count = 0;
  EXPECT_EQ(table.GetMechanismList(nullptr, &count), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> types(count);
  EXPECT_EQ(table.GetMechanismList(types.data(), &count), CKR_OK);
  return types;
}

TEST(MechanismTable, SoftwareRowsAloneAreListedInAscendingOrder) {
  CMechanismTable table;
  EXPECT_TRUE(List(table).empty()) << "nothing is offered before the first load";
  // A load with no token records (null, 0) still succeeds and fills in the software rows.
  ASSERT_TRUE(table.Load(nullptr, 0));
  // Twenty-five software types; later tests rely on this count, expecting 25 and, with one
  // token-only type added, 26.
  const std::vector<CK_MECHANISM_TYPE> expected = {0x0,   0x1,   0x3,   0x4,   0x5,   0x6,   0x10,
                                                   0x11,  0x20,  0x21,  0x100, 0x101, 0x102, 0x110,
                                                   0x111, 0x120, 0x121, 0x122, 0x130, 0x131, 0x132,
                                                   0x133, 0x200, 0x210, 0x220};
  EXPECT_EQ(List(table), expected);
  // With no token records, no mechanism counts as the token's, even one the software offers.
  EXPECT_FALSE(table.IsTokenMechanism(CKM_RSA_PKCS, CMechanismTable::ANY_FLAG));

  CK_MECHANISM_INFO info{};
  ASSERT_EQ(table.GetMechanismInfo(CKM_SHA_1, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 0u);
  EXPECT_EQ(info.ulMaxKeySize, 0u);
  EXPECT_EQ(info.flags, CKF_DIGEST);
  // A type in neither list gives CKR_MECHANISM_INVALID, and a null info pointer gives
  // CKR_ARGUMENTS_BAD.
  EXPECT_EQ(table.GetMechanismInfo(CKM_SHA256, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(table.GetMechanismInfo(CKM_SHA_1, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(MechanismTable, TokenRecordsNarrowSizesAndAddFlags) {
  CMechanismTable table;
  const std::vector<uint8_t> records = Records({
      {CKM_RSA_PKCS, 512, 1024, CKF_SIGN},
      {0x80000024, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},  // a mechanism of the token alone
      {CKM_MD5, 0, 0, 0},                             // listed without a flag
      {CKM_SHA_1, 0, 0, CKF_DIGEST | CKF_HW},
  });
  // The records cover a type both lists share, one only the token has, one with flags 0, and one
  // that adds a flag to a software row.
  ASSERT_TRUE(table.Load(records.data(), static_cast<uint32_t>(records.size())));

  CK_MECHANISM_INFO info{};
  ASSERT_EQ(table.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  // The token's key sizes replace the software ones, while the expected flags are more than the
  // token's CKF_SIGN alone.
  EXPECT_EQ(info.flags, 0x67B00u);
  ASSERT_EQ(table.GetMechanismInfo(0x80000024, &info), CKR_OK);
  EXPECT_EQ(info.ulMaxKeySize, 16u);
  EXPECT_EQ(info.flags, CKF_ENCRYPT | CKF_DECRYPT);
  ASSERT_EQ(table.GetMechanismInfo(CKM_SHA_1, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_DIGEST | CKF_HW);
  // Of the four token types only 0x80000024 is not already a software row, so 25 plus 1 gives 26.
  EXPECT_EQ(List(table).size(), 26u);

  EXPECT_TRUE(table.IsTokenMechanism(CKM_RSA_PKCS, CMechanismTable::ANY_FLAG));
  EXPECT_TRUE(table.IsTokenMechanism(CKM_RSA_PKCS, CKF_SIGN));
  EXPECT_FALSE(table.IsTokenMechanism(CKM_RSA_PKCS, CKF_DECRYPT)) << "the token's own flags decide";
  EXPECT_TRUE(table.IsMechanismSupported(CKM_RSA_PKCS, CKF_DECRYPT)) << "the software can decrypt";
  EXPECT_FALSE(table.IsTokenMechanism(CKM_MD5, CMechanismTable::ANY_FLAG)) << "flags 0 count as absent";
  EXPECT_FALSE(table.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
  // A type equal to CKM_RSA_PKCS in its low 32 bits but with bit 32 set matches nothing, so
  // lookups compare the full CK_MECHANISM_TYPE.
  EXPECT_FALSE(table.IsMechanismSupported(CKM_RSA_PKCS | (CK_MECHANISM_TYPE{1} << 32), CMechanismTable::ANY_FLAG));
}

TEST(MechanismTable, ARefusedReplyKeepsBothLists) {
  CMechanismTable table;
  const std::vector<uint8_t> records = Records({{CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 1024, CKF_GENERATE_KEY_PAIR}});
  // The length is given as a literal 16 for the single record.
  ASSERT_TRUE(table.Load(records.data(), 16));
  const std::vector<uint8_t> ragged(95, 0x11);
  // The 95-byte reply is refused; the token record from the first load stays, and the list stays
  // at 25 because that type is already a software row.
  EXPECT_FALSE(table.Load(ragged.data(), 95));
  EXPECT_TRUE(table.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
  EXPECT_EQ(List(table).size(), 25u);
}

TEST(MechanismTable, AShortListBufferLearnsTheCount) {
  CMechanismTable table;
  ASSERT_TRUE(table.Load(nullptr, 0));
  // Twenty-four entries, one short of the 25 software rows, filled with 0xAA so that any partial
  // write would show.
  std::vector<CK_MECHANISM_TYPE> types(24, 0xAA);
  CK_ULONG count = 24;
  EXPECT_EQ(table.GetMechanismList(types.data(), &count), CKR_BUFFER_TOO_SMALL);
  // The call reports the needed 25 through the count and leaves the buffer untouched.
  EXPECT_EQ(count, 25u);
  EXPECT_EQ(types, std::vector<CK_MECHANISM_TYPE>(24, 0xAA));
  // A null count pointer is refused even when a buffer is given.
  EXPECT_EQ(table.GetMechanismList(types.data(), nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
