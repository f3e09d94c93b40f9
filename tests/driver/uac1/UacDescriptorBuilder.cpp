/*
 * Collects descriptors into a body buffer, each builder call appending one or more with its length
 * byte set by Put, and Build turns that body into a whole configuration descriptor. AcInterface
 * records where the Audio Control header sits. AsInterface collects each distinct streaming
 * interface number. Build uses both to rewrite the header's total length and interface collection,
 * then puts a 9-byte configuration descriptor in front. InterruptEndpoint reaches back into the
 * body to raise the endpoint count of the nearest preceding interface descriptor. Multi-byte
 * fields are written low byte first.
 */
#include "UacDescriptorBuilder.h"

#include <algorithm>
#include <cstdio>

namespace uac1test {

// Every builder writes 0 as a placeholder in byte 0; the descriptor is taken by value so its
// length can be set here before it is appended.
void UacDescriptorBuilder::Put(std::vector<uint8_t> d) {
    d[0] = uint8_t(d.size());
    m_Body.insert(m_Body.end(), d.begin(), d.end());
}

// Writes low byte first and drops bits above 16.
void UacDescriptorBuilder::Put16(std::vector<uint8_t>& d, uint32_t v) {
    d.push_back(uint8_t(v));
    d.push_back(uint8_t(v >> 8));
}

// Three bytes, low first: 48000 (0x00BB80) becomes 80 BB 00.
void UacDescriptorBuilder::Put24(std::vector<uint8_t>& d, uint32_t v) {
    Put16(d, v);
    d.push_back(uint8_t(v >> 16));
}

UacDescriptorBuilder& UacDescriptorBuilder::AcInterface(uint8_t number, uint8_t stringIndex) {
    Put({0, 0x04, number, 0, 0, 0x01, 0x01, 0x00, stringIndex});
    // The header starts right after the 9-byte interface descriptor; Build looks for it at this
    // offset.
    m_AcHeader = m_Body.size();
    // header: bcdADC 1.00, wTotalLength and the collection are patched by Build()
    Put({0, 0x24, 0x01, 0x00, 0x01, 0, 0, 0});
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::InterruptEndpoint(uint8_t address, uint16_t maxPacket) {
    // Nine bytes: address, attributes 0x03 (interrupt), max packet, interval 32 and two zero
    // bytes.
    std::vector<uint8_t> d = {0, 0x05, address, 0x03};
    Put16(d, maxPacket);
    d.push_back(32);
    d.push_back(0);
    d.push_back(0);
    Put(d);
    // the interface that owns it gets one endpoint more
    for (size_t i = m_Body.size() - d.size(); i-- > 0;) {
        if (m_Body[i + 1] == 0x04 && m_Body[i] == 9) {
            ++m_Body[i + 4];
            break;
        }
    }
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::InputTerminal(uint8_t id, uint16_t type, uint8_t channels) {
    std::vector<uint8_t> d = {0, 0x24, 0x02, id};
    Put16(d, type);
    d.push_back(0);
    d.push_back(channels);
    // Only a two-channel terminal declares a channel configuration (0x0003); any other count gets
    // 0.
    Put16(d, channels == 2 ? 0x0003 : 0);
    d.push_back(0);
    d.push_back(0);
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::OutputTerminal(uint8_t id, uint16_t type, uint8_t source) {
    std::vector<uint8_t> d = {0, 0x24, 0x03, id};
    Put16(d, type);
    d.push_back(0);
    d.push_back(source);
    d.push_back(0);
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::FeatureUnit(uint8_t id, uint8_t source,
                                                        std::initializer_list<uint32_t> entries,
                                                        uint8_t controlSize) {
    // Each entry takes controlSize bytes, low first, and higher bits are cut: with controlSize 2,
    // Volume | Loudness (0x202) gives 02 02. The last byte is a zero string index.
    std::vector<uint8_t> d = {0, 0x24, 0x06, id, source, controlSize};
    for (uint32_t e : entries) {
        for (uint8_t b = 0; b < controlSize; ++b) {
            d.push_back(uint8_t(e >> (8 * b)));
        }
    }
    d.push_back(0);
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::MixerUnit(uint8_t id, std::initializer_list<uint8_t> sources) {
    std::vector<uint8_t> d = {0, 0x24, 0x04, id, uint8_t(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    d.insert(d.end(), {2, 0x03, 0x00, 0, 0x00, 0});  // 2 channels, config, names, controls, iMixer
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::ProcessingUnit(uint8_t id, std::initializer_list<uint8_t> sources,
                                                           uint8_t subtype) {
    std::vector<uint8_t> d = {0, 0x24, subtype, id, 0x01, 0x00, uint8_t(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    d.insert(d.end(), {2, 0x03, 0x00, 0, 1, 0x01, 0});  // 2 channels, config, names, controls, string
    // Only subtype 7 gets the trailing mode count and mode bitmap.
    if (subtype == 7) d.insert(d.end(), {1, 0x03, 0x00});  // one mode
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::SelectorUnit(uint8_t id, std::initializer_list<uint8_t> sources) {
    std::vector<uint8_t> d = {0, 0x24, 0x05, id, uint8_t(sources.size())};
    d.insert(d.end(), sources.begin(), sources.end());
    d.push_back(0);
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::AsInterface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    // Alternate 0 always declares 0 endpoints, whatever is passed. The number is recorded once
    // across all alternates, so the header's collection lists each interface once, in order of
    // first appearance.
    Put({0, 0x04, number, alternate, uint8_t(alternate == 0 ? 0 : endpoints), 0x01, 0x02, 0x00, 0});
    if (std::find(m_StreamingInterfaces.begin(), m_StreamingInterfaces.end(), number) ==
        m_StreamingInterfaces.end()) {
        m_StreamingInterfaces.push_back(number);
    }
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::AsGeneral(uint8_t terminalLink, uint16_t formatTag) {
    std::vector<uint8_t> d = {0, 0x24, 0x01, terminalLink, 1};
    Put16(d, formatTag);
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::FormatTypeI(uint8_t channels, uint8_t subframe, uint8_t bits,
                                                        std::initializer_list<uint32_t> rates) {
    // One rate takes 3 bytes, so {48000} gives 8 + 3 = 11 bytes.
    std::vector<uint8_t> d = {0, 0x24, 0x02, 0x01, channels, subframe, bits, uint8_t(rates.size())};
    for (uint32_t r : rates) {
        Put24(d, r);
    }
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::FormatTypeIContinuous(uint8_t channels, uint8_t subframe,
                                                                  uint8_t bits, uint32_t lower,
                                                                  uint32_t upper) {
    // A rate count of 0 marks a continuous range, so the lower and upper bounds follow.
    std::vector<uint8_t> d = {0, 0x24, 0x02, 0x01, channels, subframe, bits, 0};
    Put24(d, lower);
    Put24(d, upper);
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::FormatTypeIII(uint8_t channels, std::initializer_list<uint32_t> rates) {
    // Type III is fixed here at a 2-byte subframe and 16 bits.
    std::vector<uint8_t> d = {0, 0x24, 0x02, 0x03, channels, 2, 16, uint8_t(rates.size())};
    for (uint32_t r : rates) {
        Put24(d, r);
    }
    Put(d);
    return *this;
}

UacDescriptorBuilder& UacDescriptorBuilder::IsoEndpoint(uint8_t address, uint16_t maxPacket,
                                                        uint8_t feedbackAddress) {
    // 0x05 is isochronous asynchronous and 0x09 isochronous adaptive: an OUT endpoint with
    // feedback, or any IN endpoint, is asynchronous, and an OUT endpoint without feedback is
    // adaptive.
    const uint8_t attributes = feedbackAddress != 0 ? 0x05 : ((address & 0x80) ? 0x05 : 0x09);
    std::vector<uint8_t> d = {0, 0x05, address, attributes};
    Put16(d, maxPacket);
    d.insert(d.end(), {1, 0, feedbackAddress});
    Put(d);
    // bmAttributes 0x01 declares the sampling-frequency control.
    Put({0, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00});  // sampling-frequency control
    if (feedbackAddress != 0) {
        // The feedback endpoint is isochronous with a 3-byte max packet, interval 1, refresh 1 and
        // no synch address.
        std::vector<uint8_t> f = {0, 0x05, feedbackAddress, 0x01, 3, 0, 1, 1, 0};
        Put(f);
    }
    return *this;
}

// Raw bytes are appended as they are; their length bytes are not patched.
UacDescriptorBuilder& UacDescriptorBuilder::Raw(const std::vector<uint8_t>& bytes) {
    m_Body.insert(m_Body.end(), bytes.begin(), bytes.end());
    return *this;
}

std::vector<uint8_t> UacDescriptorBuilder::Build() const {
    // Build works on a copy, so it is const and can be called again after more descriptors are
    // added.
    std::vector<uint8_t> body = m_Body;
    if (m_AcHeader != SIZE_MAX) {
        // The header's total covers the class-specific descriptors of the control interface;
        // its collection names every streaming interface.
        size_t end = m_AcHeader;
        // Walks the class-specific (0x24) descriptors from the header on, still at its 8-byte
        // placeholder size. It stops at the first descriptor of another type, or at a length below
        // 2, which would otherwise never advance.
        while (end + 1 < body.size() && body[end] >= 2 && body[end + 1] == 0x24) {
            end += body[end];
        }
        const auto at = body.begin() + long(m_AcHeader);
        // The first seven bytes keep length, type, subtype, bcdADC and the total; bInCollection
        // and the interface numbers are appended after them.
        std::vector<uint8_t> header(at, at + 7);
        header.push_back(uint8_t(m_StreamingInterfaces.size()));
        header.insert(header.end(), m_StreamingInterfaces.begin(), m_StreamingInterfaces.end());
        header[0] = uint8_t(header.size());
        // The rebuilt header grows by one byte per streaming interface. With a 60-byte span
        // including the 8-byte placeholder and two interfaces, the total is 62.
        const size_t total = end - m_AcHeader + m_StreamingInterfaces.size();
        header[5] = uint8_t(total);
        header[6] = uint8_t(total >> 8);
        // The 8-byte placeholder is replaced by the rebuilt header.
        body.erase(at, at + 8);
        body.insert(body.begin() + long(m_AcHeader), header.begin(), header.end());
    }
    uint8_t interfaces = 0;
    // Counts interface descriptors with alternate setting 0, so an interface with several
    // alternates counts once. A length below 2 ends the walk.
    for (size_t i = 0; i + 1 < body.size() && body[i] >= 2; i += body[i]) {
        if (body[i + 1] == 0x04 && body[i + 3] == 0) {
            ++interfaces;
        }
    }
    const size_t total = 9 + body.size();
    // Configuration value 1, no string, bmAttributes 0x80 and bMaxPower 50, which is 100 mA in 2
    // mA units.
    const uint8_t head[9] = {9, 0x02, uint8_t(total), uint8_t(total >> 8), interfaces, 1, 0, 0x80, 50};
    std::vector<uint8_t> config(head, head + 9);
    config.resize(total);
    std::copy(body.begin(), body.end(), config.begin() + 9);
    return config;
}

// Two lowercase hex digits per byte, separated by spaces. The trailing space is dropped, and empty
// input gives an empty string.
std::string UacDescriptorBuilder::Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two digits, a space and the terminator.
    char part[4];
    for (uint8_t b : bytes) {
        std::snprintf(part, sizeof(part), "%02x ", b);
        text += part;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

const std::vector<ForeignDescriptor>& ForeignDescriptors() {
    // Built once on first call. One entry is only two bytes long, and the last is two descriptors
    // back to back, of 4 and 3 bytes.
    static const std::vector<ForeignDescriptor> descriptors = {
        {"vendor-specific", {4, 0xFF, 0x00, 0x00}},
        {"another class's (a HID descriptor)", {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00}},
        {"two bytes long", {2, 0x41}},
        {"two of them", {4, 0xFF, 0x00, 0x00, 3, 0xFE, 0x01}},
    };
    return descriptors;
}

}  // namespace uac1test
