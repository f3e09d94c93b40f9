#!/usr/bin/env python3
"""Writes chip-7j17-headset.json: the 7J17 chip's fixed 509-byte configuration descriptor, built
block by block in the order and at the offsets the HAL's rewrite reads them, so a rewritten copy
can be checked byte for byte against the same blocks.

Run from anywhere: python3 testbed/devices/tools/chip_7j17_example.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uac2_examples as uac2  # noqa: E402
from chip_examples import (ac_header, cs_endpoint, endpoint, input_terminal, output_terminal,  # noqa: E402
                           u24, uac1_device_descriptor, write)
from uac2_examples import desc, u16  # noqa: E402

USB_STREAMING, SPEAKER, MICROPHONE, LINE, SPDIF = 0x0101, 0x0301, 0x0201, 0x0603, 0x0605
MUTE, VOLUME = 0x01, 0x02
ADAPTIVE, ASYNC = 0x09, 0x05
SEVEN_ONE, STEREO = 0x063F, 0x0003


def feature_unit(uid, source, controls):
    return desc(0x24, 0x06, uid, source, 0x01, list(controls), 0x00)


def mixer(uid, sources, channels, config, bitmap_bytes):
    return desc(0x24, 0x04, uid, len(sources), list(sources), channels, u16(config), 0x00, [0] * bitmap_bytes, 0x00)


def selector(uid, sources):
    return desc(0x24, 0x05, uid, len(sources), list(sources), 0x00)


def as_general(link):
    return desc(0x24, 0x01, link, 0x01, u16(0x0001))


def format_type_i(channels, rates):
    return desc(0x24, 0x02, 0x01, channels, 2, 16, len(rates), sum((u24(r) for r in rates), []))


def alternate(number, alt, link, channels, rates, address, attributes, max_rate=None):
    packet = ((max_rate or max(rates)) // 1000 + 1) * channels * 2
    return (uac2.interface(number, alt, 1, protocol=0x00) + as_general(link) + format_type_i(channels, rates)
            + endpoint(address, attributes, packet) + cs_endpoint())


STEREO_RATES = [44100, 48000]
STEREO_FU = [MUTE | VOLUME, 0x00, 0x00]

# source offset, block: the layout the rewrite's table reads
BLOCKS = [
    (0x1C, input_terminal(1, USB_STREAMING, 8, SEVEN_ONE)),
    (0x28, input_terminal(4, MICROPHONE, 2, STEREO)),
    (0x34, feature_unit(8, 4, STEREO_FU)),                # mic recording
    (0x3E, feature_unit(9, 4, STEREO_FU)),                # mic loopback
    (0x48, mixer(12, [1, 9, 11], 8, SEVEN_ONE, 12)),      # 8 x 12 channels
    (0x61, feature_unit(13, 12, [MUTE] + [VOLUME] * 8)),  # output
    (0x71, output_terminal(3, SPEAKER, 13)),
    (0x7A, mixer(14, [13], 2, STEREO, 2)),                # stereo mix of what plays
    (0x87, output_terminal(7, USB_STREAMING, 10)),        # recording
    (0x90, selector(10, [8, 15, 16, 2])),
    (0x9A, input_terminal(5, LINE, 2, STEREO)),
    (0xA6, feature_unit(15, 5, STEREO_FU)),               # line recording
    (0xB0, feature_unit(11, 5, [MUTE, 0x00, 0x00])),      # line loopback, the LED unit on one device
    (0xBA, input_terminal(6, SPDIF, 2, STEREO)),
    (0xC6, feature_unit(2, 14, STEREO_FU)),               # stereo-mix recording
    (0xD0, feature_unit(16, 6, STEREO_FU)),               # S/PDIF in
    (0xDA, uac2.interface(1, 0, 0, protocol=0x00)),
    (0xE3, alternate(1, 1, 1, 8, STEREO_RATES, 0x01, ADAPTIVE)),
    (0x111, alternate(1, 2, 1, 2, STEREO_RATES, 0x01, ADAPTIVE)),
    (0x13F, alternate(1, 3, 1, 4, STEREO_RATES, 0x01, ADAPTIVE)),
    (0x16D, alternate(1, 4, 1, 6, STEREO_RATES, 0x01, ADAPTIVE)),
    # The chip announces 48 kHz here and runs it at the 96 kHz the rewrite puts in.
    (0x19B, alternate(1, 5, 1, 2, [48000], 0x01, ADAPTIVE, 96000)),
    (0x1C6, uac2.interface(2, 0, 0, protocol=0x00) + alternate(2, 1, 7, 2, STEREO_RATES, 0x82, ASYNC)),
]
TOTAL = 509


def configuration():
    control = [b for _, block in BLOCKS if _ < 0xDA for b in block]
    header = ac_header(10 + len(control), [1, 2])
    ac = uac2.interface(0, 0, 0, subclass=0x01, protocol=0x00) + header
    body = ac + control + [b for offset, block in BLOCKS if offset >= 0xDA for b in block]
    config = desc(0x02, u16(9 + len(body)), 3, 0x01, 0x00, 0x80, 0x32) + body
    at = 28
    for offset, block in BLOCKS:
        assert offset == at, "block at 0x%X lies at 0x%X" % (offset, at)
        at += len(block)
    assert len(config) == TOTAL, len(config)
    return config


if __name__ == "__main__":
    # The code units 0x0B 0x05 "P" at string 0x50 make the factory choose CHal7J17; version bytes
    # other than 0x9F/3 keep the default switches from the revision rules.
    write("chip-7j17-headset.json",
          "7J17 chip: 7.1 speakers over a mixer with mic and line loopback, mic, line and S/PDIF recording "
          "through a selector, chip registers and status over HID interface 3",
          "full", uac1_device_descriptor(0x3F11, 0x7A17), configuration(),
          {"1": "Korvel Audio", "2": "7J17 chip headset", "3": "KV7J17-0001", "80": "\u000b\u0005P7J17"},
          {"registers": {"9": "9f", "8": "01"},
           "hid": {"interface": 3, "input_reports": [{"report": "10 00 00"}]}})
