// The default containers a slot gives its token objects when the token keeps
// no container records: the listing names each token object with a CKA_ID
// after it, and the object then reports that name, in memory only.
#include <gtest/gtest.h>

#include <string>

#include "p11/objects/container_name.h"
#include "p11/objects/obj_attr.h"
#include "p11/session/tests/session_slot_fixture.h"
#include "p11/token/tests/token_bracket.h"
#include "qvp11/pkcs11_vendor.h"

namespace {

class DefaultContainers : public SessionOnASlot {
 protected:
  std::string ContainerOf(CK_OBJECT_HANDLE hObject) {
    CObjAttr* pName = nullptr;
    EXPECT_TRUE(slot_->Objects().Find(hObject)->GetObjAttrByType(CKA_CONTAINER_NAME, &pName));
    return ContainerNameText(*pName);
  }
};

TEST_F(DefaultContainers, TokenObjectsWithAnIdentifierAreNamedAfterIt) {
  static const CK_BBOOL yes = CK_TRUE;
  const CK_ATTRIBUTE token = {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1};
  const CK_OBJECT_HANDLE onToken = Add<CCertObject>({Entry(CKA_LABEL, "on token"), Entry(CKA_ID, "key-1"), token});
  const CK_OBJECT_HANDLE inSession = Add<CCertObject>({Entry(CKA_LABEL, "session"), Entry(CKA_ID, "key-2")});
  const CK_OBJECT_HANDLE data = Add<CDataObject>({Entry(CKA_LABEL, "data"), token});
  const std::string before = ContainerOf(inSession);

  CK_ULONG ulLength = 0;
  const CK_RV rv = InTokenBracket(slot_, slot_->GetTokenPtr(), [&] {
    return slot_->GetTokenPtr()->ListContainers(nullptr, &ulLength);
  });
  ASSERT_EQ(rv, CKR_OK);
  char expected[CONTAINER_NAME_DERIVED_LEN];
  const std::string id = "key-1";
  ASSERT_TRUE(ContainerNameOfModulus(reinterpret_cast<const uint8_t*>(id.data()), id.size(), expected));
  EXPECT_EQ(ContainerOf(onToken), expected);
  EXPECT_EQ(ContainerOf(inSession), before) << "a session object keeps its own";
  EXPECT_EQ(ulLength, 42u) << "one name, its NUL and the final NUL";
  EXPECT_EQ(slot_->GetTokenPtr()->Containers().count(expected), 1u);
  EXPECT_NE(slot_->Objects().Find(data), nullptr);
}

}  // namespace
