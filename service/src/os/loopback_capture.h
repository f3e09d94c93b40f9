// Capture of what the machine plays: the monitor of the default output device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace korvelServe::os {

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

class LoopbackCapture {
 public:
  // Interleaved 32-bit float samples, called on the capture thread.
  using DataCallback = std::function<void(std::span<const float>)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  virtual ~LoopbackCapture() = default;

  // Finds the default output device and its configuration; the error text otherwise.
  virtual std::optional<std::string> open_default_output() = 0;
  virtual AudioFormat format() const = 0;
  // Builds and starts the capture stream at the device's own rate and channel count.
  virtual std::optional<std::string> start(DataCallback on_data, ErrorCallback on_error) = 0;
  // Stops and releases the stream, then the capture thread; no callback runs afterwards.
  virtual void stop() = 0;
};

using LoopbackCaptureFactory = std::function<std::unique_ptr<LoopbackCapture>()>;

// The PulseAudio server of the session (PULSE_SERVER and the usual lookup), never spawned.
std::unique_ptr<LoopbackCapture> make_loopback_capture();

}  // namespace korvelServe::os
