// The bracket every module call runs its token work in, for the tests of the
// token access object: slot transaction, token lock, PKI application, the
// work, unlock, end of transaction. And the attach sequence a slot runs when
// a token comes.
#pragma once

#include <gtest/gtest.h>

#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/token_owner.h"
#include "p11/token/crypt_token.h"

template <typename Work>
auto InTokenBracket(CTokenOwner* pSlot, CCryptToken* pToken, Work work) {
  CScopedLockSlotHelper transaction(pSlot);
  EXPECT_EQ(CKR_OK, pToken->LockToken());
  EXPECT_EQ(CKR_OK, pToken->BoundsPKIEnviroment());
  auto result = work();
  pToken->UnlockToken();
  return result;
}

// Under the token lock the storage is attached; then the mechanisms and PIN
// lengths are read. A failed lock is returned as is; a token whose storage
// cannot be attached gives CKR_TOKEN_NOT_RECOGNIZED.
inline CK_RV AttachToken(CTokenOwner* pSlot, CCryptToken* pToken) {
  CScopedLockSlotHelper transaction(pSlot);
  const CK_RV rv = pToken->LockToken();
  if (rv != CKR_OK) return rv;
  const bool bAttached = pToken->InitializeFAT8FS();
  pToken->UnlockToken();
  pToken->LoadMechanismTable();
  pToken->LoadPinLenRange();
  return bAttached ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}
