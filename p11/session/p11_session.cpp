/*
 * Keeps the session's operation bookkeeping. It holds the table of operations that may start
 * beside others, clears an operation's state when it ends, and records operations ended because
 * their key left. m_ulActiveOps holds the running kinds as bits, and m_ulKeyLostOps holds those
 * ended by EndOperationsOn until NotRunning has reported each once.
 */
#include "p11/session/p11_session.h"

#include "p11/objects/digest_object.h"
#include "p11/session/cipher_operation.h"

namespace {

// The operations beside which an Init of each kind may start.
uint32_t AdmittingOperations(CP11Session::Operation op) {
  using S = CP11Session;
  switch (op) {
    case S::OP_FIND: return S::OP_RANDOM;
    case S::OP_DIGEST: return S::OP_ENCRYPT | S::OP_DECRYPT | S::OP_RANDOM;
    case S::OP_ENCRYPT: return S::OP_SIGN | S::OP_DIGEST;
    case S::OP_DECRYPT: return S::OP_DIGEST | S::OP_VERIFY | S::OP_RANDOM;
    case S::OP_SIGN: return S::OP_ENCRYPT;
    case S::OP_VERIFY: return S::OP_DECRYPT | S::OP_RANDOM;
    case S::OP_RANDOM: break;
  }
  return 0;
}

}  // namespace

CP11Session::CP11Session(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, bool bReadWrite)
    : m_SlotID(slotID), m_hSession(hSession), m_bReadWrite(bReadWrite) {}

CP11Session::~CP11Session() = default;

bool CP11Session::Admits(Operation op) const {
  if (m_ulActiveOps == 0) return true;
  if (op == OP_RANDOM) return (m_ulActiveOps & (OP_DECRYPT | OP_SIGN)) == 0;
  // With encryption running, a digest Init passes, since 0x04 & 0x4E is nonzero. A second
  // encryption Init is refused, since 0x04 & (0x10|0x02) is 0.
  return (m_ulActiveOps & AdmittingOperations(op)) != 0;
}

void CP11Session::EndOperation(Operation op) {
  switch (op) {
    case OP_FIND: m_FindTemplate = CSearchTemplate(); break;
    case OP_DIGEST: m_pDigest.reset(); break;
    case OP_SIGN: m_Sign = SignatureContext(); break;
    case OP_VERIFY: m_Verify = SignatureContext(); break;
    case OP_ENCRYPT: m_pEncrypt.reset(); break;
    case OP_DECRYPT: m_pDecrypt.reset(); break;
    default: break;
  }
  // The bit is cleared even if the operation was not active.
  m_ulActiveOps &= ~uint32_t{op};
}

void CP11Session::EndOperationsOn(const CObjectBase* pObject) {
  if (pObject == nullptr) return;
  const auto end = [this](Operation op) {
    EndOperation(op);
    // The key-lost mark lets NotRunning answer CKR_FUNCTION_FAILED once for this kind.
    m_ulKeyLostOps |= op;
  };
  if (m_Sign.pKey == pObject) end(OP_SIGN);
  if (m_Verify.pKey == pObject) end(OP_VERIFY);
  for (const Operation op : {OP_ENCRYPT, OP_DECRYPT})
    if (Cipher(op) != nullptr && Cipher(op)->Key() == pObject) end(op);
}

CK_RV CP11Session::NotRunning(Operation op) {
  if ((m_ulKeyLostOps & op) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  // Clearing the mark makes every later step answer CKR_OPERATION_NOT_INITIALIZED.
  m_ulKeyLostOps &= ~uint32_t{op};
  return CKR_FUNCTION_FAILED;
}
