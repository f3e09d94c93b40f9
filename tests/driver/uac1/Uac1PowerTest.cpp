// Device power on a started UAC1 headset: leaving D0 stops the status thread; coming back
// writes the units' values to the device again, registers every wave subdevice that is missing
// and restarts the thread.
#include <gtest/gtest.h>

#include "interfaces/StreamEngineInterface.h"
#include "Uac1DriverFixture.h"

namespace {

using namespace uac1test;

constexpr uint8_t kRenderTerminal = 3;
constexpr uint16_t kRenderFeatureUnit = 2;

class Uac1Power : public Uac1DriverTest {
protected:
    void StartHeadset(bool statusEndpoint = true) {
        m_Requests = statusEndpoint ? 1 : 0;
        SwitchableTerminal headphones{.Id = kRenderTerminal, .Types = {0x0302, 0x0301}, .Current = 0x0302};
        ASSERT_EQ(Start(StatusHeadsetConfiguration(statusEndpoint), {headphones}), STATUS_SUCCESS);
        ASSERT_EQ(PendingStatusRequests(), m_Requests);
    }
    void PowerCycle(const std::function<void()>& whileDown = {}) {
        ASSERT_EQ(pnp->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
        Settle();
        EXPECT_EQ(PendingStatusRequests(), 0u) << "the status thread stops with the device";
        if (whileDown) {
            whileDown();
        }
        ASSERT_EQ(pnp->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
        Settle();
        EXPECT_EQ(PendingStatusRequests(), m_Requests) << "and runs again in D0";
    }

private:
    size_t m_Requests = 1;
};

TEST_F(Uac1Power, BackInD0TheDeviceGetsTheValuesItLost) {
    StartHeadset();
    // The user turned the headphones down on the device; the driver heard of it.
    const std::vector<uint8_t> minus20 = {0x00, 0xEC};
    const std::vector<uint8_t> zero = {0x00, 0x00};
    testbed::AudioControls& device = model->Controls();
    for (uint16_t channel : {1, 2}) {
        ASSERT_TRUE(device.SetCurrent(kRenderFeatureUnit << 8, uint16_t(0x0200 | channel), minus20));
    }
    ASSERT_TRUE(SendStatus(0x80, kRenderFeatureUnit));
    const auto volumeSets = [&] {
        return model->CountRequests([](const testbed::SetupPacket& setup) {
            return setup.requestType == 0x21 && setup.request == 0x01 && setup.index == kRenderFeatureUnit << 8 &&
                   (setup.value == 0x0201 || setup.value == 0x0202);
        });
    };
    const size_t setsBefore = volumeSets();
    PowerCycle([&] {
        // The device forgets while powered down.
        for (uint16_t channel : {1, 2}) {
            ASSERT_TRUE(device.SetCurrent(kRenderFeatureUnit << 8, uint16_t(0x0200 | channel), zero));
        }
    });
    EXPECT_EQ(volumeSets(), setsBefore + 2) << "one SET_CUR per volume channel";
    for (uint16_t channel : {1, 2}) {
        EXPECT_EQ(device.Current(kRenderFeatureUnit << 8, uint16_t(0x0200 | channel)), minus20) << channel;
    }
}

// Without a status thread to refresh the terminals, only the power change itself can do it.
TEST_F(Uac1Power, BackInD0EveryWaveSubdeviceIsRegisteredAgain) {
    StartHeadset(false);
    ASSERT_EQ(WaveSubdevices(), (std::vector<std::string>{"HPOut00", "MicIn00"}));
    PowerCycle([&] {
        // Subdevices that went away while the device was down.
        AudioHalInterface* hal = Extension()->Hal;
        for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
            StreamEngineBaseInterface* engine = nullptr;
            ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
            ASSERT_EQ(engine->UnregisterMiniport(pnp->FunctionalDevice()), STATUS_SUCCESS);
        }
        ASSERT_TRUE(WaveSubdevices().empty());
    });
    EXPECT_EQ(WaveSubdevices(), (std::vector<std::string>{"HPOut00", "MicIn00"}));
}

TEST_F(Uac1Power, ATypeChangedWhileDownRenamesTheEngineOnceTheThreadRunsAgain) {
    StartHeadset();
    PowerCycle([&] { controls.Terminals[kRenderTerminal].Current = 0x0301; });
    EXPECT_EQ(EngineNames(), (std::vector<std::string>{"SPKOut00", "MicIn00"}));
    EXPECT_EQ(WaveSubdevices(), (std::vector<std::string>{"MicIn00", "SPKOut00"}));
}

}  // namespace
