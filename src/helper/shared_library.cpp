#include "helper/shared_library.h"

#include <dlfcn.h>

#include <utility>

#include "definitions/error.h"

namespace korvex {

SharedLibrary::SharedLibrary(std::string soname) : soname_(std::move(soname)) {
  // RTLD_NODELETE: unloading libcurl or libssh at exit, before static
  // destructors that may still hold their handles, is never safe.
  handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle_) {
    const char* reason = ::dlerror();
    throw Error("can't load " + soname_ + ": " + (reason ? reason : "unknown reason"));
  }
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::symbol(const char* name) const {
  void* address = ::dlsym(handle_, name);
  if (!address) {
    ::dlerror();  // cleared, so a later caller never reads this one
    throw Error(soname_ + " has no symbol " + name);
  }
  return address;
}

}  // namespace korvex
