// Topology and WaveRT ports: bind a miniport, call its Init with the port, and serve KS requests
// through it until the last reference goes.
#include <algorithm>
#include <mutex>

#include <testing/ks_port.h>
#include <testing/platform.h>

namespace platform::ks {
namespace {

std::mutex& PortsMutex()
{
  static std::mutex mutex;
  return mutex;
}

std::vector<KsPort*>& LivePorts()
{
  static std::vector<KsPort*> ports;
  return ports;
}

}  // namespace

NTSTATUS KsPort::Create(REFCLSID classId, KsPort** port)
{
  *port = nullptr;
  if (!IsEqualGUID(classId, CLSID_PortTopology) && !IsEqualGUID(classId, CLSID_PortWaveRT)) {
    return STATUS_INVALID_PARAMETER;
  }
  *port = new (std::nothrow) KsPort(IsEqualGUID(classId, CLSID_PortWaveRT));
  if (*port == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::lock_guard<std::mutex> lock(PortsMutex());
  LivePorts().push_back(*port);
  return STATUS_SUCCESS;
}

NTSTATUS NewPort(PPORT* port, REFCLSID classId)
{
  KsPort* created = nullptr;
  const NTSTATUS status = KsPort::Create(classId, &created);
  *port = NT_SUCCESS(status) ? (created->IsWavePort() ? static_cast<PPORT>(static_cast<IPortWaveRT*>(created))
                                                      : static_cast<PPORT>(static_cast<IPortTopology*>(created)))
                             : nullptr;
  return status;
}

std::vector<KsPort*> KsPort::BoundPorts()
{
  std::lock_guard<std::mutex> lock(PortsMutex());
  std::vector<KsPort*> bound;
  for (KsPort* port : LivePorts()) {
    if (port->miniport_ != nullptr) {
      port->AddRef();
      bound.push_back(port);
    }
  }
  return bound;
}

KsPort::~KsPort()
{
  Close();
  std::lock_guard<std::mutex> lock(PortsMutex());
  auto& ports = LivePorts();
  ports.erase(std::remove(ports.begin(), ports.end(), this), ports.end());
}

void KsPort::Close()
{
  IMiniport* miniport = miniport_;
  IMiniportWaveRT* wave = wave_;
  miniport_ = nullptr;
  wave_ = nullptr;
  if (wave != nullptr) {
    wave->Release();
  }
  if (miniport != nullptr) {
    miniport->Release();
  }
}

NTSTATUS KsPort::QueryInterface(REFIID iid, PVOID* object)
{
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort)) {
    *object = wave_port_ ? static_cast<IPort*>(static_cast<IPortWaveRT*>(this))
                         : static_cast<IPort*>(static_cast<IPortTopology*>(this));
  } else if (!wave_port_ && IsEqualGUID(iid, IID_IPortTopology)) {
    *object = static_cast<IPortTopology*>(this);
  } else if (wave_port_ && IsEqualGUID(iid, IID_IPortWaveRT)) {
    *object = static_cast<IPortWaveRT*>(this);
  } else if (!wave_port_ && IsEqualGUID(iid, IID_IPortEvents)) {
    *object = static_cast<IPortEvents*>(&events_);
    AddRef();
    return STATUS_SUCCESS;
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

ULONG KsPort::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG KsPort::Release()
{
  const LONG refs = InterlockedDecrement(&refs_);
  if (refs == 0) {
    delete this;
  }
  return static_cast<ULONG>(refs);
}

NTSTATUS KsPort::Init(PDEVICE_OBJECT, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList)
{
  if (unknownMiniport == nullptr || miniport_ != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (wave_port_) {
    status = unknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&wave_));
    if (NT_SUCCESS(status)) {
      status = wave_->Init(unknownAdapter, resourceList, this);
    }
  } else {
    IMiniportTopology* topology = nullptr;
    status = unknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&topology));
    if (NT_SUCCESS(status)) {
      status = topology->Init(unknownAdapter, resourceList, this);
      if (NT_SUCCESS(status)) {
        miniport_ = topology;
        return status;
      }
      topology->Release();
    }
    return status;
  }
  if (!NT_SUCCESS(status)) {
    if (wave_ != nullptr) {
      wave_->Release();
      wave_ = nullptr;
    }
    return status;
  }
  miniport_ = wave_;
  miniport_->AddRef();
  return status;
}

NTSTATUS KsPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG)
{
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS KsPort::NewRegistryKey(PREGISTRYKEY* key, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG)
{
  if (key != nullptr) {
    *key = nullptr;
  }
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace platform::ks
