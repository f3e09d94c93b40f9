#include <functional>
#include <thread>

#include "SpineFixture.h"

namespace spine_test {
namespace {

constexpr ULONG kFeatureSwitch = 0x223C04;
const std::u16string kAsioName = u"\\AbASIOPrivateInterface";

struct Routing : SpineTest {
  void SetUp() override {
    SpineTest::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Events().clear();
  }
};

TEST_F(Routing, CreateAndCloseOnTheAsioNameReachTheAdapterObjectInAnyCase) {
  struct Case {
    std::u16string name;
    bool reachesAdapter;
  };
  for (const Case& c : {Case{kAsioName, true}, Case{u"\\abasioprivateinterface", true},
                        Case{u"\\AbEnumPrivateInterface", false}, Case{u"\\Topology", false}}) {
    testbed::RequestResult result{};
    PFILE_OBJECT file = pnp->Open(c.name, &result);
    if (!c.reachesAdapter) {
      if (file != nullptr) pnp->Close(file);
      continue;
    }
    // The adapter made a client: its owner flag answers, and the close frees it.
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ULONG owner = 7;
    EXPECT_EQ(pnp->DeviceControl(file, 0x1D6018, nullptr, 0, &owner, sizeof(owner)).status, STATUS_SUCCESS);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(pnp->Close(file).status, STATUS_SUCCESS);
  }
  PFILE_OBJECT asio = pnp->FileFor(kAsioName);
  EXPECT_EQ(pnp->Close(asio).status, STATUS_UNSUCCESSFUL);
}

TEST_F(Routing, FeatureSwitchIsServedOnAnyHandleWithItsValueAsAFlag) {
  struct Case {
    std::u16string name;
    ULONG value;
    NTSTATUS halAnswer;
    const char* event;
    NTSTATUS status;
  };
  const Case cases[] = {
      {u"\\Topology", 0, STATUS_SUCCESS, "hal:feature:0", STATUS_SUCCESS},
      {kAsioName, 7, STATUS_SUCCESS, "hal:feature:1", STATUS_SUCCESS},
      {u"\\Topology", 1, STATUS_NOT_IMPLEMENTED, "hal:feature:1", STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    HalConfig().featureSwitchStatus = c.halAnswer;
    Events().clear();
    PFILE_OBJECT file = pnp->FileFor(c.name);
    const auto result = pnp->DeviceControl(file, kFeatureSwitch, &c.value, sizeof(c.value), nullptr, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(HasEvent(c.event)) << c.event;
  }
}

TEST_F(Routing, FeatureSwitchWithShortInputIsRefusedWithoutAskingTheHal) {
  const UCHAR value[2] = {1, 0};
  const auto result = pnp->DeviceControl(pnp->FileFor(u"\\Topology"), kFeatureSwitch, value, sizeof(value), nullptr, 0);
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(result.information, 0u);
  EXPECT_FALSE(HasEvent("hal:feature:1"));
}

TEST_F(Routing, AsioControlsCheckTheirBuffersBeforeTheOperationRuns) {
  struct Case {
    ULONG code;
    ULONG in;
    ULONG out;
    NTSTATUS status;
    ULONG_PTR information;
  };
  // An opened client on a HAL without ASIO streams: the answers past the checks are the
  // operations' own (48000 Hz, latency index 4).
  const Case cases[] = {
      {0x1D6024, 0, 4, STATUS_BUFFER_TOO_SMALL, 0},   // GetBufferFrames needs 8 bytes
      {0x1D6024, 0, 8, STATUS_SUCCESS, 8},
      {0x1D6024, 0, 64, STATUS_SUCCESS, 8},           // only the bytes written
      {0x1D6024, 0, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {0x1D6018, 0, 0, STATUS_BUFFER_OVERFLOW, 4},    // owner flag size query without buffers
      {0x1D6018, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},   // ... with a system buffer
      {0x1D6018, 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {0x1D6018, 0, 4, STATUS_SUCCESS, 4},
      {0x1DA01C, 2, 0, STATUS_INVALID_PARAMETER, 0},  // SetSampleType needs a 32-bit value
      {0x1DA014, 4, 0, STATUS_INVALID_PARAMETER, 0},  // a 64-bit caller's handle is 8 bytes
      {0x1DA040, 9, 0, STATUS_INVALID_PARAMETER, 0},
      {0x1D6028, 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {0x1D6028, 0, 16, STATUS_SUCCESS, 4},
      {0x1D6034, 0, 15, STATUS_BUFFER_TOO_SMALL, 0},
      {0x1D6034, 0, 16, STATUS_SUCCESS, 16},
      {0x1D6058, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},
      {0x1D6058, 0, 8, STATUS_SUCCESS, 4},
      {0x1DA030, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {0x1DA02C, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {0x1DA050, 0, 0, STATUS_INVALID_PARAMETER, 0},
      {0x1DA054, 1, 0, STATUS_INVALID_PARAMETER, 0},
      {0x1DE038, 0, 16, STATUS_INVALID_PARAMETER, 0},  // CreateBuffers needs its header
      {0x1DE038, 11, 16, STATUS_INVALID_PARAMETER, 0},
      {0x1DA044, 4, 0, STATUS_INVALID_PARAMETER, 0},   // Stop takes no input
      {0x1DA04C, 4, 0, STATUS_INVALID_PARAMETER, 0},   // ClearNotifyEvent takes no input
      {0x1DA04C, 0, 0, STATUS_INVALID_PARAMETER, 0},   // ... and there is no event to clear
      {0x1DA044, 0, 0, STATUS_INVALID_PARAMETER, 0},   // nothing was started
      {0x1DA048, 0, 0, STATUS_NOT_SUPPORTED, 0},       // function 0x812 is not served
      {0x1D6010, 0, 0, STATUS_BUFFER_OVERFLOW, 40},    // size queries without buffers
      {0x1D6010, 0, 39, STATUS_BUFFER_TOO_SMALL, 0},
      {0x1D6010, 0, 48, STATUS_SUCCESS, 40},
      {0x1D600C, 0, 0, STATUS_INVALID_PARAMETER, 0},   // no ASIO stream
      {0x1D6004, 0, 16, STATUS_INVALID_PARAMETER, 0},  // no ASIO stream
      {0x1D6004, 0, 8, STATUS_BUFFER_TOO_SMALL, 0},
  };
  PFILE_OBJECT asio = pnp->Open(kAsioName);
  ASSERT_NE(asio, nullptr);
  for (const Case& c : cases) {
    std::vector<UCHAR> input(c.in, 0x11);
    std::vector<UCHAR> output(c.out, 0xEE);
    const auto result = pnp->DeviceControl(asio, c.code, input.data(), c.in, output.data(), c.out);
    EXPECT_EQ(result.status, c.status) << std::hex << c.code << " in " << c.in << " out " << c.out;
    EXPECT_EQ(result.information, c.information) << std::hex << c.code << " in " << c.in << " out " << c.out;
  }
}

TEST_F(Routing, OtherControlsOnOtherFilesGoToPortCls) {
  const auto result = pnp->DeviceControl(pnp->FileFor(u"\\Topology"), 0x1D6024, nullptr, 0, nullptr, 0);
  EXPECT_NE(result.status, STATUS_BUFFER_TOO_SMALL) << "the ASIO checks apply to the ASIO file only";
}

// A stop that comes while a request holds the HAL takes the HAL from the device at once, yet
// frees nothing under the request: the request's own reference goes when it completes. Device
// control is caught inside the HAL's feature switch; create and close right after they took
// their reference, under the lock the stop takes the HAL by.
TEST_F(Routing, AStopWhileARequestIsInTheHalLeavesTheHalToTheRequestUntilItCompletes) {
  enum class Catch { InFeatureSwitch, AfterTheReference };
  struct Case {
    const char* what;
    Catch when;
    std::function<NTSTATUS()> request;
    NTSTATUS status;
  };
  const ULONG value = 1;
  PFILE_OBJECT asio = nullptr;  // opened on the started device before its close
  const auto open = [&](const std::u16string& name) {
    testbed::RequestResult result{};
    pnp->Open(name, &result);
    return result.status;
  };
  const Case cases[] = {
      {"device control", Catch::InFeatureSwitch,
       [&] {
         return pnp->DeviceControl(pnp->FileFor(u"\\Topology"), kFeatureSwitch, &value, sizeof(value), nullptr, 0)
             .status;
       },
       STATUS_SUCCESS},
      {"create of the ASIO file", Catch::AfterTheReference, [&] { return open(kAsioName); }, STATUS_SUCCESS},
      {"close of the ASIO file", Catch::AfterTheReference, [&] { return pnp->Close(asio).status; }, STATUS_SUCCESS},
      // PortCls finds the topology subdevice gone with the stop.
      {"create of the topology file", Catch::AfterTheReference, [&] { return open(u"\\Topology"); },
       STATUS_OBJECT_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(Extension()->Hal, nullptr);
    asio = pnp->Open(kAsioName);
    ASSERT_NE(asio, nullptr);
    Events().clear();
    NTSTATUS stopStatus = STATUS_PENDING;
    bool freedUnderTheRequest = true;
    const auto stopNow = [&] {
      std::thread stopper([&] { stopStatus = pnp->StopDevice(); });
      {
        platform::ScopedExternalWait waiting;
        stopper.join();
      }
      freedUnderTheRequest = HasEvent("hal:destroyed");
    };
    if (c.when == Catch::InFeatureSwitch) {
      OnHalFeatureSwitch() = stopNow;
    } else {
      platform::AfterNextSpinLockRelease(stopNow);
    }
    const NTSTATUS status = c.request();
    OnHalFeatureSwitch() = nullptr;
    platform::AfterNextSpinLockRelease(nullptr);
    EXPECT_EQ(stopStatus, STATUS_SUCCESS);
    EXPECT_FALSE(freedUnderTheRequest) << "the stop freed the HAL while the request used it";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Extension()->Hal, nullptr);
    EXPECT_TRUE(HasEvent("hal:destroyed")) << "the completed request let the HAL go";
    ASSERT_EQ(pnp->StartDevice(), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace spine_test
