#!/usr/bin/env python3
"""Writes the example device files of shapes real USB audio devices take that the first examples
lacked, each built from the generic headsets of uac2_examples.py and chip_examples.py with the
one part changed: feature units without controls (on either path, and one whose id is also a
topology unit id of the other path), automatic gain on the master channel only, read-only
controls, fixed clocks whose frequency control is read-only, an implicit-feedback capture
endpoint, a function offering only formats of more than eight channels, an extension or a
processing unit on the microphone path (before a control-less feature unit, or alone) or on
the headphone path, a four-channel render endpoint (without a chip string, and with one of
the second build's), a vendor descriptor between two alternate settings of one streaming
interface (UAC1 and UAC2) or between two units, a capture interface of more channels than the
driver streams beside a playback interface it streams (and with a mono line input after it), a
speaker whose USB streaming terminal has ID 0, and a 6-channel card whose third interface
carries AC-3 (format type II, which the driver does not stream) beside its PCM playback and
capture (UAC1 and UAC2), and an interface whose capture streaming terminal is sourced from the
playback's streaming terminal (a loopback, UAC1 and UAC2).

Run from anywhere: python3 testbed/devices/tools/shape_examples.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chip_examples as uac1  # noqa: E402
import uac2_examples as uac2  # noqa: E402
from uac2_examples import hexbytes, u16, u32  # noqa: E402

# UAC2 bmaControls: two bits per control, 11 host-programmable, 01 read-only.
MUTE, VOLUME, AGC = 0x3, 0x3 << 2, 0x3 << 12
READ_ONLY_MUTE, READ_ONLY_VOLUME = 0x1, 0x1 << 2
IMPLICIT_FEEDBACK_DATA = 0x20  # bmAttributes usage type 2
UAC1_AGC = 0x40
LINE_CONNECTOR = 0x0603


def uac2_headset(render_controls=(uac2.MUTE_VOLUME, 0x0C, 0x0C), capture_controls=(uac2.MUTE_VOLUME, 0x00),
                 clock=None, capture_attributes=uac2.ASYNC, render_channels=2, capture_channels=1, between=(),
                 between_units=()):
    """The generic UAC2 headset of uac2_examples.py with its feature units' bmaControls, its
    clock source, its capture endpoint's attributes or its render or capture channels changed,
    or descriptors between its render settings or after its headphone feature unit."""
    mask = (1 << render_channels) - 1
    units = [
        clock or uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, render_channels, mask),
        uac2.feature_unit(2, 1, render_controls[0], list(render_controls[1:])),
        list(between_units),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.input_terminal(4, uac2.MICROPHONE, 10, capture_channels, 0x0),
        uac2.feature_unit(5, 4, capture_controls[0], list(capture_controls[1:])),
        uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10),
    ]

    def capture(alt, subslot):
        return [uac2.endpoint(0x83, capture_attributes, (12 + 1) * capture_channels * subslot, 1) + uac2.cs_endpoint()]

    rest = uac2.streaming_interface(1, 1, render_channels, mask, [(2, 16), (4, 24)],
                                    uac2.hs_render_endpoints(render_channels), between)
    rest += uac2.streaming_interface(2, 6, capture_channels, 0x0, [(2, 16)], capture)
    return uac2.configuration(units, True, rest, 3, 3)


def no_controls_alias():
    # The microphone path renumbered so that its control-less feature unit's id, 4, is also
    # the id of a topology unit of the render path.
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.input_terminal(9, uac2.MICROPHONE, 10, 1, 0x0),
        uac2.feature_unit(4, 9, 0x00, [0x00]),
        uac2.output_terminal(6, uac2.USB_STREAMING, 4, 10),
    ]
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], uac2.hs_render_endpoints(2))
    rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x83))
    return uac2.configuration(units, True, rest, 3, 3)


def unit_on_capture(unit, feature_unit=True):
    # The microphone path through unit 7 (an extension or processing unit on input 4), then a
    # control-less feature unit or straight to the streaming terminal.
    capture = [uac2.input_terminal(4, uac2.MICROPHONE, 10, 1, 0x0), unit]
    if feature_unit:
        capture += [uac2.feature_unit(5, 7, 0x00, [0x00]), uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10)]
    else:
        capture += [uac2.output_terminal(6, uac2.USB_STREAMING, 7, 10)]
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
    ] + capture
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], uac2.hs_render_endpoints(2))
    rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x83))
    return uac2.configuration(units, True, rest, 3, 3)


def processing_unit_render():
    # The headphone path through a stereo up/down-mix unit in front of its feature unit.
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.processing_unit(7, uac2.UP_DOWN_MIX, [1], 2, 0x3, [1] + u32(0x3)),
        uac2.feature_unit(2, 7, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.input_terminal(4, uac2.MICROPHONE, 10, 1, 0x0),
        uac2.feature_unit(5, 4, uac2.MUTE_VOLUME, [0x00]),
        uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10),
    ]
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16), (4, 24)], uac2.hs_render_endpoints(2))
    rest += uac2.streaming_interface(2, 6, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x83))
    return uac2.configuration(units, True, rest, 3, 3)


# A vendor-specific descriptor, which an interface may carry after its standard ones.
VENDOR_DESCRIPTOR = [0x04, 0xFF, 0x00, 0x00]


def six_channel_playback_wide_capture(line_input=False):
    # A synthesizer's function: 5.1 playback, and a 32-channel capture of its voices; with
    # line_input a mono line input on a third streaming interface, after the 32-channel capture
    # the driver leaves out.
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 6, 0x3F),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C] * 6),
        uac2.output_terminal(3, uac2.SPEAKER, 2, 10),
        uac2.input_terminal(4, LINE_CONNECTOR, 10, 32, 0x0),
        uac2.feature_unit(5, 4, uac2.MUTE_VOLUME, [0x00] * 32),
        uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10),
    ]
    rest = uac2.streaming_interface(1, 1, 6, 0x3F, [(2, 16), (4, 24)], uac2.hs_render_endpoints(6))
    rest += uac2.streaming_interface(2, 6, 32, 0x0, [(2, 16)], uac2.hs_capture_endpoints(32, 0x83))
    if not line_input:
        return uac2.configuration(units, True, rest, 3, 3)
    units += [
        uac2.input_terminal(7, LINE_CONNECTOR, 10, 1, 0x0),
        uac2.feature_unit(8, 7, uac2.MUTE_VOLUME, [0x00]),
        uac2.output_terminal(9, uac2.USB_STREAMING, 8, 10),
    ]
    rest += uac2.streaming_interface(3, 9, 1, 0x0, [(2, 16)], uac2.hs_capture_endpoints(1, 0x84))
    return uac2.configuration(units, True, rest, 4, 4)


def speaker_streaming_terminal_zero():
    # A stereo speaker whose USB streaming terminal, and so its streaming interface's terminal
    # link, is ID 0.
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(0, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.feature_unit(2, 0, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.SPEAKER, 2, 10),
    ]
    rest = uac2.streaming_interface(1, 0, 2, 0x3, [(2, 16)], uac2.hs_render_endpoints(2, feedback=False,
                                                                                        sync=uac2.ADAPTIVE))
    return uac2.configuration(units, False, rest, 2, 2)


# Terminal types and the AC-3 pass-through (format type II) of the 6-channel cards.
SPDIF_INTERFACE = 0x0605
UAC1_TYPE_II_AC3 = 0x1002  # wFormatTag
UAC2_TYPE_II_AC3 = 1 << 1  # bmFormats of format type II
AC3_MAX_KBITS, AC3_SAMPLES_PER_FRAME = 640, 1536


def six_channel_card_with_ac3():
    # 5.1 playback and line capture in PCM; AC-3 to the S/PDIF output through interface 3.
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 6, 0x3F),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C] * 6),
        uac2.output_terminal(3, uac2.SPEAKER, 2, 10),
        uac2.input_terminal(4, LINE_CONNECTOR, 10, 2, 0x3),
        uac2.feature_unit(5, 4, uac2.MUTE_VOLUME, [0x0C] * 2),
        uac2.output_terminal(6, uac2.USB_STREAMING, 5, 10),
        uac2.input_terminal(7, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.output_terminal(8, SPDIF_INTERFACE, 7, 10),
    ]
    rest = uac2.streaming_interface(1, 1, 6, 0x3F, [(2, 16)], uac2.hs_render_endpoints(6))
    rest += uac2.streaming_interface(2, 6, 2, 0x3, [(2, 16)], uac2.hs_capture_endpoints(2, 0x83))
    rest += uac2.interface(3, 0, 0) + uac2.interface(3, 1, 1)
    rest += uac2.as_general(7, 2, 0x3, formats=UAC2_TYPE_II_AC3, format_type=0x02)
    rest += uac2.desc(0x24, 0x02, 0x02, u16(AC3_MAX_KBITS), u16(AC3_SAMPLES_PER_FRAME))
    rest += uac2.endpoint(0x02, uac2.ADAPTIVE, AC3_MAX_KBITS // 8, 1) + uac2.cs_endpoint()
    return uac2.configuration(units, True, rest, 4, 4)


def uac2_loopback():
    # The capture streaming terminal takes the playback's streaming terminal for its source.
    units = [
        uac2.clock_source(10),
        uac2.input_terminal(1, uac2.USB_STREAMING, 10, 2, 0x3),
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, uac2.HEADPHONES, 2, 10),
        uac2.output_terminal(6, uac2.USB_STREAMING, 1, 10),
    ]
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16)], uac2.hs_render_endpoints(2))
    rest += uac2.streaming_interface(2, 6, 2, 0x3, [(2, 16)], uac2.hs_capture_endpoints(2, 0x83))
    return uac2.configuration(units, True, rest, 3, 3)


EXTENSION_UNIT = uac2.extension_unit(7, [4], 1, 0x0)
# A mono up/down-mix unit with its one mode, mono.
PROCESSING_UNIT = uac2.processing_unit(7, uac2.UP_DOWN_MIX, [4], 1, 0x0, [1] + u32(0x0))


def fixed_clock_rates(clock_id, rates):
    # The clock's RANGE answer, read first in part (its count and first subrange), then whole.
    answer = u16(len(rates)) + sum((u32(r) + u32(r) + u32(0) for r in rates), [])
    setup = "a1 02 00 01 00 %02x %02x %02x"
    lengths = sorted({14, len(answer)})
    return [{"setup": setup % (clock_id, n & 0xFF, n >> 8), "data": hexbytes(answer[:n])} for n in lengths]


def uac2_shapes():
    uac2.write("uac2-fu-no-controls-render.json",
               "UAC2 headset without render controls: the render feature unit declares none (bmaControls all 0)",
               "high", 0x3F12, 0x0B11, uac2_headset(render_controls=(0, 0, 0)))
    uac2.write("uac2-fu-no-controls-capture.json",
               "UAC2 headset without microphone controls: the microphone feature unit declares none (bmaControls all 0)",
               "high", 0x3F12, 0x0B12, uac2_headset(capture_controls=(0, 0)))
    uac2.write("uac2-fu-no-controls-alias.json",
               "UAC2 headset with an aliased feature unit: the control-less microphone feature unit has the id of a render topology unit",
               "high", 0x3F12, 0x0B13, no_controls_alias())
    uac2.write("uac2-master-agc.json",
               "UAC2 master AGC headset: automatic gain on the render feature unit's master channel only",
               "high", 0x3F12, 0x0B14, uac2_headset(render_controls=(AGC, MUTE | VOLUME, MUTE | VOLUME)))
    uac2.write("uac2-readonly-mute-volume.json",
               "UAC2 read-only controls headset: render mute and volume read-only (bmaControls pairs 01)",
               "high", 0x3F12, 0x0B15,
               uac2_headset(render_controls=(0, READ_ONLY_MUTE | READ_ONLY_VOLUME, READ_ONLY_MUTE | READ_ONLY_VOLUME)))
    uac2.write("uac2-fixed-readonly-clock.json",
               "UAC2 fixed clock headset: one 48 kHz clock whose frequency control is read-only",
               "high", 0x3F12, 0x0B16, uac2_headset(clock=uac2.clock_source(10, attributes=0x01, controls=0x05)),
               fixed_clock_rates(10, [48000]))
    uac2.write("uac2-fixed-readonly-clock-listed-rates.json",
               "UAC2 fixed clock listing rates: a read-only clock that runs at 48 kHz but lists every rate of its formats",
               "high", 0x3F12, 0x0B19, uac2_headset(clock=uac2.clock_source(10, attributes=0x01, controls=0x05)))
    uac2.write("uac2-implicit-feedback-capture.json",
               "UAC2 implicit feedback headset: the capture data endpoint is an implicit-feedback data endpoint",
               "high", 0x3F12, 0x0B17, uac2_headset(capture_attributes=uac2.ASYNC | IMPLICIT_FEEDBACK_DATA))
    uac2.write("uac2-ten-channel-only.json",
               "UAC2 ten-channel function: only 10-channel render and capture formats, more than the driver streams",
               "high", 0x3F12, 0x0B18,
               uac2_headset(render_controls=(uac2.MUTE_VOLUME,) + (0x0C,) * 10, render_channels=10,
                            capture_controls=(uac2.MUTE_VOLUME,) + (0x00,) * 10, capture_channels=10))
    uac2.write("uac2-extension-unit-fu-no-controls.json",
               "UAC2 headset with a microphone extension unit: microphone, extension unit, control-less feature unit",
               "high", 0x3F12, 0x0B1A, unit_on_capture(EXTENSION_UNIT))
    uac2.write("uac2-extension-unit-capture.json",
               "UAC2 headset with a bare microphone extension unit: the streaming terminal's source is the extension unit",
               "high", 0x3F12, 0x0B1B, unit_on_capture(EXTENSION_UNIT, feature_unit=False))
    uac2.write("uac2-processing-unit-fu-no-controls.json",
               "UAC2 headset with a microphone processing unit: microphone, up/down-mix unit, control-less feature unit",
               "high", 0x3F12, 0x0B1C, unit_on_capture(PROCESSING_UNIT))
    uac2.write("uac2-processing-unit-capture.json",
               "UAC2 headset with a bare microphone processing unit: the streaming terminal's source is an up/down-mix unit",
               "high", 0x3F12, 0x0B1D, unit_on_capture(PROCESSING_UNIT, feature_unit=False))
    uac2.write("uac2-processing-unit-render.json",
               "UAC2 headset with a headphone processing unit: streaming terminal, up/down-mix unit, feature unit",
               "high", 0x3F12, 0x0B1E, processing_unit_render())
    uac2.write("uac2-vendor-descriptor-between-settings.json",
               "UAC2 headset with a vendor descriptor between settings: 04 ff 00 00 ahead of render setting 2",
               "high", 0x3F12, 0x0B1F, uac2_headset(between=VENDOR_DESCRIPTOR))
    uac2.write("uac2-wide-capture-beside-six-channel-playback.json",
               "UAC2 synthesizer: 6-channel playback beside a 32-channel capture, more than the driver streams",
               "high", 0x3F12, 0x0B20, six_channel_playback_wide_capture())
    uac2.write("uac2-vendor-descriptor-between-units.json",
               "UAC2 headset with a vendor descriptor between units: 04 ff 00 00 after the headphone feature unit",
               "high", 0x3F12, 0x0B21, uac2_headset(between_units=VENDOR_DESCRIPTOR))
    uac2.write("uac2-six-channel-card-with-ac3-interface.json",
               "UAC2 6-channel card: 5.1 playback and line capture beside an AC-3 (format type II) interface",
               "high", 0x3F12, 0x0B22, six_channel_card_with_ac3())
    uac2.write("uac2-line-input-behind-wide-capture.json",
               "UAC2 synthesizer with a line input: 6-channel playback, a 32-channel capture, then a mono line input",
               "high", 0x3F12, 0x0B23, six_channel_playback_wide_capture(line_input=True))
    uac2.write("uac2-speaker-streaming-terminal-zero.json",
               "UAC2 speaker with terminal 0: its USB streaming terminal and the terminal link are ID 0",
               "high", 0x3F12, 0x0B24, speaker_streaming_terminal_zero())
    uac2.write("uac2-loopback-capture.json",
               "UAC2 loopback interface: the capture streaming terminal's source is the playback's streaming terminal",
               "high", 0x3F12, 0x0B25, uac2_loopback())


def uac1_master_agc():
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 2, 0x0003),
        uac1.feature_unit(2, 1, [uac1.MUTE | UAC1_AGC, uac1.VOLUME, uac1.VOLUME]),
        uac1.output_terminal(3, uac1.HEADPHONES, 2),
        uac1.input_terminal(4, uac1.MICROPHONE, 1, 0x0000),
        uac1.feature_unit(5, 4, [uac1.MUTE | uac1.VOLUME, 0x00]),
        uac1.output_terminal(6, uac1.USB_STREAMING, 5),
    ]
    uac1.write("uac1-master-agc.json", "UAC1 headset with automatic gain on its render master channel only", "full",
               uac1.uac1_device_descriptor(0x3F11, 0x0A21), uac1.uac1_configuration(units, 1, 6),
               {"1": "Korvel Audio", "2": "Korvel UAC1 AGC Headset", "3": "KV1-000021", "80": "KV-UAC1 Headset"})


def uac1_split_render():
    # The master AGC headset's units with two render settings, 16 and 24-bit, and the vendor
    # descriptor between them.
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 2, 0x0003),
        uac1.feature_unit(2, 1, [uac1.MUTE | uac1.VOLUME, 0x00, 0x00]),
        uac1.output_terminal(3, uac1.HEADPHONES, 2),
        uac1.input_terminal(4, uac1.MICROPHONE, 1, 0x0000),
        uac1.feature_unit(5, 4, [uac1.MUTE | uac1.VOLUME, 0x00]),
        uac1.output_terminal(6, uac1.USB_STREAMING, 5),
    ]
    rates = [48000, 44100]
    render = uac2.interface(1, 0, 0, protocol=0x00)
    for alt, bits in ((1, 16), (2, 24)):
        if alt > 1:
            render += VENDOR_DESCRIPTOR
        render += uac2.interface(1, alt, 1, protocol=0x00)
        render += uac1.as_general(1) + uac1.format_type_i(2, bits, rates)
        render += uac1.endpoint(0x01, uac1.ADAPTIVE, (max(rates) // 1000 + 1) * 2 * bits // 8) + uac1.cs_endpoint()
    uac1.write("uac1-vendor-descriptor-between-settings.json",
               "UAC1 headset with a vendor descriptor between settings: 04 ff 00 00 ahead of render setting 2", "full",
               uac1.uac1_device_descriptor(0x3F11, 0x0A24),
               uac1.uac1_configuration(units, 1, 6, render_interface=render),
               {"1": "Korvel Audio", "2": "Korvel UAC1 Two-Setting Headset", "3": "KV1-000024",
                "80": "KV-UAC1 Headset"})


def uac1_four_channel():
    # A 16-bit four-channel render setting (front and surround pairs) behind one feature unit.
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 4, 0x0033),
        uac1.feature_unit(2, 1, [uac1.MUTE | uac1.VOLUME, 0x00, 0x00, 0x00, 0x00]),
        uac1.output_terminal(3, uac1.SPEAKER, 2),
        uac1.input_terminal(4, uac1.MICROPHONE, 1, 0x0000),
        uac1.feature_unit(5, 4, [uac1.MUTE | uac1.VOLUME, 0x00]),
        uac1.output_terminal(6, uac1.USB_STREAMING, 5),
    ]
    config = uac1.uac1_configuration(units, 1, 6, render_channels=4)
    # Without a chip string the first build takes it for the Ab093V1 family; the second build's
    # 4M62 code makes it a 4M62 chip there (and a class device to the first build).
    uac1.write("uac1-four-channel-headset.json", "UAC1 four-channel speaker headset without a chip string", "full",
               uac1.uac1_device_descriptor(0x3F11, 0x0A22), config,
               {"1": "Korvel Audio", "2": "Korvel UAC1 Four-Channel Headset", "3": "KV1-000022"})
    uac1.write("chip-4m62-four-channel-second-build-headset.json",
               "4M62 chip four-channel speaker headset, by the second build's code", "full",
               uac1.uac1_device_descriptor(0x3F11, 0x0A23), config,
               {"1": "Korvel Audio", "2": "4M62 four-channel headset", "3": "KV1-000023", "80": "AbR412 headset"})


def uac1_loopback():
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 2, 0x0003),
        uac1.feature_unit(2, 1, [uac1.MUTE | uac1.VOLUME, 0x00, 0x00]),
        uac1.output_terminal(3, uac1.HEADPHONES, 2),
        uac1.output_terminal(6, uac1.USB_STREAMING, 1),
    ]
    uac1.write("uac1-loopback-capture.json",
               "UAC1 loopback interface: the capture streaming terminal's source is the playback's streaming terminal",
               "full", uac1.uac1_device_descriptor(0x3F11, 0x0A26), uac1.uac1_configuration(units, 1, 6),
               {"1": "Korvel Audio", "2": "Korvel UAC1 Loopback Interface", "3": "KV1-000026",
                "80": "KV-UAC1 Headset"})


def uac1_six_channel_card():
    # 5.1 playback and line capture in PCM; AC-3 to the S/PDIF output through interface 3, its
    # format type II descriptor followed by the AC-3 format-specific one.
    units = [
        uac1.input_terminal(1, uac1.USB_STREAMING, 6, 0x003F),
        uac1.feature_unit(2, 1, [uac1.MUTE | uac1.VOLUME] + [0x00] * 6),
        uac1.output_terminal(3, uac1.SPEAKER, 2),
        uac1.input_terminal(4, LINE_CONNECTOR, 2, 0x0003),
        uac1.feature_unit(5, 4, [uac1.MUTE | uac1.VOLUME, 0x00, 0x00]),
        uac1.output_terminal(6, uac1.USB_STREAMING, 5),
        uac1.input_terminal(7, uac1.USB_STREAMING, 2, 0x0003),
        uac1.output_terminal(8, SPDIF_INTERFACE, 7),
    ]
    rates = [48000, 44100]
    header_total = 11 + sum(len(u) for u in units)
    body = uac2.interface(0, 0, 0, subclass=0x01, protocol=0x00)
    body += uac1.ac_header(header_total, [1, 2, 3])
    for unit in units:
        body += unit
    body += uac1.streaming_interface(1, 1, 6, 16, rates, 0x01, uac1.ADAPTIVE)
    body += uac1.streaming_interface(2, 6, 2, 16, rates, 0x82, uac1.ASYNC)
    body += uac2.interface(3, 0, 0, protocol=0x00) + uac2.interface(3, 1, 1, protocol=0x00)
    body += uac2.desc(0x24, 0x01, 7, 0x01, u16(UAC1_TYPE_II_AC3))
    body += uac2.desc(0x24, 0x02, 0x02, u16(AC3_MAX_KBITS), u16(AC3_SAMPLES_PER_FRAME), 1, uac1.u24(48000))
    body += uac2.desc(0x24, 0x03, u16(UAC1_TYPE_II_AC3), u32(0x00000100), 0x00)  # bmBSID 8, no features
    body += uac1.endpoint(0x03, uac1.ADAPTIVE, AC3_MAX_KBITS // 8) + uac1.cs_endpoint()
    config = uac2.desc(0x02, u16(9 + len(body)), 4, 0x01, 0x00, 0x80, 0x32) + body
    uac1.write("uac1-six-channel-card-with-ac3-interface.json",
               "UAC1 6-channel card: 5.1 playback and line capture beside an AC-3 (format type II) interface", "full",
               uac1.uac1_device_descriptor(0x3F11, 0x0A25), config,
               {"1": "Korvel Audio", "2": "Korvel UAC1 6-Channel Card", "3": "KV1-000025", "80": "KV-UAC1 Headset"})


if __name__ == "__main__":
    uac2_shapes()
    uac1_master_agc()
    uac1_four_channel()
    uac1_split_render()
    uac1_six_channel_card()
    uac1_loopback()
