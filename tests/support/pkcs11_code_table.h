// The codes PKCS#11 v2.11 lets each of its 68 functions answer, as this
// project's own data: each function's list of return values (chapter 11,
// the section of its family), the groups section 11.1 gives to every
// function, to every function that takes a session handle and to every
// function that uses a token, and the few codes this module answers beyond
// them, each marked with its reason. The tests that drive the module with
// random steps check every answer against it.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace qvtest {

// A code this module answers beyond its function's row, and why.
struct AddedCode {
  const char* function;
  CK_RV code;
  const char* reason;
};

// Whether function ("C_Sign") may answer rv: its own list, a group that
// applies to it, or an added code. False for a function the table does not
// know.
bool IsCodeOfFunction(const std::string& function, CK_RV rv);

// Whether the table has a row for function.
bool HasCodeRow(const std::string& function);

// The section of PKCS#11 v2.11 the function's row comes from ("11.11").
std::string SectionOfFunction(const std::string& function);

// The codes answered beyond the standard.
const std::vector<AddedCode>& AddedCodes();

}  // namespace qvtest
