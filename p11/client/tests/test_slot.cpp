/*
 * Implements the recording slot: each transaction call goes to its own commander and adjusts a
 * depth counter. Logouts and handler calls record whether that depth was above zero. Handler calls
 * are stored under a mutex because the receiver runs the handlers on its own thread. Calls asking
 * the slot to change login state update m_Login, which tests can also set directly.
 */
#include "p11/client/tests/test_slot.h"

#include <cstdio>

CTestSlot::CTestSlot(uint32_t ulSlotID) : m_ulSlotID(ulSlotID) { m_Commander.Connect(); }

void CTestSlot::BeginTransaction() {
  // The depth rises only after the transaction is held, so a record never claims a transaction
  // still being taken.
  m_Commander.BeginCmdTransaction(m_ulSlotID);
  ++m_nTransactionDepth;
}

void CTestSlot::BeginInProcessTransaction() {
  m_Commander.BeginInProcessTransaction();
  ++m_nTransactionDepth;
}

void CTestSlot::EndTransaction() {
  // The depth drops before release, so no record after the release sees the transaction as held.
  --m_nTransactionDepth;
  m_Commander.EndCmdTransaction();
}

CK_RV CTestSlot::Logout(bool bLockToken) {
  m_Logouts.push_back({bLockToken, m_nTransactionDepth > 0});
  m_Login = Login::kNobody;
  return CKR_OK;
}

void CTestSlot::EndDoubtfulLogin(bool bSO) {
  m_DoubtfulLogins.push_back(bSO);
  // Only the matching role is logged out: EndDoubtfulLogin(true) while a user is logged in leaves
  // that login.
  if (m_Login == (bSO ? Login::kSO : Login::kUser)) m_Login = Login::kNobody;
}

CK_RV CTestSlot::NotifyObjectChange(uint32_t ulCode) {
  m_Notifications.push_back(ulCode);
  return CKR_OK;
}

CK_RV CTestSlot::UpdateTokenState(bool bPresent, bool bEvent) {
  return Record(std::string(bPresent ? "insert" : "remove") + (bEvent ? "" : " (no event)"));
}

CK_RV CTestSlot::Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_HandlerMutex);
  m_HandlerCalls.push_back({name, m_nTransactionDepth > 0});
  return CKR_OK;
}

CK_RV CTestSlot::Record(const std::string& name, const OBJ_CHANGE_INFO& info) {
  // Produces, for example, "created 0 5 0 1" from the record's four fields in this order.
  return Record(name + " " + std::to_string(info.ulOnTokenKey) + " " + std::to_string(info.ucIdOrKeySlot) + " " +
                std::to_string(info.ucKeyFileId) + " " + std::to_string(info.ucPrivate));
}

CK_RV CTestSlot::NameDefaultContainers(const ContainerNamer& nameOf) {
  // A set failure leaves the previous names untouched.
  if (m_DefaultContainersResult != CKR_OK) return m_DefaultContainersResult;
  m_DefaultContainerNames.clear();
  for (const std::vector<uint8_t>& id : m_ObjectIds) {
    std::string name;
    // A refused name is stored empty, so each name keeps the position of its id.
    if (!nameOf(id.data(), id.size(), &name)) name.clear();
    m_DefaultContainerNames.push_back(name);
  }
  return CKR_OK;
}

// Returns a copy taken under the lock, which the caller can read while the receiver keeps
// recording.
std::vector<CTestSlot::HandlerCall> CTestSlot::HandlerCalls() const {
  std::lock_guard<std::mutex> lock(m_HandlerMutex);
  return m_HandlerCalls;
}
