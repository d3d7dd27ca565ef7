// This process's module over the token of a qvtest::TokenStack, for the
// object layer's tests on the real lower half: the IPC client, a test slot,
// the token access object and the object storage over it. The caller
// attaches the token and logs in as its test needs.
#pragma once

#include <memory>
#include <string>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/ipc_client.h"
#include "p11/client/tests/test_slot.h"
#include "p11/objects/token_object_storage.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/token_bracket.h"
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

  // A token from the factory has no volumes: initialises it with soPin (it
  // then has its key-slot index files and the default user PIN userPin),
  // attaches it afresh and logs the user in. CKR_OK or the first failure.
  CK_RV InitialiseAndLogIn(const std::string& soPin, const std::string& userPin) {
    if (AttachToken(slot.get(), token.get()) != CKR_TOKEN_NOT_RECOGNIZED) return CKR_GENERAL_ERROR;
    CK_RV rv = InBracket([&] { return token->InitToken(Bytes(soPin), soPin.size()); });
    if (rv != CKR_OK) return rv;
    Renew();
    if ((rv = AttachToken(slot.get(), token.get())) != CKR_OK) return rv;
    rv = InBracket([&] { return token->cmd_VerifyUPin(Bytes(userPin), userPin.size()); });
    if (rv != CKR_OK) return rv;
    token->CacheUserPin(Bytes(userPin), userPin.size());
    slot->SetLogin(CTestSlot::Login::kUser);
    return CKR_OK;
  }

  static const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

  bool bStarted = false;
  std::unique_ptr<CTestSlot> slot;
  std::unique_ptr<CCryptToken> token;
  std::unique_ptr<CTokenObjectStorage> storage;
};
