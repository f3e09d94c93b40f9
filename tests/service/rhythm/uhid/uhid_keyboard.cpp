// Colour reports through the real hidapi and a kernel hidraw node, against a virtual HID
// device made with /dev/uhid. Skips where the uhid module is not available.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <linux/uhid.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "service/rhythm/hid/keyboard.h"

namespace {

using namespace korvelServe::service::rhythm::hid;
using namespace std::chrono_literals;

// Vendor page, one 64-byte output report and one 64-byte input report, no report IDs.
constexpr std::uint8_t kReportDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                              0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0x09, 0x01,
                                              0x81, 0x02, 0xC0};

// Makes a virtual HID device through /dev/uhid with the vendor and product ids that hidraw_path
// enumerates and the test looks up as a keyboard model. The destructor removes it again.
class VirtualKeyboard {
public:
    // The device counts as created only if the open succeeds and the whole UHID_CREATE2 event is
    // written. Otherwise created_ stays false, which the test turns into a skip.
    VirtualKeyboard() : fd_(open("/dev/uhid", O_RDWR | O_CLOEXEC)) {
        if (fd_ < 0) return;
        uhid_event create{};
        create.type = UHID_CREATE2;
        std::strcpy(reinterpret_cast<char*>(create.u.create2.name), "lighting test keyboard");
        std::memcpy(create.u.create2.rd_data, kReportDescriptor, sizeof(kReportDescriptor));
        create.u.create2.rd_size = sizeof(kReportDescriptor);
        create.u.create2.bus = BUS_USB;
        create.u.create2.vendor = 0x1CA6;
        create.u.create2.product = 0x0103;
        created_ = write(fd_, &create, sizeof(create)) == static_cast<ssize_t>(sizeof(create));
    }
    // Sends UHID_DESTROY before closing the descriptor. A failed write is ignored because a
    // destructor has no way to report it.
    ~VirtualKeyboard() {
        if (fd_ < 0) return;
        uhid_event destroy{};
        destroy.type = UHID_DESTROY;
        (void)!write(fd_, &destroy, sizeof(destroy));
        close(fd_);
    }
    bool created() const { return created_; }

    // The data of the next output report the kernel passes on, within the deadline.
    std::optional<std::vector<std::uint8_t>> next_output(std::chrono::milliseconds deadline) {
        // Polls in 50 ms slices so the deadline is checked even while no event arrives. Events
        // other than UHID_OUTPUT are read and dropped. A failed read ends the wait early with no
        // value.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            uhid_event event{};
            if (read(fd_, &event, sizeof(event)) <= 0) return std::nullopt;
            if (event.type == UHID_OUTPUT) {
                return std::vector<std::uint8_t>(event.u.output.data, event.u.output.data + event.u.output.size);
            }
        }
        return std::nullopt;
    }

private:
    int fd_;
    bool created_ = false;
};

// The hidraw node can appear some time after the device is created. Enumeration is therefore
// retried every 50 ms until the deadline, and the first match's path is taken. The list is freed
// before the path is returned, and the result is empty on timeout.
std::string hidraw_path(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        hid_device_info* list = hid_enumerate(0x1CA6, 0x0103);
        const std::string path = list != nullptr && list->path != nullptr ? list->path : "";
        hid_free_enumeration(list);
        if (!path.empty()) return path;
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

TEST(UhidKeyboard, ColourReportsReachTheDeviceThroughHidraw) {
    VirtualKeyboard device;
    if (!device.created()) GTEST_SKIP() << "/dev/uhid is not available here";
    ASSERT_EQ(hid_init(), 0);
    const std::string path = hidraw_path(5s);
    ASSERT_FALSE(path.empty()) << "no hidraw node appeared";
    hid_device* handle = hid_open_path(path.c_str());
    ASSERT_NE(handle, nullptr);
    // Dereferences the lookup directly, so it relies on the model table knowing 0x1CA6:0x0103.
    Keyboard keyboard(*find_keyboard_model(0x1CA6, 0x0103), handle);
    std::vector<RgbColor> colors(20, {1, 2, 3});
    ASSERT_EQ(send_color_reports(keyboard, colors), std::nullopt);
    const std::vector<Report> expected = build_color_reports(colors);
    // The outputs must arrive in the same order that build_color_reports lists the reports.
    for (const Report& report : expected) {
        const auto output = device.next_output(5s);
        ASSERT_TRUE(output);
        // Whether the leading report ID 0 is passed on depends on the kernel's path; the rest must match.
        const std::size_t skip = output->size() == report.size() ? 0 : 1;
        EXPECT_EQ(*output, std::vector<std::uint8_t>(report.begin() + static_cast<std::ptrdiff_t>(skip), report.end()));
    }
}

}  // namespace
