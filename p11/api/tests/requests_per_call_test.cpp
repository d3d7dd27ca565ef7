// How many requests the module sends the daemon for the calls an application
// makes most, in one process with nothing changed by others, over a daemon
// that sends change stamps (played by the test, which counts the requests):
// what the module already holds of the token it does not read again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "daemon_protocol/ipc_codes.h"
#include "library_interfaces/tsp_interface.h"
#include "p11/fat8/tests/fat8_prepared_volumes.h"
#include "p11/fat8/tests/fat8_session.h"
#include "p11/objects/tests/scripted_key_slots.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token_records/fat8_records.h"
#include "p11/token_records/key_slot_records.h"
#include "tests/support/byte_builders.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

namespace {

using qvtest::Text;
using qvtest::U32;

constexpr CK_SLOT_ID kSlot = ScriptedTokenDaemon::kSlotId;
const std::string kUserPin = "1234";
const std::string kSOPin = "87654321";
constexpr int kDataObjects = 50;

CK_UTF8CHAR_PTR P(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

class RequestsPerCall : public qvtest::IsolatedTest {
 protected:
  void SetUp() override { Start(false); }

  // With bKeySlots the token keeps RSA keys in its key slots, as the KX31
  // does: its mechanism list says so, both volumes hold their key-slot
  // index, and the test plays the key slots.
  void Start(bool bKeySlots) {
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, kSOPin);
    ASSERT_NE(daemon_, nullptr);
    if (bKeySlots) {
      const TOKEN_MECH_INFO kx31[] = {{0x0, 512, 1024, 0x10001}, {0x1, 512, 1024, 0xE7F01},
                                      {0x3, 512, 1024, 0xE7F01}};
      const auto* p = reinterpret_cast<const uint8_t*>(kx31);
      daemon_->SetProperty(TSP_PROP_ALGORITHMS, std::vector<uint8_t>(p, p + sizeof kx31));
      for (const uint8_t ucIndex : {REAL_FILE_PUBLIC, REAL_FILE_PRIVATE})
        ASSERT_TRUE(Bracket(
            daemon_->Token(),
            [](CFAT8Volume* v) {
              return SaveFile(v, KEY_SLOT_INDEX_FILE_ID, FAT8_ATTR_PLAIN, std::vector<uint8_t>(KEY_SLOT_INDEX_SIZE, 0));
            },
            ucIndex));
      slots_ = std::make_unique<CScriptedKeySlots>(*daemon_);
    }
    daemon_->SendChangeStamps(0x5EED0002);
    daemon_->SetProperty(TSP_PROP_LABEL, Text("requests"));
    daemon_->SetProperty(TSP_PROP_MANUFACTURER, Text("Kestrix Technologies Co., Ltd."));
    daemon_->SetProperty(TSP_PROP_MODEL, Text("Okyra7400_KX31"));
    daemon_->SetProperty(TSP_PROP_SERIAL, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18});
    daemon_->SetProperty(TSP_PROP_PIN_INFO, {6, 6, 6, 6, 0x01, 0, 0, 0});
    daemon_->SetProperty(TSP_PROP_COS_VERSION, {2, 1, 3, 4});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    ASSERT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
  }
  void TearDown() override {
    C_Finalize(nullptr);
    slots_.reset();
    daemon_.reset();
  }

  // The requests to the slot one run of the calls sends, after a first run
  // that reads whatever is read once.
  template <typename Calls>
  size_t Requests(Calls calls) {
    calls();
    daemon_->ForgetRequests();
    calls();
    size_t count = 0;
    for (const auto& request : daemon_->Requests()) count += request.ulTarget == kSlot ? 1 : 0;
    return count;
  }

  CK_RV GeneratePair(CK_OBJECT_HANDLE* phPublic, CK_OBJECT_HANDLE* phPrivate) {
    static const CK_ULONG kBits = 1024;
    static const CK_BBOOL kTrue = CK_TRUE;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicEntries[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                                    {CKA_MODULUS_BITS, const_cast<CK_ULONG*>(&kBits), sizeof kBits}};
    CK_ATTRIBUTE privateEntries[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}};
    return C_GenerateKeyPair(session_, &mechanism, publicEntries, 2, privateEntries, 1, phPublic, phPrivate);
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  std::unique_ptr<CScriptedKeySlots> slots_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

class RequestsPerCallWithKeySlots : public RequestsPerCall {
 protected:
  void SetUp() override { Start(true); }
};

TEST_F(RequestsPerCall, WhatTheModuleHoldsOfTheTokenItDoesNotReadAgain) {
  static const CK_OBJECT_CLASS kData = CKO_DATA;
  static const CK_BBOOL kTrue = CK_TRUE;
  for (int i = 0; i < kDataObjects; ++i) {
    const std::string label = "data-" + std::to_string(i);
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData},
                              {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
                              {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(session_, entries, 3, &hObject), CKR_OK) << i;
  }

  EXPECT_LE(Requests([&] {
              CK_TOKEN_INFO info;
              EXPECT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
            }),
            8u)
      << "C_GetTokenInfo";
  EXPECT_LE(Requests([&] {
              CK_SESSION_HANDLE hOther = CK_INVALID_HANDLE;
              EXPECT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hOther), CKR_OK);
              EXPECT_EQ(C_CloseSession(hOther), CKR_OK);
            }),
            5u)
      << "C_OpenSession and C_CloseSession";
  EXPECT_LE(Requests([&] {
              EXPECT_EQ(C_Logout(session_), CKR_OK);
              EXPECT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
            }),
            13u)
      << "C_Logout and C_Login";
  EXPECT_LE(Requests([&] {
              CK_ATTRIBUTE search[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kData), sizeof kData}};
              CK_OBJECT_HANDLE found[2 * kDataObjects];
              CK_ULONG count = 0;
              EXPECT_EQ(C_FindObjectsInit(session_, search, 1), CKR_OK);
              EXPECT_EQ(C_FindObjects(session_, found, 2 * kDataObjects, &count), CKR_OK);
              EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
              EXPECT_EQ(count, static_cast<CK_ULONG>(kDataObjects));
            }),
            4u)
      << "a search over " << kDataObjects << " objects";
}

// The key slots are collected at the login only where the private volume
// says a slot may hold a key no object names: with key pairs made and
// destroyed cleanly nothing says so, and a login reads no key slot: its 15
// requests are what the same login made before key slots were collected.
TEST_F(RequestsPerCallWithKeySlots, ALoginWithNothingToClearReadsNoKeySlot) {
  CK_OBJECT_HANDLE hPublic = CK_INVALID_HANDLE, hPrivate = CK_INVALID_HANDLE;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(GeneratePair(&hPublic, &hPrivate), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session_, hPrivate), CKR_OK);
  ASSERT_EQ(C_DestroyObject(session_, hPublic), CKR_OK);
  EXPECT_LE(Requests([&] {
              EXPECT_EQ(C_Logout(session_), CKR_OK);
              EXPECT_EQ(C_Login(session_, CKU_USER, P(kUserPin), kUserPin.size()), CKR_OK);
            }),
            15u)
      << "C_Logout and C_Login";
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_READ_KEY).empty());
  EXPECT_TRUE(daemon_->RequestsWithCode(CMD_WRITE_KEY).empty());
}

}  // namespace
