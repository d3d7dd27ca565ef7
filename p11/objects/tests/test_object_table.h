// The slot's table of new token objects, reduced to what the object layer's
// tests of key-pair generation ask of it: a registration that refuses a
// private object without a user login, saves the object as a new one on its
// own volume and keeps it under a handle counted from 1. The caller holds
// the slot transaction and the token lock, as for the slot's own.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "p11/client/token_owner.h"
#include "p11/objects/object_base.h"
#include "p11/objects/rsa_key_pair_generation.h"
#include "p11/token/crypt_token.h"

class CTestObjectTable {
 public:
  CTestObjectTable(CCryptToken* pToken, CTokenOwner* pSlot) : m_pToken(pToken), m_pSlot(pSlot) {}

  NewObjectAdder Adder() {
    return [this](std::unique_ptr<CObjectBase> pObject, CK_OBJECT_HANDLE* phObject) {
      return Add(std::move(pObject), phObject);
    };
  }

  // From now on the registration of a private object (bPrivate) or a public
  // one answers rv (CKR_OK: saves it again), as the slot does when it
  // refuses one.
  void RefuseObjects(bool bPrivate, CK_RV rv) { (bPrivate ? m_PrivateRefusal : m_PublicRefusal) = rv; }

  // The object under a handle; null when there is none.
  CObjectBase* Find(CK_OBJECT_HANDLE hObject) const {
    return hObject != 0 && hObject <= m_Objects.size() ? m_Objects[hObject - 1].get() : nullptr;
  }
  size_t Count() const { return m_Objects.size(); }
  // Registrations asked for, kept or not.
  int Calls() const { return m_nCalls; }

 private:
  CK_RV Add(std::unique_ptr<CObjectBase> pObject, CK_OBJECT_HANDLE* phObject) {
    ++m_nCalls;
    const bool bPrivate = pObject->IsPrivateObj();
    if (bPrivate && !m_pSlot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    const CK_RV refusal = bPrivate ? m_PrivateRefusal : m_PublicRefusal;
    if (refusal != CKR_OK) return refusal;
    CK_RV rv = m_pToken->fs_MountStorage(bPrivate);
    if (rv == CKR_OK) rv = pObject->SaveObject(true);
    const CK_RV unmounted = m_pToken->UnMountPrivateStorage();
    if (rv == CKR_OK) rv = unmounted;
    if (rv != CKR_OK) return rv;
    m_Objects.push_back(std::move(pObject));
    *phObject = m_Objects.size();
    return CKR_OK;
  }

  CCryptToken* m_pToken;
  CTokenOwner* m_pSlot;
  CK_RV m_PrivateRefusal = CKR_OK;
  CK_RV m_PublicRefusal = CKR_OK;
  std::vector<std::unique_ptr<CObjectBase>> m_Objects;
  int m_nCalls = 0;
};
