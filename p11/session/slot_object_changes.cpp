// CSlot: what other processes' object changes do to this slot.
#include "p11/session/slot.h"

CK_RV CSlot::OnCreateObject(const OBJ_CHANGE_INFO&) { return CKR_OK; }

CK_RV CSlot::OnModifyObject(const OBJ_CHANGE_INFO&) { return CKR_OK; }

CK_RV CSlot::OnDeleteObject(const OBJ_CHANGE_INFO&) { return CKR_OK; }
