// A slot reduced to what the layers below the session layer ask of it, for
// their tests: its own command channel and transaction, a login state the test
// sets, and a record of the logouts, unloads and notifications the token
// asks for, and of the notification handlers the receiver calls (with
// whether the transaction was held). It is also the slot registry, holding
// itself alone. What the session layer's CSlot does with those requests is
// tested there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "p11/client/commander.h"
#include "p11/client/slot_registry.h"
#include "p11/client/token_owner.h"

class CTestSlot : public CTokenOwner, public CSlotRegistry {
 public:
  enum class Login { kNobody, kUser, kSO };
  struct LogoutCall {
    bool bLockToken;
    bool bInTransaction;  // some thread held the slot transaction
  };

  // The channel is connected; the IPC client must run for it to work.
  explicit CTestSlot(uint32_t ulSlotID);

  uint32_t GetSlotID() const override { return m_ulSlotID; }
  qvCCommander* GetCommander() override { return &m_Commander; }
  void BeginTransaction() override;
  void BeginInProcessTransaction() override;
  void EndTransaction() override;
  // False: the receiver hands every object notice to the handlers below.
  bool ObjectsFollowChangeStamps() override { return false; }
  bool IsSOLoggedIn() const override { return m_Login == Login::kSO; }
  bool IsUserLoggedIn() const override { return m_Login == Login::kUser; }
  // Holds nothing whose token a new binding must show: whatever token is
  // bound is taken as it is.
  HeldTokenIdentity* HeldToken() override { return nullptr; }
  void TakeAnotherTokenAtTransactionEnd() override { ++m_nUnloadRequests; }
  // Records the call; nobody is logged in afterwards.
  CK_RV Logout(bool bLockToken) override;
  // Records the role; that role's login ends.
  void EndDoubtfulLogin(bool bSO) override;
  void UnloadAllAtTransactionEnd() override { ++m_nUnloadRequests; }
  CK_RV NotifyObjectChange(uint32_t ulCode) override;
  CTokenOwner* FindSlot(uint32_t ulSlotID) override { return ulSlotID == m_ulSlotID ? this : nullptr; }

  // The handlers record their name ("insert", "remove", "so-pin",
  // "user-pin", "initialised", "shutdown"; "created", "modified" and
  // "deleted" followed by the record's four fields, as in "created 0 5 0 1")
  // and answer CKR_OK.
  struct HandlerCall {
    std::string name;
    bool bInTransaction;
  };
  CCryptToken* GetToken() override { return m_pToken; }
  CK_RV UpdateTokenState(bool bPresent, bool bEvent) override;
  // Counts the notes, which the receiver takes without the transaction.
  void NoteRemovalNotice() override { ++m_nRemovalNotices; }
  int RemovalNotices() const { return m_nRemovalNotices; }
  // Counts the notes of each role, which the receiver takes without the
  // transaction, and the takes.
  void NotePinChangeNotice(bool bSO) override { ++(bSO ? m_nSOPinNotes : m_nUserPinNotes); }
  int PinNotes(bool bSO) const { return bSO ? m_nSOPinNotes : m_nUserPinNotes; }
  void TakePinChangeNotices() override { ++m_nPinNoteTakes; }
  int PinNoteTakes() const { return m_nPinNoteTakes; }
  // The slot holds no objects for a destroy note to drop.
  void NoteDestroyNotice(const OBJ_CHANGE_INFO&) override {}
  void NoteInitialisationNotice() override {}
  void TakeDestroyNotices() override {}
  CK_RV OnSOPinChanged() override { return Record("so-pin"); }
  CK_RV OnUserPinChanged() override { return Record("user-pin"); }
  CK_RV OnTokenInitialized() override { return Record("initialised"); }
  // Notes nothing: the test slot's token keeps no idle timeout to read.
  CK_RV OnIdleTimeoutChanged() override { return m_pToken == nullptr ? CKR_TOKEN_NOT_PRESENT : CKR_OK; }
  CK_RV OnCreateObject(const OBJ_CHANGE_INFO& info) override { return Record("created", info); }
  CK_RV OnModifyObject(const OBJ_CHANGE_INFO& info) override { return Record("modified", info); }
  CK_RV OnDeleteObject(const OBJ_CHANGE_INFO& info) override { return Record("deleted", info); }
  // Counts the calls; the slot holds no objects to bring up to date.
  void SyncObjectsWithToken() override { ++m_nSyncs; }
  int Syncs() const { return m_nSyncs; }
  void LoadObjectsDue() override {}

  // The slot's token objects, as far as default containers ask of them: the
  // CKA_ID of each, in table order. NameDefaultContainers asks nameOf for
  // each and keeps the names given (an empty name for an object left
  // without), or answers the failure set.
  void SetObjectIds(std::vector<std::vector<uint8_t>> ids) { m_ObjectIds = std::move(ids); }
  void FailDefaultContainers(CK_RV rv) { m_DefaultContainersResult = rv; }
  CK_RV NameDefaultContainers(const ContainerNamer& nameOf) override;
  const std::vector<std::string>& DefaultContainerNames() const { return m_DefaultContainerNames; }
  void OnDaemonShutdown() override { Record("shutdown"); }
  void OnDaemonJoined() override { Record("joined"); }
  void SetToken(CCryptToken* pToken) { m_pToken = pToken; }
  // Thread-safe: the receiver calls the handlers on its own thread.
  std::vector<HandlerCall> HandlerCalls() const;

  void SetLogin(Login login) { m_Login = login; }
  const std::vector<LogoutCall>& Logouts() const { return m_Logouts; }
  // The roles whose cached PIN the token refused (true: the SO), in order.
  const std::vector<bool>& DoubtfulLogins() const { return m_DoubtfulLogins; }
  int UnloadRequests() const { return m_nUnloadRequests; }
  const std::vector<uint32_t>& Notifications() const { return m_Notifications; }

 private:
  uint32_t m_ulSlotID;
  qvCCommander m_Commander;
  int m_nSyncs = 0;
  std::atomic<int> m_nTransactionDepth{0};
  std::atomic<int> m_nRemovalNotices{0};
  std::atomic<int> m_nUserPinNotes{0};
  std::atomic<int> m_nSOPinNotes{0};
  int m_nPinNoteTakes = 0;
  Login m_Login = Login::kNobody;
  std::vector<LogoutCall> m_Logouts;
  std::vector<bool> m_DoubtfulLogins;
  int m_nUnloadRequests = 0;
  std::vector<uint32_t> m_Notifications;
  CCryptToken* m_pToken = nullptr;
  CK_RV Record(const std::string& name);
  CK_RV Record(const std::string& name, const OBJ_CHANGE_INFO& info);
  std::vector<std::vector<uint8_t>> m_ObjectIds;
  std::vector<std::string> m_DefaultContainerNames;
  CK_RV m_DefaultContainersResult = CKR_OK;
  mutable std::mutex m_HandlerMutex;
  std::vector<HandlerCall> m_HandlerCalls;
};
