#!/usr/bin/env python3
"""Writes the UAC2 example device files of testbed/devices from the USB Audio 2.0 class
definition: one generic headset and the shapes real devices take beside it (clock selectors,
continuous and uncarriable rates, several alternate settings, one-direction functions,
adaptive endpoints, vendor interfaces, unusual descriptor order).

Run from anywhere: python3 testbed/devices/tools/uac2_examples.py
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = os.path.dirname(HERE)


def u16(v):
    return list(struct.pack("<H", v))


def u32(v):
    return list(struct.pack("<I", v))


def desc(*fields):
    body = []
    for f in fields:
        body += f if isinstance(f, list) else [f]
    return [len(body) + 1] + body


# Audio Control descriptors
def ac_header(total, category=0x08):
    return desc(0x24, 0x01, u16(0x0200), category, u16(total), 0x00)


def clock_source(cid, attributes=0x03, controls=0x07):
    return desc(0x24, 0x0A, cid, attributes, controls, 0x00, 0x00)


def clock_selector(cid, sources):
    return desc(0x24, 0x0B, cid, len(sources), list(sources), 0x03, 0x00)


def input_terminal(tid, ttype, clock, channels, config, controls=0x0000):
    return desc(0x24, 0x02, tid, u16(ttype), 0x00, clock, channels, u32(config), 0x00, u16(controls), 0x00)


def output_terminal(tid, ttype, source, clock, controls=0x0000):
    return desc(0x24, 0x03, tid, u16(ttype), 0x00, source, clock, u16(controls), 0x00)


def feature_unit(uid, source, master, channels):
    entries = [u32(master)] + [u32(c) for c in channels]
    return desc(0x24, 0x06, uid, source, sum(entries, []), 0x00)


def extension_unit(uid, sources, channels, config):
    return desc(0x24, 0x09, uid, u16(0x0001), len(sources), list(sources), channels, u32(config), 0x00, 0x00, 0x00)


def processing_unit(uid, process_type, sources, channels, config, specific=()):
    # bmControls is two bytes here (an extension unit's is one), then iProcessing and the
    # process-specific bytes.
    return desc(0x24, 0x08, uid, u16(process_type), len(sources), list(sources), channels, u32(config), 0x00,
                u16(0x0000), 0x00, list(specific))


# Audio Streaming descriptors
def interface(number, alt, endpoints, cls=0x01, subclass=0x02, protocol=0x20, string=0):
    return desc(0x04, number, alt, endpoints, cls, subclass, protocol, string)


def as_general(link, channels, config, formats=0x00000001, format_type=0x01):
    return desc(0x24, 0x01, link, 0x00, format_type, u32(formats), channels, u32(config), 0x00)


def format_type_i(subslot, bits):
    return desc(0x24, 0x02, 0x01, subslot, bits)


def endpoint(address, attributes, max_packet, interval):
    return desc(0x05, address, attributes, u16(max_packet), interval)


def cs_endpoint():
    return desc(0x25, 0x01, 0x00, 0x00, u16(0x0000))


ASYNC, ADAPTIVE, FEEDBACK = 0x05, 0x09, 0x11
UP_DOWN_MIX = 0x0001  # wProcessType; its specific bytes: bNrModes, then a bmChannelConfig per mode
MUTE_VOLUME = 0x0000000F
USB_STREAMING, HEADPHONES, SPEAKER, MICROPHONE, HEADSET = 0x0101, 0x0302, 0x0301, 0x0201, 0x0402


def streaming_interface(number, link, channels, config, settings, endpoints, between=()):
    """settings: (subslot, bits) per alternate setting from 1; endpoints(alt) gives its endpoints;
    between: descriptors ahead of each alternate setting after the first."""
    out = interface(number, 0, 0)
    for alt, (subslot, bits) in enumerate(settings, start=1):
        eps = endpoints(alt, subslot)
        if alt > 1:
            out += list(between)
        out += interface(number, alt, len(eps))
        out += as_general(link, channels, config)
        out += format_type_i(subslot, bits)
        for ep in eps:
            out += ep
    return out


def iad(first, count):
    return desc(0x0B, first, count, 0x01, 0x00, 0x20, 0x00)


def configuration(control_units, interrupt, rest, audio_interfaces, interfaces, tail=()):
    """The Audio Control interface (number 0) with its units, then rest; tail after the function."""
    header_total = 9 + sum(len(u) for u in control_units)
    ac = interface(0, 0, 1 if interrupt else 0, subclass=0x01, string=32)
    ac += ac_header(header_total)
    for u in control_units:
        ac += u
    if interrupt:
        ac += endpoint(0x87, 0x03, 6, 4)
    body = iad(0, audio_interfaces) + ac + rest + list(tail)
    return desc(0x02, u16(9 + len(body)), interfaces, 0x01, 0x00, 0x80, 0x32) + body


def hexbytes(data):
    return " ".join("%02x" % b for b in data)


def device_descriptor(vid, pid):
    return desc(0x01, u16(0x0200), 0xEF, 0x02, 0x01, 0x40, u16(vid), u16(pid), u16(0x0100), 1, 2, 3, 1)


def write(name, title, speed, vid, pid, config, controls=None):
    data = {
        "name": title,
        "speed": speed,
        "device_descriptor": hexbytes(device_descriptor(vid, pid)),
        "configuration_descriptor": hexbytes(config),
        "strings": {"1": "Korvel Audio", "2": title.split(":")[0], "3": "KV2-%04X" % pid, "32": "Audio Control"},
    }
    if controls:
        data["controls"] = controls
    save(name, data)


def save(name, data):
    with open(os.path.join(DEVICES, name), "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")


def hs_render_endpoints(channels, feedback=True, sync=ASYNC):
    def eps(alt, subslot):
        size = (12 + 1) * channels * subslot  # 96 kHz at 8 packets per millisecond, one frame spare
        out = endpoint(0x01, sync, size, 1) + cs_endpoint()
        if feedback:
            out += endpoint(0x81, FEEDBACK, 4, 4)
        return [out]
    return eps


def hs_capture_endpoints(channels, address=0x82):
    def eps(alt, subslot):
        return [endpoint(address, ASYNC, (12 + 1) * channels * subslot, 1) + cs_endpoint()]
    return eps


def generic_headset():
    units = [
        clock_source(10),
        input_terminal(1, USB_STREAMING, 10, 2, 0x3),
        feature_unit(2, 1, MUTE_VOLUME, [0x0C, 0x0C]),
        output_terminal(3, HEADPHONES, 2, 10),
        input_terminal(4, MICROPHONE, 10, 1, 0x0),
        feature_unit(5, 4, MUTE_VOLUME, [0x00]),
        output_terminal(6, USB_STREAMING, 5, 10),
    ]
    rest = streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], hs_render_endpoints(2))
    rest += streaming_interface(2, 6, 1, 0x0, [(2, 16)], hs_capture_endpoints(1, 0x83))
    config = configuration(units, True, rest, 3, 3)
    write("uac2-generic-headset.json",
          "Generic UAC2 headset: clock source, 16 and 24-bit stereo out with feedback, mono microphone, status interrupts",
          "high", 0x3F12, 0x0B01, config)


def clock_selector_headset():
    units = [
        clock_source(10, attributes=0x01),
        clock_source(11, attributes=0x03),
        clock_selector(12, [11, 10]),
        input_terminal(1, USB_STREAMING, 12, 2, 0x3),
        feature_unit(2, 1, MUTE_VOLUME, [0x0C, 0x0C]),
        output_terminal(3, SPEAKER, 2, 12),
        input_terminal(4, HEADSET, 12, 2, 0x3),
        extension_unit(7, [4], 2, 0x3),
        feature_unit(5, 7, MUTE_VOLUME, [0x0C, 0x0C]),
        output_terminal(6, USB_STREAMING, 5, 12),
    ]
    rest = streaming_interface(1, 1, 2, 0x3, [(2, 16)], hs_render_endpoints(2))
    rest += streaming_interface(2, 6, 2, 0x3, [(2, 16)], hs_capture_endpoints(2))
    config = configuration(units, False, rest, 3, 3)
    write("uac2-clock-selector-headset.json",
          "UAC2 clock selector headset: two clock sources behind a selector, extension unit on the microphone path",
          "high", 0x3F12, 0x0B02, config)


def continuous_clock_headset():
    # Full speed: one packet per millisecond; 48 kHz 16-bit stereo needs 196 bytes, 96 kHz does not fit.
    units = [
        clock_source(10),
        input_terminal(1, USB_STREAMING, 10, 2, 0x3),
        feature_unit(2, 1, MUTE_VOLUME, [0x00, 0x00]),
        output_terminal(3, HEADPHONES, 2, 10),
        input_terminal(4, MICROPHONE, 10, 1, 0x0),
        feature_unit(5, 4, MUTE_VOLUME, [0x00]),
        output_terminal(6, USB_STREAMING, 5, 10),
    ]

    def render(alt, subslot):
        return [endpoint(0x01, ADAPTIVE, 196, 1) + cs_endpoint()]

    def capture(alt, subslot):
        return [endpoint(0x82, ASYNC, 98, 1) + cs_endpoint()]

    rest = streaming_interface(1, 1, 2, 0x3, [(2, 16)], render)
    rest += streaming_interface(2, 6, 1, 0x0, [(2, 16)], capture)
    config = configuration(units, False, rest, 3, 3)
    ranges = [(44100, 44100, 0), (48000, 48000, 0), (8000, 96000, 1), (96000, 96000, 0)]
    answer = u16(len(ranges)) + sum((u32(a) + u32(b) + u32(c) for a, b, c in ranges), [])
    setup = "a1 02 00 01 00 0a %02x %02x"
    controls = [
        {"setup": setup % (14, 0), "data": hexbytes(answer[:14])},
        {"setup": setup % (len(answer), 0), "data": hexbytes(answer)},
    ]
    write("uac2-continuous-clock-headset.json",
          "UAC2 full-speed headset: a clock range with a continuous part, a rate the endpoints cannot carry, adaptive out",
          "full", 0x3F12, 0x0B03, config, controls)


def output_only_speaker():
    # A vendor interface beside the audio function; clock source and terminals after the feature unit.
    units = [
        feature_unit(2, 1, MUTE_VOLUME, [0x0C, 0x0C]),
        output_terminal(3, SPEAKER, 2, 9),
        input_terminal(1, USB_STREAMING, 9, 2, 0x3),
        clock_source(9),
    ]
    vendor = interface(2, 0, 1, cls=0xFF, subclass=0x00, protocol=0x00) + endpoint(0x86, 0x02, 512, 0)
    rest = streaming_interface(1, 1, 2, 0x3, [(2, 16), (3, 24), (4, 24)],
                               hs_render_endpoints(2, feedback=False, sync=ADAPTIVE))
    config = configuration(units, False, rest, 2, 3, vendor)
    write("uac2-output-only-speaker.json",
          "UAC2 speaker: output only, three alternate settings (16, 24 and 32-bit slots), adaptive, vendor interface",
          "high", 0x3F12, 0x0B04, config)


def input_only_microphone():
    units = [
        output_terminal(6, USB_STREAMING, 5, 10),
        feature_unit(5, 4, MUTE_VOLUME, [0x0C, 0x0C]),
        input_terminal(4, MICROPHONE, 10, 2, 0x3),
        clock_source(10),
    ]
    rest = streaming_interface(1, 6, 2, 0x3, [(2, 16), (4, 24)], hs_capture_endpoints(2))
    config = configuration(units, False, rest, 2, 2)
    write("uac2-input-only-microphone.json",
          "UAC2 microphone: input only, two alternate settings, descriptors in reverse order",
          "high", 0x3F12, 0x0B05, config)


if __name__ == "__main__":
    generic_headset()
    clock_selector_headset()
    continuous_clock_headset()
    output_only_speaker()
    input_only_microphone()
