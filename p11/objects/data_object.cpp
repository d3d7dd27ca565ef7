/*
 * Gives data objects their template for the file-system type and rebuilds them from index files
 * with the certificate-or-data steps.
 */
#include "p11/objects/data_object.h"

#include "p11/objects/attribute_templates.h"

bool CDataObject::InitObject() { return InitAttributes(DataObjectTemplate(GetFSType())); }

CK_RV CDataObject::LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
  return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kCertOrDataSteps);
}
