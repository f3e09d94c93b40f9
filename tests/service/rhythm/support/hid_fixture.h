// Opens a table keyboard through the recording HID stand-in.
#pragma once

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include "hid_recorder.h"
#include "service/rhythm/hid/keyboard.h"

namespace rhythm_test {

using korvelServe::service::rhythm::hid::Keyboard;

// The keyboard's lighting interface (interface number from its table fragment).
inline hid_recorder::Device lighting_device(std::uint16_t vid, std::uint16_t pid) {
    const auto model = korvelServe::service::rhythm::hid::find_keyboard_model(vid, pid);
    const int number = model ? std::stoi(model->interface.substr(4, 2), nullptr, 16) : 0;
    return hid_recorder::lighting_interface(vid, pid, number);
}

inline void script_keyboard(std::uint16_t vid, std::uint16_t pid) {
    hid_recorder::reset({.devices = {lighting_device(vid, pid)}});
}

// Held writes of the path for the guard's life, released when it goes (also when a test
// fails early, so no thread it started stays blocked).
class HeldWrites {
public:
    explicit HeldWrites(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) hid_recorder::hold_writes(path);
    }
    ~HeldWrites() { hid_recorder::release_writes(); }
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;
};

inline std::size_t writes_to(const std::string& path) {
    std::size_t count = 0;
    for (const hid_recorder::Written& written : hid_recorder::writes()) count += written.path == path ? 1 : 0;
    return count;
}

inline Keyboard open_scripted(std::uint16_t vid, std::uint16_t pid) {
    script_keyboard(vid, pid);
    auto keyboard = korvelServe::service::rhythm::hid::open_keyboard(vid, pid, "");
    if (!keyboard) ADD_FAILURE() << keyboard.error();
    return std::move(keyboard).value();
}

// A keyboard whose model row was altered, e.g. to a family without a format.
inline Keyboard open_with_model(korvelServe::service::rhythm::hid::KeyboardModel model, int interface_number = 2) {
    const hid_recorder::Device device = hid_recorder::lighting_interface(model.vid, model.pid, interface_number);
    hid_recorder::reset({.devices = {device}});
    return Keyboard(std::move(model), hid_open_path(device.path.c_str()));
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline std::vector<std::uint8_t> padded(std::vector<std::uint8_t> head, std::size_t length) {
    head.resize(length, 0);
    return head;
}

}  // namespace rhythm_test
