// A slot of the module over the daemon played by the test, its token with
// empty volumes attached, and sessions with objects placed straight into the
// slot's object table, as the slot will place the objects it reads or
// creates.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon_protocol/ipc_names.h"
#include "p11/client/ipc_client.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/fat8/fat8_file_system.h"
#include "p11/fat8/tests/memory_token.h"
#include "p11/objects/cert_object.h"
#include "p11/objects/data_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"
#include "p11/token/crypt_token.h"
#include "p11/token/tests/scripted_token_daemon.h"
#include "p11/token/tests/token_bracket.h"
#include "tests/support/ipc_isolation.h"
#include "tests/support/temp_dir.h"

class SessionOnASlot : public qvtest::IsolatedTest {
 protected:
  using Bytes = std::vector<uint8_t>;

  void SetUp() override {
    daemon_ = std::make_unique<ScriptedTokenDaemon>(root_.Path());
    CMemoryRealFile pub(daemon_->Token(), REAL_FILE_PUBLIC);
    CMemoryRealFile pri(daemon_->Token(), REAL_FILE_PRIVATE);
    CFAT8FileSystem fs;
    ASSERT_NE(fs.FormatVolume(&pub), nullptr);
    ASSERT_NE(fs.FormatVolume(&pri), nullptr);
    IpcClient::GetInstance()->SetServerName(IPC_SERVER_NAME);
    ASSERT_EQ(0u, IpcClient::GetInstance()->Start());
    ASSERT_EQ(CKR_OK, CSlotMgr::GetInstance()->Initialize(CLockingPolicy{}));
    slot_ = CSlotMgr::GetInstance()->GetSlot(ScriptedTokenDaemon::kSlotId);
    ASSERT_NE(slot_, nullptr);
    ASSERT_NE(slot_->GetTokenPtr(), nullptr);
    AttachAsTheFirstCallDoes();
    storage_ = std::make_unique<CTokenObjectStorage>(slot_->GetTokenPtr());
  }

  void TearDown() override {
    // The objects go before the storage they are attached to.
    CSlotMgr::GetInstance()->Finalize();
    storage_.reset();
    IpcClient::GetInstance()->Stop();
    daemon_.reset();
  }

  // This process's module started afresh over the same daemon and token.
  void Restart() {
    CSlotMgr::GetInstance()->Finalize();
    storage_.reset();
    ASSERT_EQ(CKR_OK, CSlotMgr::GetInstance()->Initialize(CLockingPolicy{}));
    slot_ = CSlotMgr::GetInstance()->GetSlot(ScriptedTokenDaemon::kSlotId);
    ASSERT_NE(slot_, nullptr);
    ASSERT_NE(slot_->GetTokenPtr(), nullptr);
    AttachAsTheFirstCallDoes();
    storage_ = std::make_unique<CTokenObjectStorage>(slot_->GetTokenPtr());
  }

  // Work in the bracket of a module call.
  template <typename Work>
  auto InCall(Work work) {
    return InTokenBracket(slot_, slot_->GetTokenPtr(), work);
  }
  // The slot list reads nothing of the card: the first call that locks the
  // token attaches its storage.
  void AttachAsTheFirstCallDoes() {
    InCall([] { return CKR_OK; });
  }

  // A read-write session, the public objects read as C_OpenSession reads them.
  CK_SESSION_HANDLE OpenReadWrite() {
    return InCall([&] {
      CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
      EXPECT_EQ(slot_->CreateSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, &hSession), CKR_OK);
      EXPECT_EQ(slot_->PreLoadTokenObjects(hSession, false), CKR_OK);
      return hSession;
    });
  }

  // The user logged in by pin, the private objects read as C_Login reads
  // them (what no object owns collected); the PIN's or the load's code.
  CK_RV LogInAndLoad(CK_SESSION_HANDLE hSession, const std::string& pin) {
    return InCall([&] {
      CCryptToken* token = slot_->GetTokenPtr();
      const auto* pPin = reinterpret_cast<const uint8_t*>(pin.data());
      CK_RV rv = token->cmd_VerifyUPin(pPin, pin.size());
      if (rv != CKR_OK) return rv;
      slot_->SetUserLoggedIn();
      token->CacheUserPin(pPin, pin.size());
      return slot_->PreLoadTokenObjects(hSession, true);
    });
  }

  // A read-write session with the user logged in by pin (LogInAndLoad).
  CK_SESSION_HANDLE OpenAndLogIn(const std::string& pin) {
    const CK_SESSION_HANDLE hSession = OpenReadWrite();
    EXPECT_EQ(LogInAndLoad(hSession, pin), CKR_OK);
    return hSession;
  }

  CP11Session* OpenSession(bool bReadWrite = false) {
    CScopedLockSlotHelper transaction(slot_);
    CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
    EXPECT_EQ(slot_->CreateSession(CKF_SERIAL_SESSION | (bReadWrite ? CKF_RW_SESSION : 0), &hSession), CKR_OK);
    return slot_->FindSession(hSession);
  }

  // A session object of the class T made from the entries, owned by
  // hSession; its handle in the slot's table.
  template <typename T>
  CK_OBJECT_HANDLE Add(const std::vector<CK_ATTRIBUTE>& entries, CK_SESSION_HANDLE hSession = 1) {
    auto object = std::make_unique<T>();
    object->SetToken(storage_.get());
    EXPECT_TRUE(object->InitObject());
    EXPECT_EQ(object->ModifyObject(entries.data(), entries.size()), CKR_OK);
    object->SetSessionHandle(hSession);
    return slot_->Objects().Add(std::move(object));
  }
  CK_OBJECT_HANDLE AddData(const std::string& label, bool bPrivate = false, CK_SESSION_HANDLE hSession = 1) {
    static const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
    return Add<CDataObject>({Entry(CKA_LABEL, label.c_str()), {CKA_PRIVATE, const_cast<CK_BBOOL*>(bPrivate ? &kTrue : &kFalse), 1}},
                            hSession);
  }

  // An entry pointing at the text's bytes (which must outlive it).
  static CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    return {type, const_cast<char*>(value.data()), value.size()};
  }
  static CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const char* text) {
    return {type, const_cast<char*>(text), std::strlen(text)};
  }

  // What one FindObjects call finds, up to ulMax handles.
  std::vector<CK_OBJECT_HANDLE> Find(CP11Session* session, CK_ULONG ulMax = 64, CK_RV expected = CKR_OK) {
    std::vector<CK_OBJECT_HANDLE> found(ulMax);
    CK_ULONG count = 99;
    EXPECT_EQ(session->FindObjects(*slot_, found.data(), ulMax, &count), expected);
    found.resize(count);
    return found;
  }

  qvtest::TempDir root_;
  std::unique_ptr<ScriptedTokenDaemon> daemon_;
  CSlot* slot_ = nullptr;
  std::unique_ptr<CTokenObjectStorage> storage_;
};
