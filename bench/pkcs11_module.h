// A PKCS#11 module loaded with dlopen, reached through its function list, as
// applications load one.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

namespace qvbench {

class Pkcs11Module {
 public:
  // Loads the module at `path` and takes its function list.
  explicit Pkcs11Module(const std::string& path);
  // Unloads it; the caller has finalised it.
  ~Pkcs11Module();
  Pkcs11Module(const Pkcs11Module&) = delete;
  Pkcs11Module& operator=(const Pkcs11Module&) = delete;

  bool Ok() const { return functions_ != nullptr; }
  // Why it did not load; empty when it did.
  const std::string& Error() const { return error_; }
  CK_FUNCTION_LIST* operator->() const { return functions_; }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
  std::string error_;
};

}  // namespace qvbench
