#!/usr/bin/env python3
"""Writes the example device files of sample formats other than signed PCM of two bytes or more,
UAC1 and UAC2 alike: 8-bit Type I PCM (signed on the wire, where a client's 8-bit PCM is
unsigned), 8-bit PCM8 (unsigned on the wire too), a render interface declaring both (one order
and the other, as a real mixer's codec does) and 32-bit IEEE float in both directions.

Run from anywhere: python3 testbed/devices/tools/sample_format_examples.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chip_examples as uac1  # noqa: E402
import uac2_examples as uac2  # noqa: E402
from uac2_examples import desc, u16  # noqa: E402

# (UAC1 wFormatTag, UAC2 bmFormats) of each sample format
PCM, PCM8, FLOAT = (0x0001, 0x1), (0x0002, 0x2), (0x0003, 0x4)
NAMES = {PCM: "signed 8-bit PCM", PCM8: "8-bit PCM8", FLOAT: "32-bit float"}
SAMPLE_BITS = {PCM: 8, PCM8: 8, FLOAT: 32}


def uac1_streaming_interface(number, link, channels, formats, address, attributes):
    """One alternate setting from 1 per format, each at 48 kHz."""
    out = uac2.interface(number, 0, 0, protocol=0x00)
    for alt, fmt in enumerate(formats, start=1):
        bits = SAMPLE_BITS[fmt]
        out += uac2.interface(number, alt, 1, protocol=0x00)
        out += desc(0x24, 0x01, link, 0x01, u16(fmt[0]))
        out += uac1.format_type_i(channels, bits, [48000])
        out += uac1.endpoint(address, attributes, 49 * channels * bits // 8) + uac1.cs_endpoint()
    return out


def uac1_configuration(render, capture):
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 2, 0x0003),
        uac1.feature_unit(2, 1, [uac1.MUTE | uac1.VOLUME, 0x00, 0x00]),
        uac1.output_terminal(3, uac1.HEADPHONES, 2),
        uac1.input_terminal(4, uac1.MICROPHONE, 1, 0x0000),
        uac1.feature_unit(5, 4, [uac1.MUTE | uac1.VOLUME, 0x00]),
        uac1.output_terminal(6, uac1.USB_STREAMING, 5),
    ]
    body = uac2.interface(0, 0, 0, subclass=0x01, protocol=0x00)
    body += uac1.ac_header(10 + sum(len(u) for u in units), [1, 2])
    for unit in units:
        body += unit
    body += uac1_streaming_interface(1, 1, 2, render, 0x01, uac1.ADAPTIVE)
    body += uac1_streaming_interface(2, 6, 1, capture, 0x82, uac1.ASYNC)
    return desc(0x02, u16(9 + len(body)), 3, 0x01, 0x00, 0x80, 0x32) + body


def uac2_streaming_interface(number, link, channels, config, formats, endpoints):
    out = uac2.interface(number, 0, 0)
    for alt, fmt in enumerate(formats, start=1):
        subslot = SAMPLE_BITS[fmt] // 8
        eps = endpoints(alt, subslot)
        out += uac2.interface(number, alt, len(eps))
        out += uac2.as_general(link, channels, config, formats=fmt[1])
        out += uac2.format_type_i(subslot, SAMPLE_BITS[fmt])
        for ep in eps:
            out += ep
    return out


def uac2_configuration(render, capture):
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.input_terminal(4, uac2.MICROPHONE, 10, 1, 0x0),
        uac2.feature_unit(5, 4, uac2.MUTE_VOLUME, [0x00]),
        uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10),
    ]
    rest = uac2_streaming_interface(1, 1, 2, 0x3, render, uac2.hs_render_endpoints(2))
    rest += uac2_streaming_interface(2, 6, 1, 0x0, capture, uac2.hs_capture_endpoints(1, 0x83))
    return uac2.configuration(units, True, rest, 3, 3)


# file stem, render formats in setting order, capture formats
EXAMPLES = [
    ("eight-bit-pcm", [PCM], [PCM]),
    ("eight-bit-pcm8", [PCM8], [PCM8]),
    ("eight-bit-pcm-then-pcm8", [PCM, PCM8], [PCM]),
    ("eight-bit-pcm8-then-pcm", [PCM8, PCM], [PCM8]),
    ("float", [FLOAT], [FLOAT]),
]


def describe(render, capture):
    return "stereo out in %s, mono microphone in %s" % (
        " then ".join(NAMES[f] for f in render), " then ".join(NAMES[f] for f in capture))


def main():
    for number, (stem, render, capture) in enumerate(EXAMPLES):
        title = describe(render, capture)
        uac1.write("uac1-%s-headset.json" % stem, "UAC1 headset: " + title, "full",
                   uac1.uac1_device_descriptor(0x3F11, 0x0A40 + number), uac1_configuration(render, capture),
                   {"1": "Korvel Audio", "2": "Korvel UAC1 Sample Format Headset", "3": "KV1-%06X" % (0x0A40 + number),
                    "80": "KV-UAC1 Headset"})
        uac2.write("uac2-%s-headset.json" % stem, "UAC2 headset: " + title, "high", 0x3F12, 0x0B60 + number,
                   uac2_configuration(render, capture))


if __name__ == "__main__":
    main()
