/*
 * Captures the middle row of the first monitor from the X server and converts it to 8-bit RGBA.
 * capture_middle_row opens the display and asks first_monitor for the area. It then fetches a
 * one-pixel-high image and rescales each pixel's channels through the image's masks with channel.
 * The display and image sit in unique_ptrs, so every early return frees them.
 */
#include "os/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <memory>
#include <mutex>

namespace korvelServe::os {
namespace {

// Xlib's default handler ends the process on a protocol error; a failed capture must not.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Runs once per process, whichever thread captures first: XInitThreads has to precede every other
// Xlib call, and it comes here before XOpenDisplay.
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&ignore_x_error);
  });
}

// Takes the bits a mask selects and scales them to 0..255; a zero mask gives 0. For mask 0xF800,
// shift is 11 and max 31, so a value of 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255.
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

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// The first monitor RandR lists; the whole root window where RandR knows none.
std::optional<Area> first_monitor(Display* display, Window root) {
  int event_base = 0, error_base = 0, count = 0;
  if (XRRQueryExtension(display, &event_base, &error_base)) {
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    if (monitors != nullptr) {
      const Area first{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height};
      XRRFreeMonitors(monitors);
      if (count > 0) return first;
    }
  }
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes) == 0) return std::nullopt;
  return Area{0, 0, attributes.width, attributes.height};
}

}  // namespace

std::optional<std::string> capture_middle_row(ScreenRow& row) {
  install_error_handler();
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return "Cannot open display";
  const Window root = DefaultRootWindow(display.get());
  const std::optional<Area> monitor = first_monitor(display.get(), root);
  if (!monitor) return "Cannot read the screen size";
  if (monitor->width <= 0 || monitor->height <= 0) return "The screen is empty";
  // Fetches a single row at the monitor's vertical middle: a monitor at y 0 that is 1080 high
  // gives row 540.
  std::unique_ptr<XImage, ImageDestroyer> shot(XGetImage(display.get(), root, monitor->x,
                                                         monitor->y + monitor->height / 2,
                                                         static_cast<unsigned>(monitor->width), 1, AllPlanes, ZPixmap));
  if (!shot) return "Cannot capture the screen";
  // The stored height is the monitor's, not the captured image's, which is one row.
  row.width = static_cast<std::uint32_t>(monitor->width);
  row.height = static_cast<std::uint32_t>(monitor->height);
  // Multiplied as std::size_t so that width * 4 cannot wrap in 32 bits.
  row.rgba.assign(std::size_t{row.width} * 4, 0);
  std::uint8_t* out = row.rgba.data();
  for (int x = 0; x < monitor->width; ++x, out += 4) {
    const unsigned long pixel = XGetPixel(shot.get(), x, 0);
    out[0] = channel(pixel, shot->red_mask);
    out[1] = channel(pixel, shot->green_mask);
    out[2] = channel(pixel, shot->blue_mask);
    out[3] = 0xFF;
  }
  return std::nullopt;
}

}  // namespace korvelServe::os
