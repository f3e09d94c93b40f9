// Everything the client shows about one headset, read endpoint by endpoint.
#include "handler/head_phones/head_phones.h"

#include "handler/head_phones/headset_road.h"
#include "handler/head_phones/volume_tables.h"
#include "utils/common/records.h"

namespace korvelServe::handler::head_phones {
namespace {

namespace ab = service::ab::ab_vlor;
using Json = nlohmann::ordered_json;

// 401: no speaker endpoint matched the IDs; 402: eq_enabled read as -1.
constexpr std::int32_t kOk = 200;
constexpr std::int32_t kNoSpeaker = 401;
constexpr std::int32_t kEqUnread = 402;
// The product IDs the reads branch on; any other PID gets only the common reads.
constexpr std::int32_t kProTamsin = 0x10BB;
constexpr std::int32_t kTamsin = 0x10BD;
// Substrings of the instance ID that mark an endpoint as speaker or microphone.
constexpr std::string_view kSpeakerFragment = "0.0.0.00000000";
constexpr std::string_view kMicrophoneFragment = "0.0.1.00000000";

// answer key, SDK property
struct PropertyRead {
  const char* key;
  const char* property;
};

// The answer's keys in their order; eq and vsshift are lists, the rest start as null.
constexpr const char* kInfoKeys[] = {
    "product_name",
    "vid",
    "pid",
    "eq_enabled",
    "eq",
    "vlor_surround_enabled",
    "vlor_surround_mode",
    "vlor_surround_size",
    "vlor_brilliant_enabled",
    "vlor_brilliant_level",
    "vlor_voliceclarity_enabled",
    "vlor_voliceclarity_level",
    "vlor_voliceclarity_noiseupp",
    "vlor_virtualbase_enabled",
    "vlor_virtualbase_level",
    "vlor_virtualbase_cut",
    "vlor_aivolume_enabled",
    "vlor_aivolume_level",
    "vlor_aivolume_mode",
    "vlor_singfx_keyshift_enable",
    "vlor_singfx_keyshift_level",
    "vlor_singfx_vocalcancel_enable",
    "vlor_singfx_vocalcancel_level",
    "vlor_surround_expansion",
    "speaker_mute",
    "speaker_volume",
    "mic_magic_enabled",
    "mic_magic_mode",
    "mic_mute",
    "mic_noice_enabled",
    "mic_noice_level",
    "mic_volume",
    "mic_echo_enabled",
    "mic_echo_level",
    "env_enabled",
    "env_mode",
    "env_roomsize",
    "vsshift",
    "vsshift_enabled",
};

// Read only for kProTamsin speakers.
constexpr PropertyRead kProTamsinSpeaker[] = {
    {"vlor_surround_enabled", "Enable_HALVOR_HPSPK_LFX"},
    {"vlor_surround_mode", "HALVOR_HPSPK_MODE"},
    {"vlor_surround_size", "HALVOR_HPSPK_ROOMSIZE"},
    {"vlor_brilliant_enabled", "Enable_AUDIOBRILLIANT_LFX"},
    {"vlor_brilliant_level", "AUDIOBRILLIANT_LEVEL"},
    {"vlor_voliceclarity_enabled", "Enable_VOICECLARITY_LFX"},
    {"vlor_voliceclarity_level", "VOICECLARITY_LEVEL"},
    {"vlor_voliceclarity_noiseupp", "VOICECLARITY_NOISESUPP_LEVEL"},
    {"vlor_virtualbase_enabled", "Enable_VIRTUALBASS_LFX"},
    {"vlor_virtualbase_level", "VIRTUALBASS_Level"},
    {"vlor_virtualbase_cut", "VIRTUALBASS_CutOffFrequency"},
    {"vlor_aivolume_enabled", "Enable_ADAPTIVEVOLUME_GFX"},
    {"vlor_aivolume_level", "ADAPTIVEVOLUME_LEVEL"},
    {"vlor_aivolume_mode", "ADAPTIVEVOLUME_MODE"},
};

// Read only for kTamsin speakers, before their speaker-shift channels.
constexpr PropertyRead kTamsinSpeaker[] = {
    {"vlor_singfx_keyshift_enable", "Enable_KEYSHIFT_GFX"},
    {"vlor_singfx_keyshift_level", "KEYSHIFT_LEVEL"},
    {"vlor_singfx_vocalcancel_enable", "Enable_VOCALCANCEL_GFX"},
    {"vlor_singfx_vocalcancel_level", "VOCALCANCEL_LEVEL"},
    {"env_enabled", "Enable_RFX_GFX"},
    {"env_mode", "RFX_ENVIRONMENT"},
    {"env_roomsize", "RFX_ROOMSIZE"},
    {"vlor_surround_expansion", "Enable_Channel_COPY_LFX"},
    {"vsshift_enabled", "Enable_SS_LFX"},
};

// Read on every matched microphone endpoint, before the model's own reads.
constexpr PropertyRead kMicrophoneCommon[] = {
    {"mic_magic_enabled", "Enable_MAGICVOICE"},
    {"mic_magic_mode", "MagicVoice_Selection"},
    {"mic_mute", "MutingState"},
};
constexpr PropertyRead kProTamsinMicrophone[] = {{"mic_noice_enabled", "NR_Enable"}, {"mic_noice_level", "NR_Level"}};
constexpr PropertyRead kTamsinMicrophone[] = {{"mic_echo_enabled", "Enable_MICECHO"},
                                              {"mic_echo_level", "MICECHO_Level"}};

// eq starts as ten zeros, so read_speaker can fill it by index.
Json empty_info() {
  Json info;
  for (const char* key : kInfoKeys) info[key] = nullptr;
  info["eq"] = Json(std::vector<std::int32_t>(10, 0));
  info["vsshift"] = Json::array();
  return info;
}

// Builds one answer across all the session's endpoints; state carries over between read_endpoint
// calls, so a later matching endpoint overwrites keys an earlier one set.
class InfoReader {
 public:
  InfoReader(const os::DynamicLibrary& lib, std::int32_t vid, std::int32_t pid) : lib_(lib), vid_(vid), pid_(pid) {}

  void read_endpoint(const AudioEndpointId& endpoint) {
    // Set first because read and read_level use it.
    endpoint_ = &endpoint;
    const auto identity = ab::read_identity(lib_, endpoint);
    // has_ids notes failed reads in unread_; an endpoint without the IDs is skipped.
    if (!ab::has_ids(identity, vid_, pid_, unread_)) return;
    // Set before the instance read, so a headset with matching IDs counts as listed even if its
    // instance ID cannot be read.
    headset_listed_ = true;
    if (!unread_.read(ab::kInstanceId, identity.instance)) return;
    if (identity.instance.value.find(kSpeakerFragment) != std::string::npos)
      read_speaker();
    else if (identity.instance.value.find(kMicrophoneFragment) != std::string::npos)
      read_microphone();
  }

  // Without a speaker the msg names the first identifying read that failed, if one did.
  SessionAnswer answer() && {
    // vid is set only in read_speaker, so a headset with only a microphone endpoint still answers
    // 401.
    if (info_["vid"].is_null()) return {ApiResponse{kNoSpeaker, unread_.text(), nullptr}, headset_listed_};
    const bool eq_unread = info_["eq_enabled"] == -1;
    return ApiResponse{eq_unread ? kEqUnread : kOk, "", std::move(info_)};
  }

 private:
  // The value field is taken whether or not the read succeeded.
  std::int32_t read(const char* property) const { return ab::get_property_int(lib_, *endpoint_, property).value; }

  template <std::size_t N>
  void read_all(const PropertyRead (&reads)[N]) {
    for (const auto& r : reads) info_[r.key] = read(r.property);
  }

  // The volume level in dB; an unreadable one nulls the key and counts as 0 dB.
  float read_level(const char* volume_key) {
    // The array read is given the single input -1, and only its first value is used.
    const auto level = ab::get_property_float_array_with_input(lib_, *endpoint_, "VolumeLevel", {-1});
    if (level.read && !level.value.empty()) return level.value.front();
    info_[volume_key] = nullptr;
    return 0.0f;
  }

  void read_speaker() {
    info_["vid"] = vid_;
    info_["pid"] = pid_;
    info_["eq_enabled"] = read("Enable_EQ_GFX");
    // EQ_Slider1 to EQ_Slider10 fill eq[0] to eq[9].
    for (int band = 1; band <= 10; ++band) info_["eq"][band - 1] = read(("EQ_Slider" + std::to_string(band)).c_str());
    info_["speaker_mute"] = read("MutingState");
    if (pid_ == kProTamsin) {
      read_volume_step_after(kProTamsinSpeaker, "Korvel Tamsin Pro/Pro Max");
    } else if (pid_ == kTamsin) {
      read_volume_step_after(kTamsinSpeaker, "Korvel Tamsin");
      read_speaker_shift();
    } else {
      // For other PIDs the level is read and discarded, so speaker_volume stays null.
      read_level("speaker_volume");
    }
  }

  // The level is read before the model's own properties, and turned into a step after them.
  template <std::size_t N>
  void read_volume_step_after(const PropertyRead (&reads)[N], const char* product_name) {
    const float level = read_level("speaker_volume");
    read_all(reads);
    info_["product_name"] = product_name;
    // The step overwrites any null read_level set, so a failed read shows the step for 0 dB.
    info_["speaker_volume"] = step_in_table(*info_table(pid_, false), level);
  }

  void read_speaker_shift() {
    for (std::uint32_t channel = 1; channel <= kShiftChannels; ++channel) {
      // Channel 3, for example, reads SS_LF_DIST and SS_LF_ANGLE.
      const std::string prefix = "SS_" + std::string(channel_word(channel));
      const std::int32_t dist = read((prefix + "_DIST").c_str());
      const std::int32_t angle = read((prefix + "_ANGLE").c_str());
      // Entries are appended, so every matching speaker endpoint adds eight more.
      info_["vsshift"].push_back(vsshift_info(channel, angle, dist));
    }
  }

  void read_microphone() {
    read_all(kMicrophoneCommon);
    const float level = read_level("mic_volume");
    if (pid_ == kProTamsin)
      read_all(kProTamsinMicrophone);
    else if (pid_ == kTamsin)
      read_all(kTamsinMicrophone);
    // Without a table for the PID, mic_volume keeps the null it started with or that read_level
    // set.
    if (const LevelTable* table = info_table(pid_, true)) info_["mic_volume"] = step_in_table(*table, level);
  }

  const os::DynamicLibrary& lib_;
  const std::int32_t vid_;
  const std::int32_t pid_;
  const AudioEndpointId* endpoint_ = nullptr;
  ab::UnreadNote unread_;
  bool headset_listed_ = false;
  Json info_ = empty_info();
};

}  // namespace

void info(const http::Request& request, http::Response& response) {
  auto record = read_form_record<DeviceReq>(request);
  // A form that does not parse answers 400 without opening a session.
  if (!record) return render_json(response, ApiResponse{400, form_refusal("Invalid Data", record.error()), nullptr});
  // Unlike the other routes, absent IDs are 0 for the endpoint tests too.
  const std::int32_t vid = record->vid.value_or(0);
  const std::int32_t pid = record->pid.value_or(0);
  on_session(response, vid, pid, [&](const SdkSession& session) {
    InfoReader reader(session.library, vid, pid);
    // Every endpoint is visited in the session's order, which decides whose values remain.
    for (const auto& endpoint : session.endpoints) reader.read_endpoint(endpoint);
    return std::move(reader).answer();
  });
}

}  // namespace korvelServe::handler::head_phones
