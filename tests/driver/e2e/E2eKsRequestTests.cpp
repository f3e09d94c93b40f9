// KS requests as Windows sends them: property and state requests travel as IOCTL_KS_PROPERTY on
// the filter and pin files of a started headset, through the adapter's device-control dispatch
// into PortCls, which hands every handler fresh memory to fill.
#include <gtest/gtest.h>
#include <testing/io.h>
#include <testing/platform.h>
#include <testing/portcls.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "e2e/E2eHeadset.h"
#include "ks/KsClient.h"
#include "ExampleDeviceFiles.h"

namespace {

using platform::ks::PropertyReply;
using platform::ks::PropertyRequest;
using testbed::ks::KsHandle;

// Every property item a filter's automation table or one of its nodes' tables lists.
struct Item {
  // PCFILTER_NODE for an item of the filter's own table, else the index of the node whose table
  // lists it.
  ULONG node;
  GUID set;
  ULONG id;
  ULONG flags;
};

// The tables are walked by their declared strides, PropertyItemSize and NodeSize, not by sizeof,
// so tables with larger entries are still read item by item. A failed GetDescription gives an
// empty list, and a node without a table adds nothing.
std::vector<Item> ItemsOf(IMiniport* miniport) {
  std::vector<Item> items;
  PPCFILTER_DESCRIPTOR filter = nullptr;
  if (!NT_SUCCESS(miniport->GetDescription(&filter))) return items;
  auto add = [&](ULONG node, const PCAUTOMATION_TABLE* table) {
    for (ULONG i = 0; table != nullptr && i < table->PropertyCount; ++i) {
      const auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(table->Properties) +
                                                                  size_t(i) * table->PropertyItemSize);
      items.push_back({node, *item->Set, item->Id, item->Flags});
    }
  };
  add(PCFILTER_NODE, filter->AutomationTable);
  for (ULONG n = 0; n < filter->NodeCount; ++n) {
    add(n, reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Nodes) +
                                                       size_t(n) * filter->NodeSize)
               ->AutomationTable);
  }
  return items;
}

bool HoldsFreshWord(const PropertyReply& reply) {
  // Only the bytes the reply reports and actually holds are scanned, in aligned 4-byte steps. With
  // ValueSize 6, only bytes 0 to 3 are checked, and a trailing part-word is never matched against
  // four 0xCD bytes.
  const size_t reported = std::min<size_t>(reply.ValueSize, reply.Value.size());
  for (size_t at = 0; at + 4 <= reported; at += 4) {
    if (reply.Value[at] == 0xCD && reply.Value[at + 1] == 0xCD && reply.Value[at + 2] == 0xCD &&
        reply.Value[at + 3] == 0xCD) {
      return true;
    }
  }
  return false;
}

// Every read a filter or node offers, asked with no buffer, a word and a generous one: what
// succeeds fits its buffer and leaves no word of the fresh memory it was handed; a failure other
// than a size answer returns nothing.
TEST(E2eKsRequests, EveryReadOfEveryFilterFillsWhatItReports) {
  // Each device file gets a headset of its own, started here and removed at the end of its pass.
  for (const char* file : {"uac1-feedback-headset.json", "uac1-selector-headset.json", "uac1-asio-headset.json",
                           "uac2-generic-headset.json", "uac2-clock-selector-headset.json",
                           "uac2-input-only-microphone.json"}) {
    SCOPED_TRACE(file);
    auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(file));
    ASSERT_TRUE(loaded.file) << loaded.error;
    e2e::StartedHeadset headset(*loaded.file);
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = headset.Pnp().FunctionalDevice();
    size_t answered = 0;
    // Every subdevice PortCls registered is opened by name as a KS filter. Its items come from the
    // miniport behind that port.
    for (const platform::SubdeviceRecord& subdevice : platform::Subdevices(fdo)) {
      KsHandle filter(fdo, subdevice.name);
      ASSERT_EQ(filter.OpenStatus(), STATUS_SUCCESS);
      for (const Item& item : ItemsOf(platform::ks::PortFrom(subdevice.port)->Miniport().get())) {
        for (ULONG verb : {ULONG(KSPROPERTY_TYPE_GET), ULONG(KSPROPERTY_TYPE_BASICSUPPORT)}) {
          // Only the verbs an item's flags advertise are asked.
          if ((item.flags & verb) == 0) continue;
          // 0 asks for the size alone, 4 fits one word, and 512 is generous.
          for (ULONG size : {0u, 4u, 512u}) {
            SCOPED_TRACE(testing::Message() << "node " << int(item.node) << " set " << std::hex << item.set.Data1
                                            << std::dec << " id " << item.id << " verb " << verb << " size " << size);
            PropertyRequest request;
            request.Node = item.node;
            request.Set = item.set;
            request.Id = item.id;
            request.Verb = verb;
            request.Instance = std::vector<UCHAR>(8, 0);  // channel or pin 0
            request.ValueSize = size;
            const PropertyReply reply = filter.Property(request);
            // A success must fit the size asked for. Buffer overflow and too-small answers may
            // report the size they need. Any other failure must report no bytes.
            if (NT_SUCCESS(reply.Status)) {
              ++answered;
              EXPECT_LE(reply.ValueSize, size);
              EXPECT_FALSE(HoldsFreshWord(reply));
            } else if (reply.Status != STATUS_BUFFER_OVERFLOW && reply.Status != STATUS_BUFFER_TOO_SMALL) {
              EXPECT_EQ(reply.ValueSize, 0u) << std::hex << reply.Status;
            }
          }
        }
      }
    }
    // More than ten successes are required per device, so a sweep where almost every request
    // failed does not pass.
    EXPECT_GT(answered, 10u);
    EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
  }
}

// The 16-bit stereo format of the render filter, as intersection grants it.
std::vector<UCHAR> RenderFormat(IMiniportWaveRT* miniport) {
  // The range allows only 2 channels, 16 bits and 48000 Hz, so the intersection can grant only
  // that format.
  KSDATARANGE_AUDIO range = {};
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = 2;
  range.MinimumBitsPerSample = range.MaximumBitsPerSample = 16;
  range.MinimumSampleFrequency = range.MaximumSampleFrequency = 48000;
  std::vector<UCHAR> format;
  EXPECT_EQ(platform::ks::WaveRTPin(miniport).Intersect(range, &format), STATUS_SUCCESS);
  return format;
}

// No node is set, so the request goes to the pin itself.
PropertyRequest StateRequest(ULONG verb, ULONG size, std::vector<UCHAR> value = {}) {
  PropertyRequest request;
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Verb = verb;
  request.ValueSize = size;
  request.Value = std::move(value);
  return request;
}

std::vector<UCHAR> Word(ULONG value) {
  std::vector<UCHAR> bytes(4);
  // The bytes are copied in the machine's native order, matching how a reply carries a KSSTATE
  // value.
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

class E2eKsPin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    fdo = headset.Pnp().FunctionalDevice();
    for (const platform::SubdeviceRecord& subdevice : platform::Subdevices(fdo)) {
      // With the default streaming configuration, the render filter is the one whose name contains
      // "Out". If several match, the last one listed is kept.
      if (subdevice.name.find(u"Out") != std::u16string::npos) render = subdevice.name;
    }
    ASSERT_FALSE(render.empty());
  }
  void TearDown() override { EXPECT_EQ(headset.Remove(), STATUS_SUCCESS); }

  e2e::StartedHeadset headset;
  PDEVICE_OBJECT fdo = nullptr;
  std::u16string render;
};

TEST_F(E2eKsPin, StateRequestsOnThePinFileStepThePortsPin) {
  KsHandle filter(fdo, render);
  ASSERT_EQ(filter.OpenStatus(), STATUS_SUCCESS);
  KsHandle pin(filter, 0, RenderFormat(headset.Render().get()));
  ASSERT_EQ(pin.OpenStatus(), STATUS_SUCCESS);
  platform::ks::WaveRTPin* wave = platform::ks::PinOfFile(pin.File());
  ASSERT_NE(wave, nullptr);
  // The buffer is allocated before the pause, and the pin's state is then read back through the
  // pin file as a 4-byte value.
  ASSERT_EQ(wave->AllocateBuffer(19200, 2), STATUS_SUCCESS);

  EXPECT_EQ(pin.SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(wave->State(), KSSTATE_PAUSE);
  const PropertyReply state = pin.Property(StateRequest(KSPROPERTY_TYPE_GET, 4));
  EXPECT_EQ(state.Status, STATUS_SUCCESS);
  EXPECT_EQ(state.ValueSize, 4u);
  EXPECT_EQ(state.Value, Word(KSSTATE_PAUSE));

  struct Row {
    const char* what;
    PropertyRequest request;
    NTSTATUS status;
    ULONG information;
  };
  // Each refusal must return its status and report only the bytes shown. Both size answers and the
  // set with a 2-byte value report the 4 bytes a state needs. The undefined state 7 and basic
  // support report nothing.
  const Row rows[] = {
      {"a size query", StateRequest(KSPROPERTY_TYPE_GET, 0), STATUS_BUFFER_OVERFLOW, 4},
      {"a buffer too small", StateRequest(KSPROPERTY_TYPE_GET, 2), STATUS_BUFFER_TOO_SMALL, 4},
      {"a set without its value", StateRequest(KSPROPERTY_TYPE_SET, 2, {1, 0}), STATUS_BUFFER_TOO_SMALL, 4},
      {"a state that is none", StateRequest(KSPROPERTY_TYPE_SET, 4, Word(7)), STATUS_INVALID_PARAMETER, 0},
      {"basic support", StateRequest(KSPROPERTY_TYPE_BASICSUPPORT, 64), STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Row& row : rows) {
    const PropertyReply reply = pin.Property(row.request);
    EXPECT_EQ(reply.Status, row.status) << row.what;
    EXPECT_EQ(reply.ValueSize, row.information) << row.what;
  }
  // An id in the connection set that the pin does not serve.
  PropertyRequest other = StateRequest(KSPROPERTY_TYPE_GET, 4);
  other.Id = 1;
  EXPECT_EQ(pin.Property(other).Status, STATUS_NOT_FOUND);
  EXPECT_EQ(wave->State(), KSSTATE_PAUSE) << "refused requests change nothing";
  // The pin is stepped back to stop before TearDown removes the device.
  EXPECT_EQ(pin.SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(E2eKsPin, PinCreatesThatNameNoStreamingPinOrCarryTooLittleAreRefused) {
  KsHandle filter(fdo, render);
  ASSERT_EQ(filter.OpenStatus(), STATUS_SUCCESS);
  const std::vector<UCHAR> format = RenderFormat(headset.Render().get());
  // Pin 1 and pin 9 are refused with the same status. A format cut to 40 bytes only has to fail.
  EXPECT_EQ(KsHandle(filter, 1, format).OpenStatus(), STATUS_INVALID_PARAMETER) << "the bridge pin does not stream";
  EXPECT_EQ(KsHandle(filter, 9, format).OpenStatus(), STATUS_INVALID_PARAMETER) << "no such pin";
  EXPECT_NE(KsHandle(filter, 0, std::vector<UCHAR>(format.begin(), format.begin() + 40)).OpenStatus(), STATUS_SUCCESS)
      << "a format cut short";
  // Pin 0 must still open after the refusals, so none of them kept a pin instance.
  KsHandle first(filter, 0, format);
  EXPECT_EQ(first.OpenStatus(), STATUS_SUCCESS) << "refusals left the pin free";
}

// The request's input as the client hands it over, not as KsHandle builds it.
TEST_F(E2eKsPin, PropertyInputsTooShortForTheirHeaderAreRefused) {
  KsHandle filter(fdo, u"Kestrel");
  ASSERT_EQ(filter.OpenStatus(), STATUS_SUCCESS);
  KSNODEPROPERTY node = {};
  node.Property.Set = KSPROPSETID_Audio;
  node.Property.Id = KSPROPERTY_AUDIO_MUTE;
  node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  std::vector<uint8_t> bytes(sizeof(node));
  std::memcpy(bytes.data(), &node, sizeof(node));
  // Each size is shorter than a KSNODEPROPERTY: 0 bytes, the Set GUID alone, or a KSPROPERTY
  // without the NodeId a topology request carries.
  for (size_t size : {size_t(0), size_t(16), sizeof(KSPROPERTY)}) {
    platform::Request request(fdo, IRP_MJ_DEVICE_CONTROL);
    request.File(filter.File()).DeviceControl(IOCTL_KS_PROPERTY, {bytes.begin(), bytes.begin() + size}, 4);
    EXPECT_EQ(request.Send(), STATUS_INVALID_BUFFER_SIZE) << size;
    EXPECT_EQ(request.Information(), 0u) << size;
    // The 4-byte output buffer must come back untouched, all zero.
    EXPECT_EQ(request.Output(), std::vector<uint8_t>(4, 0)) << size;
  }
  platform::Request other(fdo, IRP_MJ_DEVICE_CONTROL);
  other.File(filter.File()).DeviceControl(CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS), bytes, 4);
  EXPECT_EQ(other.Send(), STATUS_INVALID_DEVICE_REQUEST) << "a method request is not served";
}

}  // namespace
