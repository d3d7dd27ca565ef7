#include "p11/client/tests/test_slot.h"

#include <cstdio>

CTestSlot::CTestSlot(uint32_t ulSlotID) : m_ulSlotID(ulSlotID) { m_Commander.Connect(); }

void CTestSlot::BeginTransaction() {
  m_Commander.BeginCmdTransaction(m_ulSlotID);
  ++m_nTransactionDepth;
}

void CTestSlot::EndTransaction() {
  --m_nTransactionDepth;
  m_Commander.EndCmdTransaction();
}

CK_RV CTestSlot::Logout(bool bLockToken) {
  m_Logouts.push_back({bLockToken, m_nTransactionDepth > 0});
  m_Login = Login::kNobody;
  return CKR_OK;
}

CK_RV CTestSlot::NotifyObjectChange(uint32_t ulCode) {
  m_Notifications.push_back(ulCode);
  return CKR_OK;
}

CK_RV CTestSlot::UpdateTokenState(bool bPresent, bool bEvent) {
  return Record(std::string(bPresent ? "insert" : "remove") + (bEvent ? "" : " (no event)"));
}

std::string CTestSlot::Hex(const OBJ_CHANGE_INFO& info) {
  const auto* p = reinterpret_cast<const uint8_t*>(&info);
  std::string text;
  char digits[3];
  for (size_t i = 0; i < sizeof info; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", p[i]);
    text += digits;
  }
  return text;
}

CK_RV CTestSlot::Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_HandlerMutex);
  m_HandlerCalls.push_back({name, m_nTransactionDepth > 0});
  return CKR_OK;
}

std::vector<CTestSlot::HandlerCall> CTestSlot::HandlerCalls() const {
  std::lock_guard<std::mutex> lock(m_HandlerMutex);
  return m_HandlerCalls;
}
