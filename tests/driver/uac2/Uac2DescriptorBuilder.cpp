/*
 * Assembles a USB Audio Class 2 configuration descriptor for driver tests through a chainable
 * builder. Unit and terminal calls each append one length-prefixed descriptor to m_Units through
 * Raw. Endpoint calls fill m_ControlEndpoints, and streaming calls append whole interfaces with
 * their alternates to m_Streaming. Build stitches these three buffers behind a control interface
 * and class header, then an eight-byte block and a configuration head, and computes each length
 * field from the buffer sizes. Build is const, so it can be called at any point without changing
 * the builder.
 */
#include "Uac2DescriptorBuilder.h"

#include <algorithm>
#include <iterator>

namespace uac2test {

namespace {

using Bytes = Uac2DescriptorBuilder::Bytes;

// Writes the low 16 bits little-endian, so 0x1234 gives 0x34 then 0x12; higher bits are dropped.
void Put16(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Two Put16 calls give a little-endian 32-bit write, so 0x3 becomes 03 00 00 00.
void Put32(Bytes& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// bLength, then the rest.
Bytes Descriptor(Bytes body) {
    // The length byte counts itself, so a six-byte body yields bLength 7.
    body.insert(body.begin(), uint8_t(body.size() + 1));
    return body;
}

void Append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

// Always nine bytes; a subclass of 1 puts 32 in the last byte, and any other subclass puts 0
// there.
Bytes Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t subclass) {
    return {9, 0x04, number, alternate, endpoints, 0x01, subclass, 0x20, uint8_t(subclass == 1 ? 32 : 0)};
}

// Seven bytes, with maxPacket split into low and high bytes.
Bytes Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    return {7, 0x05, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), interval};
}

}  // namespace

Uac2DescriptorBuilder& Uac2DescriptorBuilder::ClockSource(uint8_t id, uint8_t controls) {
    return Raw(Descriptor({0x24, 0x0A, id, 0x03, controls, 0x00, 0x00}));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::ClockSelector(uint8_t id, std::initializer_list<uint8_t> sources) {
    // The source count goes before the source IDs, followed by two trailing bytes; Selector uses
    // the same layout with a different subtype byte.
    Bytes body = {0x24, 0x0B, id, uint8_t(sources.size())};
    body.insert(body.end(), sources);
    body.push_back(0x03);
    body.push_back(0x00);
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::InputTerminal(uint8_t id, uint16_t type, uint8_t clock,
                                                            uint8_t channels, uint16_t controls) {
    Bytes body = {0x24, 0x02, id};
    Put16(body, type);
    body.push_back(0x00);
    body.push_back(clock);
    body.push_back(channels);
    // A two-channel terminal writes 0x3 into this four-byte field; any other channel count writes
    // zero.
    Put32(body, channels == 2 ? 0x3 : 0x0);
    body.push_back(0x00);
    Put16(body, controls);
    body.push_back(0x00);
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::OutputTerminal(uint8_t id, uint16_t type, uint8_t source,
                                                             uint8_t clock, uint16_t controls) {
    Bytes body = {0x24, 0x03, id};
    Put16(body, type);
    body.insert(body.end(), {0x00, source, clock});
    Put16(body, controls);
    body.push_back(0x00);
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::FeatureUnit(uint8_t id, uint8_t source,
                                                          std::initializer_list<uint32_t> controls) {
    Bytes body = {0x24, 0x06, id, source};
    // One 32-bit word per list entry, in order, so the list sets the length: three entries give a
    // 17-byte body and bLength 18.
    for (uint32_t entry : controls) {
        Put32(body, entry);
    }
    body.push_back(0x00);
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::Selector(uint8_t id, std::initializer_list<uint8_t> sources) {
    Bytes body = {0x24, 0x05, id, uint8_t(sources.size())};
    body.insert(body.end(), sources);
    body.insert(body.end(), {0x03, 0x00});
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::Mixer(uint8_t id, std::initializer_list<uint8_t> sources,
                                                    Bytes mixerControls, uint8_t controls) {
    Bytes body = {0x24, 0x04, id, uint8_t(sources.size())};
    body.insert(body.end(), sources);
    body.push_back(2);
    Put32(body, 0x3);
    body.push_back(0x00);
    // mixerControls is copied verbatim, so the caller must size it for the inputs and outputs.
    Append(body, mixerControls);
    body.insert(body.end(), {controls, 0x00});
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::Extension(uint8_t id, std::initializer_list<uint8_t> sources,
                                                        uint8_t controls) {
    Bytes body = {0x24, 0x09, id, 0x01, 0x00, uint8_t(sources.size())};
    body.insert(body.end(), sources);
    body.push_back(2);
    Put32(body, 0x3);
    body.insert(body.end(), {0x00, controls, 0x00});
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::Processing(uint8_t id, std::initializer_list<uint8_t> sources,
                                                         Bytes specific) {
    Bytes body = {0x24, 0x08, id, 0x01, 0x00, uint8_t(sources.size())};
    body.insert(body.end(), sources);
    body.push_back(2);
    Put32(body, 0x3);
    body.insert(body.end(), {0x00, 0x00, 0x00, 0x00});
    // specific is appended unchanged after the fixed fields, so it alone decides the tail of the
    // descriptor.
    Append(body, specific);
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::Effect(uint8_t id, uint8_t source) {
    Bytes body = {0x24, 0x07, id, 0x01, 0x00, source};
    for (int entry = 0; entry < 3; ++entry) {
        Put32(body, 0);  // the master's, then each channel's
    }
    body.push_back(0x00);
    return Raw(Descriptor(body));
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::RateConverter(uint8_t id, uint8_t source, uint8_t clockIn,
                                                            uint8_t clockOut) {
    return Raw(Descriptor({0x24, 0x0D, id, source, clockIn, clockOut, 0x00}));
}

// Every unit and terminal helper goes through here; Build places these bytes after the class
// header and counts them in the header's total length.
Uac2DescriptorBuilder& Uac2DescriptorBuilder::Raw(Bytes descriptor) {
    Append(m_Units, descriptor);
    return *this;
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::StatusEndpoint(uint8_t address) {
    // Each control endpoint raises the count that Build writes into the control interface's
    // endpoint field.
    Append(m_ControlEndpoints, Endpoint(address, 0x03, 6, 4));
    ++m_ControlEndpointCount;
    return *this;
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::BulkEndpoint(uint8_t address) {
    Append(m_ControlEndpoints, Endpoint(address, 0x02, 512, 0));
    ++m_ControlEndpointCount;
    return *this;
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::Streaming(uint8_t number, uint8_t link, uint8_t channels,
                                                        std::initializer_list<std::pair<uint8_t, uint8_t>> settings,
                                                        bool render, uint8_t asGeneralLength, const Bytes& between) {
    Append(m_Streaming, Interface(number, 0, 0, 2));
    uint8_t alternate = 1;
    for (const auto& [subslot, bits] : settings) {
        // between is inserted only before the second and later alternates, never before alternate
        // 1.
        if (alternate > 1) {
            Append(m_Streaming, between);
        }
        // NextWithoutEndpoints takes precedence over render; otherwise a render alternate declares
        // a data endpoint and a second endpoint, and a capture alternate declares only the data
        // endpoint.
        const uint8_t endpoints = m_NextWithoutEndpoints ? 0 : render ? 2 : 1;
        Append(m_Streaming, Interface(number, alternate++, endpoints, 2));
        Bytes general = {0x24, 0x01, link, 0x00, 0x01};
        Put32(general, 0x00000001);
        general.push_back(channels);
        Put32(general, channels == 2 ? 0x3 : 0x0);
        general.push_back(0x00);
        // The body built so far is 15 bytes (bLength 16); resizing to asGeneralLength - 1 makes
        // the whole descriptor exactly asGeneralLength bytes, either cutting trailing fields or
        // padding with zeros.
        general.resize(asGeneralLength - 1);
        Append(m_Streaming, Descriptor(general));
        Append(m_Streaming, {6, 0x24, 0x02, 0x01, subslot, bits});
        if (m_NextWithoutEndpoints) {
            continue;
        }
        // Without an override the packet size is 13 * channels * subslot, so two channels of
        // 4-byte subslots give 104.
        const uint16_t size = m_NextMaxPacket.value_or(uint16_t(13 * channels * subslot));
        // Render uses address 0x01 + number and capture uses 0x81 + number, so interface 2 gives
        // 0x03 or 0x83.
        Append(m_Streaming, Endpoint(render ? uint8_t(0x01 + number) : uint8_t(0x81 + number), 0x05, size,
                                     m_NextInterval));
        Append(m_Streaming, {8, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
        if (render) {
            // Render alternates also get an endpoint at 0x88 + number with 4-byte packets.
            Append(m_Streaming, Endpoint(uint8_t(0x88 + number), 0x11, 4, 4));
        }
    }
    ++m_Interfaces;
    // The one-shot overrides are cleared here, so they must be set just before the Streaming call
    // they should affect; StreamingOfFormat neither reads nor clears them.
    m_NextMaxPacket.reset();
    m_NextInterval = 1;
    m_NextWithoutEndpoints = false;
    return *this;
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::NextDataEndpoint(uint16_t maxPacket, uint8_t interval) {
    m_NextMaxPacket = maxPacket;
    m_NextInterval = interval;
    return *this;
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::NextWithoutEndpoints() {
    m_NextWithoutEndpoints = true;
    return *this;
}

Uac2DescriptorBuilder& Uac2DescriptorBuilder::StreamingOfFormat(uint8_t number, uint8_t link, uint8_t formatType,
                                                                uint32_t formats, const Bytes& formatDescriptor,
                                                                uint16_t endpointSize, bool render) {
    Append(m_Streaming, Interface(number, 0, 0, 2));
    // Alternate 1 declares an endpoint only when endpointSize is nonzero; zero gives an alternate
    // with no endpoint.
    Append(m_Streaming, Interface(number, 1, endpointSize != 0 ? 1 : 0, 2));
    Bytes general = {0x24, 0x01, link, 0x00, formatType};
    Put32(general, formats);
    general.push_back(2);
    Put32(general, 0x3);
    general.push_back(0x00);
    Append(m_Streaming, Descriptor(general));
    // formatDescriptor is copied as given and must carry its own length byte.
    Append(m_Streaming, formatDescriptor);
    if (endpointSize != 0) {
        Append(m_Streaming, Endpoint(render ? uint8_t(0x01 + number) : uint8_t(0x81 + number), 0x09, endpointSize, 1));
        Append(m_Streaming, {8, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    }
    ++m_Interfaces;
    return *this;
}

Bytes Uac2DescriptorBuilder::Build() const {
    Bytes control = Interface(0, 0, m_ControlEndpointCount, 1);
    Bytes header = {9, 0x24, 0x01, 0x00, 0x02, 0x08};
    // The header's total covers its own 9 bytes plus every unit; the control endpoints appended
    // afterwards are not counted.
    Put16(header, uint32_t(9 + m_Units.size()));
    header.push_back(0x00);
    Append(control, header);
    Append(control, m_Units);
    Append(control, m_ControlEndpoints);
    // This eight-byte block comes before the control interface, and m_Interfaces fills its fourth
    // byte.
    Bytes body = {8, 0x0B, 0, m_Interfaces, 0x01, 0x00, 0x20, 0x00};
    Append(body, control);
    Append(body, m_Streaming);
    // Copied into place at its full size: grown from a few bytes, GCC's optimiser misreads the
    // vector's copies (-Wstringop-overread, -Warray-bounds).
    const uint32_t total = uint32_t(9 + body.size());
    // total includes this nine-byte head, so a 300-byte body gives 309, written as 0x35, 0x01.
    const uint8_t head[] = {9, 0x02, uint8_t(total), uint8_t(total >> 8), m_Interfaces, 0x01, 0x00, 0x80, 0x32};
    Bytes configuration(total);
    std::copy(std::begin(head), std::end(head), configuration.begin());
    std::copy(body.begin(), body.end(), configuration.begin() + sizeof(head));
    return configuration;
}

// Two chains share clock 10: input 1 through feature 2 to output 3, and input 4 through feature 5
// to output 6. Streaming interface 1 links terminal 1 as stereo with 4-byte subslots and 24 bits
// (packet 104). Interface 2 links terminal 6 as mono with 2-byte subslots and 16 bits, with render
// false (packet 26).
Uac2DescriptorBuilder HeadsetBuilder() {
    Uac2DescriptorBuilder builder;
    builder.ClockSource(10)
        .InputTerminal(1, 0x0101, 10, 2)
        .FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume})
        .OutputTerminal(3, 0x0302, 2, 10)
        .InputTerminal(4, 0x0201, 10, 1)
        .FeatureUnit(5, 4, {kMuteVolume, 0})
        .OutputTerminal(6, 0x0101, 5, 10)
        .Streaming(1, 1, 2, {{4, 24}})
        .Streaming(2, 6, 1, {{2, 16}}, false);
    return builder;
}

}  // namespace uac2test
