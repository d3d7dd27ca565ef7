// This process's module over the token of a qvtest::TokenStack, for the
// object layer's tests on the real lower half: the IPC client, a test slot,
// the token access object and the object storage over it. The caller
// attaches the token and logs in as its test needs.
#pragma once

#include <memory>

#include "ipc_names.h"
#include "p11/client/crypt_token.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/test_slot.h"
#include "p11/client/tests/token_bracket.h"
#include "p11/objects/token_object_storage.h"
#include "tests/support/token_stack.h"

struct StackModule {
  StackModule() {
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    bStarted = IpcClient::GetInstance()->Start() == 0;
    slot = std::make_unique<CTestSlot>(qvtest::TokenStack::kSlot0);
    token = std::make_unique<CCryptToken>(slot.get(), slot.get());
    storage = std::make_unique<CTokenObjectStorage>(token.get());
  }
  ~StackModule() {
    storage.reset();
    token.reset();
    slot.reset();
    IpcClient::GetInstance()->Stop();
  }
  StackModule(const StackModule&) = delete;
  StackModule& operator=(const StackModule&) = delete;

  // A token access object of its own, as after an initialisation of the token.
  void Renew() {
    storage.reset();
    token = std::make_unique<CCryptToken>(slot.get(), slot.get());
    storage = std::make_unique<CTokenObjectStorage>(token.get());
  }

  template <typename Work>
  auto InBracket(Work work) {
    return InTokenBracket(slot.get(), token.get(), work);
  }

  bool bStarted = false;
  std::unique_ptr<CTestSlot> slot;
  std::unique_ptr<CCryptToken> token;
  std::unique_ptr<CTokenObjectStorage> storage;
};
