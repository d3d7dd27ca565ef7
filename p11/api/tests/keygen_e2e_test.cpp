// An RSA key pair that one module process generates on the token, seen by
// the others: a process that has the token's objects loaded follows the
// change record of the key slot, and processes that start afresh read the
// pair from the key-slot index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "tests/support/child_process.h"

namespace {

const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
CK_BBOOL kTrue = CK_TRUE;
unsigned char kId[] = {0x4B, 0x31};

CK_UTF8CHAR_PTR P(const std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text.data())); }

CK_SESSION_HANDLE OpenLoggedIn() {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  if (C_OpenSession(qvtest::TokenStack::kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession) !=
          CKR_OK ||
      C_Login(hSession, CKU_USER, P(kDefaultPin), kDefaultPin.size()) != CKR_OK)
    return CK_INVALID_HANDLE;
  return hSession;
}

// The keys of each class that carry the pair's id.
std::vector<CK_OBJECT_HANDLE> FindPairHalf(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass) {
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, kId, sizeof kId}};
  std::vector<CK_OBJECT_HANDLE> found;
  if (C_FindObjectsInit(hSession, entries, 2) != CKR_OK) return found;
  CK_OBJECT_HANDLE handle;
  CK_ULONG count = 0;
  while (C_FindObjects(hSession, &handle, 1, &count) == CKR_OK && count == 1) found.push_back(handle);
  C_FindObjectsFinal(hSession);
  return found;
}

bool FindsThePair(CK_SESSION_HANDLE hSession) {
  return FindPairHalf(hSession, CKO_PUBLIC_KEY).size() == 1 && FindPairHalf(hSession, CKO_PRIVATE_KEY).size() == 1;
}

// The modulus a key of this process's slot holds.
std::vector<uint8_t> Modulus(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass) {
  const std::vector<CK_OBJECT_HANDLE> found = FindPairHalf(hSession, objectClass);
  if (found.size() != 1) return {};
  CSlot* slot = CSlotMgr::GetInstance()->GetSlot(qvtest::TokenStack::kSlot0);
  CScopedLockSlotHelper transaction(slot);
  if (slot->GetTokenPtr()->LockToken() != CKR_OK) return {};
  std::vector<uint8_t> modulus(512);
  CK_ATTRIBUTE entry = {CKA_MODULUS, modulus.data(), modulus.size()};
  const CK_RV rv = slot->GetAttributeValue(hSession, found[0], &entry, 1, false);
  slot->GetTokenPtr()->UnlockToken();
  modulus.resize(rv == CKR_OK ? entry.ulValueLen : 0);
  return modulus;
}

class KeyPairAcrossProcesses : public ModuleTest {};

TEST_F(KeyPairAcrossProcesses, APairGeneratedInOneProcessReachesTheOthersAndLoadsAgain) {
  ASSERT_TRUE(StartWithInitialisedToken("shared pairs")) << stack_.Daemon().Output();
  Initialize();
  CK_SESSION_HANDLE hSession = OpenLoggedIn();
  ASSERT_NE(hSession, CK_INVALID_HANDLE);
  ASSERT_FALSE(FindsThePair(hSession)) << "the token's private objects are loaded, without the pair";

  qvtest::ChildProcess generator([] {
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    const CK_SESSION_HANDLE hOwn = OpenLoggedIn();
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicEntries[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, kId, sizeof kId}};
    CK_ATTRIBUTE privateEntries[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_ID, kId, sizeof kId}};
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPublic, hPrivate;
    const CK_RV rv =
        C_GenerateKeyPair(hOwn, &mechanism, publicEntries, 2, privateEntries, 2, &hPublic, &hPrivate);
    C_Finalize(nullptr);
    return rv == CKR_OK ? 0 : 2;
  });
  ASSERT_EQ(generator.Wait(), 0);

  // This process learns of both halves from the other's change records.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!FindsThePair(hSession) && std::chrono::steady_clock::now() < deadline) usleep(20000);
  ASSERT_TRUE(FindsThePair(hSession)) << "the change records of the pair's key slot did not arrive in time";
  const std::vector<uint8_t> modulus = Modulus(hSession, CKO_PUBLIC_KEY);
  ASSERT_EQ(modulus.size(), 128u);
  EXPECT_EQ(Modulus(hSession, CKO_PRIVATE_KEY), modulus);

  // A process that starts afresh reads the pair from the key-slot index.
  qvtest::ChildProcess reader([&modulus] {
    if (C_Initialize(nullptr) != CKR_OK) return 1;
    const CK_SESSION_HANDLE hOwn = OpenLoggedIn();
    const bool bFound = FindsThePair(hOwn) && Modulus(hOwn, CKO_PUBLIC_KEY) == modulus &&
                        Modulus(hOwn, CKO_PRIVATE_KEY) == modulus;
    C_Finalize(nullptr);
    return bFound ? 0 : 2;
  });
  EXPECT_EQ(reader.Wait(), 0);

  // So does this one once it re-opens the module.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  hSession = OpenLoggedIn();
  EXPECT_TRUE(FindsThePair(hSession));
  EXPECT_EQ(Modulus(hSession, CKO_PUBLIC_KEY), modulus);
}

}  // namespace
