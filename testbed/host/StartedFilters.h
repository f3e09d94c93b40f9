// The KS filters a started device registered with PortCls, reached as a KS client reaches
// them: through the port of each subdevice, the topology filter and one WaveRT filter per
// stream engine. Holds a reference on each port while it lives.
#pragma once

#include <testing/ks_port.h>
#include <wdm.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testbed {

class StartedFilters {
 public:
  explicit StartedFilters(PDEVICE_OBJECT functionalDevice);

  platform::ks::KsPort* Topology() const;
  // The topology filter's subdevice name, as a KS client opens it; empty without one.
  std::u16string TopologyName() const;
  // The first WaveRT filter whose streaming pin takes data in (render) or gives it out (capture).
  platform::ComRef<IMiniportWaveRT> FirstWave(bool capture) const;
  // The subdevice name of the WaveRT filter the driver registers for the named stream engine,
  // of the engine's direction; empty when it registered none, so no client can open the engine.
  std::string WaveOf(const std::string& engine, bool capture) const;
  // "filters": per subdevice its kind, pins and nodes (with the data ranges of streaming pins).
  nlohmann::ordered_json Section() const;
  // "jacks": the jack description and its second form of every topology pin that answers them,
  // as a client asks (the size first, then the items).
  nlohmann::ordered_json JackSection(PDEVICE_OBJECT functionalDevice) const;

 private:
  struct Filter {
    std::u16string name;
    std::string subdevice;
    platform::ks::PortRef port;
    bool capture = false;
  };
  const Filter* TopologyFilter() const;
  std::vector<Filter> filters_;
};

}  // namespace testbed
