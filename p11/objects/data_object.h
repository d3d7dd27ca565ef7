// A PKCS#11 data object (CKO_DATA): an application's bytes (CKA_VALUE) under
// its application's name (CKA_APPLICATION). Its template has 7 rows in
// parts 0 to 2 (attribute_templates.h); CKA_MODIFIABLE starts false and is
// not enforced for data objects.
#pragma once

#include <cstdint>

#include "p11/objects/object_base.h"

class CDataObject : public CObjectBase {
 public:
  bool InitObject() override;
  // Rebuilds the data object from its index file as CCertObject does: part 1
  // now, part 2 (application and value) on first use.
  CK_RV LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength);
};
