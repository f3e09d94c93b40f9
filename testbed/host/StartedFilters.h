// The KS filters a started device registered with PortCls, reached as a KS client reaches
// them: the topology filter and one WaveRT filter per stream engine, each by its subdevice.
// Holds a reference on each miniport while it lives.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <portcls.h>

namespace testbed {

class StartedFilters {
 public:
  explicit StartedFilters(PDEVICE_OBJECT functionalDevice);
  ~StartedFilters();
  StartedFilters(const StartedFilters&) = delete;
  StartedFilters& operator=(const StartedFilters&) = delete;

  IMiniport* Topology() const;
  // The first WaveRT filter whose streaming pin takes data in (render) or gives it out (capture).
  IMiniportWaveRT* FirstWave(bool capture) const;
  // "filters": per subdevice its kind, pins and nodes (with the data ranges of streaming pins).
  nlohmann::ordered_json Section() const;

 private:
  struct Filter {
    std::string subdevice;
    IMiniport* miniport = nullptr;
    IMiniportWaveRT* wave = nullptr;  // null for the topology filter
    bool capture = false;
  };
  std::vector<Filter> filters_;
};

}  // namespace testbed
