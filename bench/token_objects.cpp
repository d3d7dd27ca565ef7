/*
 * Fills a virtual token with benchmark objects by running the module's own client, notification
 * receiver and slot manager inside this process. SlotSide starts them and registers with the
 * daemon, then keeps the slot pointer. Each step that follows runs inside SlotSide::InCall, under
 * the slot transaction with the token locked. The steps run in order: open a read-write session,
 * log the user in, add the data objects, and import the RSA key. The first failure ends the run
 * with a text naming the step.
 */
#include "bench/token_objects.h"

#include <memory>
#include <vector>

#include "ipc_codes.h"
#include "ipc_names.h"
#include "ipc_results.h"
#include "p11/client/commander.h"
#include "p11/client/crypt_token.h"
#include "p11/client/ipc_client.h"
#include "p11/client/notify_holder.h"
#include "p11/client/scoped_lock_slot_helper.h"
#include "p11/objects/data_object.h"
#include "p11/objects/rsa_key_object.h"
#include "p11/objects/token_object_storage.h"
#include "p11/session/slot.h"
#include "p11/session/slot_mgr.h"

namespace qvbench {

namespace {

// Static storage, so the pointers that Flag hands out stay valid for as long as the program runs.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

CK_ATTRIBUTE Flag(CK_ATTRIBUTE_TYPE type, bool bValue) {
  return {type, const_cast<CK_BBOOL*>(bValue ? &kTrue : &kFalse), 1};
}
// The attribute points into the vector's own buffer, so the vector must outlive every use of the
// attribute.
CK_ATTRIBUTE Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& value) {
  return {type, const_cast<uint8_t*>(value.data()), value.size()};
}
CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
  return {type, const_cast<char*>(text.data()), text.size()};
}

// The slot's side of a module in this process, as C_Initialize starts it and
// C_Finalize stops it.
class SlotSide {
 public:
  // The startup steps short-circuit, so a later step runs only when every earlier one returned OK.
  // Connect runs whatever happened before it. slot_ stays null if any step failed or if the slot
  // holds no token.
  explicit SlotSide(uint32_t slotId) {
    IpcClient* client = IpcClient::GetInstance();
    qvCCommander manager;
    bool started = client->SetServerName(IPC_SERVER_NAME) == IPC_OK && client->Start() == IPC_OK &&
                   NotifyHolder::GetInstance()->Start(CSlotMgr::GetInstance()) == IPC_OK &&
                   CSlotMgr::GetInstance()->Initialize(CLockingPolicy{}) == CKR_OK;
    manager.Connect();
    started = started && manager.Exec(IPC_SLOT_MANAGER_ID, CMD_REGISTER_CLIENT, nullptr, 0) == CMDR_OK;
    slot_ = started ? CSlotMgr::GetInstance()->GetSlot(slotId) : nullptr;
    if (slot_ != nullptr && slot_->GetTokenPtr() == nullptr) slot_ = nullptr;
  }
  // Stops everything unconditionally, even when the constructor failed part-way.
  ~SlotSide() {
    IpcClient::GetInstance()->Stop();
    NotifyHolder::GetInstance()->Stop();
    CSlotMgr::GetInstance()->Finalize();
  }
  SlotSide(const SlotSide&) = delete;
  SlotSide& operator=(const SlotSide&) = delete;

  // Null when construction failed. InCall dereferences slot_, so callers check this first.
  CSlot* Slot() const { return slot_; }

  // Work under the slot transaction with the token locked and its PKI
  // application selected, as a module function runs it.
  template <typename Work>
  CK_RV InCall(Work work) {
    // Declared first, so the transaction lasts until after UnlockToken on every return path.
    CScopedLockSlotHelper transaction(slot_);
    CCryptToken* token = slot_->GetTokenPtr();
    CK_RV rv = token->LockToken();
    // If locking fails, the function returns before UnlockToken, because there is nothing to
    // release.
    if (rv != CKR_OK) return rv;
    rv = token->BoundsPKIEnviroment();
    // The work runs only when the PKI application was selected. The unlock below runs whenever the
    // lock succeeded.
    if (rv == CKR_OK) rv = work(token);
    token->UnlockToken();
    return rv;
  }

 private:
  CSlot* slot_ = nullptr;
};

// Returns null if initialisation or setting the attributes fails. The object is a public token
// object on the slot's object storage.
std::unique_ptr<CObjectBase> NewData(CSlot* slot, const std::string& label) {
  auto object = std::make_unique<CDataObject>();
  object->SetObjName("Data");
  object->SetToken(slot->GetObjectStorage());
  if (!object->InitObject()) return nullptr;
  const CK_ATTRIBUTE entries[] = {Text(CKA_LABEL, label), Flag(CKA_TOKEN, true), Flag(CKA_PRIVATE, false)};
  if (object->ModifyObject(entries, 3) != CKR_OK) return nullptr;
  return object;
}

// The key as C_CreateObject imports it into a key slot: the numbers go to the
// slot, the object's record to the private volume.
CK_RV ImportKey(CCryptToken* token, CK_SESSION_HANDLE hSession, const RsaKeyNumbers& key) {
  // The storage is local to this call, and the object below is bound to it.
  CTokenObjectStorage storage(token);
  CRSAKeyObj object(true);
  object.SetObjName("RSA PriKey");
  object.SetToken(&storage);
  if (!object.InitObject()) return CKR_GENERAL_ERROR;
  // This is a named local because Text keeps only a pointer. A temporary string would die at the
  // end of the array's initialiser and leave that pointer dangling.
  const std::string label = kTokenKeyLabel;
  const CK_ATTRIBUTE entries[] = {
      Text(CKA_LABEL, label),         Flag(CKA_SIGN, true),           Flag(CKA_TOKEN, true),
      Flag(CKA_PRIVATE, true),        Bytes(CKA_MODULUS, key.n),      Bytes(CKA_PUBLIC_EXPONENT, key.e),
      Bytes(CKA_PRIVATE_EXPONENT, key.d), Bytes(CKA_PRIME_1, key.p),  Bytes(CKA_PRIME_2, key.q),
      Bytes(CKA_EXPONENT_1, key.dmp1), Bytes(CKA_EXPONENT_2, key.dmq1), Bytes(CKA_COEFFICIENT, key.iqmp),
  };
  // The count is taken from the array itself, which holds 12 entries.
  CK_RV rv = object.ModifyObject(entries, sizeof entries / sizeof entries[0]);
  object.SetSessionHandle(hSession);
  // Each step after this runs only if every earlier step returned CKR_OK.
  if (rv == CKR_OK) rv = token->ReVerifyUPin();
  if (rv == CKR_OK) rv = object.ChooseImportKeySlot();
  if (rv == CKR_OK) rv = object.SaveRSAKey();
  if (rv == CKR_OK) rv = token->fs_MountStorage(true);
  if (rv == CKR_OK) rv = object.SaveObject(true);
  // Unmounting runs whatever failed before it. The first failure wins, and otherwise the unmount's
  // own result is returned.
  const CK_RV written = token->UnMountPrivateStorage();
  return rv == CKR_OK ? written : rv;
}

// For example, "opening a session failed with 5" for CKR_GENERAL_ERROR, with the code written in
// decimal.
std::string Failed(const std::string& what, CK_RV rv) { return what + " failed with " + std::to_string(rv); }

}  // namespace

std::string PutObjectsOnToken(uint32_t slotId, const std::string& userPin, const RsaKeyNumbers& key,
                              int dataObjects) {
  SlotSide side(slotId);
  CSlot* slot = side.Slot();
  if (slot == nullptr) return "the module's client found no token in the slot";
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  CK_RV rv = side.InCall([&](CCryptToken*) {
    const CK_RV created = slot->CreateSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, &hSession);
    // Before login, only the public objects are preloaded, which is why the flag is false.
    return created == CKR_OK ? slot->PreLoadTokenObjects(hSession, false) : created;
  });
  if (rv != CKR_OK) return Failed("opening a session", rv);
  rv = side.InCall([&](CCryptToken* token) {
    const auto* pin = reinterpret_cast<const uint8_t*>(userPin.data());
    // The slot is marked logged in and the PIN cached only after the token accepted it. The
    // private objects are then preloaded.
    CK_RV verified = token->cmd_VerifyUPin(pin, userPin.size());
    if (verified != CKR_OK) return verified;
    slot->SetUserLoggedIn();
    token->CacheUserPin(pin, userPin.size());
    return slot->PreLoadTokenObjects(hSession, true);
  });
  if (rv != CKR_OK) return Failed("the user's login", rv);
  // Each object gets its own InCall, with labels bench-data-0, bench-data-1, and so on. A count of
  // zero or less adds none. Objects added before a failure stay on the token.
  for (int i = 0; i < dataObjects; ++i) {
    rv = side.InCall([&](CCryptToken*) {
      std::unique_ptr<CObjectBase> object = NewData(slot, kDataLabelPrefix + std::to_string(i));
      if (object == nullptr) return CKR_GENERAL_ERROR;
      CK_OBJECT_HANDLE hObject = CK_INVALID_HANDLE;
      return slot->AddNewObjToList(hSession, std::move(object), &hObject);
    });
    if (rv != CKR_OK) return Failed("data object " + std::to_string(i), rv);
  }
  rv = side.InCall([&](CCryptToken* token) { return ImportKey(token, hSession, key); });
  // Success is the empty string.
  return rv == CKR_OK ? std::string() : Failed("the key's import", rv);
}

}  // namespace qvbench
