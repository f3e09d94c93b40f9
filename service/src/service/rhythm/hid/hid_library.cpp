#include "service/rhythm/hid/hid_library.h"

#include <hidapi/hidapi.h>

#include "utils/common/utf8.h"

namespace korvelServe::service::rhythm::hid {
namespace {

bool initialised = false;  // guarded by hid_library_mutex

}  // namespace

std::mutex& hid_library_mutex() {
  // Never destroyed: runs on pool threads may still close keyboards during static destruction.
  static auto* const mutex = new std::mutex;
  return *mutex;
}

bool initialise_hid_library() {
  if (!initialised) initialised = hid_init() == 0;
  return initialised;
}

std::string hid_error_text(hid_device_* device) {
  const wchar_t* text = hid_error(device);
  if (text == nullptr) return "unknown error";
  std::string out;
  for (; *text != L'\0'; ++text) {
    auto cp = static_cast<char32_t>(*text);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace korvelServe::service::rhythm::hid
