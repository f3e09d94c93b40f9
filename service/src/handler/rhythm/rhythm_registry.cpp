/*
 * Implements the rhythm registry. Start parses the ids, stops every running entry on the same
 * physical keyboard, then launches a run on the lighting pool and lists it under a key built from
 * vid, pid and name. Each run first waits to drive its keyboard and runs until its stop flag is
 * set. In end_run it then leaves the registry, or, if it owes clearing frames, it waits until the
 * run driving the keyboard has sent them. Stops set the flag, keep the first deadline, and wait on
 * the RunHandle with the registry's FifoMutex released. entries_, keyboards_ and each Keyboard are
 * touched only with mutex_ held.
 */
#include "handler/rhythm/rhythm_registry.h"

#include <algorithm>
#include <utility>

#include "server/blocking_pool.h"
#include "service/rhythm/console.h"
#include "service/rhythm/lighting_run.h"

namespace korvelServe::handler::ryhthm {
namespace {

using service::rhythm::client_text;
using service::rhythm::print_err;
using service::rhythm::print_out;

// Keyboards with these ids get clearing frames when the stop route stops their run.
constexpr std::uint16_t kClearingVendor = 0x1CA6;
constexpr std::uint16_t kClearingProducts[] = {0x0103, 0x0104, 0x0105};

// An unparsable id becomes 0. Start refuses it, and stop and status build a key from it that start
// never lists.
std::uint16_t id_or_zero(const std::string& text) { return parse_hex_id(text).value_or(0); }

std::string json_text(const nlohmann::ordered_json& object) {
  // Compact dump that replaces invalid UTF-8, such as a client's kb_name in a key, instead of
  // throwing.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Packs vid above pid, e.g. vid 0x1234 and pid 0x5678 give 0x12345678. The name is left out, so
// every name of one model maps to one keyboard.
KeyboardId keyboard_of(std::uint16_t vid, std::uint16_t pid) { return (KeyboardId{vid} << 16) | pid; }

constexpr auto kKeyboardPoll = std::chrono::milliseconds(20);

// Copies the handle under the entry's own mutex; it stays null until launch stores it.
std::shared_ptr<RunHandle> handle_of(RhythmEntry& entry) {
  std::lock_guard lock(entry.handle_mutex);
  return entry.run_handle;
}

bool clears_on_stop(std::uint16_t vid, std::uint16_t pid) {
  return vid == kClearingVendor &&
         std::find(std::begin(kClearingProducts), std::end(kClearingProducts), pid) != std::end(kClearingProducts);
}

}  // namespace

// Strips any number of leading lowercase "0x", then one '+', then reads hex digits. It fails on an
// empty rest, on any other character, or once the value passes 0xFFFF, which is checked after each
// digit: "0x1A2B" gives 0x1A2B, while "12345" fails at its fifth digit.
std::optional<std::uint16_t> parse_hex_id(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The ids are written in decimal, not hex: vid 0x1234, pid 0x5678 and name "kb" give
// "4660_22136_kb".
std::string rhythm_device_id(std::uint16_t vid, std::uint16_t pid, std::string_view kb_name) {
  return std::to_string(vid) + "_" + std::to_string(pid) + "_" + std::string(kb_name);
}

RhythmServices RhythmServices::defaults() {
  RhythmServices services;
  services.run = [](const RhythmRequest& r, RunFlag stop) {
    return service::rhythm::run_rhythm_mode(r.vid, r.pid, r.kb_name, r.mode, r.color, std::move(stop));
  };
  services.spawn = [](std::function<void()> body) { (void)runtime::lighting_pool().spawn(std::move(body)); };
  // Opens the keyboard anew for each clearing; if opening fails, no frames are sent and nothing is
  // reported.
  services.clear_keyboard = [](std::uint16_t vid, std::uint16_t pid, const std::string& kb_name) {
    auto keyboard = service::rhythm::hid::open_keyboard(vid, pid, kb_name);
    if (keyboard) service::rhythm::hid::send_clear_frames(keyboard.value());
  };
  return services;
}

RhythmRegistry::RhythmRegistry(RhythmServices services) : services_(std::move(services)) {}

RhythmRegistry::Clock::time_point RhythmRegistry::stop_deadline() const { return Clock::now() + services_.stop_wait; }

std::shared_ptr<RunHandle> RhythmRegistry::ask_to_stop(RhythmEntry& entry, Clock::time_point deadline) {
  // The flag is what the run polls and what stopping() reports; running drops at once, so
  // running_on no longer finds the entry.
  entry.stop_flag->store(true);
  entry.running.store(false);
  // A run past its first stop's bound is answered as still stopping at once: requests that
  // repeat the stop never wait for a stuck keyboard again, nor fill the pool doing so.
  if (!entry.stop_by) entry.stop_by = deadline;
  // Wakes runs waiting in take_keyboard, so a run told to stop gives up its wait without its next
  // poll.
  keyboard_changed_.notify_all();
  return handle_of(entry);
}

bool RhythmRegistry::stop_entry(std::unique_lock<FifoMutex>& registry, const std::string& key,
                                const std::shared_ptr<RhythmEntry>& entry) {
  bool ended = true;
  // A null handle counts as ended at once.
  if (const std::shared_ptr<RunHandle> handle = ask_to_stop(*entry, stop_deadline())) {
    // Waits to the first stop's stop_by, not the fresh deadline, so a repeated stop waits only
    // what remains of the first.
    const Clock::time_point deadline = *entry->stop_by;
    // Released so the run's end_run can take the registry. Meanwhile the entry may leave or be
    // replaced, which remove_if_same checks by identity.
    registry.unlock();
    ended = handle->wait_until(deadline);
    registry.lock();
  }
  if (ended) remove_if_same(key, entry);
  return ended;
}

void RhythmRegistry::remove_if_same(const std::string& key, const std::shared_ptr<RhythmEntry>& entry) {
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

ApiResponse RhythmRegistry::start(const StartRhythmReq& record) {
  RhythmRequest request{id_or_zero(record.vid),
                        id_or_zero(record.pid),
                        record.kb_name.value_or(""),
                        record.mode.value_or(1),
                        {record.r.value_or(0), record.g.value_or(0), record.b.value_or(0)}};
  if (request.vid == 0 || request.pid == 0) return {400, "Invalid VID or PID", nullptr};
  const std::string key = rhythm_device_id(request.vid, request.pid, request.kb_name);
  const KeyboardId keyboard = keyboard_of(request.vid, request.pid);
  std::unique_lock registry(mutex_);
  // Every run on the keyboard stops first, under this key or another. While this start
  // waits, another may put a newer run there: stop that one too, so no run is left that no
  // route can reach.
  while (const Found found = running_on(keyboard)) stop_entry(registry, found->first, found->second);
  auto entry = std::make_shared<RhythmEntry>();
  entry->keyboard = keyboard;
  // Launch and listing both happen under the registry, so no request sees the entry before its
  // handle is stored.
  launch(key, entry, request);
  entries_[key] = entry;
  return {200, "Music rhythm started for device " + key, nullptr};
}

// Skips entries already told to stop, so the start loop ends once every run on the keyboard has
// been told, even one that overstays.
RhythmRegistry::Found RhythmRegistry::running_on(KeyboardId keyboard) const {
  for (const auto& [key, entry] : entries_) {
    if (entry->keyboard == keyboard && entry->running.load()) return std::pair{key, entry};
  }
  return std::nullopt;
}

void RhythmRegistry::launch(const std::string& key, const std::shared_ptr<RhythmEntry>& entry,
                            const RhythmRequest& request) {
  auto handle = std::make_shared<RunHandle>();
  // Drops keyboards that no run holds any more; the runs' shared_ptr copies are what keep a
  // Keyboard alive.
  std::erase_if(keyboards_, [](const auto& known) { return known.second.expired(); });
  std::shared_ptr<Keyboard> keyboard = keyboards_[entry->keyboard].lock();
  if (!keyboard) {
    keyboard = std::make_shared<Keyboard>();
    keyboards_[entry->keyboard] = keyboard;
  }
  // The task holds the registry through shared_from_this, so the registry outlives every run.
  services_.spawn([self = shared_from_this(), run = Run{key, entry, handle}, request, keyboard] {
    self->run_rhythm_blocking(run, request, *keyboard);
  });
  entry->running.store(true);
  std::lock_guard lock(entry->handle_mutex);
  entry->run_handle = std::move(handle);
}

void RhythmRegistry::run_rhythm_blocking(const Run& run, const RhythmRequest& request, Keyboard& keyboard) {
  const bool driving = take_keyboard(*run.entry, keyboard);
  // A run that never got the keyboard, or whose handle will not begin (as after a stop-all
  // cancel), skips the lighting run but still ends.
  if (driving && run.handle->begin()) {
    const auto result = services_.run(request, run.entry->stop_flag);
    const std::string& key = run.key;
    if (result)
      print_out("Music rhythm completed successfully for device ", client_text(key) + ": " + result.value());
    else
      print_err("Music rhythm error for device ", client_text(key) + ": " + result.error());
  }
  // Here, not on a pool: an ending that waited for a thread would leave the entry running.
  end_run(run, request, keyboard, driving);
}

bool RhythmRegistry::take_keyboard(const RhythmEntry& entry, Keyboard& keyboard) {
  std::unique_lock registry(mutex_);
  while (!entry.stopping() && keyboard.driven) keyboard_changed_.wait_for(registry, kKeyboardPoll);
  if (entry.stopping()) return false;
  keyboard.driven = true;
  return true;
}

void RhythmRegistry::end_run(Run run, const RhythmRequest& request, Keyboard& keyboard, bool driving) {
  std::vector<Run> ended;
  std::unique_lock registry(mutex_);
  run.entry->running.store(false);
  // Set only by stop, for the clearing ids. Such a run stays listed until its frames are sent.
  if (run.entry->clear_when_ended) {
    keyboard.owed.push_back(std::move(run));
    // A run that never drove the keyboard sends the frames itself once it is free, else the
    // run that drives it does.
    if (!driving && !keyboard.driven) driving = keyboard.driven = true;
  } else {
    remove_if_same(run.key, run.entry);
    ended.push_back(std::move(run));
  }
  // Only the run driving the keyboard sends the owed frames; an owed run that does not drive it
  // finishes when the driver's release_keyboard moves it to ended.
  if (driving) release_keyboard(registry, keyboard, request, ended);
  registry.unlock();
  // The console may block (a pipe nobody reads): never with the registry held.
  for (const Run& done : ended) {
    print_out("Cleaned up device ", client_text(done.key));
    done.handle->finish();
  }
}

// Loops because more runs may become owed while the frames go out with the registry released. Each
// pass sends one set of frames for the whole batch, using this request's ids.
void RhythmRegistry::release_keyboard(std::unique_lock<FifoMutex>& registry, Keyboard& keyboard,
                                      const RhythmRequest& request, std::vector<Run>& ended) {
  // Still driving the keyboard: no newer run's reports come before the clearing frames.
  while (!keyboard.owed.empty()) {
    std::vector<Run> cleared = std::exchange(keyboard.owed, {});
    registry.unlock();
    services_.clear_keyboard(request.vid, request.pid, request.kb_name);
    registry.lock();
    for (Run& run : cleared) {
      remove_if_same(run.key, run.entry);
      ended.push_back(std::move(run));
    }
  }
  // Cleared only after everything owed is sent, so a waiting run cannot take the keyboard in
  // between.
  keyboard.driven = false;
  keyboard_changed_.notify_all();
}

ApiResponse RhythmRegistry::stop(const RhythmDeviceReq& record) {
  const std::uint16_t vid = id_or_zero(record.vid), pid = id_or_zero(record.pid);
  const std::string key = rhythm_device_id(vid, pid, record.kb_name.value_or(""));
  std::unique_lock registry(mutex_);
  const auto it = entries_.find(key);
  // The key is unknown; this includes keys built from an unparsable id.
  if (it == entries_.end()) return {400, "No running music rhythm found for device " + key, nullptr};
  const std::shared_ptr<RhythmEntry> entry = it->second;
  // Marked under the registry before the stop, so the run's end_run sees it.
  if (clears_on_stop(vid, pid)) entry->clear_when_ended = true;
  // A run that overstays stays listed as stopping, and the stop answers 500 while that run keeps
  // going.
  if (!stop_entry(registry, key, entry)) return {500, "Music rhythm still stopping for device " + key, nullptr};
  return {200, "Music rhythm stopped for device " + key, nullptr};
}

ApiResponse RhythmRegistry::stop_all() {
  struct Stopping {
    std::string key;
    std::shared_ptr<RhythmEntry> entry;
    std::shared_ptr<RunHandle> handle;
    Clock::time_point deadline{};
    bool ended = true;
  };
  std::vector<Stopping> found;
  // One deadline for all: the runs end side by side, so the answer waits one stop's bound,
  // and none past an earlier stop's.
  const Clock::time_point deadline = stop_deadline();
  std::unique_lock registry(mutex_);
  for (const auto& [key, entry] : entries_) {
    Stopping& run = found.emplace_back(Stopping{key, entry, ask_to_stop(*entry, deadline)});
    run.deadline = *entry->stop_by;
    // A cancelled run is counted as ended at once, without any wait.
    run.ended = !run.handle || run.handle->cancel();  // a run that has not begun never will
  }
  registry.unlock();
  // The waits run one after another but share one deadline, so the whole loop waits at most one
  // bound.
  for (Stopping& run : found) run.ended = run.ended || run.handle->wait_until(run.deadline);
  registry.lock();
  std::vector<std::string> still_stopping;
  for (const Stopping& run : found) {
    if (run.ended)
      remove_if_same(run.key, run.entry);
    else
      still_stopping.push_back(run.key);
  }
  registry.unlock();
  const std::string n = std::to_string(found.size());
  if (still_stopping.empty()) return {200, "Stopped all " + n + " music rhythm instances", nullptr};
  // Sorted for a stable message, e.g. three runs with one stuck give "Stopped 2 of 3 music rhythm
  // instances; still stopping: " and that key.
  std::sort(still_stopping.begin(), still_stopping.end());
  std::string msg = "Stopped " + std::to_string(found.size() - still_stopping.size()) + " of " + n +
                    " music rhythm instances; still stopping: ";
  for (std::size_t i = 0; i < still_stopping.size(); ++i) msg += (i == 0 ? "" : ", ") + still_stopping[i];
  return {500, std::move(msg), json_text({{"stopping_devices", std::move(still_stopping)}})};
}

// The caller holds the registry; the result lists the keys whose entries pass the given test.
std::vector<std::string> RhythmRegistry::device_ids(bool (*listed)(const RhythmEntry&)) const {
  std::vector<std::string> ids;
  for (const auto& [key, entry] : entries_) {
    if (listed(*entry)) ids.push_back(key);
  }
  return ids;
}

ApiResponse RhythmRegistry::status() {
  std::size_t total = 0;
  std::vector<std::string> running, stopping;
  {
    std::lock_guard registry(mutex_);
    total = entries_.size();
    running = device_ids([](const RhythmEntry& entry) { return entry.running.load(); });
    stopping = device_ids([](const RhythmEntry& entry) { return entry.stopping(); });
  }
  nlohmann::ordered_json status{{"total_devices", total}, {"running_devices", std::move(running)}};
  // stopping_devices appears only when the list is not empty, e.g.
  // {"total_devices":1,"running_devices":["4660_22136_kb"]}.
  if (!stopping.empty()) status["stopping_devices"] = std::move(stopping);
  return {200, "Success", json_text(status)};
}

ApiResponse RhythmRegistry::device_status(const RhythmDeviceReq& record) {
  const std::string key = rhythm_device_id(id_or_zero(record.vid), id_or_zero(record.pid), record.kb_name.value_or(""));
  bool running = false, stopping = false;
  {
    std::lock_guard registry(mutex_);
    const auto it = entries_.find(key);
    // An unknown key answers 200 with is_running false, not an error.
    running = it != entries_.end() && it->second->running.load();
    stopping = it != entries_.end() && it->second->stopping();
  }
  nlohmann::ordered_json status{{"device_id", key}, {"is_running", running}};
  if (stopping) status["is_stopping"] = true;
  return {200, "Success", json_text(status)};
}

RhythmRegistry& rhythm_registry() {
  // Never destroyed: runs and clean-up tasks on the pool may outlive static destruction.
  static auto* const registry = new std::shared_ptr<RhythmRegistry>(std::make_shared<RhythmRegistry>());
  return **registry;
}

}  // namespace korvelServe::handler::ryhthm
