#!/usr/bin/env python3
"""Writes the example device files of descriptor shapes the driver cannot take as they stand,
each an example of testbed/devices with one part changed: a UAC1 render setting listing, beside
the rates its endpoint carries, one whose packets would outgrow the endpoint (the setting streams
the others), and unit graphs with a loop, in both classes: a selector listing itself, a selector
fed by a unit downstream of it, a streaming output terminal fed by itself or by the headphone
output terminal (the driver refuses them all); render settings whose endpoint carries nothing: a
UAC1 one of 0 bytes, a UAC2 one without any endpoint (the driver leaves the interface out); and a
UAC2 render endpoint that carries its rates only in the extra transactions of high speed; and
settings whose endpoints are listed or numbered against the grain, in both classes: a synch or
feedback endpoint listed before its data endpoint, a capture setting listing an OUT feedback
endpoint first, a data endpoint of number 0 (that interface is left out), and a render setting
whose feedback endpoint is the capture interface's data endpoint (one endpoint serves one
interface: the capture interface, the later one, is left out).

Run from anywhere: python3 testbed/devices/tools/edge_shape_examples.py
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chip_examples as uac1  # noqa: E402
import uac2_examples as uac2  # noqa: E402
from uac2_examples import desc, hexbytes, u16  # noqa: E402

HIGHEST_UAC1_RATE = 0xFFFFFF  # tSamFreq is three bytes


def uac1_selector(uid, sources):
    return desc(0x24, 0x05, uid, len(sources), list(sources), 0x00)


def uac2_selector(uid, sources):
    return desc(0x24, 0x05, uid, len(sources), list(sources), 0x03, 0x00)  # selector control host-programmable


# The microphone paths of the looped graphs, units 4 (microphone), 5 (feature unit), 7 (selector)
# and 6 (streaming output terminal); 3 is the headphone output terminal. Each row: file stem,
# title, (feature unit source, selector sources or None, streaming terminal source).
LOOPS = [
    ("selector-lists-itself", "a microphone selector that lists itself as its second input", (7, (4, 7), 5)),
    ("selector-fed-downstream", "a microphone selector whose second input is the feature unit it feeds",
     (7, (4, 5), 5)),
    ("capture-terminal-feeds-itself", "the streaming output terminal names itself as its source", (4, None, 6)),
    ("capture-terminal-from-headphones",
     "the streaming output terminal takes the headphone output terminal as its source", (4, None, 3)),
]


def uac1_looped(feature_source, selector_sources, terminal_source):
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 2, 0x0003),
        uac1.feature_unit(2, 1, [uac1.MUTE | uac1.VOLUME, 0x00, 0x00]),
        uac1.output_terminal(3, uac1.HEADPHONES, 2),
        uac1.input_terminal(4, uac1.MICROPHONE, 1, 0x0000),
        uac1.feature_unit(5, feature_source, [uac1.MUTE | uac1.VOLUME, 0x00]),
    ]
    if selector_sources:
        units.append(uac1_selector(7, selector_sources))
    units.append(uac1.output_terminal(6, uac1.USB_STREAMING, terminal_source))
    return uac1.uac1_configuration(units, 1, 6)


def uac2_looped(feature_source, selector_sources, terminal_source):
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.input_terminal(4, uac2.MICROPHONE, 10, 1, 0x0),
        uac2.feature_unit(5, feature_source, uac2.MUTE_VOLUME, [0x00]),
    ]
    if selector_sources:
        units.append(uac2_selector(7, selector_sources))
    units.append(uac2.output_terminal(6, uac2.USB_STREAMING, terminal_source, 10))
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], uac2.hs_render_endpoints(2))
    rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x83))
    return uac2.configuration(units, True, rest, 3, 3)


def looped_graphs():
    for number, (stem, what, (feature_source, selector_sources, terminal_source)) in enumerate(LOOPS):
        pid = 0x0A40 + number
        uac1.write("uac1-loop-%s.json" % stem, "UAC1 headset with a looped unit graph: %s" % what, "full",
                   uac1.uac1_device_descriptor(0x3F11, pid),
                   uac1_looped(feature_source, selector_sources, terminal_source),
                   {"1": "Korvel Audio", "2": "Korvel UAC1 Looped Headset", "3": "KV1-%06X" % pid,
                    "80": "KV-UAC1 Headset"})
        uac2.write("uac2-loop-%s.json" % stem, "UAC2 headset with a looped unit graph: %s" % what, "high", 0x3F12,
                   0x0B40 + number, uac2_looped(feature_source, selector_sources, terminal_source))


def feedback_headset_with(name, title, old, new):
    """uac1-feedback-headset.json with its one run of bytes old replaced by new."""
    with open(os.path.join(uac2.DEVICES, "uac1-feedback-headset.json")) as f:
        data = json.load(f)
    config = bytes.fromhex(data["configuration_descriptor"])
    assert config.count(old) == 1
    config = bytearray(config.replace(old, new))
    config[2:4] = bytes(u16(len(config)))
    data["name"] = title
    data["configuration_descriptor"] = hexbytes(config)
    uac2.save(name, data)


def oversize_render_rate():
    # A third discrete rate on the render setting: 16-bit stereo at 16,777,215 Hz needs packets
    # of 67,112 bytes, its endpoint carries 196.
    rates = bytes.fromhex("0e 24 02 01 02 02 10 02 80 bb 00 44 ac 00")
    more = bytes([len(rates) + 3]) + rates[1:7] + bytes([3]) + rates[8:] + HIGHEST_UAC1_RATE.to_bytes(3, "little")
    feedback_headset_with("uac1-oversize-render-rate.json",
                          "UAC1 feedback headset whose render setting also lists 16,777,215 Hz, "
                          "a rate its 196-byte endpoint cannot carry", rates, more)


def zero_byte_render_endpoint():
    feedback_headset_with("uac1-zero-byte-render-endpoint.json",
                          "UAC1 feedback headset whose render data endpoint declares wMaxPacketSize 0",
                          bytes.fromhex("09 05 01 05 c4 00 01 00 81"), bytes.fromhex("09 05 01 05 00 00 01 00 81"))


def generic_units(render_channels=2, render_config=0x3):
    return [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, render_channels, render_config),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C] * render_channels),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.input_terminal(4, uac2.MICROPHONE, 10, 1, 0x0),
        uac2.feature_unit(5, 4, uac2.MUTE_VOLUME, [0x00]),
        uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10),
    ]


def render_setting_without_data_endpoint():
    # uac2-generic-headset.json whose render settings declare no endpoint at all.
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], lambda alt, subslot: [])
    rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x83))
    uac2.write("uac2-render-setting-without-data-endpoint.json",
               "UAC2 headset whose render settings declare no endpoint: mono microphone only", "high", 0x3F12,
               0x0B50, uac2.configuration(generic_units(), True, rest, 3, 3))


def high_bandwidth_render_endpoint():
    # 7.1 of 32-bit slots, adaptive, served once a millisecond (bInterval 4): 96 kHz sends 96
    # frames of 32 bytes, three transactions of 1024 bytes (wMaxPacketSize bits 11-12 = 2).
    seven_one = 0x63F
    high_bandwidth = (2 << 11) | 1024

    def render(alt, subslot):
        return [uac2.endpoint(0x01, uac2.ADAPTIVE, high_bandwidth, 4) + uac2.cs_endpoint()]

    rest = uac2.streaming_interface(1, 1, 8, seven_one, [(4, 24)], render)
    rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x83))
    uac2.write("uac2-high-bandwidth-render-endpoint.json",
               "UAC2 7.1 headset whose render endpoint makes three 1024-byte transactions a millisecond",
               "high", 0x3F12, 0x0B51, uac2.configuration(generic_units(8, seven_one), True, rest, 3, 3))


def uac1_endpoint_shapes():
    data = bytes.fromhex("09 05 01 05 c4 00 01 00 81 07 25 01 01 00 00 00")
    synch = bytes.fromhex("09 05 81 01 03 00 01 01 00")
    feedback_headset_with("uac1-synch-endpoint-first.json",
                          "UAC1 feedback headset whose render setting lists its synch endpoint before its data endpoint",
                          data + synch, synch + data)
    feedback_headset_with("uac1-data-endpoint-zero.json",
                          "UAC1 feedback headset whose render data endpoint is number 0: microphone only",
                          data[:9], bytes.fromhex("09 05 00 05 c4 00 01 00 81"))
    feedback_headset_with("uac1-feedback-on-capture-endpoint.json",
                          "UAC1 feedback headset whose render synch endpoint is the capture data endpoint 0x82: "
                          "render only", data + synch,
                          bytes.fromhex("09 05 01 05 c4 00 01 00 82 07 25 01 01 00 00 00 09 05 82 01 03 00 01 01 00"))


def uac2_endpoint_shapes():
    def render(address, feedback, feedback_first=False):
        def eps(alt, subslot):
            out = [uac2.endpoint(address, uac2.ASYNC, 13 * 2 * subslot, 1) + uac2.cs_endpoint()]
            fb = [uac2.endpoint(feedback, uac2.FEEDBACK, 4, 4)]
            return fb + out if feedback_first else out + fb
        return eps

    def capture_feedback_out_first(alt, subslot):
        return [uac2.endpoint(0x03, uac2.FEEDBACK, 4, 4),
                uac2.endpoint(0x83, uac2.ASYNC, 13 * subslot, 1) + uac2.cs_endpoint()]

    shapes = [
        ("uac2-feedback-endpoint-first.json", "listing its feedback endpoint before its data endpoint", 0x0B52,
         render(0x01, 0x81, True), uac2.hs_capture_endpoints(1, 0x83)),
        ("uac2-capture-feedback-out-first.json", "whose capture setting lists an OUT feedback endpoint first", 0x0B53,
         render(0x01, 0x81), capture_feedback_out_first),
        ("uac2-data-endpoint-zero.json", "whose render data endpoint is number 0: microphone only", 0x0B54,
         render(0x00, 0x81), uac2.hs_capture_endpoints(1, 0x83)),
        ("uac2-feedback-on-capture-endpoint.json", "whose render feedback endpoint is the capture data endpoint "
         "0x83: render only", 0x0B55, render(0x01, 0x83), uac2.hs_capture_endpoints(1, 0x83)),
    ]
    for name, what, pid, render_eps, capture_eps in shapes:
        rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], render_eps)
        rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], capture_eps)
        uac2.write(name, "UAC2 headset " + what, "high", 0x3F12, pid,
                   uac2.configuration(generic_units(), True, rest, 3, 3))


if __name__ == "__main__":
    oversize_render_rate()
    zero_byte_render_endpoint()
    render_setting_without_data_endpoint()
    high_bandwidth_render_endpoint()
    looped_graphs()
    uac1_endpoint_shapes()
    uac2_endpoint_shapes()
