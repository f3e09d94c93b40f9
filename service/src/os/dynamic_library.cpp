#include "os/dynamic_library.h"

#include <dlfcn.h>

#include <exception>

namespace korvelServe::os {

std::optional<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  // An exception in flight may have come from the library, and its type and text live in
  // the library's memory: closing now would leave the handler that catches it nothing to read.
  // The library then stays loaded.
  if (handle_ != nullptr && std::uncaught_exceptions() == 0) dlclose(handle_);
}

void* DynamicLibrary::find(const char* name) const { return dlsym(handle_, name); }

}  // namespace korvelServe::os
