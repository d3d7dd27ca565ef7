/*
 * Opens a PKCS#11 library with dlopen and takes its function table from C_GetFunctionList; the
 * destructor unloads the library.
 */
#include "bench/pkcs11_module.h"

#include <dlfcn.h>

namespace qvbench {

Pkcs11Module::Pkcs11Module(const std::string& path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error_ = why != nullptr ? why : "dlopen failed for " + path;
    return;
  }
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (getFunctionList == nullptr || getFunctionList(&functions_) != CKR_OK || functions_ == nullptr) {
    // Set back to null so that Ok() reports failure even if the call stored a pointer before
    // returning an error.
    functions_ = nullptr;
    error_ = path + " gives no function list";
  }
}

Pkcs11Module::~Pkcs11Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace qvbench
