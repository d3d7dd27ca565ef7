// The bracket every module call runs its token work in, for the tests of the
// token access object: slot transaction, token lock, PKI application, the
// work, unlock, end of transaction.
#pragma once

#include <gtest/gtest.h>

#include "p11/client/crypt_token.h"
#include "p11/session/scoped_lock_slot_helper.h"
#include "p11/session/slot.h"

template <typename Work>
auto InTokenBracket(CSlot* pSlot, CCryptToken* pToken, Work work) {
  CScopedLockSlotHelper transaction(pSlot);
  EXPECT_EQ(CKR_OK, pToken->LockToken());
  EXPECT_EQ(CKR_OK, pToken->BoundsPKIEnviroment());
  auto result = work();
  pToken->UnlockToken();
  return result;
}
