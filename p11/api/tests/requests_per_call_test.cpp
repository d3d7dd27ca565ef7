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
#include "p11/token/tests/scripted_token_daemon.h"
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
  void SetUp() override {
    daemon_ = ScriptedTokenDaemon::ForModule(root_.Path(), kUserPin, kSOPin);
    ASSERT_NE(daemon_, nullptr);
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

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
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

}  // namespace
