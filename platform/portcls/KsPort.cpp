// The port object behind PcNewPort: binds a miniport, calls its Init with the port, serves KS
// requests through it and lets it go when its subdevice is unregistered or its device removed.
#include <algorithm>

#include <testing/ks_port.h>

#include "PortClsDevices.h"
#include "km/Layer.h"

namespace platform::ks {
namespace {

// The pool tag passed to the allocation in Create.
constexpr ULONG kPortTag = 'troP';  // "Port"

// Live ports, so that any interface of a port leads back to it.
std::mutex gLiveMutex;
// Raw pointers that hold no reference. NonDelegatingRelease removes a port from the list before
// deleting it, so every entry is alive while gLiveMutex is held.
std::vector<KsPort*> gLive;

// The cyclic port can be created and queried, but Init refuses it.
bool Supported(REFCLSID classId) {
  return IsEqualGUID(classId, CLSID_PortTopology) || IsEqualGUID(classId, CLSID_PortWaveRT) ||
         IsEqualGUID(classId, CLSID_PortWaveCyclic);
}

}  // namespace

// events_ is built with this port's identity.
KsPort::KsPort(REFCLSID classId) : CUnknown(nullptr), class_(classId), events_(Identity()) {}

// Closing here releases the miniport if it was never released earlier.
KsPort::~KsPort() { Close(); }

// The last reference and the port's leaving the live list are one step, so PortFrom never
// hands out a port that is going.
ULONG KsPort::NonDelegatingRelease() {
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    // The count is decremented under gLiveMutex. PortFrom and the other walkers share a port under
    // the same lock, so they cannot take a reference on a port whose count has just reached zero.
    const LONG count = InterlockedDecrement(&m_lRefCount);
    if (count != 0) return static_cast<ULONG>(count);
    gLive.erase(std::remove(gLive.begin(), gLive.end(), this), gLive.end());
  }
  m_lRefCount = 1;  // guards against a release from inside the destructor
  delete this;
  return 0;
}

// On success the caller owns the single reference added here. The port goes on the live list only
// once that reference exists.
NTSTATUS KsPort::Create(REFCLSID classId, KsPort** port) {
  *port = nullptr;
  if (!Supported(classId)) return STATUS_NOT_SUPPORTED;
  if (detail::ShouldFail(Fault::Port)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* created = new (NonPagedPoolNx, kPortTag) KsPort(classId);
  if (created == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  created->AddRef();
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLive.push_back(created);
  }
  *port = created;
  return STATUS_SUCCESS;
}

// Type-specific interfaces are given only for the matching class. IPortEvents points at the
// events_ member, not at this object.
NTSTATUS KsPort::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  const bool topology = IsEqualGUID(class_, CLSID_PortTopology), waveRT = IsEqualGUID(class_, CLSID_PortWaveRT);
  if (IsEqualGUID(iid, IID_IUnknown))
    *object = Identity();
  else if (IsEqualGUID(iid, IID_IPort))
    *object = static_cast<PPORT>(static_cast<IPortTopology*>(this));
  else if (topology && IsEqualGUID(iid, IID_IPortTopology))
    *object = static_cast<PPORTTOPOLOGY>(this);
  else if (waveRT && IsEqualGUID(iid, IID_IPortWaveRT))
    *object = static_cast<PPORTWAVERT>(this);
  else if (!topology && !waveRT && IsEqualGUID(iid, IID_IPortWaveCyclic))
    *object = static_cast<PPORTWAVECYCLIC>(this);
  else if (IsEqualGUID(iid, IID_IPortEvents))
    *object = static_cast<PPORTEVENTS>(&events_);
  else if (IsEqualGUID(iid, IID_IUnregisterSubdevice))
    *object = static_cast<PUNREGISTERSUBDEVICE>(this);
  else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection))
    *object = static_cast<PUNREGISTERPHYSICALCONNECTION>(this);
  else if (IsEqualGUID(iid, IID_IPortClsVersion))
    *object = static_cast<PPORTCLSVERSION>(this);
  if (*object == nullptr) return STATUS_INVALID_PARAMETER;
  // The reference is added on the exact interface returned, which for IPortEvents is events_.
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// A port binds one miniport. A second Init while one is bound fails with
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS KsPort::Init(PDEVICE_OBJECT deviceObject, PIRP, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                      PRESOURCELIST resourceList) {
  PAGED_CODE();
  if (unknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
  if (Miniport() != nullptr) return STATUS_INVALID_DEVICE_STATE;
  // device_ is set before the miniport is queried, so it stays set even when Init then fails.
  device_ = deviceObject;
  IMiniport* miniport = nullptr;
  IMiniportWaveRT* wave = nullptr;
  NTSTATUS status;
  if (IsEqualGUID(class_, CLSID_PortTopology)) {
    PMINIPORTTOPOLOGY topology = nullptr;
    status = unknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&topology));
    // The miniport's Init receives this port, while the port does not yet hold the miniport.
    if (NT_SUCCESS(status)) status = topology->Init(unknownAdapter, resourceList, static_cast<PPORTTOPOLOGY>(this));
    miniport = topology;
  } else if (IsWavePort()) {
    status = unknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&wave));
    if (NT_SUCCESS(status)) status = wave->Init(unknownAdapter, resourceList, static_cast<PPORTWAVERT>(this));
    miniport = wave;
  } else {
    return STATUS_NOT_SUPPORTED;  // the cyclic port serves only the version query here
  }
  if (!NT_SUCCESS(status)) {
    // The reference that QueryInterface returned is dropped when Init fails.
    if (miniport != nullptr) miniport->Release();
    return status;
  }
  // wave_ is the same pointer as miniport_ for wave ports and holds no reference of its own, so it
  // is only valid while miniport_ is held; Close clears both together.
  std::lock_guard<std::mutex> lock(mutex_);
  miniport_ = miniport;
  wave_ = wave;
  return STATUS_SUCCESS;
}

// Can be called more than once: after the first call miniport_ is null and nothing is released
// again.
void KsPort::Close() {
  IMiniport* miniport = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(miniport, miniport_);
    wave_ = nullptr;
  }
  // The miniport's destructor releases its hold on this port, so no lock is held here.
  if (miniport != nullptr) miniport->Release();
}

// Returns null after Close, or before Init succeeds.
ComRef<IMiniport> KsPort::Miniport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ComRef<IMiniport>::Share(miniport_);
}

ComRef<IMiniportWaveRT> KsPort::WaveMiniport() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ComRef<IMiniportWaveRT>::Share(wave_);
}

PropertyReply KsPort::Property(const PropertyRequest& request) {
  // The ComRef taken here is held for the whole dispatch, so a Close running at the same time does
  // not pull the miniport out from under the handler.
  const ComRef<IMiniport> miniport = Miniport();
  if (miniport == nullptr) {
    PropertyReply reply;
    reply.Status = STATUS_INVALID_DEVICE_STATE;
    reply.ValueSize = 0;
    return reply;
  }
  return DispatchProperty(miniport, request);
}

NTSTATUS KsPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength, PVOID buffer,
                                   PULONG resultLength) {
  return PcGetDeviceProperty(device_, property, bufferLength, buffer, resultLength);
}

NTSTATUS KsPort::NewRegistryKey(PREGISTRYKEY* key, PUNKNOWN outerUnknown, ULONG keyType, ACCESS_MASK access,
                                POBJECT_ATTRIBUTES attributes, ULONG createOptions, PULONG disposition) {
  // device_ is the one Init stored; no subdevice is passed.
  return PcNewRegistryKey(key, outerUnknown, keyType, access, device_, nullptr, attributes, createOptions, disposition);
}

NTSTATUS KsPort::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
  return detail::UnregisterSubdeviceOf(deviceObject, unknown);
}

NTSTATUS KsPort::UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                              PUNKNOWN toUnknown, ULONG toPin) {
  return detail::UnregisterConnection(deviceObject, fromUnknown, fromPin, toUnknown, toPin);
}

DWORD KsPort::GetVersion() { return detail::PortClsVersion(); }

// Compares identities, so any interface of a live port finds it. The reference is shared under the
// lock, which NonDelegatingRelease also takes.
PortRef PortFrom(PUNKNOWN unknown) {
  PUNKNOWN identity = detail::Identity(unknown);
  if (identity == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gLiveMutex);
  for (KsPort* port : gLive) {
    if (port->Identity() == identity) {
      return PortRef::Share(port);
    }
  }
  return nullptr;
}

PortRef PortOfMiniport(PUNKNOWN miniport) {
  PUNKNOWN identity = detail::Identity(miniport);
  if (identity == nullptr) return nullptr;
  // Looked at outside the live list's lock: a miniport reference may be the last one.
  std::vector<PortRef> live;
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    // Each port gets a reference while the lock is held, so none of them can be deleted during the
    // search below.
    for (KsPort* port : gLive) live.push_back(PortRef::Share(port));
  }
  for (PortRef& port : live) {
    const ComRef<IMiniport> bound = port->Miniport();
    // Returns the first port whose bound miniport has the same identity. The other references are
    // dropped when live goes out of scope.
    if (bound != nullptr && detail::Identity(bound.get()) == identity) return std::move(port);
  }
  return nullptr;
}

}  // namespace platform::ks

namespace platform::detail {

size_t LivePortCount() {
  std::lock_guard<std::mutex> lock(ks::gLiveMutex);
  return ks::gLive.size();
}

// References are collected under the lock and Close runs outside it. Close releases the miniport,
// which can drop a port's last reference, and NonDelegatingRelease then takes gLiveMutex again.
void CloseDevicePorts(PDEVICE_OBJECT deviceObject) {
  std::vector<ks::PortRef> ports;
  {
    std::lock_guard<std::mutex> lock(ks::gLiveMutex);
    for (ks::KsPort* port : ks::gLive) {
      if (port->Device() != deviceObject) continue;
      ports.push_back(ks::PortRef::Share(port));
    }
  }
  for (auto& port : ports) port->Close();
}

}  // namespace platform::detail
