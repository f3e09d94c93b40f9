// The headphone routes that change or read single settings, and the one that closes every
// session.
#include "handler/head_phones/head_phones.h"

#include <algorithm>
#include <cstring>

#include "handler/head_phones/headset_road.h"
#include "handler/head_phones/volume_tables.h"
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

ApiResponse success(nlohmann::ordered_json data = nullptr) { return {kOk, "", std::move(data)}; }

// Keeps the first failure of a run of writes, so the answer can name it.
struct WriteOutcome {
  std::optional<ab::SdkResult> first_failure;

  void note(const ab::SdkCall& call) {
    if (!call.ok && !first_failure) first_failure = call.result;
  }
  ApiResponse answer(std::string_view failure_prefix, nlohmann::ordered_json data = nullptr) const {
    if (first_failure) return {kRefused, std::string(failure_prefix) + std::string(ab::text_of(*first_failure)), nullptr};
    return success(std::move(data));
  }
};

std::int32_t float_bits(float value) {
  std::int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

void set_property(const http::Request& request, http::Response& response) {
  auto record = read_form_record<PropertyReq>(request);
  if (!record) return render_json(response, ApiResponse{kRefused, "Invalid JSON", nullptr});
  const PropertyReq& req = *record;
  on_endpoint(response, req.vid, req.pid, req.device_type, nullptr, [&](const auto& lib, const auto& endpoint) {
    WriteOutcome outcome;
    if (req.pro_str == kVolumeLevel) {
      const std::int32_t step = std::clamp(saturating_i32(req.pro_val), 0, 100);
      const float level = step_to_level(req.pid, req.device_type, step);
      outcome.note(ab::set_property_channel_volume(lib, endpoint, kVolumeLevel, kAllChannels, float_bits(level)));
    } else {
      outcome.note(ab::set_property_int(lib, endpoint, req.pro_str, saturating_i32(req.pro_val)));
    }
    return outcome.answer("Set property failed: ");
  });
}

void get_property(const http::Request& request, http::Response& response) {
  auto record = read_form_record<PropertyReq>(request);
  // A name with a NUL cannot reach the SDK; answering a value for it would pass a failure as a reading.
  if (!record || record->pro_str.find('\0') != std::string::npos)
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
  if (!record) return render_json(response, ApiResponse{kRefused, "Invalid Parameter", nullptr});
  const EqReq& req = *record;
  const std::int32_t bands[] = {req.eq1, req.eq2, req.eq3, req.eq4, req.eq5, req.eq6, req.eq7, req.eq8, req.eq9, req.eq10};
  on_endpoint(response, req.vid, req.pid, kSpeaker, nullptr, [&](const auto& lib, const auto& endpoint) {
    WriteOutcome outcome;
    for (std::size_t i = 0; i < std::size(bands); ++i)
      outcome.note(ab::set_property_int(lib, endpoint, "EQ_Slider" + std::to_string(i + 1), bands[i]));
    return outcome.answer("Set EQ failed: ");
  });
}

void set_vsshift(const http::Request& request, http::Response& response) {
  constexpr std::string_view kInvalid = "Invalid Parameter:";
  auto record = read_form_record<VsShiftDataReq>(request);
  if (!record) return render_json(response, ApiResponse{kRefused, std::string(kInvalid) + record.error().text, nullptr});
  const VsShiftDataReq& req = *record;
  on_endpoint(response, req.vid, req.pid, kSpeaker, nullptr, [&](const auto& lib, const auto& endpoint) {
    const auto items = read_vsshift_list(req.data);
    if (!items) return ApiResponse{kRefused, std::string(kInvalid) + items.error(), nullptr};
    WriteOutcome outcome;
    auto written = nlohmann::ordered_json::array();
    for (const auto& item : *items) {
      const std::string_view word = channel_word(item.value);
      if (word.empty()) continue;
      const std::string prefix = "SS_" + std::string(word);
      outcome.note(ab::set_property_int(lib, endpoint, prefix + "_ANGLE", item.angle));
      outcome.note(ab::set_property_int(lib, endpoint, prefix + "_DIST", item.dist));
      written.push_back(vsshift_info(item.value, item.angle, item.dist));
    }
    return outcome.answer("Set vsshift failed: ", std::move(written));
  });
}

void speaker_test(const http::Request& request, http::Response& response) {
  auto record = read_form_record<SpeakerTestReq>(request);
  if (!record) return render_json(response, ApiResponse{kRefused, "Invalid JSON", nullptr});
  const SpeakerTestReq& req = *record;
  on_endpoint(response, req.vid, req.pid, kSpeaker, nullptr, [&](const auto& lib, const auto& endpoint) {
    const auto played = ab::play_audio(lib, endpoint, req.file_path, req.pos);
    if (played.ok) return success();
    return ApiResponse{kRefused, "Play audio failed: " + std::string(ab::text_of(played.result)), nullptr};
  });
}

void destory_sdk(const http::Request&, http::Response& response) {
  ab::SdkRegistry::shared().destroy_all();
  render_json(response, ApiResponse{kOk, "Success", nullptr});
}

}  // namespace korvelServe::handler::head_phones
