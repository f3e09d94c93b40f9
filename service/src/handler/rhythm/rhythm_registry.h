// The registry of running lighting runs, keyed by keyboard, and the operations behind the
// rhythm routes. Every removal compares the entry itself, never just its key, so a run can
// only leave the registry together with its own entry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handler/rhythm/fifo_mutex.h"
#include "handler/rhythm/run_handle.h"
#include "service/rhythm/hid/keyboard.h"
#include "service/rhythm/outcome.h"
#include "service/rhythm/run_flag.h"
#include "utils/common/envelope.h"
#include "utils/common/records.h"

namespace korvelServe::handler::ryhthm {

using service::rhythm::RunFlag;

std::optional<std::uint16_t> parse_hex_id(std::string_view text);
std::string rhythm_device_id(std::uint16_t vid, std::uint16_t pid, std::string_view kb_name);

struct RhythmRequest {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string kb_name;
  std::int32_t mode = 1;
  service::rhythm::hid::RgbColor color;
};

// One physical keyboard: runs open the first lighting interface of the model, whatever name
// the request gives it.
using KeyboardId = std::uint32_t;

// Listed in the registry, an entry is running until a request tells its run to stop, and
// stopping from then until its run has ended.
struct RhythmEntry {
  KeyboardId keyboard = 0;
  RunFlag stop_flag = service::rhythm::make_run_flag();
  FifoMutex handle_mutex;                 // taken only while the registry is held
  std::shared_ptr<RunHandle> run_handle;  // every request that stops the run waits on it
  std::atomic_bool running{false};
  // Under the registry: the clearing frames are sent before the run ends; set only while the
  // entry is listed, and a run that owes none leaves the registry as it looks, so no stop
  // asks for them too late.
  bool clear_when_ended = false;
  // Under the registry: set by the first request that tells the run to stop. No request
  // waits for the run beyond it.
  std::optional<std::chrono::steady_clock::time_point> stop_by;

  bool stopping() const { return stop_flag->load(); }
};

// What the registry runs and how; the defaults are the real lighting run, the lighting pool
// (never the handlers' pool) and the keyboard's clearing frames.
struct RhythmServices {
  std::function<service::rhythm::Outcome<std::string>(const RhythmRequest&, RunFlag)> run;
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::uint16_t vid, std::uint16_t pid, const std::string& kb_name)> clear_keyboard;
  // How long one stop, or a stop-all for all its runs together, waits for runs to end.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(5);

  static RhythmServices defaults();
};

// No lock of the registry is held across keyboard I/O: the runs do all of it, and a request
// waits for a run with the registry released and for a bounded time only.
class RhythmRegistry : public std::enable_shared_from_this<RhythmRegistry> {
 public:
  explicit RhythmRegistry(RhythmServices services = RhythmServices::defaults());

  ApiResponse start(const StartRhythmReq& request);
  ApiResponse stop(const RhythmDeviceReq& request);
  ApiResponse stop_all();
  ApiResponse status();
  ApiResponse device_status(const RhythmDeviceReq& request);

 private:
  using Entries = std::unordered_map<std::string, std::shared_ptr<RhythmEntry>>;
  using Found = std::optional<std::pair<std::string, std::shared_ptr<RhythmEntry>>>;
  using Clock = std::chrono::steady_clock;

  // A run as its ending sees it: its entry, the key it was listed under, its handle.
  struct Run {
    std::string key;
    std::shared_ptr<RhythmEntry> entry;
    std::shared_ptr<RunHandle> handle;
  };
  // One physical keyboard, under the registry: whether a run drives it, and the stopped runs
  // that never drove it whose clearing frames it owes; the run that drives it sends them
  // before it lets go. Kept while a run waits for it or holds it.
  struct Keyboard {
    bool driven = false;
    std::vector<Run> owed;
  };

  // Under the registry: tells the run to stop, by the deadline unless an earlier request
  // gave one; the handle to wait on, if any.
  std::shared_ptr<RunHandle> ask_to_stop(RhythmEntry& entry, Clock::time_point deadline);
  // Tells the run to stop and waits for it with the registry released, no later than its
  // stop deadline; true when it ended. An ended run's entry leaves; one that overstays stays
  // listed, stopping, until its own ending removes it.
  bool stop_entry(std::unique_lock<FifoMutex>& registry, const std::string& key,
                  const std::shared_ptr<RhythmEntry>& entry);
  void remove_if_same(const std::string& key, const std::shared_ptr<RhythmEntry>& entry);
  // A running entry on that keyboard, under any key: one not yet told to stop.
  Found running_on(KeyboardId keyboard) const;
  void launch(const std::string& key, const std::shared_ptr<RhythmEntry>& entry, const RhythmRequest& request);
  // The run begins only once it drives its keyboard, which a run that overstayed its stop
  // may still do: two runs never write to one keyboard.
  void run_rhythm_blocking(const Run& run, const RhythmRequest& request, Keyboard& keyboard);
  // False when the run was told to stop before the keyboard was free.
  bool take_keyboard(const RhythmEntry& entry, Keyboard& keyboard);
  // The run leaves the registry, or, owing clearing frames, waits for them to be sent; what
  // it and the keyboard owe is sent before the keyboard is let go.
  void end_run(Run run, const RhythmRequest& request, Keyboard& keyboard, bool driving);
  void release_keyboard(std::unique_lock<FifoMutex>& registry, Keyboard& keyboard, const RhythmRequest& request,
                        std::vector<Run>& ended);
  std::vector<std::string> device_ids(bool (*listed)(const RhythmEntry&)) const;
  Clock::time_point stop_deadline() const;

  RhythmServices services_;
  FifoMutex mutex_;
  Entries entries_;
  std::unordered_map<KeyboardId, std::weak_ptr<Keyboard>> keyboards_;
  // A keyboard let go, or a run told to stop: runs waiting for a keyboard look again.
  std::condition_variable_any keyboard_changed_;
};

// The service's registry; it lives until the process ends.
RhythmRegistry& rhythm_registry();

}  // namespace korvelServe::handler::ryhthm
