// Every format an engine offers opens through its WaveRT filter, as a client opens it, and moves
// its rate at the device's data endpoint; and every streaming interface the descriptors allow a
// setting of is offered. One table over every example device file and variants of the shapes
// the setting judgment decides (unpaced intervals, a feedback endpoint declared OUT, full speed)
// and of the chip HALs' render formats and pacing. Where the private ASIO interface is enabled,
// an ASIO session opens every channel it counts and streams.
//
// The release build runs every format of every engine; under the sanitizers a deterministic
// sample (every kSampleStride-th format) keeps CI inside its time. KORVEL_EVERY_OFFERED_FORMAT=1
// runs the whole table in any build; `ctest --test-dir build/release -R E2eEveryOfferedFormat`
// is the release run.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "E2eHeadset.h"
#include "asio/AsioClient.h"
#include "ExampleDeviceFiles.h"
#include "devices/AudioFunction.h"
#include "host/StreamPaths.h"
#include "interfaces/AdapterExtension.h"
#include "interfaces/AudioHalInterface.h"
#include "stream/UsbStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr LONGLONG kLeadMs = 20;  // the stream's start lies behind it
constexpr LONGLONG kWindowMs = 100;
constexpr ULONG kBufferMs = 40;
constexpr size_t kSampleStride = 7;

bool WholeTable() {
#if defined(__SANITIZE_ADDRESS__)
    const char* every = std::getenv("KORVEL_EVERY_OFFERED_FORMAT");
    return every != nullptr && std::string(every) == "1";
#else
    return true;
#endif
}

// A device file, or a variant of one.
struct TableRow {
    std::string Name;
    std::string File;
    std::function<void(testbed::DeviceFile&)> Edit;
    // A chip's render packing may refuse the edited format: its render interfaces may then offer nothing.
    bool RenderMayOfferNothing = false;
};

void PrintTo(const TableRow& row, std::ostream* out) { *out << row.Name; }

void EditEndpoints(Bytes& configuration, const std::function<void(uint8_t, uint8_t*)>& edit) {
    uint8_t number = 0;
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        uint8_t* d = &configuration[at];
        if (d[1] == 0x04 && d[0] >= 9) {
            number = d[2];
        } else if (d[1] == 0x05 && d[0] >= 7) {
            edit(number, d);
        }
    }
}

// bInterval of one interface's isochronous data endpoints.
std::function<void(testbed::DeviceFile&)> DataInterval(uint8_t number, uint8_t interval) {
    return [=](testbed::DeviceFile& file) {
        EditEndpoints(file.configurationDescriptor, [&](uint8_t n, uint8_t* endpoint) {
            if (n == number && (endpoint[3] & 0x03) == 1 && (endpoint[3] >> 4 & 0x03) != 1) endpoint[6] = interval;
        });
    };
}

// The feedback endpoint `from` becomes the OUT endpoint `to`, and so does every address naming it.
std::function<void(testbed::DeviceFile&)> FeedbackOut(uint8_t from, uint8_t to) {
    return [=](testbed::DeviceFile& file) {
        EditEndpoints(file.configurationDescriptor, [&](uint8_t, uint8_t* endpoint) {
            if (endpoint[2] == from) endpoint[2] = to;
            if (endpoint[0] >= 9 && endpoint[8] == from) endpoint[8] = to;
        });
    };
}

// bNumEndpoints of one interface's settings that declare any.
std::function<void(testbed::DeviceFile&)> EndpointCount(uint8_t number, uint8_t count) {
    return [=](testbed::DeviceFile& file) {
        Bytes& c = file.configurationDescriptor;
        for (size_t at = 0; at + 9 <= c.size() && c[at] >= 2; at += c[at]) {
            if (c[at + 1] == 0x04 && c[at + 2] == number && c[at + 4] != 0) c[at + 4] = count;
        }
    };
}

std::function<void(testbed::DeviceFile&)> Speed(testbed::UsbSpeed speed) {
    return [=](testbed::DeviceFile& file) { file.speed = speed; };
}

// The interfaces whose settings link a USB-streaming input terminal: the render interfaces.
std::vector<uint8_t> RenderInterfaces(const testbed::DeviceFile& file) {
    const testbed::AudioFunction function = testbed::ParseAudioFunction(file.configurationDescriptor);
    std::vector<uint8_t> render;
    for (const testbed::AlternateSetting& s : function.settings) {
        const testbed::AudioEntity* terminal = function.Entity(s.terminalLink);
        if (s.general && terminal != nullptr && terminal->subtype == testbed::kInputTerminal) {
            render.push_back(s.interfaceNumber);
        }
    }
    return render;
}

// Every render setting carries that many channels of that subslot, on a data endpoint of the
// largest packet its bus allows, so a packet holds a frame at every rate.
std::function<void(testbed::DeviceFile&)> RenderFormat(uint8_t channels, uint8_t subslot, uint8_t bits) {
    return [=](testbed::DeviceFile& file) {
        const std::vector<uint8_t> render = RenderInterfaces(file);
        const bool uac2 = testbed::ParseAudioFunction(file.configurationDescriptor).version == testbed::UacVersion::Two;
        const uint16_t largest = file.speed == testbed::UsbSpeed::High ? 1024 : 1023;
        Bytes& c = file.configurationDescriptor;
        bool inRender = false;
        for (size_t at = 0; at + 3 <= c.size() && c[at] >= 3 && at + c[at] <= c.size(); at += c[at]) {
            uint8_t* d = &c[at];
            if (d[1] == 0x04 && d[0] >= 9) {
                inRender = std::find(render.begin(), render.end(), d[2]) != render.end();
            } else if (!inRender) {
                continue;
            } else if (d[1] == 0x24 && d[2] == 0x01 && uac2 && d[0] >= 11) {
                d[10] = channels;
            } else if (d[1] == 0x24 && d[2] == 0x02 && !uac2 && d[0] >= 7) {
                d[4] = channels, d[5] = subslot, d[6] = bits;
            } else if (d[1] == 0x24 && d[2] == 0x02 && uac2 && d[0] >= 6) {
                d[4] = subslot, d[5] = bits;
            } else if (d[1] == 0x05 && d[0] >= 7 && (d[3] & 0x03) == 1 && (d[3] >> 4 & 0x03) != 1) {
                d[4] = uint8_t(largest & 0xFF), d[5] = uint8_t(largest >> 8);
            }
        }
    };
}

// The render data endpoints served every 16 microframes at high speed, which no stream paces.
void HighSpeedInterval5(testbed::DeviceFile& file) {
    Speed(testbed::UsbSpeed::High)(file);
    for (uint8_t number : RenderInterfaces(file)) DataInterval(number, 5)(file);
}

bool IsChipFile(const std::string& file) { return file.starts_with("chip-"); }

std::vector<TableRow> Table() {
    std::vector<TableRow> rows;
    for (const std::string& file : EveryDeviceFile()) rows.push_back({file, file, {}});
    const std::string uac1 = "uac1-feedback-headset.json";
    const std::string uac2 = "uac2-generic-headset.json";
    const std::vector<TableRow> variants = {
        {"variant: UAC1 high speed, render bInterval 4", uac1,
         [](testbed::DeviceFile& f) { Speed(testbed::UsbSpeed::High)(f), DataInterval(1, 4)(f); }},
        {"variant: UAC1 high speed, render bInterval 5", uac1,
         [](testbed::DeviceFile& f) { Speed(testbed::UsbSpeed::High)(f), DataInterval(1, 5)(f); }},
        {"variant: UAC1 high speed, capture bInterval 0", uac1,
         [](testbed::DeviceFile& f) { Speed(testbed::UsbSpeed::High)(f), DataInterval(2, 0)(f); }},
        {"variant: UAC1 feedback declared OUT", uac1, FeedbackOut(0x81, 0x03)},
        {"variant: UAC2 render bInterval 5", uac2, DataInterval(1, 5)},
        {"variant: UAC2 capture bInterval 16", uac2, DataInterval(2, 16)},
        {"variant: UAC2 render bInterval 255", uac2, DataInterval(1, 255)},
        {"variant: UAC2 feedback declared, and declared OUT", uac2,
         [](testbed::DeviceFile& f) { EndpointCount(1, 2)(f), FeedbackOut(0x81, 0x03)(f); }},
        {"variant: UAC2 feedback declared", uac2, EndpointCount(1, 2)},
        {"variant: UAC2 at full speed", uac2, Speed(testbed::UsbSpeed::Full)},
        {"variant: UAC1 synch endpoint first at high speed", "uac1-synch-endpoint-first.json",
         Speed(testbed::UsbSpeed::High)},
    };
    rows.insert(rows.end(), variants.begin(), variants.end());
    // The chip HALs' own render formats and pacing, over each chip's example.
    for (const std::string& file : EveryDeviceFile()) {
        if (!IsChipFile(file)) continue;
        rows.push_back({"variant: " + file + " render at high speed, bInterval 5", file, HighSpeedInterval5});
        rows.push_back({"variant: " + file + " render of 4 channels", file, RenderFormat(4, 2, 16), true});
        rows.push_back({"variant: " + file + " render of 8-bit samples", file, RenderFormat(2, 1, 8), true});
    }
    return rows;
}

// The engines whose device file answers that their terminal's jack is unplugged.
bool ReadsUnplugged(const std::string& file, const std::u16string& engine) {
    return file == "hostile/terminal-type-answer-unplugs-render.json" && engine == u"HPOut00";
}

std::u16string EngineName(StreamEngineBaseInterface* engine) {
    WCHAR name[64] = {};
    if (!NT_SUCCESS(engine->GetName(name))) return {};
    name[63] = 0;
    return std::u16string(reinterpret_cast<const char16_t*>(name));
}

// The streaming interface an engine streams on, by the setting records it holds; 0xFF for none.
uint8_t InterfaceOf(StreamEngineBaseInterface* engine) {
    PVOID face = nullptr;
    if (!NT_SUCCESS(engine->QueryInterface(IID_StreamEngineInterface, &face)) || face == nullptr) return 0xFF;
    auto* stream = static_cast<CUSBStream*>(static_cast<StreamEngineInterface*>(face));
    uint8_t number = 0xFF;
    for (ULONG alternate = 0; alternate < 256 && number == 0xFF; ++alternate) {
        if (const StreamSettingRecord* setting = stream->FindSetting(alternate)) number = setting->InterfaceNumber;
    }
    stream->Release();
    return number;
}

std::string Describe(const WAVEFORMATEXTENSIBLE& f) {
    return std::to_string(f.Format.nChannels) + " ch " + std::to_string(f.Format.nSamplesPerSec) + " Hz " +
           std::to_string(f.Format.wBitsPerSample) + "/" + std::to_string(f.Samples.wValidBitsPerSample) +
           " bits, tag 0x" + std::to_string(f.SubFormat.Data1);
}

// Opens the format on the wave filter, runs it for the window and checks what the data endpoint
// of the setting the driver selected moved.
void ExpectStreams(e2e::StartedHeadset& headset, IMiniportWaveRT* wave, bool capture,
                   const WAVEFORMATEXTENSIBLE& format) {
    SCOPED_TRACE(Describe(format));
    std::optional<testbed::StreamPath> path;
    std::mutex mutex;
    testbed::ks::WaveRTClient client(wave, capture);
    {
        const testbed::SelectionWatch watch(headset.Device(), [&](const testbed::StreamPath& selected) {
            std::lock_guard guard(mutex);
            path = selected;
        });
        ASSERT_EQ(client.OpenFormat(format, kBufferMs), STATUS_SUCCESS) << "an offered format opens";
        ASSERT_EQ(client.Run(), STATUS_SUCCESS);
    }
    ASSERT_TRUE(path && path->dataEndpoint) << "the run selects a setting with a data endpoint";
    platform::AdvanceMs(kLeadMs);
    auto& endpoints = headset.Device().Endpoints();
    const uint64_t before = endpoints.Tally(*path->dataEndpoint).frames;
    platform::AdvanceMs(kWindowMs);
    const uint64_t moved = endpoints.Tally(*path->dataEndpoint).frames - before;
    EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
    const double expected = double(format.Format.nSamplesPerSec) * kWindowMs / 1000;
    EXPECT_NEAR(double(moved), expected, expected * 0.03) << "frames at endpoint 0x" << std::hex
                                                           << int(*path->dataEndpoint);
}

// Where the private ASIO interface is enabled, a session has an output to play on and opens
// buffers on every channel it counts, as a user-mode ASIO driver does, and streams them.
void ExpectAsioStreams() {
    using namespace testbed::asio;
    AsioClient client;
    if (!NT_SUCCESS(client.Open())) return;  // not offered
    const Answer channels = client.Control(kGetChannels, {}, 16);
    const Answer frames = client.Control(kGetBufferFrames, {}, 8);
    ASSERT_EQ(channels.status, STATUS_SUCCESS);
    ASSERT_EQ(frames.status, STATUS_SUCCESS);
    EXPECT_NE(channels.Dword(1), 0u) << "ASIO offered with no output channel";
    std::vector<AsioBufferEntry> entries;
    for (ULONG c = 0; c < channels.Dword(1); ++c) entries.push_back({0, c});
    for (ULONG c = 0; c < channels.Dword(2); ++c) entries.push_back({1, c});
    ASSERT_EQ(client.CreateBuffers(frames.Dword(0), entries), STATUS_SUCCESS)
        << channels.Dword(1) << " outputs, " << channels.Dword(2) << " inputs";
    ASSERT_EQ(client.Start(), STATUS_SUCCESS);
    platform::AdvanceMs(kWindowMs);
    ASSERT_TRUE(platform::WaitUntilIdle());
    for (size_t ring = 0; ring < client.RingAddresses().size(); ++ring) {
        const AsioRingHeader* header = client.Header(ring);
        ASSERT_NE(header, nullptr);
        EXPECT_NE(header->Switches, 0u) << "ring " << ring << " never switched";
    }
    EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(client.DisposeBuffers(), STATUS_SUCCESS);
    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
}

// ---- what the descriptors allow, read apart from the driver ----

struct SettingFormat {
    uint8_t Endpoints = 0;  // bNumEndpoints: those after it belong to no setting
    uint8_t Type = 0;
    uint32_t Tag = 0;  // UAC1 wFormatTag, UAC2 bmFormats
};

// The AS general and format type fields of each (interface, alternate setting).
std::vector<std::pair<std::pair<uint8_t, uint8_t>, SettingFormat>> SettingFormats(const Bytes& configuration,
                                                                                   bool uac2) {
    std::vector<std::pair<std::pair<uint8_t, uint8_t>, SettingFormat>> formats;
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        const uint8_t* d = &configuration[at];
        if (at + d[0] > configuration.size()) break;
        if (d[1] == 0x04 && d[0] >= 9) {
            formats.push_back({{d[2], d[3]}, {d[4]}});
        } else if (d[1] == 0x24 && !formats.empty() && d[0] >= 4) {
            SettingFormat& f = formats.back().second;
            if (d[2] == 0x01 && uac2 && d[0] >= 10) {
                f.Tag = uint32_t(d[6]) | uint32_t(d[7]) << 8 | uint32_t(d[8]) << 16 | uint32_t(d[9]) << 24;
            } else if (d[2] == 0x01 && !uac2 && d[0] >= 7) {
                f.Tag = uint32_t(d[5]) | uint32_t(d[6]) << 8;
            } else if (d[2] == 0x02 && f.Type == 0) {
                f.Type = d[3];
            }
        }
    }
    return formats;
}

bool KindAllowed(const SettingFormat& f, bool uac2, uint8_t subslot) {
    // PCM, float, and PCM8 of one-byte subslots
    if (f.Type == 1 && uac2) return (f.Tag & 0x5) != 0 || ((f.Tag & 0x2) != 0 && subslot == 1);
    if (f.Type == 1) return f.Tag >= 1 && f.Tag <= 3;
    if (f.Type == 3) return uac2 ? (f.Tag & 0x1001) != 0 : (f.Tag & 0x2000) != 0;      // IEC 61937
    return false;
}

// Whether a client could stream the setting by its descriptors alone: a format of a kind the
// driver streams, of 1-8 channels and a subslot of 1-4 bytes holding its resolution, a data
// endpoint of the direction its terminal gives that one packet can carry a frame in, served
// often enough at high speed, on endpoints no earlier interface opens a pipe on.
bool Allowed(const testbed::AudioFunction& function, const testbed::AlternateSetting& s, const SettingFormat& f,
             bool highSpeed, const std::vector<uint8_t>& takenEndpoints) {
    const bool uac2 = function.version == testbed::UacVersion::Two;
    const testbed::AudioEntity* terminal = function.Entity(s.terminalLink);
    if (!s.general || terminal == nullptr || !KindAllowed(f, uac2, s.format.subframeBytes)) return false;
    const bool capture = terminal->subtype == testbed::kOutputTerminal;
    const auto& fmt = s.format;
    if (fmt.channels < 1 || fmt.channels > 8 || fmt.subframeBytes < 1 || fmt.subframeBytes > 4 || fmt.bits < 1 ||
        fmt.bits > fmt.subframeBytes * 8) {
        return false;
    }
    testbed::AlternateSetting declared = s;
    declared.endpoints.resize(std::min<size_t>(s.endpoints.size(), f.Endpoints));
    const std::optional<uint8_t> data = declared.DataEndpoint();
    const testbed::EndpointInfo* e = data ? declared.Endpoint(*data) : nullptr;
    if (e == nullptr || e->IsIn() != capture) return false;
    const auto taken = [&](const testbed::EndpointInfo& endpoint) {
        return std::find(takenEndpoints.begin(), takenEndpoints.end(), endpoint.address) != takenEndpoints.end();
    };
    // One endpoint serves one interface, its feedback pipe included.
    if (taken(*e) || std::any_of(declared.endpoints.begin(), declared.endpoints.end(), [&](const auto& other) {
            return declared.IsFeedback(other) && taken(other);
        })) {
        return false;
    }
    const uint32_t transactions = highSpeed ? ((e->maxPacket >> 11 & 3) + 1) : 1;
    const uint32_t bytes = uint32_t(e->maxPacket & 0x7FF) * (transactions > 3 ? 1 : transactions);
    return bytes >= uint32_t(fmt.channels) * fmt.subframeBytes && (!highSpeed || (e->interval >= 1 && e->interval <= 4));
}

// The streaming interfaces the descriptors allow a setting of, in descriptor order.
std::vector<uint8_t> AllowedInterfaces(const testbed::DeviceFile& file) {
    const testbed::AudioFunction function = testbed::ParseAudioFunction(file.configurationDescriptor);
    const bool uac2 = function.version == testbed::UacVersion::Two;
    const auto formats = SettingFormats(file.configurationDescriptor, uac2);
    std::vector<uint8_t> interfaces;
    std::vector<uint8_t> taken;
    for (const testbed::AlternateSetting& s : function.settings) {
        SettingFormat f;
        for (const auto& [key, value] : formats) {
            if (key == std::make_pair(s.interfaceNumber, s.alternate)) f = value;
        }
        const bool earlier = std::find(interfaces.begin(), interfaces.end(), s.interfaceNumber) != interfaces.end();
        if (earlier || !Allowed(function, s, f, file.speed == testbed::UsbSpeed::High, taken)) continue;
        interfaces.push_back(s.interfaceNumber);
        for (const auto& other : function.settings) {
            for (const auto& e : other.interfaceNumber == s.interfaceNumber ? other.endpoints
                                                                            : std::vector<testbed::EndpointInfo>{}) {
                taken.push_back(e.address);
            }
        }
    }
    return interfaces;
}

class E2eEveryOfferedFormat : public ::testing::TestWithParam<TableRow> {};

TEST_P(E2eEveryOfferedFormat, StreamsAtTheDeviceAndLeavesOutOnlyWhatTheDescriptorsRefuse) {
    const TableRow& row = GetParam();
    auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(row.File));
    ASSERT_TRUE(loaded.file) << loaded.error;
    testbed::DeviceFile file = *loaded.file;
    if (row.Edit) row.Edit(file);
    const std::vector<uint8_t> allowed = AllowedInterfaces(file);
    e2e::StartedHeadset headset(file);
    if (!NT_SUCCESS(headset.Start())) {
        GTEST_SKIP() << "the device is refused whole; its start status is pinned with the starts";
    }
    ASSERT_TRUE(platform::WaitUntilIdle());
    AudioHalInterface* hal = GetAdapterExtension(headset.Pnp().FunctionalDevice())->Hal;
    ASSERT_NE(hal, nullptr);
    const testbed::ks::DeviceFilters filters = testbed::ks::FindFilters(headset.Pnp().FunctionalDevice());
    size_t sample = std::hash<std::string>{}(row.Name) % kSampleStride;
    std::vector<uint8_t> offered;
    for (ULONG i = 0; i < hal->GetStreamEngineCount(); ++i) {
        StreamEngineBaseInterface* engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(i, &engine), STATUS_SUCCESS);
        const std::u16string name = EngineName(engine);
        SCOPED_TRACE(testbed::Utf16ToUtf8(name));
        const bool capture = engine->GetType() != 0;
        const auto wave = std::find_if(filters.Waves.begin(), filters.Waves.end(),
                                       [&](const auto& w) { return w.Name == name + u"Wave"; });
        const ULONG count = engine->GetNumOfSupportFormat();
        if (count != 0) offered.push_back(InterfaceOf(engine));
        // An engine whose terminal reads unplugged has its filter taken away (as the jacks pin);
        // every other engine kept has its filter.
        if (wave == filters.Waves.end()) {
            EXPECT_TRUE(ReadsUnplugged(row.File, name)) << "a kept engine without its wave filter";
            continue;
        }
        for (ULONG f = 0; f < count; ++f, ++sample) {
            if (!WholeTable() && sample % kSampleStride != 0) continue;
            WAVEFORMATEXTENSIBLE format = {};
            ASSERT_EQ(engine->GetSupportFormat(f, &format), STATUS_SUCCESS);
            ExpectStreams(headset, wave->Port->WaveMiniport().get(), capture, format);
        }
    }
    for (uint8_t number : offered) {
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), number), allowed.end())
            << "interface " << int(number) << " offers formats though the descriptors allow no setting of it";
    }
    ExpectAsioStreams();
    const std::vector<uint8_t> render = RenderInterfaces(file);
    for (uint8_t number : allowed) {
        if (row.RenderMayOfferNothing && std::find(render.begin(), render.end(), number) != render.end()) continue;
        EXPECT_NE(std::find(offered.begin(), offered.end(), number), offered.end())
            << "interface " << int(number) << " has a setting the descriptors allow, yet offers nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(, E2eEveryOfferedFormat, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<TableRow>& info) {
                             std::string name = info.param.Name;
                             if (name.size() > 5 && name.ends_with(".json")) name.resize(name.size() - 5);
                             for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
