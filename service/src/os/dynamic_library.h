#pragma once
// A shared library loaded by path, with exports looked up by name at each use.
#include <optional>
#include <string>
#include <string_view>

namespace korvelServe::os {

class DynamicLibrary {
 public:
  // The loader's texts, kept as the service has always reported them.
  static constexpr std::string_view kLoadFailed = "LoadLibraryExW failed";
  static constexpr std::string_view kSymbolMissing = "GetProcAddress failed";

  // Nothing when the library cannot be loaded (then the failure text is kLoadFailed).
  static std::optional<DynamicLibrary> open(const std::string& path);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The export as a function of type Fn, or null when the library has none by that name.
  template <typename Fn>
  Fn* function(const char* name) const {
    return reinterpret_cast<Fn*>(find(name));
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* find(const char* name) const;

  void* handle_;
};

}  // namespace korvelServe::os
