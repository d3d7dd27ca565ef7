/*
 * Sets up a certificate from its file-system version's template and loads it with the steps
 * certificates share with data objects.
 */
#include "p11/objects/cert_object.h"

#include "p11/objects/attribute_templates.h"

bool CCertObject::InitObject() { return InitAttributes(CertificateTemplate(GetFSType())); }

CK_RV CCertObject::LoadTokenObject(uint8_t ucIndexFileId, const uint8_t* pContents, uint32_t ulLength) {
  return LoadFromIndexFile(ucIndexFileId, pContents, ulLength, kCertOrDataSteps);
}
