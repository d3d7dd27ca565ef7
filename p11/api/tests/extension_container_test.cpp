// The extension table's container functions and private-area initialisation
// through the module against the real daemon, driver and a virtual token:
// containers created, listed and deleted, the default containers of a token
// without records, and the KX31 driver's refusal to format the private area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/container_name.h"
#include "p11/objects/token_object_storage.h"
#include "qvp11/extension_interface.h"
#include "qvp11/pkcs11_vendor.h"
#include "tests/support/token_stack.h"

namespace {

constexpr CK_SLOT_ID kSlot = qvtest::TokenStack::kSlot0;
const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;

CK_UTF8CHAR_PTR P(const std::string& text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data()));
}

// The names of a listing: each ends with a NUL, an empty name ends the list.
std::vector<std::string> NamesOf(const std::vector<CK_BYTE>& listing) {
  std::vector<std::string> names;
  for (size_t at = 0; at < listing.size() && listing[at] != 0;) {
    names.emplace_back(reinterpret_cast<const char*>(listing.data() + at));
    at += names.back().size() + 1;
  }
  return names;
}

// The default container an object with this CKA_ID is given.
std::string DefaultContainerOf(const std::string& id) {
  char name[CONTAINER_NAME_DERIVED_LEN];
  EXPECT_TRUE(ContainerNameOfModulus(reinterpret_cast<const uint8_t*>(id.data()), id.size(), name));
  return name;
}

// In another process: certificates saved as token objects, as C_CreateObject
// saves them, each in the container "box" (whose record the first save
// creates): one public with CKA_ID "public-id" and one private with CKA_ID
// "private-id" (the user's PIN verified first).
int SaveCertificates(CTestSlot& slot, CCryptToken& token) {
  CTokenObjectStorage storage(&token);
  CScopedLockSlotHelper transaction(&slot);
  if (token.LockToken() != CKR_OK || token.BoundsPKIEnviroment() != CKR_OK) return 1;
  const std::string container = std::string(QV_CONTAINER_NAME_PREFIX) + "box";
  const auto* pin = reinterpret_cast<const uint8_t*>(kDefaultPin.data());
  int result = 0;
  for (const bool bPrivate : {false, true}) {
    const std::string id = bPrivate ? "private-id" : "public-id";
    if (bPrivate && token.cmd_VerifyUPin(pin, kDefaultPin.size()) != CKR_OK) result = 2;
    if (result == 0 && token.fs_MountStorage(bPrivate) != CKR_OK) result = 3;
    CCertObject cert;
    cert.SetToken(&storage);
    CK_BBOOL yes = CK_TRUE, privacy = bPrivate ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE entries[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &privacy, 1},
                              {CKA_ID, const_cast<char*>(id.data()), id.size()},
                              {CKA_CONTAINER_NAME, const_cast<char*>(container.data()), container.size()}};
    if (result == 0 &&
        (!cert.InitObject() || cert.ModifyObject(entries, 4) != CKR_OK || cert.SaveObject(true) != CKR_OK))
      result = 4;
  }
  return token.UnlockToken() == CKR_OK ? result : 5;
}

class ExtensionContainers : public ModuleTest {
 protected:
  void SetUp() override { ASSERT_EQ(E_GetAuxFunctionList(&aux_), CKR_OK); }

  // The listing by the two-call length rule: the length, then the names.
  std::vector<std::string> List() {
    CK_ULONG length = 0;
    EXPECT_EQ(aux_->E_ListContainers(kSlot, nullptr, &length), CKR_OK);
    std::vector<CK_BYTE> listing(length, 0xEE);
    EXPECT_EQ(aux_->E_ListContainers(kSlot, listing.data(), &length), CKR_OK);
    EXPECT_EQ(length, listing.size());
    EXPECT_EQ(listing.back(), 0) << "the list ends with an empty name";
    return NamesOf(listing);
  }

  AUX_FUNCTION_LIST* aux_ = nullptr;
};

// Containers made and removed through the table are records on the token:
// another process lists the same. The two-call rule gives the exact length;
// a short buffer learns it with CKR_BUFFER_TOO_SMALL.
TEST_F(ExtensionContainers, ContainersAreCreatedListedAndDeletedOnTheToken) {
  ASSERT_TRUE(StartWithInitialisedToken("boxes")) << stack_.Daemon().Output();
  Initialize();
  EXPECT_EQ(List(), std::vector<std::string>{}) << "a fresh token holds no container";
  const std::string longest(CONTAINER_NAME_MAX, 'z');
  ASSERT_EQ(aux_->E_CreateContainer(kSlot, "alpha"), CKR_OK);
  ASSERT_EQ(aux_->E_CreateContainer(kSlot, "beta"), CKR_OK);
  ASSERT_EQ(aux_->E_CreateContainer(kSlot, longest.c_str()), CKR_OK);
  EXPECT_EQ(aux_->E_CreateContainer(kSlot, "beta"), CKR_CONTAINER_EXISTS);
  EXPECT_EQ(List(), (std::vector<std::string>{"alpha", "beta", longest}));

  const CK_ULONG needed = 6 + 5 + longest.size() + 1 + 1;
  std::vector<CK_BYTE> shortBuffer(needed - 1, 0xEE);
  CK_ULONG length = shortBuffer.size();
  EXPECT_EQ(aux_->E_ListContainers(kSlot, shortBuffer.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, needed);

  EXPECT_EQ(aux_->E_DeleteContainer(kSlot, "alpha"), CKR_OK);
  EXPECT_EQ(aux_->E_DeleteContainer(kSlot, "alpha"), CKR_CONTAINER_NOT_FOUND);
  EXPECT_EQ(aux_->E_DeleteContainer(kSlot, longest.c_str()), CKR_OK);
  EXPECT_EQ(List(), std::vector<std::string>{"beta"});
  EXPECT_EQ(InOtherProcess([](CTestSlot& slot, CCryptToken& token) {
              CScopedLockSlotHelper transaction(&slot);
              if (token.LockToken() != CKR_OK || token.BoundsPKIEnviroment() != CKR_OK) return 1;
              CK_ULONG ulLength = 0;
              const CK_RV rv = token.ListContainers(nullptr, &ulLength);
              const bool bOnlyBeta = token.Containers().size() == 1 && token.Containers().count("beta") == 1;
              token.UnlockToken();
              return rv == CKR_OK && bOnlyBeta && ulLength == 6 ? 0 : 2;
            }),
            0)
      << "another process lists the same";

  EXPECT_EQ(aux_->E_CreateContainer(kSlot + 1, "gamma"), CKR_TOKEN_NOT_PRESENT) << "the second reader is empty";
  EXPECT_EQ(aux_->E_ListContainers(0x1234, nullptr, &length), CKR_SLOT_ID_INVALID);
}

// Certificates saved by another process in a container whose record is then
// deleted: the token keeps no record, and a management tool with no session
// open lists a default container for the public certificate; once the user
// is logged in, for the private one too. Objects without a CKA_ID get none.
TEST_F(ExtensionContainers, ATokenWithoutRecordsListsADefaultContainerPerObjectWithAnIdentifier) {
  ASSERT_TRUE(StartWithInitialisedToken("defaults")) << stack_.Daemon().Output();
  ASSERT_EQ(InOtherProcess(SaveCertificates), 0) << stack_.Daemon().Output();
  Initialize();
  ASSERT_EQ(List(), std::vector<std::string>{"box"});
  ASSERT_EQ(aux_->E_DeleteContainer(kSlot, "box"), CKR_OK);

  EXPECT_EQ(List(), std::vector<std::string>{DefaultContainerOf("public-id")}) << "without a session";
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_OK);
  ASSERT_EQ(C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size()), CKR_OK);
  std::vector<std::string> expected = {DefaultContainerOf("public-id"), DefaultContainerOf("private-id")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(List(), expected) << "with the user logged in, in name order";
}

// The KX31 driver formats no private area: the call fails and the slot keeps
// its session.
TEST_F(ExtensionContainers, TheKx31DriverRefusesToFormatThePrivateArea) {
  ASSERT_TRUE(StartWithInitialisedToken("kept")) << stack_.Daemon().Output();
  Initialize();
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &hSession), CKR_OK);
  const std::string soPin = kSOPin, userPin = kDefaultPin;
  INIT_TOKEN_PRI_PARAM param{};
  param.ucMode = 2;
  param.pSOPin = reinterpret_cast<const uint8_t*>(soPin.data());
  param.ulSOPinLen = static_cast<uint32_t>(soPin.size());
  param.pUserPin = reinterpret_cast<const uint8_t*>(userPin.data());
  param.ulUserPinLen = static_cast<uint32_t>(userPin.size());
  EXPECT_EQ(aux_->E_InitTokenPrivate(kSlot, &param), CKR_GENERAL_ERROR);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(hSession, &info), CKR_OK);
  CK_TOKEN_INFO token{};
  ASSERT_EQ(C_GetTokenInfo(kSlot, &token), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.label), sizeof token.label), PaddedLabel("kept"));
}

}  // namespace
