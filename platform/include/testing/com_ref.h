// A counted reference to a reference-counted object (a port, a miniport, any IUnknown): taken
// on copy, released when it goes, so whatever hands one out keeps the object alive for its
// holder. Layer machinery for tests and the driver host.
#pragma once

#include <cstddef>
#include <utility>

namespace platform {

template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static ComRef Adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }
  // Takes a reference of its own.
  static ComRef Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Adopt(object);
  }
  ComRef(const ComRef& other) : object_(other.object_) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) object->Release();
  }
  // Hands the reference over to the caller.
  T* release() { return std::exchange(object_, nullptr); }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  // Borrowed by a callee for the duration of a call.
  operator T*() const { return object_; }

 private:
  T* object_ = nullptr;
};

}  // namespace platform
