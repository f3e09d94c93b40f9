/*
 * Opens both headset SDK libraries into a function-local static vector, so each one that loads
 * stays loaded until the process ends; a path that fails to open is skipped.
 */
#include "service/headset_sdks.h"

#include <vector>

#include "os/dynamic_library.h"
#include "service/ab/ab_vlor/ab_vlor.h"
#include "service/zarn/yar_driver/device_api.h"

namespace korvelServe::service {

void keep_headset_sdks_loaded() {
  static std::vector<os::DynamicLibrary> kept;
  for (const char* path : {ab::ab_vlor::kSdkLibraryPath, zarn::yar_driver::kSdkLibraryPath})
    if (auto library = os::DynamicLibrary::open(path)) kept.push_back(std::move(*library));
}

}  // namespace korvelServe::service
