// The Brisel routes: each request loads the second headset SDK, reads the first device's
// record, changes or answers fields of it, and releases the SDK again.
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "handler/brisel/brisel.h"
#include "service/zarn/yar_driver/device_api.h"
#include "utils/common/envelope.h"
#include "utils/common/float_to_int.h"
#include "utils/common/records.h"

namespace korvelServe::handler::brisel {
namespace {

using service::zarn::yar_driver::DeviceApi;
using service::zarn::yar_driver::DeviceApiStatus;
using service::zarn::yar_driver::DeviceInfoRecord;
using service::zarn::yar_driver::DevicePropertyGroup;
using service::zarn::yar_driver::InitFailure;
using service::zarn::yar_driver::MissingExport;
using service::zarn::yar_driver::SdkOutcome;
using Json = nlohmann::json;

// These fill the code field of the answer body and are not an HTTP status.
constexpr std::int32_t kOk = 200;
constexpr std::int32_t kBadRequest = 400;
constexpr std::int32_t kDeviceFailure = 500;

// Record offsets of the device's fields.
constexpr std::size_t kEqBands = 900;
// The EQ block runs from kEqBands up to this offset: ten band bytes, then 22 more that set_eq
// zeroes.
constexpr std::size_t kEqBlockEnd = 932;
// Eight speaker-shift volumes start here, at offsets 49 to 56.
constexpr std::size_t kShiftVolumes = 49;

struct Answer {
  std::int32_t code;
  std::string msg;
  // data stays null in answers that carry none, so the rendered body still has a "data" key.
  Json data = nullptr;
};

// An answer, or none at all when the SDK lacks an export the request needed.
using Outcome = std::optional<Answer>;

Answer failure(std::int32_t code, std::string msg) { return {code, std::move(msg)}; }
Answer success(Json data = nullptr) { return {kOk, "Success", std::move(data)}; }

// pro_str, record offset, four bytes (else one)
struct Field {
  std::string_view name;
  std::size_t offset;
  bool wide;
};

// The properties of device type 1; every one is a single byte.
constexpr Field kSpeakerFields[] = {
    {"mute", 43, false},        {"mainVol", 40, false},     {"leftVol", 41, false},
    {"rightVol", 42, false},    {"roomTyp", 46, false},     {"eqOn_Off", 66, false},
    {"virtual_7_1", 33, false}, {"fieldOn_Off", 47, false}, {"effect3DOn_Off", 65, false},
};

// The properties of device type 2; inVol, outVol and enc_coef are four bytes wide, the rest one
// byte.
constexpr Field kMicrophoneFields[] = {
    {"inVol", 8, true},       {"outVol", 12, true},     {"enc_coef", 16, true},    {"magicOn_Off", 20, false},
    {"magicType", 21, false}, {"encOn_Off", 23, false}, {"muteOn_Off", 24, false}, {"moniOn_Off", 27, false},
};

// key, record offset, four bytes (else one)
struct InfoField {
  const char* key;
  std::size_t offset;
  bool wide;
};
// The fields that get_info reports, taking speaker and microphone offsets from the same record.
constexpr InfoField kInfoFields[] = {
    {"eq_enabled", 66, false},
    {"vlor_surround_enabled", 33, false},
    {"vlor_surround_size", 46, false},
    {"space_effect_enabled", 65, false},
    {"speaker_mute", 43, false},
    {"speaker_volume", 40, false},
    {"speaker_left_volume", 41, false},
    {"speaker_right_volume", 42, false},
    {"mic_magic_enabled", 20, false},
    {"mic_magic_mode", 21, false},
    {"mic_mute", 24, false},
    {"mic_noice_enabled", 23, false},
    {"mic_noice_level", 16, true},
    {"mic_volume", 8, true},
    {"mic_listen_volume", 12, true},
    {"vsshift_enabled", 47, false},
    {"vsshift_type", 48, false},
};

// A wide field is read with i32 at the offset, any other with i8.
std::int32_t value_at(const DeviceInfoRecord& record, std::size_t offset, bool wide) {
  return wide ? record.i32(offset) : record.i8(offset);
}

// The field a property name names in the device type's table, or the refusal.
struct FieldLookup {
  // field is null exactly when refusal is set.
  const Field* field = nullptr;
  DevicePropertyGroup group = DevicePropertyGroup::Speaker;
  std::optional<Answer> refusal;
};

template <std::size_t N>
const Field* find_field(const Field (&table)[N], std::string_view name) {
  // A linear search; the first entry with the name wins.
  for (const auto& field : table)
    if (field.name == name) return &field;
  return nullptr;
}

// group stays Speaker unless the type is 2. For example, type 2 with "inVol" gives offset 8, wide,
// Microphone group; type 3 is always refused.
FieldLookup lookup_field(std::uint8_t device_type, std::string_view name) {
  FieldLookup lookup;
  if (device_type == 1) {
    lookup.field = find_field(kSpeakerFields, name);
    if (!lookup.field) lookup.refusal = failure(kBadRequest, "Unknown property for speaker");
  } else if (device_type == 2) {
    lookup.group = DevicePropertyGroup::Microphone;
    lookup.field = find_field(kMicrophoneFields, name);
    if (!lookup.field) lookup.refusal = failure(kBadRequest, "Unknown property for microphone");
  } else {
    lookup.refusal = failure(kBadRequest, "Invalid device type");
  }
  return lookup;
}

// Hands the group's block to the SDK and answers by its status.
Outcome commit(DeviceApi& api, DevicePropertyGroup group, std::string_view failure_prefix) {
  // A missing setter export gives no answer, and serve then abandons the response; otherwise the
  // status text is appended to the prefix.
  const auto outcome = api.device_api_set_property(group);
  if (std::holds_alternative<MissingExport>(outcome)) return std::nullopt;
  const auto& status = std::get<DeviceApiStatus>(outcome);
  if (status.success()) return success();
  return failure(kDeviceFailure, std::string(failure_prefix) + status.text());
}

using Step = std::function<Outcome(DeviceApi&, DeviceInfoRecord&)>;

// Load, initialise, check the record, run the step, release: the road of every route. Every request
// works on the first device and writes back a whole group read at its start: the routes' family
// runs one request at a time (handler/mod/routes.cpp), from the read to the write.
Outcome on_device(const Step& step) {
  auto loaded = DeviceApi::device_api_load();
  // loaded holds either the load error's text or the API.
  if (auto* error = std::get_if<std::string>(&loaded))
    return failure(kDeviceFailure, "Failed to create DeviceApi: " + *error);
  DeviceApi& api = std::get<DeviceApi>(loaded);
  Outcome outcome;
  const auto init = api.device_api_init();
  // A missing init export yields no answer, but release below still runs.
  if (std::holds_alternative<MissingExport>(init))
    outcome = std::nullopt;
  else if (const auto& failed = std::get<std::optional<InitFailure>>(init))
    outcome = failure(kDeviceFailure, "Failed to initialize device: " + failed->text());
  else if (DeviceInfoRecord* record = api.held_record(); record == nullptr)
    outcome = failure(kDeviceFailure, "Failed to get device info");
  else
    outcome = step(api, *record);
  // Release runs whatever came before; a missing release export discards even a finished answer.
  if (std::holds_alternative<MissingExport>(api.device_api_release())) return std::nullopt;
  return outcome;
}

template <typename Record>
void serve(const http::Request& request, http::Response& response,
           const std::function<Outcome(const Record&, DeviceApi&, DeviceInfoRecord&)>& step) {
  // A form that does not parse gets a 400 answer without the SDK being loaded.
  auto record = read_form_record<Record>(request);
  Outcome outcome =
      record ? on_device([&](DeviceApi& api, DeviceInfoRecord& device) { return step(*record, api, device); })
             : failure(kBadRequest, form_refusal("Invalid request data", record.error()));
  // With no outcome nothing is rendered and the response is marked abandoned.
  if (!outcome) {
    response.abandoned = true;
    return;
  }
  render_json(response, Json{{"code", outcome->code}, {"msg", outcome->msg}, {"data", outcome->data}});
}

Json device_info(const DeviceReq& req, const DeviceInfoRecord& record) {
  Json info;
  info["product_name"] = "Korvel Brisel V2";
  // vid and pid echo the request's, null when it gave none.
  info["vid"] = req.vid ? Json(*req.vid) : Json(nullptr);
  info["pid"] = req.pid ? Json(*req.pid) : Json(nullptr);
  for (const auto& field : kInfoFields) info[field.key] = value_at(record, field.offset, field.wide);
  info["eq"] = Json::array();
  // The ten EQ bands are bytes 900 to 909; the eight shift volumes follow from offset 49.
  for (std::size_t i = 0; i < 10; ++i) info["eq"].push_back(record.i8(kEqBands + i));
  info["vsshift"] = Json::array();
  for (std::size_t i = 0; i < 8; ++i) info["vsshift"].push_back(record.i8(kShiftVolumes + i));
  return info;
}

}  // namespace

void get_info(const http::Request& request, http::Response& response) {
  serve<DeviceReq>(request, response, [](const DeviceReq& req, DeviceApi&, DeviceInfoRecord& record) -> Outcome {
    return success(device_info(req, record));
  });
}

void set_property(const http::Request& request, http::Response& response) {
  serve<PropertyReq>(request, response,
                     [](const PropertyReq& req, DeviceApi& api, DeviceInfoRecord& record) -> Outcome {
                       // The property name is looked up in the table of the request's device type,
                       // and a refusal is answered as it stands.
                       const auto lookup = lookup_field(req.device_type, req.pro_str);
                       if (lookup.refusal) return lookup.refusal;
                       // pro_val is narrowed by saturating_i32 or clamped_i8 according to the
                       // field's width before it is written.
                       if (lookup.field->wide)
                         record.set_i32(lookup.field->offset, saturating_i32(req.pro_val));
                       else
                         record.set_i8(lookup.field->offset, clamped_i8(req.pro_val));
                       // The whole group goes back to the SDK, including fields unchanged since
                       // the record was read.
                       return commit(api, lookup.group, "Failed to set property: ");
                     });
}

void get_property(const http::Request& request, http::Response& response) {
  serve<PropertyReq>(request, response, [](const PropertyReq& req, DeviceApi&, DeviceInfoRecord& record) -> Outcome {
    const auto lookup = lookup_field(req.device_type, req.pro_str);
    if (lookup.refusal) return lookup.refusal;
    // The value comes from the record held after init; the SDK is not asked again.
    return success(value_at(record, lookup.field->offset, lookup.field->wide));
  });
}

void set_eq(const http::Request& request, http::Response& response) {
  serve<EqReq>(request, response, [](const EqReq& req, DeviceApi& api, DeviceInfoRecord& record) -> Outcome {
    const std::int32_t bands[] = {req.eq1, req.eq2, req.eq3, req.eq4, req.eq5,
                                  req.eq6, req.eq7, req.eq8, req.eq9, req.eq10};
    // The block's 32 bytes are zeroed first, so the bytes after the ten bands go back as zero.
    for (std::size_t offset = kEqBands; offset < kEqBlockEnd; ++offset) record.set_i8(offset, 0);
    // static_cast keeps only the low byte of each band, with no clamping as set_property has.
    for (std::size_t i = 0; i < std::size(bands); ++i) record.set_i8(kEqBands + i, static_cast<std::int8_t>(bands[i]));
    return commit(api, DevicePropertyGroup::Eq, "Failed to set EQ: ");
  });
}

void set_vsshift(const http::Request& request, http::Response& response) {
  serve<VolumesReq>(request, response, [](const VolumesReq& req, DeviceApi& api, DeviceInfoRecord& record) -> Outcome {
    const std::int32_t volumes[] = {req.vol1, req.vol2, req.vol3, req.vol4, req.vol5, req.vol6, req.vol7, req.vol8};
    for (std::size_t i = 0; i < std::size(volumes); ++i)
      record.set_i8(kShiftVolumes + i, static_cast<std::int8_t>(volumes[i]));
    // The shift volumes are written back with the Speaker group.
    return commit(api, DevicePropertyGroup::Speaker, "Failed to set volume: ");
  });
}

}  // namespace korvelServe::handler::brisel
