// What PortCls and KS do between a client and a miniport: the port object itself, property and
// event requests dispatched through the miniport's automation tables, the port's event list,
// the WaveRT pin with its port stream (cyclic buffer pages, state sequence, positions), and the
// way from a started device to the ports it registered. Layer machinery for tests and the
// driver host; nothing here is a Windows name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <portcls.h>
#include <testing/com_ref.h>

namespace platform::ks {

// A property request as KS hands it to the port: the target node (PCFILTER_NODE for filter and
// pin properties), the property, the verb, the instance bytes behind the KSPROPERTY (behind the
// KSNODEPROPERTY for node properties) and a value buffer of ValueSize bytes whose leading bytes
// are Value.
struct PropertyRequest {
  ULONG Node = PCFILTER_NODE;
  GUID Set = {};
  ULONG Id = 0;
  ULONG Verb = KSPROPERTY_TYPE_GET;
  std::vector<UCHAR> Instance;
  ULONG ValueSize = 0;
  std::vector<UCHAR> Value;
};

struct PropertyReply {
  NTSTATUS Status = STATUS_SUCCESS;
  ULONG ValueSize = 0;       // as the handler left it
  std::vector<UCHAR> Value;  // the whole buffer after the call (ValueSize offered bytes)
};

// Finds the item in the node's automation table (the filter's for PCFILTER_NODE) and calls its
// handler as PortCls does. No item: STATUS_NOT_FOUND; a verb the item does not offer:
// STATUS_INVALID_DEVICE_REQUEST; a node index beyond the filter: STATUS_INVALID_PARAMETER.
PropertyReply DispatchProperty(IMiniport* miniport, const PropertyRequest& request);

// The port's event list (IPortEvents): entries added by the miniport's event handlers and the
// events it generates, so tests and the driver host can see which entries fired.
class PortEventList final : public IPortEvents {
 public:
  // The list lives inside its port, so its references are the port's.
  explicit PortEventList(IUnknown* owner) : owner_(owner) {}
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  void AddEventToEventList(PKSEVENT_ENTRY entry) override;
  void GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent, ULONG nodeId) override;

  // Enables (set, id) on a node through the node's event item; the entry belongs to the caller
  // and stays listed until DisableEvent.
  NTSTATUS EnableEvent(IMiniport* miniport, ULONG node, REFGUID set, ULONG id, PKSEVENT_ENTRY entry);
  NTSTATUS DisableEvent(IMiniport* miniport, PKSEVENT_ENTRY entry);
  uint64_t FiredCount(PKSEVENT_ENTRY entry) const;

  struct Generated {
    GUID Set;
    ULONG Id;
    BOOL PinEvent;
    ULONG PinId;
    BOOL NodeEvent;
    ULONG NodeId;
  };
  std::vector<Generated> GeneratedEvents() const;

 private:
  IUnknown* owner_;
  struct Listed {
    GUID Set;
    ULONG Id;
    ULONG Node;
    uint64_t Fired;
  };
  NTSTATUS CallEventHandler(IMiniport* miniport, ULONG node, REFGUID set, ULONG id, ULONG verb, PKSEVENT_ENTRY entry);
  mutable std::mutex mutex_;
  Listed pending_ = {};
  std::map<PKSEVENT_ENTRY, Listed> entries_;
  std::vector<Generated> generated_;
};

// IPortWaveRTStream of one pin: pages for the cyclic buffer from host memory, with the pairing
// of allocation, mapping, unmapping and freeing checked (a violation is reported).
class PortWaveRTStream final : public IPortWaveRTStream {
 public:
  PortWaveRTStream() = default;
  ~PortWaveRTStream();
  NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  PMDL AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) override;
  PMDL AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                     SIZE_T totalBytes) override;
  PVOID MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE cacheType) override;
  void UnmapAllocatedPages(PVOID baseAddress, PMDL mdl) override;
  void FreePagesFromMdl(PMDL mdl) override;
  ULONG GetPhysicalPagesCount(PMDL mdl) override;
  PHYSICAL_ADDRESS GetPhysicalPageAddress(PMDL mdl, ULONG index) override;

  size_t OutstandingAllocations() const;
  // The next MapAllocatedPages finds no address space.
  void FailNextMapping() { failNextMapping_ = true; }
  PUCHAR MappedAddress(PMDL mdl) const;
  LONG References() const { return refs_; }

 private:
  struct Pages {
    std::unique_ptr<UCHAR[]> Memory;
    SIZE_T Bytes;
    bool Mapped;
  };
  mutable std::mutex mutex_;
  std::map<PMDL, Pages> pages_;
  volatile LONG refs_ = 0;
  bool failNextMapping_ = false;
};

// A WaveRT pin as the port runs it: the format chosen by intersection with one of the pin's data
// ranges, the stream created by NewStream, states stepped one at a time, the cyclic buffer
// allocated through the stream and freed before the stream goes.
class WaveRTPin {
 public:
  explicit WaveRTPin(IMiniportWaveRT* miniport);
  ~WaveRTPin();  // steps down to STOP, frees the buffer, releases the stream
  WaveRTPin(const WaveRTPin&) = delete;
  WaveRTPin& operator=(const WaveRTPin&) = delete;

  // Asks the miniport to intersect the client range with each of the streaming pin's ranges in
  // turn; the first success is the format.
  NTSTATUS Intersect(const KSDATARANGE_AUDIO& clientRange, std::vector<UCHAR>* format);
  NTSTATUS Open(ULONG pin, bool capture, const std::vector<UCHAR>& format);
  // Steps through the intermediate states as KS does.
  NTSTATUS SetState(KSSTATE target);
  KSSTATE State() const { return state_; }
  NTSTATUS AllocateBuffer(ULONG requestedBytes, ULONG notificationCount);
  void FreeBuffer();

  IMiniportWaveRTStream* Stream() const { return stream_; }
  IMiniportWaveRTStreamNotification* Notification() const { return notification_; }
  PUCHAR Buffer() const { return buffer_; }
  ULONG BufferSize() const { return bufferSize_; }
  PortWaveRTStream& PortStream() { return portStream_; }

 private:
  IMiniportWaveRT* miniport_;
  PortWaveRTStream portStream_;
  IMiniportWaveRTStream* stream_ = nullptr;
  IMiniportWaveRTStreamNotification* notification_ = nullptr;
  KSSTATE state_ = KSSTATE_STOP;
  PMDL mdl_ = nullptr;
  PUCHAR buffer_ = nullptr;
  ULONG bufferSize_ = 0;
  bool withNotification_ = false;
};

// A pin as KS opens it on a WaveRT filter's file: the WaveRT pin of the filter's streaming pin
// in the format the create request carried, holding the miniport while it lives, as an open pin
// holds its filter. Its state is the KSPROPSETID_Connection state property.
class KsPin {
 public:
  // STATUS_INVALID_PARAMETER for a pin id that is not a streaming (sink) pin of the filter;
  // otherwise what opening the WaveRT pin gives.
  static NTSTATUS Open(ComRef<IMiniportWaveRT> filter, ULONG pinId, const std::vector<UCHAR>& format,
                       std::unique_ptr<KsPin>* pin);
  // Connection state: GET and SET of a KSSTATE (4 bytes); the rest of the sets STATUS_NOT_FOUND.
  PropertyReply Property(const PropertyRequest& request);
  WaveRTPin& Wave() { return pin_; }

 private:
  explicit KsPin(ComRef<IMiniportWaveRT> filter);
  ComRef<IMiniportWaveRT> filter_;  // declared first: the pin goes before its filter
  WaveRTPin pin_;
};

// The WaveRT pin behind a pin file PortCls opened; null for any other file.
WaveRTPin* PinOfFile(PFILE_OBJECT file);

// The port PcNewPort hands out, one class for every port kind: Init binds the miniport (its Init
// is called with this port), property and event requests go through the miniport's automation
// tables, IPortEvents is the port's event list, and the port unregisters subdevices and
// physical connections and answers the PortCls version (the only thing a wave-cyclic port does
// here). The port holds its miniport until its subdevice is unregistered or the device it was
// initialised for is removed (registered or not), which breaks the miniport's hold on the port
// so that both can go.
class KsPort final : public IPortTopology,
                     public IPortWaveRT,
                     public IPortWaveCyclic,
                     public IUnregisterSubdevice,
                     public IUnregisterPhysicalConnection,
                     public IPortClsVersion,
                     public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  ULONG NonDelegatingRelease() override;
  // A port of that class with one reference; STATUS_NOT_SUPPORTED for other classes.
  static NTSTATUS Create(REFCLSID classId, KsPort** port);

  NTSTATUS Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport, PUNKNOWN unknownAdapter,
                PRESOURCELIST resourceList) override;
  NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG bufferLength, PVOID buffer,
                             PULONG resultLength) override;
  NTSTATUS NewRegistryKey(PREGISTRYKEY* key, PUNKNOWN outerUnknown, ULONG keyType, ACCESS_MASK access,
                          POBJECT_ATTRIBUTES attributes, ULONG createOptions, PULONG disposition) override;
  NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) override;
  NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                        PUNKNOWN toUnknown, ULONG toPin) override;
  DWORD GetVersion() override;

  // Drops the miniport, as unregistering the subdevice does.
  void Close();

  const GUID& PortClass() const { return class_; }
  PDEVICE_OBJECT Device() const { return device_; }
  bool IsWavePort() const { return IsEqualGUID(class_, CLSID_PortWaveRT); }
  // The bound miniport with a reference of the caller's (null before Init and after Close), so
  // it outlives an unregistration that drops the port's own.
  ComRef<IMiniport> Miniport() const;
  ComRef<IMiniportWaveRT> WaveMiniport() const;
  PortEventList& Events() { return events_; }
  // STATUS_INVALID_DEVICE_STATE once the port holds no miniport.
  PropertyReply Property(const PropertyRequest& request);
  // The port's own unknown, the same whichever interface it is reached through.
  PUNKNOWN Identity() { return PUNKNOWN(static_cast<IPortTopology*>(this)); }

 private:
  explicit KsPort(REFCLSID classId);
  ~KsPort() override;

  GUID class_;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex mutex_;
  IMiniport* miniport_ = nullptr;    // the port's one reference on the miniport
  IMiniportWaveRT* wave_ = nullptr;  // the same object's WaveRT face
  PortEventList events_;
};

// A reference to a port, released when it goes.
using PortRef = ComRef<KsPort>;

// The port behind any of its interfaces (what PcNewPort returned, a SubdeviceRecord's port);
// empty for anything that is not a live port.
PortRef PortFrom(PUNKNOWN unknown);
// The live port bound to that miniport; empty when none is.
PortRef PortOfMiniport(PUNKNOWN miniport);
// The port a started device registered under that subdevice name (compared without case);
// empty when the device has no such subdevice.
PortRef SubdevicePort(PDEVICE_OBJECT fdo, const std::u16string& name);

}  // namespace platform::ks
