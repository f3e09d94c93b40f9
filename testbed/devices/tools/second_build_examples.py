#!/usr/bin/env python3
"""Writes the example device files of the chips only the second build serves on its own
classes: a 5W72 headset and a string-less 094V1 headset with a headset output.

Run from anywhere: python3 testbed/devices/tools/second_build_examples.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chip_examples as chip  # noqa: E402
import uac2_examples as uac2  # noqa: E402
from uac2_examples import hexbytes  # noqa: E402

HEADPHONES, SPEAKER, HEADSET = 0x0302, 0x0301, 0x0402
VENDOR_OTHER_IN, CHIP_READ, VARIANT_REGISTER = 0xC3, 0x00, 0x1A


def jack(channels, colour, connection=1, geo=1, gen=0, connected=True):
    """One 8-byte jack entry: channel mapping, then the configuration word."""
    config = (1 if connected else 0) << 8 | colour << 12 | connection << 16 | geo << 24 | gen << 28
    return uac2.u32(channels) + uac2.u32(config)


def variant_read(value):
    """The factory's one-byte read of the chip variant register, answered."""
    setup = [VENDOR_OTHER_IN, CHIP_READ] + uac2.u16(VARIANT_REGISTER) + uac2.u16(0) + uac2.u16(1)
    return {"setup": hexbytes(setup), "data": hexbytes([value])}


def headset_configuration(output_type):
    """The chip examples' headset with its output terminal (id 3) of the given type."""
    config = chip.uac1_headset_configuration()
    for i in range(len(config) - 6):
        if config[i:i + 4] == [0x09, 0x24, 0x03, 0x03]:
            config[i + 4:i + 6] = uac2.u16(output_type)
            return config
    raise ValueError("no output terminal 3")


def save(name, title, vid, pid, config, strings, controls=None, chip_section=None):
    data = {
        "name": title,
        "speed": "full",
        "device_descriptor": hexbytes(chip.uac1_device_descriptor(vid, pid)),
        "configuration_descriptor": hexbytes(config),
        "strings": strings,
    }
    if controls:
        data["controls"] = controls
    if chip_section:
        data["chip"] = chip_section
    uac2.save(name, data)


def chip_5w72_headset():
    # Code "AbS526" at string 80 with register 0x1A reading 0x01 (the second variant) creates
    # CHal5W72. The output (terminal 3) switches between headphones and speaker; both terminals
    # report their jacks.
    save("chip-5w72-headset.json",
         "5W72 chip headset: headphones switchable to speaker, with the chip effect unit, and a microphone",
         0x0D8C, 0x0350, chip.uac1_headset_configuration(),
         {"1": "Korvel Audio", "2": "5W72 chip headset", "3": "KV5W72-0001", "80": "AbS526 headset"},
         [variant_read(0x01)],
         {"terminals": [
             {"id": 3, "types": ["%04x" % HEADPHONES, "%04x" % SPEAKER], "current": "%04x" % HEADPHONES,
              "jacks": hexbytes(jack(0x3, 4))},
             {"id": 4, "jacks": hexbytes(jack(0x4, 9))},
         ]})


def chip_094v1_headset_second_build():
    # No strings and 4C4A:4255: the second build's CHal094V1A, whose chip terminal takes the
    # headset output and makes the render side 7.1 (the first build's CHal094V1C leaves a
    # headset output to the class terminal).
    save("chip-094v1a-headset.json",
         "094V1 chip headset without strings: a headset output (0x0402) and a microphone",
         0x4C4A, 0x4255, headset_configuration(HEADSET),
         {"1": "Korvel Audio", "2": "094V1 headset", "3": "KV094V1-0002"},
         chip_section={"terminals": [{"id": 3, "current": "%04x" % HEADSET}]})


if __name__ == "__main__":
    chip_5w72_headset()
    chip_094v1_headset_second_build()
