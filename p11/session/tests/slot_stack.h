// Slots of the module over the real lower half: a qvslotd with the token
// driver over a virtual token that C_InitToken's token work has initialised,
// and in each process (the test's and forked children) the slot manager, the
// notification receiver and the IPC client as the module runs them. Helpers
// do what the module's functions do around the slot: sessions that read the
// public objects, a user login that reads the private ones, and token work in
// the bracket of a module call.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_codes.h"
#include "daemon_protocol/ipc_names.h"
#include "daemon_protocol/ipc_results.h"
#include "p11/client/commander.h"
#include "p11/client/ipc_client.h"
#include "p11/client/notify_holder.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/client/tests/test_slot.h"
#include "p11/objects/data_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/token_bracket.h"
#include "tests/support/child_process.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/token_stack.h"

// This process's side: started in the constructor, stopped as C_Finalize
// stops it.
struct SlotModule {
  SlotModule() {
    IpcClient* client = IpcClient::GetInstance();
    qvCCommander manager;
    bStarted = client->SetServerName(IPC_SERVER_NAME) == IPC_OK && client->Start() == IPC_OK &&
               NotifyHolder::GetInstance()->Start(CSlotMgr::GetInstance()) == IPC_OK &&
               CSlotMgr::GetInstance()->Initialize(CLockingPolicy{}) == CKR_OK;
    manager.Connect();
    // The daemon relays other processes' notifications to registered clients.
    bStarted = bStarted && manager.Exec(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0) == CMDR_OK;
    slot = CSlotMgr::GetInstance()->GetSlot(qvtest::TokenStack::kSlot0);
    bStarted = bStarted && slot != nullptr && slot->GetTokenPtr() != nullptr;
  }
  ~SlotModule() {
    IpcClient::GetInstance()->Stop();
    NotifyHolder::GetInstance()->Stop();
    CSlotMgr::GetInstance()->Finalize();
  }
  SlotModule(const SlotModule&) = delete;
  SlotModule& operator=(const SlotModule&) = delete;

  // Work under the slot transaction with the token locked and its PKI
  // application selected, as a module function runs it.
  template <typename Work>
  auto InCall(Work work) {
    CScopedLockSlotHelper transaction(slot);
    CCryptToken* token = slot->GetTokenPtr();
    const CK_RV locked = token->LockToken();
    const CK_RV selected = locked == CKR_OK ? token->BoundsPKIEnviroment() : locked;
    EXPECT_EQ(selected, CKR_OK) << "the token bracket";
    auto result = work();
    if (locked == CKR_OK) token->UnlockToken();
    return result;
  }
  // Work under the slot transaction alone (what the table holds).
  template <typename Work>
  auto InTransaction(Work work) {
    CScopedLockSlotHelper transaction(slot);
    return work();
  }

  // A session, with the public objects read as C_OpenSession reads them.
  CK_SESSION_HANDLE OpenSession(bool bReadWrite = true) {
    return InCall([&] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      EXPECT_EQ(slot->CreateSession(CKF_SERIAL_SESSION | (bReadWrite ? CKF_RW_SESSION : 0), &hSession), CKR_OK);
      slot->PreLoadTokenObjects(hSession, false);
      return hSession;
    });
  }
  // The user's login, with the private objects read as C_Login reads them.
  CK_RV LogIn(CK_SESSION_HANDLE hSession, const std::string& pin) {
    return InCall([&] {
      const auto* p = reinterpret_cast<const uint8_t*>(pin.data());
      const CK_RV rv = slot->GetTokenPtr()->cmd_VerifyUPin(p, pin.size());
      if (rv != CKR_OK) return rv;
      slot->SetUserLoggedIn();
      slot->GetTokenPtr()->CacheUserPin(p, pin.size());
      return slot->PreLoadTokenObjects(hSession, true);
    });
  }

  // A data object with that label, made as C_CreateObject makes it.
  std::unique_ptr<CObjectBase> NewData(const std::string& label, bool bToken, bool bPrivate) {
    static const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
    auto object = std::make_unique<CDataObject>();
    object->SetObjName("Data");
    object->SetToken(slot->GetObjectStorage());
    EXPECT_TRUE(object->InitObject());
    const CK_ATTRIBUTE entries[] = {
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(bToken ? &kTrue : &kFalse), 1},
        {CKA_PRIVATE, const_cast<CK_BBOOL*>(bPrivate ? &kTrue : &kFalse), 1},
    };
    EXPECT_EQ(object->ModifyObject(entries, 3), CKR_OK);
    return object;
  }
  // Creates a data object through the slot; its handle (CK_INVALID_HANDLE
  // when the slot refuses it, with the code in *pRv).
  CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE hSession, const std::string& label, bool bToken = true,
                          bool bPrivate = false, CK_RV* pRv = nullptr) {
    CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
    const CK_RV rv =
        InCall([&] { return slot->AddNewObjToList(hSession, NewData(label, bToken, bPrivate), &hObject); });
    if (pRv != nullptr) *pRv = rv;
    return rv == CKR_OK ? hObject : CK_INVALID_HANDLE;
  }
  // The labels of the objects in the table, in handle order ("?" for one
  // that cannot be read), read as C_GetAttributeValue reads them.
  std::vector<std::string> Labels(CK_SESSION_HANDLE hSession) {
    return InCall([&] {
      std::vector<std::string> labels;
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      while (slot->Objects().Next(hObject, &hObject) != nullptr) {
        char text[64];
        CK_ATTRIBUTE entry = {CKA_LABEL, text, sizeof text};
        const CK_RV rv = slot->GetAttributeValue(hSession, hObject, &entry, 1, true);
        labels.push_back(rv == CKR_OK ? std::string(text, entry.ulValueLen) : "?");
      }
      return labels;
    });
  }
  // The handle of the first object of the table with that label, read as
  // C_GetAttributeValue reads it; CK_INVALID_HANDLE for none.
  CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE hSession, const std::string& label) {
    return InCall([&] {
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      while (slot->Objects().Next(hObject, &hObject) != nullptr) {
        char text[64];
        CK_ATTRIBUTE entry = {CKA_LABEL, text, sizeof text};
        if (slot->GetAttributeValue(hSession, hObject, &entry, 1, true) == CKR_OK &&
            std::string(text, entry.ulValueLen) == label)
          return hObject;
      }
      return CK_OBJECT_HANDLE{CK_INVALID_HANDLE};
    });
  }
  size_t ObjectCount() {
    return InTransaction([&] { return slot->Objects().Size(); });
  }

  bool bStarted = false;
  CSlot* slot = nullptr;
};

class SlotsOnTheRealStack : public qvtest::IsolatedTest {
 protected:
  const std::string kSOPin = "so-secret-1";
  const std::string kUserPin = qvtest::TokenStack::kDefaultUserPin;  // what initialisation sets

  void SetUp() override {
    stack_.CreateToken("slots", "4711-user", kSOPin, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(stack_.Start()) << stack_.Daemon().Output();
    ASSERT_TRUE(stack_.WaitForToken(qvtest::TokenStack::kSlot0, true)) << stack_.Daemon().Output();
    ASSERT_EQ(InitialiseToken(kSOPin), 0) << stack_.Daemon().Output();
  }

  // The token work of C_InitToken, in a process of its own: both volumes
  // formatted and the default user PIN set.
  static int InitialiseToken(const std::string& soPin) {
    qvtest::ChildProcess child([&soPin] {
      IpcClient* client = IpcClient::GetInstance();
      if (client->SetServerName(IPC_SERVER_NAME) != IPC_OK || client->Start() != IPC_OK) return 100;
      CTestSlot slot(qvtest::TokenStack::kSlot0);
      CCryptToken token(&slot, &slot);
      AttachToken(&slot, &token);
      CScopedLockSlotHelper transaction(&slot);
      if (token.LockToken() != CKR_OK) return 1;
      CK_RV rv = token.InitToken(reinterpret_cast<const uint8_t*>(soPin.data()), soPin.size());
      token.UnlockToken();
      client->Stop();
      return rv == CKR_OK ? 0 : 2;
    });
    return child.Wait();
  }

  qvtest::TokenStack stack_;
};
