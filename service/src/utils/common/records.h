// Request records: the typed form bodies of the routes, read with read_form_record.
//
//   auto record = read_form_record<PropertyReq>(request);
//   if (!record) { render_json(response, ApiResponse{400, "Invalid Parameter", 0}); return; }
//   use(record->pro_str, record->pro_val);
//
// A record reads the first value of each of its form keys; fields in std::optional are
// optional (absent stays nullopt), all others required.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "server/message.h"
#include "utils/common/form.h"
#include "utils/common/result.h"

namespace korvelServe {

// Binds a form key to a pointer-to-member of R; T is the member's declared type, which may be a
// std::optional.
template <class R, class T>
struct RecordField {
  std::string_view name;
  T R::*member;
};

// Deduces R and T from the member pointer, so each fields() list is just name and member pairs.
template <class R, class T>
constexpr RecordField<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

struct DeviceReq {
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
  // fields() is constexpr so that field_names and fill_record can expand it at compile time; its
  // order is the order of the missing-field check.
  static constexpr auto fields() { return std::tuple{field("vid", &DeviceReq::vid), field("pid", &DeviceReq::pid)}; }
};

struct PropertyReq {
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
  // A field outside std::optional is required: a read without it fails, so a returned record never
  // keeps this initializer.
  std::uint8_t device_type = 0;
  std::string pro_str;
  // Read with parse_float, which accepts inf and nan and turns out-of-range text into infinity or
  // zero.
  float pro_val = 0;
  static constexpr auto fields() {
    return std::tuple{field("vid", &PropertyReq::vid), field("pid", &PropertyReq::pid),
                      field("device_type", &PropertyReq::device_type), field("pro_str", &PropertyReq::pro_str),
                      field("pro_val", &PropertyReq::pro_val)};
  }
};

struct EqReq {
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
  // Each eqN is required and parsed as a signed 32-bit integer.
  std::int32_t eq1 = 0, eq2 = 0, eq3 = 0, eq4 = 0, eq5 = 0, eq6 = 0, eq7 = 0, eq8 = 0, eq9 = 0, eq10 = 0;
  static constexpr auto fields() {
    return std::tuple{field("vid", &EqReq::vid), field("pid", &EqReq::pid), field("eq1", &EqReq::eq1),
                      field("eq2", &EqReq::eq2), field("eq3", &EqReq::eq3), field("eq4", &EqReq::eq4),
                      field("eq5", &EqReq::eq5), field("eq6", &EqReq::eq6), field("eq7", &EqReq::eq7),
                      field("eq8", &EqReq::eq8), field("eq9", &EqReq::eq9), field("eq10", &EqReq::eq10)};
  }
};

struct VolumesReq {
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
  // Each volN is required and parsed as a signed 32-bit integer.
  std::int32_t vol1 = 0, vol2 = 0, vol3 = 0, vol4 = 0, vol5 = 0, vol6 = 0, vol7 = 0, vol8 = 0;
  static constexpr auto fields() {
    return std::tuple{field("vid", &VolumesReq::vid),   field("pid", &VolumesReq::pid),
                      field("vol1", &VolumesReq::vol1), field("vol2", &VolumesReq::vol2),
                      field("vol3", &VolumesReq::vol3), field("vol4", &VolumesReq::vol4),
                      field("vol5", &VolumesReq::vol5), field("vol6", &VolumesReq::vol6),
                      field("vol7", &VolumesReq::vol7), field("vol8", &VolumesReq::vol8)};
  }
};

struct VsShiftDataReq {
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
  std::string data;  // a JSON list of VSShiftReq: read it with read_vsshift_list
  static constexpr auto fields() {
    return std::tuple{field("vid", &VsShiftDataReq::vid), field("pid", &VsShiftDataReq::pid),
                      field("data", &VsShiftDataReq::data)};
  }
};

struct SpeakerTestReq {
  std::optional<std::int32_t> vid;
  std::optional<std::int32_t> pid;
  // Parsed as uint16, so "65536" fails as too large and "-1" as an invalid digit.
  std::uint16_t pos = 0;
  std::string file_path;
  static constexpr auto fields() {
    return std::tuple{field("vid", &SpeakerTestReq::vid), field("pid", &SpeakerTestReq::pid),
                      field("pos", &SpeakerTestReq::pos), field("file_path", &SpeakerTestReq::file_path)};
  }
};

struct AutoLaunchReq {
  std::string path;
  // Parsed as uint32; a leading "+" is accepted and a minus is an invalid digit.
  std::uint32_t typ = 0;
  static constexpr auto fields() {
    return std::tuple{field("path", &AutoLaunchReq::path), field("typ", &AutoLaunchReq::typ)};
  }
};

struct StartRhythmReq {
  std::string vid;  // hexadecimal text, read by the rhythm handlers
  std::string pid;
  // Absent stays nullopt; when present it takes the key's first value, even an empty one.
  std::optional<std::string> kb_name;
  std::optional<std::int32_t> mode;
  // Each colour channel is a uint8: "256" is too large and "-1" is an invalid digit.
  std::optional<std::uint8_t> r;
  std::optional<std::uint8_t> g;
  std::optional<std::uint8_t> b;
  static constexpr auto fields() {
    return std::tuple{field("vid", &StartRhythmReq::vid),
                      field("pid", &StartRhythmReq::pid),
                      field("kb_name", &StartRhythmReq::kb_name),
                      field("mode", &StartRhythmReq::mode),
                      field("r", &StartRhythmReq::r),
                      field("g", &StartRhythmReq::g),
                      field("b", &StartRhythmReq::b)};
  }
};

struct RhythmDeviceReq {
  std::string vid;
  std::string pid;
  std::optional<std::string> kb_name;
  static constexpr auto fields() {
    return std::tuple{field("vid", &RhythmDeviceReq::vid), field("pid", &RhythmDeviceReq::pid),
                      field("kb_name", &RhythmDeviceReq::kb_name)};
  }
};

// One item of the speaker-shift list carried in VsShiftDataReq::data.
struct VSShiftReq {
  // read_vsshift_list checks the range: value 0 to the uint32 maximum, angle and dist within
  // int32.
  std::uint32_t value = 0;
  std::int32_t angle = 0;
  std::int32_t dist = 0;
  bool operator==(const VSShiftReq&) const = default;
};

// Reads the JSON list of VSShiftReq items ({"value","angle","dist"} objects or [value, angle,
// dist] arrays); the error is a text saying what is wrong.
Result<std::vector<VSShiftReq>, std::string> read_vsshift_list(std::string_view text);

// Conversions of one form value; the error is the conversion's text.
Result<std::int32_t, std::string> parse_form_value(std::string_view text, std::int32_t*);
Result<std::uint8_t, std::string> parse_form_value(std::string_view text, std::uint8_t*);
Result<std::uint16_t, std::string> parse_form_value(std::string_view text, std::uint16_t*);
Result<std::uint32_t, std::string> parse_form_value(std::string_view text, std::uint32_t*);
Result<float, std::string> parse_form_value(std::string_view text, float*);
Result<std::string, std::string> parse_form_value(std::string_view text, std::string*);

// Starts every record error text, followed by the conversion's text or a missing-field note.
inline constexpr std::string_view kDeserializeError = "deserialize error: ";

namespace detail {

// Unwraps a std::optional to the type that is parsed and marks whether the field must appear.
template <class T>
struct FieldType {
  using type = T;
  static constexpr bool required = true;
};
template <class T>
struct FieldType<std::optional<T>> {
  using type = T;
  static constexpr bool required = false;
};

// Collects the names in fields() order into an array, which read_form_record passes to the form
// parser as its keep list.
template <class R>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    R::fields());
}

// Text values move from the form into the record: the form's memory is the record's.
template <class R>
Result<R, FormError> fill_record(Form form) {
  // Value-initialized, so every member starts from its default initializer or zero.
  R record{};
  constexpr auto fields = R::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  // seen[i] marks field i as filled, so a later entry with the same name is not matched again.
  bool seen[count] = {};
  std::optional<FormError> wrong;

  // Each entry is tested against every field in declaration order; index counts the fields as the
  // fold expression visits them.
  for (auto& entry : form) {
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          auto visit = [&](const auto& one) {
            if (!wrong && !seen[index] && one.name == entry.name) {
              seen[index] = true;
              using Member = std::remove_reference_t<decltype(record.*(one.member))>;
              using Value = typename FieldType<Member>::type;
              if constexpr (std::is_same_v<Value, std::string>) {
                // Only the first value is read, and it moves out of the form, which this function
                // owns by value.
                record.*(one.member) = std::move(entry.values.front());
              } else {
                // The null Value pointer picks the overload; an std::optional<std::int32_t> field
                // uses the int32_t one.
                auto converted = parse_form_value(entry.values.front(), static_cast<Value*>(nullptr));
                if (converted)
                  record.*(one.member) = std::move(converted).value();
                else
                  wrong = FormError{FormErrorKind::record, std::string(kDeserializeError) + converted.error()};
              }
            }
            ++index;
          };
          (visit(f), ...);
        },
        fields);
    // Stops at the first bad value, so later entries are not converted.
    if (wrong) return Failure{*wrong};
  }

  std::optional<FormError> missing;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        auto check = [&](const auto& one) {
          using Member = std::remove_reference_t<decltype(record.*(one.member))>;
          // Only required fields are checked; the first unseen one in fields() order is named.
          // E.g. a PropertyReq with neither device_type nor pro_str reports device_type.
          if (!missing && FieldType<Member>::required && !seen[index])
            missing = FormError{FormErrorKind::record,
                                std::string(kDeserializeError) + "missing field `" + std::string(one.name) + "`"};
          ++index;
        };
        (check(f), ...);
      },
      fields);
  if (missing) return Failure{*missing};
  return record;
}

}  // namespace detail

// Reads the request's form body (URL-encoded or multipart) into the record R, keeping of the
// form only the fields R declares.
template <class R>
Result<R, FormError> read_form_record(const http::Request& request) {
  // Static, so the array outlives the span that read_form receives.
  static constexpr auto names = detail::field_names<R>();
  // The names limit the parse to this record's keys and keep the first value of each.
  auto form = read_form(request, FieldNames(names));
  if (!form) return Failure{form.error()};
  // The form is moved in, so fill_record can move text values out of it without copying.
  return detail::fill_record<R>(std::move(form).value());
}

}  // namespace korvelServe
