#!/usr/bin/env python3
"""Writes the chip example device files of testbed/devices: one headset per chip family, with
the identification string, vendor and product IDs that make the HAL factory choose the family's
HAL class, and the terminals the family's parsers dispatch on (headphone out, microphone in).

Run from anywhere: python3 testbed/devices/tools/chip_examples.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uac2_examples as uac2  # noqa: E402
from uac2_examples import desc, u16, hexbytes  # noqa: E402

USB_STREAMING, SPEAKER, HEADPHONES, MICROPHONE = 0x0101, 0x0301, 0x0302, 0x0201
MUTE, VOLUME = 0x01, 0x02
ADAPTIVE, ASYNC = 0x09, 0x05
EFFECT_SWITCH = 140  # the chips' vendor feature control for their sound effect


def u24(v):
    return [v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF]


# USB Audio Class 1 descriptors
def ac_header(total, interfaces):
    return desc(0x24, 0x01, u16(0x0100), u16(total), len(interfaces), list(interfaces))


def input_terminal(tid, ttype, channels, config):
    return desc(0x24, 0x02, tid, u16(ttype), 0x00, channels, u16(config), 0x00, 0x00)


def output_terminal(tid, ttype, source):
    return desc(0x24, 0x03, tid, u16(ttype), 0x00, source, 0x00)


def feature_unit(uid, source, controls):
    return desc(0x24, 0x06, uid, source, 0x01, list(controls), 0x00)


def as_general(link):
    return desc(0x24, 0x01, link, 0x01, u16(0x0001))


def format_type_i(channels, bits, rates):
    return desc(0x24, 0x02, 0x01, channels, bits // 8, bits, len(rates), sum((u24(r) for r in rates), []))


def endpoint(address, attributes, max_packet):
    return desc(0x05, address, attributes, u16(max_packet), 0x01, 0x00, 0x00)


def cs_endpoint():
    return desc(0x25, 0x01, 0x01, 0x00, u16(0x0000))


def streaming_interface(number, link, channels, bits, rates, address, attributes):
    frame = channels * bits // 8
    out = uac2.interface(number, 0, 0, protocol=0x00)
    out += uac2.interface(number, 1, 1, protocol=0x00)
    out += as_general(link) + format_type_i(channels, bits, rates)
    out += endpoint(address, attributes, (max(rates) // 1000 + 1) * frame) + cs_endpoint()
    return out


def uac1_headset_configuration(control_interface=0, output_type=HEADPHONES):
    units = [
        input_terminal(1, USB_STREAMING, 2, 0x0003),
        feature_unit(2, 1, [MUTE | VOLUME, 0x00, 0x00]),
        output_terminal(3, output_type, 2),
        input_terminal(4, MICROPHONE, 1, 0x0000),
        feature_unit(5, 4, [MUTE | VOLUME, 0x00]),
        output_terminal(6, USB_STREAMING, 5),
    ]
    return uac1_configuration(units, render_link=1, capture_link=6, control_interface=control_interface)


def uac1_configuration(units, render_link, capture_link, control_interface=0, render_channels=2,
                       render_interface=None):
    # Interfaces ahead of the Audio Control one are vendor interfaces without endpoints (the
    # control interface's number is what some chips take for their mode). render_interface: the
    # render streaming interface's descriptors in place of the one-setting default.
    render, capture = control_interface + 1, control_interface + 2
    header_total = 10 + sum(len(u) for u in units)
    body = []
    for number in range(control_interface):
        body += uac2.interface(number, 0, 0, cls=0xFF, subclass=0x00, protocol=0x00)
    body += uac2.interface(control_interface, 0, 0, subclass=0x01, protocol=0x00)
    body += ac_header(header_total, [render, capture])
    for u in units:
        body += u
    body += render_interface or streaming_interface(render, render_link, render_channels, 16, [48000, 44100], 0x01,
                                                    ADAPTIVE)
    body += streaming_interface(capture, capture_link, 1, 16, [48000], 0x82, ASYNC)
    return desc(0x02, u16(9 + len(body)), control_interface + 3, 0x01, 0x00, 0x80, 0x32) + body


def uac1_device_descriptor(vid, pid):
    return desc(0x01, u16(0x0200), 0x00, 0x00, 0x00, 0x40, u16(vid), u16(pid), u16(0x0100), 1, 2, 3, 1)


def write(name, title, speed, device, config, strings, chip=None, controls=None):
    data = {
        "name": title,
        "speed": speed,
        "device_descriptor": hexbytes(device),
        "configuration_descriptor": hexbytes(config),
        "strings": strings,
    }
    if chip:
        data["chip"] = chip
    if controls:
        data["controls"] = controls
    uac2.save(name, data)


def register_read(register, value):
    # The HAL factory's one-byte read (vendor request 0x00 to the other recipient).
    return {"setup": hexbytes([0xC3, 0x00] + u16(register) + [0x00, 0x00, 0x01, 0x00]), "data": hexbytes([value])}


def chip_4m62_headset():
    # Code "AbK4T6" at string 0x50 creates CHal4M62; 0D8C:032A is the row whose probe sets bit 7
    # of register 0xC4 and clears bit 7 of register 0xC0.
    write("chip-4m62-headset.json",
          "4M62 chip headset: stereo headphones with the effect switch (vendor control 140), mono microphone",
          "full", uac1_device_descriptor(0x0D8C, 0x032A), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "4M62 chip headset", "3": "KV4M62-0001", "80": "AbK4T6 headset"},
          {"registers": {"c4": "01", "c0": "ff"},
           "feature_controls": [{"unit": 2, "control": EFFECT_SWITCH, "current": "00"}]})


def chip_4m31_headset():
    # Code "AbK7C3" at string 0x50 with a product outside the B and C rows creates CHal4M31.
    write("chip-4m31-headset.json",
          "4M31 chip headset: stereo headphones (0x0302) and a microphone (0x0201), the terminals its parsers take",
          "full", uac1_device_descriptor(0x0D8C, 0x0340), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "4M31 chip headset", "3": "KV4M31-0001", "80": "AbK7C3 headset"})


def chip_094v1_headsets():
    # Code "AbK4N8" with 0D8C:0334 creates CHal094V1; 0BDA:8773 creates CHalBrannoch094V1
    # whatever the strings say. Their headphone terminal makes the render side 7.1.
    write("chip-094v1-headset.json",
          "094V1 chip headset: stereo headphones (0x0302) played as 7.1 by the chip render stream, mono microphone",
          "full", uac1_device_descriptor(0x0D8C, 0x0334), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "094V1 chip headset", "3": "KV094V1-0001", "80": "AbK4N8 headset"})
    write("chip-brannoch-094v1-headset.json",
          "Brannoch 094V1 headset: stereo headphones with the surround effect unit, mono microphone on class capture",
          "full", uac1_device_descriptor(0x0BDA, 0x8773), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "Brannoch 094V1 headset", "3": "KVBR94-0001"})


def chip_5h83_headsets():
    # Code "AbK4J7" with a device outside the variant rows creates CHal5H83, whose mode byte is
    # the Audio Control interface's number: 1 keeps the render side stereo on the class render
    # stream, 4 makes it 7.1 on the chip render stream, any other leaves every terminal's device
    # information empty (stereo). 41E4:3502 creates CHal5H83B, 7.1 with mode byte 1.
    strings = {"1": "Korvel Audio", "3": "KV5H83-0001", "80": "AbK4J7 headset"}
    rows = [
        ("chip-5h83-headset.json", 1, 0x0D8C, 0x0338,
         "5H83 chip headset, mode byte 1: stereo headphones on the class render stream, mono microphone"),
        ("chip-5h83-mode4-headset.json", 4, 0x0D8C, 0x0338,
         "5H83 chip headset, mode byte 4: stereo headphones played as 7.1 by the chip render stream"),
        ("chip-5h83-mode0-headset.json", 0, 0x0D8C, 0x0338,
         "5H83 chip headset, mode byte 0: no terminal device information, stereo headphones"),
        ("chip-5h83b-headset.json", 1, 0x41E4, 0x3502,
         "5H83B chip headset, mode byte 1: stereo headphones played as 7.1 by the chip render stream"),
    ]
    for name, mode, vid, pid, title in rows:
        write(name, title, "full", uac1_device_descriptor(vid, pid), uac1_headset_configuration(mode),
              dict(strings, **{"2": title.split(",")[0]}),
              {"feature_controls": [{"unit": 2, "control": EFFECT_SWITCH, "current": "00"}]})


def chip_5h84_headset():
    # Code "AbK7M9" creates CHal5H84: any output terminal makes the render side 7.1.
    write("chip-5h84-headset.json",
          "5H84 chip headset: stereo headphones played as 7.1 by the chip render stream, mono microphone",
          "full", uac1_device_descriptor(0x0D8C, 0x0339), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "5H84 chip headset", "3": "KV5H84-0001", "80": "AbK7M9 headset"},
          {"feature_controls": [{"unit": 2, "control": EFFECT_SWITCH, "current": "00"}]})


def chip_7j14_headsets():
    # Codes "7J14" and "7J29" at string 0x50 create CHal7J14 and CHal7J29. Their feature units
    # are told apart by id: mute on the master, volume per channel. The 7J29 one is the vendor's
    # 1B1C:0A06, whose speaker terminal 6 its parser takes for headphones.
    stereo_volume = [MUTE, VOLUME, VOLUME]
    write("chip-7j14-headset.json",
          "7J14 chip headset: headphones behind feature unit 9 (level table), microphone behind unit 13",
          "full", uac1_device_descriptor(0x0D8C, 0x7140),
          uac1_configuration([
              input_terminal(1, USB_STREAMING, 2, 0x0003),
              feature_unit(9, 1, stereo_volume),
              output_terminal(3, HEADPHONES, 9),
              input_terminal(4, MICROPHONE, 1, 0x0000),
              feature_unit(13, 4, [MUTE | VOLUME, 0x00]),
              output_terminal(6, USB_STREAMING, 13),
          ], render_link=1, capture_link=6),
          {"1": "Korvel Audio", "2": "7J14 chip headset", "3": "KV7J14-0001", "80": "7J14 headset"})
    write("chip-7j29-headset.json",
          "7J29 chip headset: speaker terminal 6 (taken for headphones) behind feature unit 10, "
          "microphone behind unit 13",
          "full", uac1_device_descriptor(0x1B1C, 0x0A06),
          uac1_configuration([
              input_terminal(1, USB_STREAMING, 2, 0x0003),
              feature_unit(10, 1, stereo_volume),
              output_terminal(6, SPEAKER, 10),
              input_terminal(4, MICROPHONE, 1, 0x0000),
              feature_unit(13, 4, [MUTE | VOLUME, 0x00]),
              output_terminal(7, USB_STREAMING, 13),
          ], render_link=1, capture_link=7),
          {"1": "Korvel Audio", "2": "7J29 chip headset", "3": "KV7J29-0001", "80": "7J29 headset"})


def chip_5h81_headsets():
    # Code "AbK4H5" at string 0x50 creates CHal5H81 in the first build, "AbR472" in the second,
    # which reads the chip's variant from register 0x1A (vendor request 0 to "other"). Its speaker
    # terminal makes the render side a 7.1 speaker set on the chip render stream, which the
    # stereo device takes the front pair of.
    config = uac1_configuration([
        input_terminal(1, USB_STREAMING, 2, 0x0003),
        feature_unit(2, 1, [MUTE | VOLUME, 0x00, 0x00]),
        output_terminal(3, SPEAKER, 2),
        input_terminal(4, MICROPHONE, 1, 0x0000),
        feature_unit(5, 4, [MUTE | VOLUME, 0x00]),
        output_terminal(6, USB_STREAMING, 5),
    ], render_link=1, capture_link=6)
    title = "5H81 chip headset: a speaker terminal (0x0301) played as 7.1 with the chip effect unit, mono microphone"
    write("chip-5h81-headset.json", title, "full", uac1_device_descriptor(0x0D8C, 0x5810), config,
          {"1": "Korvel Audio", "2": "5H81 chip headset", "3": "KV5H81-0001", "80": "AbK4H5 headset"})
    write("chip-5h81-second-build-headset.json", title + ", by the second build's code", "full",
          uac1_device_descriptor(0x0D8C, 0x5811), config,
          {"1": "Korvel Audio", "2": "5H81 chip headset", "3": "KV5H81-0002", "80": "AbR472 headset"},
          controls=[register_read(0x1A, 0x00)])


def chip_352q_headsets():
    # Code "AbK4R9D" creates CHal352Q when registers 0x1A and 0x20 give check result 4 (register
    # 0x1A 0x08, which the class HAL of the second build also takes for its chip); 3224:00A0
    # is a row of its probe's device information. "AbK7V5" creates CHal352T when register 0x1A
    # gives result 2. Both render 7.1 on the chip render stream through the 352Q effect unit.
    write("chip-352q-headset.json",
          "352Q chip headset: stereo headphones (0x0302) played as 7.1 with the virtual speaker unit, mono microphone",
          "full", uac1_device_descriptor(0x3224, 0x00A0), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "352Q chip headset", "3": "KV352Q-0001", "80": "AbK4R9D headset"},
          controls=[register_read(0x1A, 0x08), register_read(0x20, 0x00)])
    write("chip-352t-headset.json",
          "352T chip headset: a speaker (0x0301) played as 7.1 at 48000 Hz only, mono microphone",
          "full", uac1_device_descriptor(0x3224, 0x01F0), uac1_headset_configuration(output_type=SPEAKER),
          {"1": "Korvel Audio", "2": "352T chip headset", "3": "KV352T-0001", "80": "AbK7V5 headset"},
          controls=[register_read(0x1A, 0x40)])


def uac2_headset_configuration(terminal_first=False, mic_channels=1):
    """Stereo headphones behind feature unit 2 and a microphone behind unit 5 on clock 10; the
    render input terminal before or after the clock source."""
    clock = [uac2.clock_source(10)]
    render_terminal = [uac2.input_terminal(1, USB_STREAMING, 10, 2, 0x3)]
    mic_config = 0x3 if mic_channels == 2 else 0x0
    units = (render_terminal + clock if terminal_first else clock + render_terminal) + [
        uac2.feature_unit(2, 1, uac2.MUTE_VOLUME, [0x0C, 0x0C]),
        uac2.output_terminal(3, HEADPHONES, 2, 10),
        uac2.input_terminal(4, MICROPHONE, 10, mic_channels, mic_config),
        uac2.feature_unit(5, 4, uac2.MUTE_VOLUME, [0x00] * mic_channels),
        uac2.output_terminal(6, USB_STREAMING, 5, 10),
    ]
    rest = uac2.streaming_interface(1, 1, 2, 0x3, [(2, 16)], uac2.hs_render_endpoints(2))
    rest += uac2.streaming_interface(2, 6, mic_channels, mic_config, [(2, 16)],
                                     uac2.hs_capture_endpoints(mic_channels, 0x83))
    return uac2.configuration(units, False, rest, 3, 3)


def chip_2r58_headset():
    # Audio Control iInterface 32 names string 0x20; "2R58V1" with a device outside its rows
    # creates CHal2R58V1.
    config = uac2_headset_configuration()
    write("chip-2r58-headset.json",
          "2R58V1 chip headset (UAC2): clock source, stereo headphones with feedback, mono microphone",
          "high", uac2.device_descriptor(0x3F12, 0x0C01), config,
          {"1": "Korvel Audio", "2": "2R58V1 chip headset", "3": "KV2R58-0001", "32": "2R58V1 headset"})


def chip_ab093v1_headset():
    # Without a chip identification string the first build takes 35BB:B0C8 for the Ab093V1
    # family. Feature unit 2 also reports control 140, so it carries both effect units.
    write("chip-ab093v1-headset.json",
          "Ab093V1 chip headset: stereo headphones with both effect units on feature unit 2, mono microphone",
          "full", uac1_device_descriptor(0x35BB, 0xB0C8), uac1_headset_configuration(),
          {"1": "Korvel Audio", "2": "Ab093V1 chip headset", "3": "KV093V1-0001"},
          {"feature_controls": [{"unit": 2, "control": EFFECT_SWITCH, "current": "00"}]})


def uac2_vendor_block(unit, entries):
    """Controls answering the UAC2 MEM reads of a feature unit's vendor block: its length at
    address 0x10, then the block (18-byte header, one u32 of control bits per entry)."""
    block = [0] * 16 + u16(18 + 4 * len(entries)) + sum((uac2.u32(e) for e in entries), [])
    def mem(address, length):
        return hexbytes([0xA1, 0x03] + u16(address) + [0x00, unit] + u16(length))
    # The vendor effect switch on the master channel, two bytes wide: read as off, every write
    # taken.
    switch = [0x00, EFFECT_SWITCH, 0x00, unit, 0x02, 0x00]
    return [{"setup": mem(0x10, 2), "data": hexbytes(block[16:18])},
            {"setup": mem(0x00, len(block)), "data": hexbytes(block)},
            {"setup": hexbytes([0xA1, 0x01] + switch), "data": "00 00"},
            {"setup": hexbytes([0x21, 0x01] + switch), "data": "00 00"}]


def chip_2r58_examples():
    # "2R58V1" and "2R58V2" at string 0x20 (iInterface 32, the first build) and 50 (the second)
    # with devices outside the customer rows create CHal2R58V1 and CHal2R58V2. The render input
    # terminal comes first, so its node is the HAL's unit 0 and 2R58V1 publishes 7.1 on it;
    # unit 2's vendor block reports control 140, so it carries both surround units.
    effect = 0x3 << (2 * (EFFECT_SWITCH & 0x7F) - 2)
    config = uac2_headset_configuration(terminal_first=True)
    data_v1 = {"1": "Korvel Audio", "2": "2R58V1 surround headset", "3": "KV2R58-0002", "32": "2R58V1 headset",
               "50": "2R58V1 headset"}
    write("chip-2r58v1-headset.json",
          "2R58V1 chip headset (UAC2): 7.1 render with both surround units on feature unit 2, mono microphone",
          "high", uac2.device_descriptor(0x3F12, 0x0C02), config, data_v1)
    with_block = os.path.join(uac2.DEVICES, "chip-2r58v1-headset.json")
    add_controls(with_block, uac2_vendor_block(2, [effect]))
    # 2R58V2: the class units, 7.1 on every render path through the channel conversion unit,
    # a stereo microphone.
    write("chip-2r58v2-headset.json",
          "2R58V2 chip headset (UAC2): 7.1 render down-mixed to the stereo headphones, stereo microphone",
          "high", uac2.device_descriptor(0x3F12, 0x0C03), uac2_headset_configuration(mic_channels=2),
          {"1": "Korvel Audio", "2": "2R58V2 chip headset", "3": "KV2R58-0003", "32": "2R58V2 headset",
           "50": "2R58V2 headset"})


def add_controls(path, controls):
    import json
    with open(path) as f:
        data = json.load(f)
    data["controls"] = controls
    uac2.save(os.path.basename(path), data)


if __name__ == "__main__":
    chip_4m62_headset()
    chip_4m31_headset()
    chip_094v1_headsets()
    chip_5h83_headsets()
    chip_5h84_headset()
    chip_7j14_headsets()
    chip_5h81_headsets()
    chip_352q_headsets()
    chip_2r58_headset()
    chip_2r58_examples()
    chip_ab093v1_headset()
