#include "os/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <memory>
#include <mutex>

namespace korvelServe::os {
namespace {

// Xlib's default handler ends the process on a protocol error; a failed capture must not.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(&ignore_x_error);
    });
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long value = (pixel & mask) >> shift;
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(max == 255 ? value : value * 255 / max);
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

}  // namespace

std::optional<std::string> capture_middle_row(ScreenRow& row) {
    install_error_handler();
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) return "Cannot open display";
    const Window root = DefaultRootWindow(display.get());
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display.get(), root, &attributes) == 0) return "Cannot read the screen size";
    if (attributes.width <= 0 || attributes.height <= 0) return "The screen is empty";
    std::unique_ptr<XImage, ImageDestroyer> shot(XGetImage(display.get(), root, 0, attributes.height / 2,
                                                           static_cast<unsigned>(attributes.width), 1, AllPlanes,
                                                           ZPixmap));
    if (!shot) return "Cannot capture the screen";
    row.width = static_cast<std::uint32_t>(attributes.width);
    row.height = static_cast<std::uint32_t>(attributes.height);
    row.rgba.assign(std::size_t{row.width} * 4, 0);
    std::uint8_t* out = row.rgba.data();
    for (int x = 0; x < attributes.width; ++x, out += 4) {
        const unsigned long pixel = XGetPixel(shot.get(), x, 0);
        out[0] = channel(pixel, shot->red_mask);
        out[1] = channel(pixel, shot->green_mask);
        out[2] = channel(pixel, shot->blue_mask);
        out[3] = 0xFF;
    }
    return std::nullopt;
}

}  // namespace korvelServe::os
