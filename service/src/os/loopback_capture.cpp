/*
 * Captures the default PulseAudio sink's monitor through a threaded mainloop. open_default_output
 * must run first: it starts the loop thread, connects a context, then asks the server for the
 * default sink's name and that sink's rate, channel count and monitor source. Each of these steps
 * waits under the loop lock until a callback signals or a five-second timer fires. start then
 * records from the monitor as native-endian float at the sink's own format, and hands each peeked
 * fragment to the data callback on the loop thread. stop releases the stream, and the destructor
 * also stops the loop and frees the context.
 */
#include "os/loopback_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>

namespace korvelServe::os {
namespace {

constexpr pa_usec_t kFragmentUsec = 10'000;  // the default fragment delivers in bursts
// Five seconds, used in wait_until both as a steady_clock deadline and as a mainloop timer.
constexpr pa_usec_t kSetupTimeoutUsec = 5'000'000;

class PulseLoopbackCapture final : public LoopbackCapture {
 public:
  // stop() runs while the loop is still alive, so the stream is released under the loop lock. The
  // loop thread is then stopped before the context is disconnected and freed. With no loop, open
  // never got far enough to create anything else.
  ~PulseLoopbackCapture() override {
    stop();
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  std::optional<std::string> open_default_output() override {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) < 0) return "cannot start the audio thread";
    // The lock is held for the whole setup; pa_threaded_mainloop_wait inside wait_until releases
    // it so callbacks can run.
    Locked lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "korvelServe");
    if (context_ == nullptr) return "cannot create the audio context";
    pa_context_set_state_callback(context_, &PulseLoopbackCapture::signal_context, this);
    // A null server with NOAUTOSPAWN uses the session's usual server lookup and never starts a
    // daemon.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return context_error();
    // Ends when the context is ready or has left the good states (failed or terminated); a timeout
    // or a bad state both yield the context's error text.
    if (!wait_until([this] {
          return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                 pa_context_get_state(context_) == PA_CONTEXT_READY;
        }) ||
        pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return context_error();
    }
    // on_server_info fills default_sink_; an empty name after the query counts as failure just
    // like a query that did not finish.
    if (!run(pa_context_get_server_info(context_, &PulseLoopbackCapture::on_server_info, this)) ||
        default_sink_.empty()) {
      return "no default sink";
    }
    if (!run(pa_context_get_sink_info_by_name(context_, default_sink_.c_str(), &PulseLoopbackCapture::on_sink_info,
                                              this)) ||
        monitor_.empty()) {
      return "the default sink has no monitor";
    }
    return std::nullopt;
  }

  AudioFormat format() const override { return format_; }

  std::optional<std::string> start(DataCallback on_data, ErrorCallback on_error) override {
    Locked lock(loop_);
    on_data_ = std::move(on_data);
    on_error_ = std::move(on_error);
    // The sink's own rate and channel count, so samples arrive as the sink plays them; the channel
    // count is narrowed to the uint8_t that pa_sample_spec holds.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format_.sample_rate, static_cast<std::uint8_t>(format_.channels)};
    stream_ = pa_stream_new(context_, "lighting loopback", &spec, nullptr);
    if (stream_ == nullptr) return context_error();
    pa_stream_set_state_callback(stream_, &PulseLoopbackCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseLoopbackCapture::on_readable, this);
    // A value of -1 leaves each buffer metric to the server; only fragsize is set, asking for 10
    // ms per read. For example, 48000 Hz stereo float gives 480 frames × 8 bytes = 3840 bytes.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return context_error();
    // Waits out the creating state; only READY is success, and failed or terminated returns the
    // context's error.
    if (!wait_until([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return context_error();
    }
    return std::nullopt;
  }

  // stopping_ is set before the lock is taken, so a read callback that holds the lock now stops
  // handing audio on. Handing on less lets the lock come free sooner. Callbacks are detached
  // before the disconnect, and a second call finds stream_ null and returns.
  void stop() override {
    if (loop_ == nullptr) return;
    stopping_.store(true);  // the callback running now hands no more audio on
    Locked lock(loop_);
    if (stream_ == nullptr) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  struct Locked {
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // pa_strerror of the context's last error code, or fixed text when no context was ever created.
  std::string context_error() const {
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no audio context";
  }

  // Waits (mainloop locked) until the condition holds or the setup deadline passes.
  template <class Condition>
  bool wait_until(Condition done) {
    // The timer wakes pa_threaded_mainloop_wait when no callback signals, so the deadline is
    // noticed. timed_out_ is reset because each wait shares that one flag.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kSetupTimeoutUsec);
    timed_out_ = false;
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + kSetupTimeoutUsec, &PulseLoopbackCapture::on_timeout, this);
    while (!done() && !timed_out_ && std::chrono::steady_clock::now() < deadline) pa_threaded_mainloop_wait(loop_);
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // The condition decides, so one met just as the timer fired still succeeds.
    return done();
  }

  // A null operation means the request was never sent, and it fails at once. On timeout the
  // operation is cancelled so its callback no longer runs, and it is unreferenced either way.
  bool run(pa_operation* operation) {
    if (operation == nullptr) return false;
    const bool finished = wait_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
  }

  // Only wakes the waiter; each wait judges the state itself.
  static void signal_context(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseLoopbackCapture*>(self)->loop_, 0);
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* capture = static_cast<PulseLoopbackCapture*>(self);
    capture->timed_out_ = true;
    pa_threaded_mainloop_signal(capture->loop_, 0);
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* capture = static_cast<PulseLoopbackCapture*>(self);
    if (info != nullptr && info->default_sink_name != nullptr) capture->default_sink_ = info->default_sink_name;
    pa_threaded_mainloop_signal(capture->loop_, 0);
  }

  // Called with eol 0 for the sink and again with eol nonzero at the end of the list. Each call
  // signals, so the waiter re-checks the operation state.
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* capture = static_cast<PulseLoopbackCapture*>(self);
    if (eol == 0 && info != nullptr) {
      capture->format_ = {info->sample_spec.rate, info->sample_spec.channels};
      if (info->monitor_source_name != nullptr) capture->monitor_ = info->monitor_source_name;
    }
    pa_threaded_mainloop_signal(capture->loop_, 0);
  }

  // Only FAILED reaches the error callback; every state change signals, which the wait in start
  // depends on.
  static void on_stream_state(pa_stream* stream, void* self) {
    auto* capture = static_cast<PulseLoopbackCapture*>(self);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED && capture->on_error_) {
      capture->on_error_(pa_strerror(pa_context_errno(capture->context_)));
    }
    pa_threaded_mainloop_signal(capture->loop_, 0);
  }

  // One slice per callback, with the audio loop's lock held as briefly as one slice takes:
  // a consumer slower than the audio must not hold the lock for all that queued behind it,
  // which is what stop() waits for. Once stopping, what is queued is dropped unread.
  static void on_readable(pa_stream* stream, std::size_t, void* self) {
    auto* capture = static_cast<PulseLoopbackCapture*>(self);
    do {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // After a peek failure nothing is held, so nothing is dropped before returning.
      if (pa_stream_peek(stream, &data, &bytes) < 0) {
        if (capture->on_error_) capture->on_error_(pa_strerror(pa_context_errno(capture->context_)));
        return;
      }
      if (bytes == 0) return;
      // Null data with nonzero bytes is a hole in the stream: it is skipped but must still be
      // dropped.
      if (data != nullptr && capture->on_data_ && !capture->stopping_.load()) {
        // The count is samples across all channels: 3840 bytes give 960 interleaved floats, 480
        // stereo frames.
        capture->on_data_(std::span(static_cast<const float*>(data), bytes / sizeof(float)));
      }
      pa_stream_drop(stream);
    } while (capture->stopping_.load() && pa_stream_readable_size(stream) > 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string default_sink_;
  std::string monitor_;
  // Zero until on_sink_info fills it; start passes it to the server as is.
  AudioFormat format_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  // Touched only under the loop lock: written by on_timeout on the loop thread and read by
  // wait_until.
  bool timed_out_ = false;
  // Atomic because stop writes it before taking the loop lock.
  std::atomic_bool stopping_{false};
};

}  // namespace

// The capture comes back unopened: open_default_output must succeed before start.
std::unique_ptr<LoopbackCapture> make_loopback_capture() { return std::make_unique<PulseLoopbackCapture>(); }

}  // namespace korvelServe::os
