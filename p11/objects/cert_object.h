// An X.509 certificate object (CKO_CERTIFICATE). Its template has 12 rows in
// parts 0 to 2 (attribute_templates.h). Created from a template that names no
// container, it joins the container of the key its CKA_VALUE carries, that
// of its key pair for an RSA key (CObjectBase::ModifyObject);
// C_SetAttributeValue cannot change its CKA_VALUE or CKA_SUBJECT.
#pragma once

#include <cstdint>

#include "p11/objects/object_base.h"

class CCertObject : public CObjectBase {
 public:
  bool InitObject() override;
  // Rebuilds the certificate from its index file (the file ucIndexFileId,
  // read by the slot) on the mounted volume: part 0 and part 1 (label) are
  // read now, part 2 (body and container) on first use. CKR_GENERAL_ERROR
  // on any failure, after which the caller deletes the object.
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength);
};
