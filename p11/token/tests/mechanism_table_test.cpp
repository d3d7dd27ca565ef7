// The merged mechanism list: software rows, the token's records on top, and
// the questions the module asks of both lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_interfaces/tsp_interface.h"
#include "p11/token/mechanism_table.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

std::vector<uint8_t> Records(const std::vector<TOKEN_MECH_INFO>& rows) {
  const auto* p = reinterpret_cast<const uint8_t*>(rows.data());
  return std::vector<uint8_t>(p, p + rows.size() * sizeof(TOKEN_MECH_INFO));
}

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
  ASSERT_TRUE(table.Load(nullptr, 0));
  const std::vector<CK_MECHANISM_TYPE> expected = {0x0,   0x1,   0x3,   0x4,   0x5,   0x6,   0x10,
                                                   0x11,  0x20,  0x21,  0x100, 0x101, 0x102, 0x110,
                                                   0x111, 0x120, 0x121, 0x122, 0x130, 0x131, 0x132,
                                                   0x133, 0x200, 0x210, 0x220};
  EXPECT_EQ(List(table), expected);
  EXPECT_FALSE(table.IsTokenMechanism(CKM_RSA_PKCS, CMechanismTable::ANY_FLAG));

  CK_MECHANISM_INFO info{};
  ASSERT_EQ(table.GetMechanismInfo(CKM_SHA_1, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 0u);
  EXPECT_EQ(info.ulMaxKeySize, 0u);
  EXPECT_EQ(info.flags, CKF_DIGEST);
  EXPECT_EQ(table.GetMechanismInfo(CKM_SHA256, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(table.GetMechanismInfo(CKM_SHA_1, nullptr), CKR_ARGUMENTS_BAD);
}

// The merged list promises only what the module serves: the token's
// records narrow the sizes and add CKF_HW, never an operation the module
// does not run; a mechanism of the token alone stays only where the module
// runs it on the token.
TEST(MechanismTable, TokenRecordsNarrowSizesAndAddOnlyWhatTheModuleServes) {
  CMechanismTable table;
  constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
  const std::vector<uint8_t> records = Records({
      // The KX31's record of PKCS#1 RSA, digest and derivation among its flags.
      {CKM_RSA_PKCS, 512, 1024, 0xE7F01},
      {CKM_RSA_X_509, 512, 1024, CKF_ENCRYPT | CKF_VERIFY},  // raw RSA that neither signs nor decrypts
      {CKM_MD5, 0, 0, 0},                                   // listed without a flag
      {CKM_SHA_1, 0, 0, CKF_DIGEST | CKF_HW | CKF_ENCRYPT},
      {CKM_DES_ECB, 8, 8, kCipher | CKF_WRAP | CKF_UNWRAP},
      {CKM_SSF33_ECB, 16, 16, kCipher | CKF_WRAP | CKF_HW},
      {CKM_SSF33_CBC_PAD, 16, 16, kCipher},  // the token lists no SSF33 CBC to run it through
      {CKM_SCB2_CBC, 32, 32, kCipher},
      {CKM_SCB2_CBC_PAD, 32, 32, CKF_ENCRYPT},
      {CKM_SCB2_KEY_GEN, 256, 256, CKF_GENERATE | CKF_ENCRYPT},
      {CKM_SSF33_KEY_GEN, 128, 128, 0},
      {CKM_AES_ECB, 16, 32, kCipher},  // a cipher the module never runs
  });
  ASSERT_TRUE(table.Load(records.data(), static_cast<uint32_t>(records.size())));

  const struct {
    CK_MECHANISM_TYPE type;
    CK_ULONG ulMin, ulMax;
    CK_FLAGS flags;  // 0: not in the merged list
  } expected[] = {
      {CKM_RSA_PKCS, 512, 1024, 0x67B00 | CKF_HW},
      {CKM_RSA_X_509, 512, 1024, 0x67B00 & ~(CKF_SIGN | CKF_SIGN_RECOVER | CKF_DECRYPT)},
      {CKM_MD5, 0, 0, CKF_DIGEST},
      {CKM_SHA_1, 0, 0, CKF_DIGEST | CKF_HW},
      {CKM_DES_ECB, 8, 8, kCipher},
      {CKM_DES3_CBC, 24, 24, kCipher | CKF_UNWRAP},
      {CKM_RC2_CBC, 8, 1024, kCipher},
      {CKM_SSF33_ECB, 16, 16, kCipher | CKF_HW},
      {CKM_SSF33_CBC_PAD, 0, 0, 0},
      {CKM_SCB2_CBC, 32, 32, kCipher},
      {CKM_SCB2_CBC_PAD, 32, 32, CKF_ENCRYPT},
      {CKM_SCB2_KEY_GEN, 256, 256, CKF_GENERATE},
      {CKM_SSF33_KEY_GEN, 0, 0, 0},
      {CKM_AES_ECB, 0, 0, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE("mechanism 0x" + std::to_string(e.type));
    CK_MECHANISM_INFO info{};
    if (e.flags == 0) {
      EXPECT_EQ(table.GetMechanismInfo(e.type, &info), CKR_MECHANISM_INVALID);
      EXPECT_FALSE(table.IsMechanismSupported(e.type, CMechanismTable::ANY_FLAG));
      continue;
    }
    ASSERT_EQ(table.GetMechanismInfo(e.type, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, e.ulMin);
    EXPECT_EQ(info.ulMaxKeySize, e.ulMax);
    EXPECT_EQ(info.flags, e.flags);
  }
  EXPECT_EQ(List(table).size(), 29u) << "the 25 software mechanisms and four of the token alone";

  // The token's own list stays as the token reported it.
  EXPECT_TRUE(table.IsTokenMechanism(CKM_RSA_PKCS, CKF_DIGEST));
  EXPECT_TRUE(table.IsTokenMechanism(CKM_SSF33_CBC_PAD, CKF_ENCRYPT));
  EXPECT_TRUE(table.IsTokenMechanism(CKM_AES_ECB, CMechanismTable::ANY_FLAG));
  EXPECT_FALSE(table.IsTokenMechanism(CKM_RSA_X_509, CKF_SIGN)) << "the token's own flags decide";
  EXPECT_TRUE(table.IsMechanismSupported(CKM_RSA_PKCS, CKF_DECRYPT)) << "the software can decrypt";
  EXPECT_FALSE(table.IsMechanismSupported(CKM_RSA_PKCS, CKF_DIGEST));
  EXPECT_FALSE(table.IsTokenMechanism(CKM_MD5, CMechanismTable::ANY_FLAG)) << "flags 0 count as absent";
  EXPECT_FALSE(table.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
  EXPECT_FALSE(table.IsMechanismSupported(CKM_RSA_PKCS | (CK_MECHANISM_TYPE{1} << 32), CMechanismTable::ANY_FLAG));
}

TEST(MechanismTable, ARefusedReplyKeepsBothLists) {
  CMechanismTable table;
  const std::vector<uint8_t> records = Records({{CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 1024, CKF_GENERATE_KEY_PAIR}});
  ASSERT_TRUE(table.Load(records.data(), 16));
  const std::vector<uint8_t> ragged(95, 0x11);
  EXPECT_FALSE(table.Load(ragged.data(), 95));
  EXPECT_TRUE(table.IsTokenMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CMechanismTable::ANY_FLAG));
  EXPECT_EQ(List(table).size(), 25u);
}

TEST(MechanismTable, AShortListBufferLearnsTheCount) {
  CMechanismTable table;
  ASSERT_TRUE(table.Load(nullptr, 0));
  std::vector<CK_MECHANISM_TYPE> types(24, 0xAA);
  CK_ULONG count = 24;
  EXPECT_EQ(table.GetMechanismList(types.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 25u);
  EXPECT_EQ(types, std::vector<CK_MECHANISM_TYPE>(24, 0xAA));
  EXPECT_EQ(table.GetMechanismList(types.data(), nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
