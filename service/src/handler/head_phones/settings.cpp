// The headphone routes that change or read single settings, and the one that closes every
// session.
#include "handler/head_phones/head_phones.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "handler/head_phones/headset_road.h"
#include "handler/head_phones/volume_tables.h"
#include "os/file_kind.h"
#include "utils/common/float_to_int.h"
#include "utils/common/records.h"

namespace korvelServe::handler::head_phones {
namespace {

namespace ab = service::ab::ab_vlor;

constexpr std::int32_t kOk = 200;
constexpr std::int32_t kRefused = 400;
constexpr std::uint8_t kSpeaker = 1;
constexpr std::string_view kVolumeLevel = "VolumeLevel";
constexpr std::int32_t kAllChannels = -1;
constexpr std::int32_t kNotRead = -1;
constexpr std::string_view kNoRegularFile = "the file path names no regular file";

ApiResponse success(nlohmann::ordered_json data = nullptr) { return {kOk, "", std::move(data)}; }

ApiResponse refused(std::string_view prefix, std::string_view why) {
  return {kRefused, std::string(prefix) + std::string(why), nullptr};
}

struct IntWrite {
  std::string name;
  std::int32_t value;
};

// Writes the run in order, or none of it: each property is read before the run, the run stops
// at the first refused write, and what was written before it gets its old value back. Nothing
// on success, else why it was refused and what could not be put back (its old value unread,
// or the put-back refused too).
class AllOrNothing {
 public:
  AllOrNothing(const os::DynamicLibrary& lib, const AudioEndpointId& endpoint) : lib_(lib), endpoint_(endpoint) {}

  std::optional<std::string> write(const std::vector<IntWrite>& run) {
    for (const auto& w : run)
      if (!before_.contains(w.name)) before_.emplace(w.name, ab::get_property_int(lib_, endpoint_, w.name));
    for (const auto& w : run) {
      const auto call = ab::set_property_int(lib_, endpoint_, w.name, w.value);
      if (!call.ok) return std::string(ab::failure_text(call)) + put_back();
      if (std::find(written_.begin(), written_.end(), w.name) == written_.end()) written_.push_back(w.name);
    }
    return std::nullopt;
  }

 private:
  // "; not put back: <name> (<why>), ..." for what stays changed, or nothing.
  std::string put_back() {
    std::string kept;
    for (auto name = written_.rbegin(); name != written_.rend(); ++name) {
      const auto& old = before_.at(*name);
      std::string why;
      if (!old.read)
        why = "unread: " + std::string(ab::failure_text(old));
      else if (const auto call = ab::set_property_int(lib_, endpoint_, *name, old.value); !call.ok)
        why = std::string(ab::failure_text(call));
      if (!why.empty()) kept += (kept.empty() ? "" : ", ") + *name + " (" + why + ")";
    }
    return kept.empty() ? std::string() : "; not put back: " + kept;
  }

  const os::DynamicLibrary& lib_;
  const AudioEndpointId& endpoint_;
  std::map<std::string, ab::SdkValue<std::int32_t>> before_;
  std::vector<std::string> written_;  // in the order of their first write
};

// A list names each channel once at most, so it is never longer than the channels there are:
// one write a channel, and a request never holds the headset for more. Why not, or nothing.
std::optional<std::string> channel_list_fault(const std::vector<VSShiftReq>& items) {
  if (items.size() > kShiftChannels) return "a list of more than " + std::to_string(kShiftChannels) + " items";
  std::array<bool, kShiftChannels + 1> named{};
  for (const auto& item : items) {
    if (channel_word(item.value).empty()) continue;
    if (named[item.value]) return "channel " + std::to_string(item.value) + " is given twice";
    named[item.value] = true;
  }
  return std::nullopt;
}

std::int32_t float_bits(float value) {
  std::int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Why nothing can play from the path, found before the SDK is called: the SDK opens the file while
// every headset request waits for it (a FIFO would hold them all until someone writes to it), and
// after a play, even one the binding refuses, they all wait out its pause.
std::optional<std::string_view> unplayable(const std::string& path) {
  if (path.find('\0') != std::string::npos) return ab::kPathWithNul;
  if (os::file_kind(path) == os::FileKind::other) return kNoRegularFile;
  return std::nullopt;
}

}  // namespace

void set_property(const http::Request& request, http::Response& response) {
  auto record = read_form_record<PropertyReq>(request);
  if (!record)
    return render_json(response, ApiResponse{kRefused, form_refusal("Invalid JSON", record.error()), nullptr});
  const PropertyReq& req = *record;
  on_endpoint(response, req.vid, req.pid, req.device_type, nullptr, [&](const auto& lib, const auto& endpoint) {
    ab::SdkCall call;
    if (req.pro_str == kVolumeLevel) {
      const std::int32_t step = std::clamp(saturating_i32(req.pro_val), 0, 100);
      const float level = step_to_level(req.pid, req.device_type, step);
      call = ab::set_property_channel_volume(lib, endpoint, kVolumeLevel, kAllChannels, float_bits(level));
    } else {
      call = ab::set_property_int(lib, endpoint, req.pro_str, saturating_i32(req.pro_val));
    }
    return call.ok ? success() : refused("Set property failed: ", ab::failure_text(call));
  });
}

void get_property(const http::Request& request, http::Response& response) {
  auto record = read_form_record<PropertyReq>(request);
  // A name with a NUL cannot reach the SDK; answering a value for it would pass a failure as a reading.
  if (!record)
    return render_json(response, ApiResponse{kRefused, form_refusal("Invalid Parameter", record.error()), 0});
  if (record->pro_str.find('\0') != std::string::npos)
    return render_json(response, ApiResponse{kRefused, "Invalid Parameter", 0});
  const PropertyReq& req = *record;
  on_endpoint(response, req.vid, req.pid, req.device_type, 0, [&](const auto& lib, const auto& endpoint) {
    if (req.pro_str == kVolumeLevel) {
      const auto level = ab::get_property_float_array_with_input(lib, endpoint, kVolumeLevel, {kAllChannels});
      if (!level.read || level.value.empty()) return success(kNotRead);
      return success(level_to_step(req.pid, req.device_type, level.value.front()));
    }
    const auto value = ab::get_property_int(lib, endpoint, req.pro_str);
    return success(value.read ? value.value : kNotRead);
  });
}

void set_eq(const http::Request& request, http::Response& response) {
  auto record = read_form_record<EqReq>(request);
  if (!record)
    return render_json(response, ApiResponse{kRefused, form_refusal("Invalid Parameter", record.error()), nullptr});
  const EqReq& req = *record;
  const std::int32_t bands[] = {req.eq1, req.eq2, req.eq3, req.eq4, req.eq5,
                                req.eq6, req.eq7, req.eq8, req.eq9, req.eq10};
  on_endpoint(response, req.vid, req.pid, kSpeaker, nullptr, [&](const auto& lib, const auto& endpoint) {
    std::vector<IntWrite> run;
    for (std::size_t i = 0; i < std::size(bands); ++i) run.push_back({"EQ_Slider" + std::to_string(i + 1), bands[i]});
    const auto failure = AllOrNothing(lib, endpoint).write(run);
    return failure ? refused("Set EQ failed: ", *failure) : success();
  });
}

void set_vsshift(const http::Request& request, http::Response& response) {
  constexpr std::string_view kInvalid = "Invalid Parameter:";
  auto record = read_form_record<VsShiftDataReq>(request);
  if (!record)
    return render_json(response, ApiResponse{kRefused, std::string(kInvalid) + record.error().text, nullptr});
  const VsShiftDataReq& req = *record;
  on_endpoint(response, req.vid, req.pid, kSpeaker, nullptr, [&](const auto& lib, const auto& endpoint) {
    const auto items = read_vsshift_list(req.data);
    if (!items) return ApiResponse{kRefused, std::string(kInvalid) + items.error(), nullptr};
    if (const auto fault = channel_list_fault(*items))
      return ApiResponse{kRefused, std::string(kInvalid) + *fault, nullptr};
    std::vector<IntWrite> run;
    auto written = nlohmann::ordered_json::array();
    for (const auto& item : *items) {
      const std::string_view word = channel_word(item.value);
      if (word.empty()) continue;
      const std::string prefix = "SS_" + std::string(word);
      run.push_back({prefix + "_ANGLE", item.angle});
      run.push_back({prefix + "_DIST", item.dist});
      written.push_back(vsshift_info(item.value, item.angle, item.dist));
    }
    const auto failure = AllOrNothing(lib, endpoint).write(run);
    return failure ? refused("Set vsshift failed: ", *failure) : success(std::move(written));
  });
}

void speaker_test(const http::Request& request, http::Response& response) {
  auto record = read_form_record<SpeakerTestReq>(request);
  if (!record)
    return render_json(response, ApiResponse{kRefused, form_refusal("Invalid JSON", record.error()), nullptr});
  const SpeakerTestReq& req = *record;
  if (const auto why = unplayable(req.file_path)) return render_json(response, refused("Play audio failed: ", *why));
  on_endpoint(response, req.vid, req.pid, kSpeaker, nullptr, [&](const auto& lib, const auto& endpoint) {
    const auto played = ab::play_audio(lib, endpoint, req.file_path, req.pos);
    if (played.ok) return success();
    return refused("Play audio failed: ", ab::failure_text(played));
  });
}

void destory_sdk(const http::Request&, http::Response& response) {
  ab::SdkRegistry::shared().destroy_all();
  render_json(response, ApiResponse{kOk, "Success", nullptr});
}

}  // namespace korvelServe::handler::head_phones
