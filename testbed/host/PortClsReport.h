// What PortCls and the Plug and Play manager hold for a started device, as report sections.
#pragma once

#include <wdm.h>

#include <nlohmann/json.hpp>

namespace testbed {

struct PortClsReport {
  nlohmann::ordered_json subdevices = nlohmann::ordered_json::array();
  nlohmann::ordered_json physicalConnections = nlohmann::ordered_json::array();
  nlohmann::ordered_json deviceInterfaces = nlohmann::ordered_json::array();
};

PortClsReport CapturePortClsReport(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT physicalDevice);

}  // namespace testbed
