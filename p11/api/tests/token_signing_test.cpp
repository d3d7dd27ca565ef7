// Signing and verification through the module's functions with RSA keys in
// the key slots of a virtual token, through the real daemon and driver: the
// token signs, the host verifies, and OpenSSL judges both.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p11/api/tests/module_fixture.h"
#include "p11/api/tests/signature_oracle.h"
#include "p11/api/tests/signing_calls.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"

namespace {

using sigtest::Bytes;
using sigtest::P;

const std::string kDefaultPin = qvtest::TokenStack::kDefaultUserPin;
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const Bytes& value) { return {type, P(value), value.size()}; }
CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class SigningOnTheToken : public ModuleTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartWithInitialisedToken("signing")) << stack_.Daemon().Output();
    Initialize();
    ASSERT_EQ(C_OpenSession(kSlot0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &hSession_), CKR_OK);
    ASSERT_EQ(C_Login(hSession_, CKU_USER, P(Text(kDefaultPin)), kDefaultPin.size()), CKR_OK);
  }

  // The oracle's key as C_CreateObject imports it: a token object whose
  // material goes to a key slot, placed in the slot's table. bToken false
  // makes a session key instead, which never reaches the token.
  CK_OBJECT_HANDLE Import(bool bPrivate, std::vector<CK_ATTRIBUTE> entries, bool bToken = true) {
    const sigtest::RsaKey& oracle = keytest::Rsa1024();
    CSlot* slot = CSlotMgr::GetInstance()->GetSlot(kSlot0);
    CScopedLockSlotHelper transaction(slot);
    CCryptToken* token = slot->GetTokenPtr();
    if (storage_ == nullptr) storage_ = std::make_unique<CTokenObjectStorage>(token);
    auto key = std::make_unique<CRSAKeyObj>(bPrivate);
    key->SetObjName(bPrivate ? "RSA PriKey" : "RSA PubKey");
    key->SetToken(storage_.get());
    EXPECT_TRUE(key->InitObject());
    entries.insert(entries.end(), {Entry(CKA_MODULUS, oracle.n), Entry(CKA_PUBLIC_EXPONENT, oracle.e),
                                   Flag(CKA_TOKEN, bToken), Flag(CKA_PRIVATE, bPrivate)});
    if (bPrivate)
      entries.insert(entries.end(), {Entry(CKA_PRIVATE_EXPONENT, oracle.d), Entry(CKA_PRIME_1, oracle.p),
                                     Entry(CKA_PRIME_2, oracle.q), Entry(CKA_EXPONENT_1, oracle.dmp1),
                                     Entry(CKA_EXPONENT_2, oracle.dmq1), Entry(CKA_COEFFICIENT, oracle.iqmp)});
    EXPECT_EQ(CKR_OK, key->ModifyObject(entries.data(), entries.size()));
    key->SetSessionHandle(hSession_);
    if (bToken) {
      CK_RV rv = token->LockToken();
      if (rv == CKR_OK) {
        rv = token->BoundsPKIEnviroment();
        if (rv == CKR_OK) rv = token->ReVerifyUPin();
        if (rv == CKR_OK) rv = key->ChooseImportKeySlot();
        if (rv == CKR_OK) rv = key->SaveRSAKey();
        if (rv == CKR_OK) rv = token->fs_MountStorage(bPrivate);
        if (rv == CKR_OK) rv = key->SaveObject(true);
        token->UnlockToken();
      }
      EXPECT_EQ(rv, CKR_OK);
    }
    return slot->Objects().Add(std::move(key));
  }

  CK_SESSION_HANDLE hSession_ = CK_INVALID_HANDLE;
  std::unique_ptr<CTokenObjectStorage> storage_;  // outlives the objects, which go with C_Finalize
};

TEST_F(SigningOnTheToken, KeysInKeySlotsSignOnTheTokenAndVerifyOnTheHostAsOpenSSLExpects) {
  const sigtest::RsaKey& oracle = keytest::Rsa1024();
  const CK_OBJECT_HANDLE hPrivate = Import(true, {});
  const CK_OBJECT_HANDLE hPublic = Import(false, {Flag(CKA_VERIFY_RECOVER, true)});
  const Bytes data = Text("signed by the token");
  for (CK_MECHANISM_TYPE mechanism : {CKM_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS}) {
    SCOPED_TRACE("mechanism 0x" + std::to_string(mechanism));
    const Bytes signature = sigtest::SignOnce(hSession_, mechanism, hPrivate, data);
    EXPECT_TRUE(sigtest::OracleRsaVerifies(oracle, mechanism, data, signature));
    EXPECT_EQ(sigtest::VerifyOnce(hSession_, mechanism, hPublic, data, signature), CKR_OK);
  }
  const Bytes whole = sigtest::SignOnce(hSession_, CKM_SHA1_RSA_PKCS, hPrivate, data);
  EXPECT_EQ(sigtest::SignInParts(hSession_, CKM_SHA1_RSA_PKCS, hPrivate, data, {4, 4, 11}), whole);
  EXPECT_EQ(sigtest::VerifyInParts(hSession_, CKM_SHA1_RSA_PKCS, hPublic, data, {7},
                                   sigtest::OracleRsaSign(oracle, CKM_SHA1_RSA_PKCS, data)),
            CKR_OK);

  // With recovery, raw: the token right-aligns the data in a block.
  const Bytes raw = sigtest::SignOnce(hSession_, CKM_RSA_X_509, hPrivate, data, true);
  EXPECT_EQ(raw, sigtest::OracleRsaSign(oracle, CKM_RSA_X_509, data));
  CK_MECHANISM recover = {CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(C_VerifyRecoverInit(hSession_, &recover, hPublic), CKR_OK);
  Bytes recovered(128);
  CK_ULONG length = recovered.size();
  ASSERT_EQ(C_VerifyRecover(hSession_, P(raw), raw.size(), recovered.data(), &length), CKR_OK);
  recovered.resize(length);
  EXPECT_EQ(recovered, data);

  // The token takes PKCS#1 input up to the modulus length less 11.
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  Bytes signature(128);
  for (size_t size : {117u, 118u}) {
    const Bytes input(size, 0x42);
    length = signature.size();
    ASSERT_EQ(C_SignInit(hSession_, &pkcs, hPrivate), CKR_OK);
    EXPECT_EQ(C_Sign(hSession_, P(input), input.size(), signature.data(), &length),
              size == 117 ? CKR_OK : CKR_DATA_LEN_RANGE);
  }
  // A session key cannot sign where the token signs; nor can anyone
  // without a login, while verifying needs none.
  EXPECT_EQ(C_SignInit(hSession_, &pkcs, Import(true, {}, false)), CKR_TEMPLATE_INCONSISTENT);
  ASSERT_EQ(C_Logout(hSession_), CKR_OK);
  EXPECT_EQ(C_SignInit(hSession_, &pkcs, hPrivate), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(sigtest::VerifyOnce(hSession_, CKM_SHA1_RSA_PKCS, hPublic, data, whole), CKR_OK);
}

}  // namespace
