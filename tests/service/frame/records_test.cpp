/*
 * Checks how HTTP form bodies, url-encoded or multipart, become typed request records: which
 * Content-Type headers are read as forms, how pairs and parts are decoded, the field-count limit,
 * how much memory a read holds, and the exact error texts for bad numbers and missing fields. It
 * also checks read_vsshift_list on JSON-like item lists. Requests come from form_request and
 * urlencoded, and error_of turns a read into its error text. The global operator new and delete at
 * the end of the file send every allocation through malloc and count it in thread_local totals,
 * which only peak_bytes_of switches on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <malloc.h>
#include <cstdlib>
#include <new>

#include "utils/common/float_to_int.h"
#include "utils/common/records.h"

namespace korvelServe {
namespace {

// An empty content type adds no Content-Type header at all, which is how the "" case tests a
// request without one.
http::Request form_request(std::string content_type, std::string body) {
  http::Request request;
  request.method = "POST";
  request.target = "/";
  if (!content_type.empty()) request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  return request;
}

http::Request urlencoded(std::string body) { return form_request("application/x-www-form-urlencoded", std::move(body)); }

template <class R>
std::string error_of(const http::Request& request) {
  // A successful read yields "<ok>", so comparing it with an expected error text fails readably
  // instead of calling error() on a success.
  auto record = read_form_record<R>(request);
  return record ? std::string("<ok>") : record.error().text;
}

TEST(FormContentType, DecidesBetweenFormsAndRefusals) {
  struct Case {
    const char* content_type;
    std::optional<FormErrorKind> error;  // nullopt: read as a form
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", std::nullopt},
      {"APPLICATION/X-WWW-FORM-URLENCODED; charset=UTF-8", std::nullopt},
      {"text/x-www-form-urlencoded", std::nullopt},
      {"multipart/form-data; boundary=xyz", std::nullopt},
      {"Multipart/Form-Data; boundary=\"xyz\"", std::nullopt},
      {"text/form-data", FormErrorKind::not_form_data},
      {"application/json", FormErrorKind::content_type},
      {"text/plain", FormErrorKind::content_type},
      {"", FormErrorKind::content_type},
      {"application/x-www-form-urlencoded\x01", FormErrorKind::content_type},
      {"application/x-www-form-urlencoded; charset=\xC3\xA9", FormErrorKind::content_type},
      {"x-www-form-urlencoded", FormErrorKind::content_type},
      {"application/", FormErrorKind::content_type},
      {"application/x-www-form-urlencoded; charset", FormErrorKind::content_type},
  };
  for (const auto& c : cases) {
    // The body must suit the encoding: a multipart type gets only the closing delimiter "--xyz--",
    // which parses as an empty form, and any other type gets one url-encoded pair. Both spellings
    // of multipart in the table are checked for.
    auto body = std::string(c.content_type).find("multipart") != std::string::npos || std::string(c.content_type).find("Multipart") != std::string::npos
                    ? std::string("--xyz--\r\n")
                    : std::string("vid=1");
    // The table shows that case in the type is ignored and a charset parameter is allowed, while a
    // control byte, non-ASCII bytes in a parameter, a parameter with no '=', a missing subtype and
    // a missing type are all refused.
    auto form = read_form(form_request(c.content_type, body));
    if (!c.error) {
      EXPECT_TRUE(form.ok()) << c.content_type;
    } else {
      ASSERT_FALSE(form.ok()) << c.content_type;
      EXPECT_EQ(form.error().kind, *c.error) << c.content_type;
    }
  }
  // The content_type kind carries this fixed text.
  EXPECT_EQ(read_form(form_request("application/json", "{}")).error().text,
            "the request did not have a valid Content-Type header");
}

TEST(FormContentType, TakesTheFirstOfSeveralHeaders) {
  auto request = urlencoded("vid=1");
  // urlencoded already added a url-encoded Content-Type, so this second, lower-case JSON header
  // must change nothing.
  request.headers.push_back({"content-type", "application/json"});
  EXPECT_TRUE(read_form(request).ok());
}

TEST(UrlEncodedForm, DecodesPairsByTheFormRules) {
  // Traced: a repeats and collects "1" then "2"; '+' in b becomes a space; "&&" is skipped; c has
  // no '=' and gets an empty value; %41 and the lower-case %2b decode while the bad %zz and the
  // cut-off %4 stay literal; the decoded %FF is not valid UTF-8 and is replaced; an empty name is
  // kept; only f's first '=' splits.
  auto parsed = parse_urlencoded("a=1&b=x+y&a=2&&c&d=%41%2b%zz%4&e=%C3%A9%FF&=v&f==g");
  ASSERT_TRUE(parsed.ok());
  const Form& form = *parsed;
  // Returns the values of the first entry with this name, or none, so the checks below also show
  // that a repeated name shares one entry.
  auto values = [&](std::string_view name) {
    for (const auto& e : form)
      if (e.name == name) return e.values;
    return std::vector<std::string>{};
  };
  EXPECT_EQ(values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values("b"), (std::vector<std::string>{"x y"}));
  EXPECT_EQ(values("c"), (std::vector<std::string>{""}));
  EXPECT_EQ(values("d"), (std::vector<std::string>{"A+%zz%4"}));
  EXPECT_EQ(values("e"), (std::vector<std::string>{"\xC3\xA9\xEF\xBF\xBD"}));
  EXPECT_EQ(values(""), (std::vector<std::string>{"v"}));
  EXPECT_EQ(values("f"), (std::vector<std::string>{"=g"}));
  EXPECT_TRUE(parse_urlencoded("")->empty());
}

TEST(MultipartForm, ReadsNamedFieldsAndLeavesFilesOut) {
  // The preamble and epilogue are ignored, header names match in any case, and a value keeps its
  // inner CRLF pairs, losing only the CRLF before the next delimiter.
  const std::string body =
      "preamble\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"device_type\"\r\n\r\n"
      "7\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"pos\"; filename=\"p.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "3\r\n"
      "--B\r\n"
      "content-disposition: form-data; name=\"pro_str\"\r\n\r\n"
      "line one\r\nline two\xFF\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--B\r\n"
      "Content-Disposition: form-data; name=\"file_path\"; filename=\"\xC3\xA9t\xC3\xA9.wav\"\r\n\r\n"
      "/tmp/x.wav\r\n"
      "--B--\r\n"
      "epilogue";
  auto form = parse_multipart(body, "B");
  ASSERT_TRUE(form.ok()) << form.error().text;
  // Four of the five parts: the part named pos, which has a filename, is left out.
  ASSERT_EQ(form->size(), 4u);
  EXPECT_EQ((*form)[0].name, "device_type");
  EXPECT_EQ((*form)[0].values[0], "7");
  EXPECT_EQ((*form)[1].name, "pro_str");
  // The stray \xFF byte is replaced just as a decoded one is in the url-encoded form.
  EXPECT_EQ((*form)[1].values[0], "line one\r\nline two\xEF\xBF\xBD");
  EXPECT_EQ((*form)[2].values[0], "");
  EXPECT_EQ((*form)[3].name, "file_path");  // a file name in UTF-8 keeps its field
  EXPECT_EQ((*form)[3].values[0], "/tmp/x.wav");

  // With pos left out, the same body read as SpeakerTestReq reports pos as missing.
  auto record = read_form_record<SpeakerTestReq>(form_request("multipart/form-data; boundary=B", body));
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().text, "deserialize error: missing field `pos`");
}

TEST(MultipartForm, RefusesBodiesOutOfFormat) {
  // In order: nothing, no delimiter, a part never closed, headers never ended by a blank line, a
  // header line with no colon, and a delimiter run on into other text.
  const char* bodies[] = {
      "",
      "no boundary here",
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
      "--B\r\nContent-Disposition: form-data; name=\"a\"",
      "--B\r\nbroken header line\r\n\r\nx\r\n--B--",
      "--Bjunk\r\n",
  };
  for (const char* body : bodies) {
    auto form = read_form(form_request("multipart/form-data; boundary=B", body));
    ASSERT_FALSE(form.ok()) << body;
    EXPECT_EQ(form.error().kind, FormErrorKind::form_body) << body;
  }
  // A multipart type lacking its boundary parameter is still taken as a form and fails on its
  // body, not on its Content-Type.
  auto no_boundary = read_form(form_request("multipart/form-data", "--B--"));
  ASSERT_FALSE(no_boundary.ok());
  EXPECT_EQ(no_boundary.error().kind, FormErrorKind::form_body);
}

TEST(FormBody, OverTheLimitIsAFormBodyError) {
  auto request = urlencoded("");
  // The flag alone refuses the request, though its empty body would parse.
  request.body_too_large = true;
  auto record = read_form_record<DeviceReq>(request);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().kind, FormErrorKind::form_body);
}

// Each pair ends in '&', so the body ends with an empty pair, which counts as no field. For
// example, count 2 and value_bytes 3 give "n0=vvv&n1=vvv&".
std::string urlencoded_fields(std::size_t count, std::size_t value_bytes) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += "n";
    body += std::to_string(i);
    body += "=";
    body.append(value_bytes, 'v');
    body += "&";
  }
  return body;
}

// No preamble, and the closing delimiter comes after the last part. For example, count 1 and
// value_bytes 1 give one part named n0 holding "v", then "--B--\r\n".
std::string multipart_fields(std::size_t count, std::size_t value_bytes) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += "--B\r\nContent-Disposition: form-data; name=\"n";
    body += std::to_string(i);
    body += "\"\r\n\r\n";
    body.append(value_bytes, 'v');
    body += "\r\n";
  }
  return body + "--B--\r\n";
}

// Every field counts, named in the record or not, in either encoding; empty pairs are no fields.
TEST(FormFieldCount, RefusesAFormWithMoreFieldsThanTheLimit) {
  const std::size_t limit = http::kFormFieldLimit;
  const std::string urlencoded_type = "application/x-www-form-urlencoded";
  const std::string multipart_type = "multipart/form-data; boundary=B";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    bool refused;
  };
  // The url-encoded cases add path and typ to their fillers, so limit - 2 fillers make exactly
  // limit fields and limit - 1 make one past it. The 10,000 bare '&' add no fields.
  const Case cases[] = {
      {"url-encoded at the limit", urlencoded_type, urlencoded_fields(limit - 2, 1) + "path=x&typ=1", false},
      {"url-encoded past it", urlencoded_type, urlencoded_fields(limit - 1, 1) + "path=x&typ=1", true},
      {"empty pairs between", urlencoded_type, std::string(10000, '&') + "path=x&typ=1", false},
      {"multipart at the limit", multipart_type, multipart_fields(limit, 1), false},
      {"multipart past it", multipart_type, multipart_fields(limit + 1, 1), true},
      {"150,000 names", urlencoded_type, urlencoded_fields(150000, 1), true},
  };
  for (const auto& c : cases) {
    auto form = read_form(form_request(c.content_type, c.body));
    // AutoLaunchReq declares only path and typ, yet its read is refused for the count too, since
    // every field counts.
    auto record = read_form_record<AutoLaunchReq>(form_request(c.content_type, c.body));
    if (c.refused) {
      ASSERT_FALSE(form.ok()) << c.name;
      EXPECT_EQ(form.error().kind, FormErrorKind::too_many_fields) << c.name;
      EXPECT_EQ(form.error().text, "the form has more than 256 fields") << c.name;
      ASSERT_FALSE(record.ok()) << c.name;
      EXPECT_EQ(record.error().kind, FormErrorKind::too_many_fields) << c.name;
    } else {
      EXPECT_TRUE(form.ok()) << c.name;
      // A form under the limit may still fail as a record (the multipart bodies have no path or
      // typ), but never for its count.
      EXPECT_TRUE(record.ok() || record.error().kind != FormErrorKind::too_many_fields) << c.name;
    }
  }
}

TEST(FormFieldCount, TheRoutesRefusalSaysWhatWasRefused) {
  const FormError wide{FormErrorKind::too_many_fields, "the form has more than 256 fields"};
  // The too_many_fields text is appended to the route's message, while a record error's text is
  // left off.
  EXPECT_EQ(form_refusal("Invalid Data", wide), "Invalid Data: the form has more than 256 fields");
  EXPECT_EQ(form_refusal("Invalid Data", FormError{FormErrorKind::record, "deserialize error: x"}), "Invalid Data");
}

// Per thread, so allocations on other threads never enter the totals, and gated so that only the
// run inside peak_bytes_of counts.
thread_local bool counting_here = false;
thread_local std::int64_t held_bytes = 0;
thread_local std::int64_t peak_bytes = 0;

void note_allocation(void* pointer) {
  if (!counting_here || pointer == nullptr) return;
  // malloc_usable_size can exceed the size asked for, so the totals include the allocator's
  // rounding.
  held_bytes += static_cast<std::int64_t>(malloc_usable_size(pointer));
  peak_bytes = std::max(peak_bytes, held_bytes);
}

void note_free(void* pointer) {
  // Freeing a block made before counting began also subtracts, so held_bytes can fall below zero,
  // while peak_bytes, starting at zero, only rises above the starting level.
  if (counting_here && pointer != nullptr) held_bytes -= static_cast<std::int64_t>(malloc_usable_size(pointer));
}

// The most bytes this thread held at once while `run` ran, above what it held before, as the
// program's operator new (below) counts them in every build.
std::size_t peak_bytes_of(const std::function<void()>& run) {
  // Reset before counting starts. A nested call would reset the outer one's totals.
  held_bytes = 0;
  peak_bytes = 0;
  counting_here = true;
  run();
  counting_here = false;
  return static_cast<std::size_t>(peak_bytes);
}

// A record's read keeps of the form only the fields it declares, each value once: whatever the
// body holds, the read costs about the body's size again at most.
TEST(FormMemory, ARecordsReadHoldsAtMostAboutTheBodyAgain) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    double most;  // of the body's size
  };
  // Traced: 250 values of 4,000 bytes under undeclared names make about 1,000,000 body bytes, yet
  // the read may hold only about 250,000, so those values must not be kept. A single
  // 1,000,000-byte path may be held about once (1.1 times the body).
  const Case cases[] = {
      {"150,000 names", "application/x-www-form-urlencoded", urlencoded_fields(150000, 1), 1.0},
      {"wide values of other names", "application/x-www-form-urlencoded",
       urlencoded_fields(250, 4000) + "path=x&typ=1", 0.25},
      {"wide parts of other names", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"typ\"\r\n\r\n1\r\n" + multipart_fields(250, 4000), 0.25},
      {"one value the size of the body", "application/x-www-form-urlencoded",
       "typ=1&path=" + std::string(1000000, 'a'), 1.1},
  };
  for (const auto& c : cases) {
    const http::Request request = form_request(c.content_type, c.body);
    const std::size_t peak = peak_bytes_of([&] { (void)read_form_record<AutoLaunchReq>(request); });
    // A zero peak would mean the replacement operator new is not counting, which would let the
    // bound pass for nothing.
    EXPECT_GT(peak, 0u) << c.name << ": nothing was counted";
    EXPECT_LE(peak, static_cast<std::size_t>(c.most * static_cast<double>(c.body.size())))
        << c.name << ": " << c.body.size() << " body bytes";
  }
}

TEST(FormNumbers, ConvertIntegersWithTheirExactTexts) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: device_type parsed as `value`
    int value;
  };
  // device_type accepts a leading '+' (sent as %2B, since a raw '+' decodes to a space) and
  // leading zeros, up to 255. Any '-', even in -0, is an invalid digit. "99999x" reports too large
  // because the digits overflow before the x is reached, while "1x99999" reaches the x first.
  const Case cases[] = {
      {"device_type=%2B7", nullptr, 7},
      {"device_type=007", nullptr, 7},
      {"device_type=255", nullptr, 255},
      {"device_type=256", "number too large to fit in target type", 0},
      {"device_type=300", "number too large to fit in target type", 0},
      {"device_type=-1", "invalid digit found in string", 0},
      {"device_type=-0", "invalid digit found in string", 0},
      {"device_type=%2B", "invalid digit found in string", 0},
      {"device_type=", "cannot parse integer from empty string", 0},
      {"device_type=%2B7%2B", "invalid digit found in string", 0},
      {"device_type=%207", "invalid digit found in string", 0},
      {"device_type=99999x", "number too large to fit in target type", 0},
      {"device_type=1x99999", "invalid digit found in string", 0},
  };
  for (const auto& c : cases) {
    // The other two required fields get valid values, so only device_type decides the outcome.
    auto record = read_form_record<PropertyReq>(urlencoded(std::string(c.body) + "&pro_str=&pro_val=0"));
    if (!c.error) {
      ASSERT_TRUE(record.ok()) << c.body << ": " << record.error().text;
      EXPECT_EQ(record->device_type, c.value) << c.body;
    } else {
      ASSERT_FALSE(record.ok()) << c.body;
      EXPECT_EQ(record.error().kind, FormErrorKind::record);
      EXPECT_EQ(record.error().text, std::string("deserialize error: ") + c.error) << c.body;
    }
  }
}

std::string all_eq_but_first(const std::string& eq1) {
  // EqReq needs eq1 through eq10, so eq2 to eq10 are set to 0 and only eq1 varies.
  std::string body = "eq1=" + eq1;
  for (int i = 2; i <= 10; ++i) body += "&eq" + std::to_string(i) + "=0";
  return body;
}

TEST(FormNumbers, ConvertSignedIntegersToTheirLimits) {
  struct Case {
    const char* text;
    const char* error;
    std::int32_t value;
  };
  // Signed: -0 is accepted, both int32 bounds fit, a value past the lowest bound reports too
  // small, and a decimal point, an exponent or a lone '-' is an invalid digit.
  const Case cases[] = {
      {"-0", nullptr, 0},
      {"2147483647", nullptr, 2147483647},
      {"-2147483648", nullptr, std::numeric_limits<std::int32_t>::min()},
      {"%2B00042", nullptr, 42},
      {"2147483648", "number too large to fit in target type", 0},
      {"-2147483649", "number too small to fit in target type", 0},
      {"1.5", "invalid digit found in string", 0},
      {"", "cannot parse integer from empty string", 0},
      {"%201", "invalid digit found in string", 0},
      {"-", "invalid digit found in string", 0},
      {"1e3", "invalid digit found in string", 0},
  };
  for (const auto& c : cases) {
    auto record = read_form_record<EqReq>(urlencoded(all_eq_but_first(c.text)));
    if (!c.error) {
      ASSERT_TRUE(record.ok()) << c.text << ": " << record.error().text;
      EXPECT_EQ(record->eq1, c.value);
    } else {
      // error_of shows "<ok>" if the read unexpectedly succeeds.
      EXPECT_EQ(error_of<EqReq>(urlencoded(all_eq_but_first(c.text))), std::string("deserialize error: ") + c.error)
          << c.text;
    }
  }
}

TEST(FormNumbers, ConvertFloatsAndTheirSpecialValues) {
  struct Case {
    const char* text;
    const char* error;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Overflow gives an infinity and underflow gives zero, not errors. Digits may be missing on one
  // side of the dot, but not on both. Hex, a dangling exponent, a NaN with a payload, a leading
  // space and a cut-short word are refused.
  const Case cases[] = {
      {"1e3", nullptr, 1000.0f},
      {".5", nullptr, 0.5f},
      {"5.", nullptr, 5.0f},
      {"-2.5E-1", nullptr, -0.25f},
      {"%2B3", nullptr, 3.0f},
      {"1e40", nullptr, inf},
      {"-1e40", nullptr, -inf},
      {"1e-50", nullptr, 0.0f},
      {"inf", nullptr, inf},
      {"-Infinity", nullptr, -inf},
      {"0.1", nullptr, 0.1f},
      {"0x10", "invalid float literal", 0},
      {".", "invalid float literal", 0},
      {"1e", "invalid float literal", 0},
      {"nan(1)", "invalid float literal", 0},
      {" 1", "invalid float literal", 0},
      {"infinit", "invalid float literal", 0},
      {"", "cannot parse float from empty string", 0},
  };
  for (const auto& c : cases) {
    auto request = urlencoded(std::string("device_type=1&pro_str=x&pro_val=") + c.text);
    auto record = read_form_record<PropertyReq>(request);
    if (!c.error) {
      ASSERT_TRUE(record.ok()) << c.text << ": " << record.error().text;
      EXPECT_EQ(record->pro_val, c.value) << c.text;
    } else {
      EXPECT_EQ(error_of<PropertyReq>(request), std::string("deserialize error: ") + c.error) << c.text;
    }
  }
  // NaN is checked apart from the table because a NaN never compares equal.
  auto nan = read_form_record<PropertyReq>(urlencoded("device_type=1&pro_str=x&pro_val=NaN"));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan->pro_val));
}

// Literals beyond double's range too: the magnitude alone decides infinity or zero, and the
// value then saturates as the routes store it.
TEST(FormNumbers, FloatsBeyondEveryRangeSaturateAsTheFieldsStoreThem) {
  struct Case {
    const char* text;
    float value;  // NaN: expect a NaN
    std::int32_t as_i32;
    std::int8_t as_i8;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Traced for "-1e3": -1000 fits an int32 and stays -1000, but clamps to -128 as an int8. A NaN
  // maps to 0 both ways, and exponents with twenty digits must still give infinity or zero.
  const Case cases[] = {
      {"1e40", inf, 2147483647, 127},
      {"1e400", inf, 2147483647, 127},
      {"-1e400", -inf, -2147483647 - 1, -128},
      {"1e-400", 0.0f, 0, 0},
      {"-1e-400", -0.0f, 0, 0},
      {"0.000000000000000000000000000000000000000000000000000000001e-400", 0.0f, 0, 0},
      {"00000123e99999999999999999999", inf, 2147483647, 127},
      {"1e-99999999999999999999", 0.0f, 0, 0},
      {"inf", inf, 2147483647, 127},
      {"-INF", -inf, -2147483647 - 1, -128},
      {"nan", nan, 0, 0},
      {"-1e3", -1000.0f, -1000, -128},
  };
  for (const auto& c : cases) {
    auto record = read_form_record<PropertyReq>(urlencoded(std::string("device_type=1&pro_str=x&pro_val=") + c.text));
    ASSERT_TRUE(record.ok()) << c.text << ": " << record.error().text;
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(record->pro_val)) << c.text;
    else
      EXPECT_EQ(record->pro_val, c.value) << c.text;
    // EXPECT_EQ treats -0.0f and 0.0f as equal, so the sign of "-1e-400" is checked here instead.
    EXPECT_EQ(std::signbit(record->pro_val), std::signbit(c.value)) << c.text;
    EXPECT_EQ(saturating_i32(record->pro_val), c.as_i32) << c.text;
    EXPECT_EQ(clamped_i8(record->pro_val), c.as_i8) << c.text;
  }
}

TEST(FormRecords, ReportMissingFieldsInDeclarationOrderAfterWrongValues) {
  struct Case {
    std::string body;
    std::string error;
  };
  std::string nine_eqs;
  for (int i = 1; i <= 9; ++i) nine_eqs += "eq" + std::to_string(i) + "=1&";
  // Missing fields are named in declaration order (eq1 before eq10), and a wrong value is reported
  // ahead of any missing field. "vid=" is refused as an empty integer even though eq2 to eq10 are
  // also absent.
  const Case eq_cases[] = {
      {nine_eqs, "deserialize error: missing field `eq10`"},
      {"", "deserialize error: missing field `eq1`"},
      {"eq3=x&eq2=y", "deserialize error: invalid digit found in string"},
      {"eq5=1&eq3=99999999999", "deserialize error: number too large to fit in target type"},
      {"vid=&eq1=1", "deserialize error: cannot parse integer from empty string"},
  };
  for (const auto& c : eq_cases) EXPECT_EQ(error_of<EqReq>(urlencoded(c.body)), c.error) << c.body;

  // The first wrong value in body order is the one reported.
  EXPECT_EQ(error_of<PropertyReq>(urlencoded("pro_val=x&device_type=-1")),
            "deserialize error: invalid float literal");
  // The same two wrong values in the other body order report the other error.
  EXPECT_EQ(error_of<PropertyReq>(urlencoded("device_type=-1&pro_val=x")),
            "deserialize error: invalid digit found in string");
  // Each record names its first missing declared field.
  EXPECT_EQ(error_of<AutoLaunchReq>(urlencoded("typ=1")), "deserialize error: missing field `path`");
  EXPECT_EQ(error_of<AutoLaunchReq>(urlencoded("path=x")), "deserialize error: missing field `typ`");
  EXPECT_EQ(error_of<VsShiftDataReq>(urlencoded("vid=1")), "deserialize error: missing field `data`");
  EXPECT_EQ(error_of<VolumesReq>(urlencoded("vol1=1")), "deserialize error: missing field `vol2`");
  EXPECT_EQ(error_of<StartRhythmReq>(urlencoded("pid=1")), "deserialize error: missing field `vid`");
  EXPECT_EQ(error_of<RhythmDeviceReq>(urlencoded("vid=1")), "deserialize error: missing field `pid`");
  // r takes no more than 255.
  EXPECT_EQ(error_of<StartRhythmReq>(urlencoded("vid=1&pid=2&r=256")),
            "deserialize error: number too large to fit in target type");
  // pos takes no more than 65535, as the read below shows 65535 is accepted.
  EXPECT_EQ(error_of<SpeakerTestReq>(urlencoded("file_path=&pos=65536")),
            "deserialize error: number too large to fit in target type");
  // typ is unsigned, so a minus sign is an invalid digit.
  EXPECT_EQ(error_of<AutoLaunchReq>(urlencoded("path=&typ=-1")), "deserialize error: invalid digit found in string");
}

TEST(FormRecords, FillOptionalAndRequiredFields) {
  // The first of the repeated vid values is kept, names are case-sensitive (VID is ignored),
  // unknown names are ignored, and pid stays absent.
  auto device = read_form_record<DeviceReq>(urlencoded("vid=1&vid=2&VID=9&other=x"));
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->vid, 1);
  EXPECT_FALSE(device->pid.has_value());

  // vid and pid stay as text with their leading zeros. An empty kb_name is present as an empty
  // string, unlike an absent one, and r, never sent, stays absent.
  auto rhythm = read_form_record<StartRhythmReq>(urlencoded("vid=1CA6&pid=0103&kb_name=&mode=-2&g=255"));
  ASSERT_TRUE(rhythm.ok());
  EXPECT_EQ(rhythm->vid, "1CA6");
  EXPECT_EQ(rhythm->pid, "0103");
  EXPECT_EQ(rhythm->kb_name, std::optional<std::string>(""));
  EXPECT_EQ(rhythm->mode, -2);
  EXPECT_FALSE(rhythm->r.has_value());
  EXPECT_EQ(rhythm->g, 255);

  auto rhythm_device = read_form_record<RhythmDeviceReq>(urlencoded("vid=a&pid=b"));
  ASSERT_TRUE(rhythm_device.ok());
  EXPECT_FALSE(rhythm_device->kb_name.has_value());

  // %3A, %5C and '+' decode to ':', '\' and a space. This record's pid is signed.
  auto speaker = read_form_record<SpeakerTestReq>(urlencoded("pos=65535&file_path=C%3A%5Ca+b.wav&pid=-3"));
  ASSERT_TRUE(speaker.ok());
  EXPECT_EQ(speaker->pos, 65535);
  EXPECT_EQ(speaker->file_path, "C:\\a b.wav");
  EXPECT_EQ(speaker->pid, -3);

  // typ takes the whole unsigned 32-bit range.
  auto launch = read_form_record<AutoLaunchReq>(urlencoded("path=&typ=4294967295"));
  ASSERT_TRUE(launch.ok());
  EXPECT_EQ(launch->path, "");
  EXPECT_EQ(launch->typ, 4294967295u);

  auto volumes = read_form_record<VolumesReq>(
      urlencoded("vol1=1&vol2=2&vol3=3&vol4=4&vol5=5&vol6=6&vol7=7&vol8=-8"));
  ASSERT_TRUE(volumes.ok());
  EXPECT_EQ(volumes->vol8, -8);
}

TEST(SpeakerShiftList, ReadsObjectAndArrayItems) {
  struct Case {
    const char* text;
    std::vector<VSShiftReq> items;
  };
  const Case cases[] = {
      {"[]", {}},
      {" \t\r\n[ ] \n", {}},
      {R"([{"value":1,"angle":-30,"dist":2}])", {{1, -30, 2}}},
      {"[[1,-30,2]]", {{1, -30, 2}}},
      {R"([{"dist":2,"angle":-30,"value":1,"extra":{"deep":[1,2,{"x":null}]}}, [4294967295, -2147483648, 2147483647]])",
       {{1, -30, 2}, {4294967295u, std::numeric_limits<std::int32_t>::min(), 2147483647}}},
      {R"([{"value":1,"angle":0,"dist":0,"note":1.5,"value2":"x"}])", {{1, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto list = read_vsshift_list(c.text);
    ASSERT_TRUE(list.ok()) << c.text << ": " << list.error();
    EXPECT_EQ(list.value(), c.items) << c.text;
  }
}

TEST(SpeakerShiftList, RefusesWhatIsNotAListOfIntegerItems) {
  // 130 nested empty arrays: items that are not integer triples, however deep, are refused.
  std::string deep = std::string(130, '[') + std::string(130, ']');
  // Refused: a top-level object, a bare number, triples of the wrong length, a missing or repeated
  // key, a negative value, integral values written as 1.0 or 1e2, strings, null, booleans,
  // out-of-range numbers, a nested array as a number, trailing text and an unclosed list.
  const std::string refused[] = {
      "",
      "{}",
      "[1]",
      "[[1,2]]",
      "[[1,2,3,4]]",
      R"([{"value":1,"angle":2}])",
      R"([{"value":1,"angle":2,"dist":3,"value":4}])",
      R"([{"value":-1,"angle":0,"dist":0}])",
      R"([{"value":1.0,"angle":0,"dist":0}])",
      R"([{"value":1e2,"angle":0,"dist":0}])",
      R"([{"value":"1","angle":0,"dist":0}])",
      R"([{"value":null,"angle":0,"dist":0}])",
      R"([{"value":true,"angle":0,"dist":0}])",
      R"([{"value":1,"angle":2147483648,"dist":0}])",
      R"([{"value":4294967296,"angle":0,"dist":0}])",
      R"([{"value":[1],"angle":0,"dist":0}])",
      "[[1,2,[3]]]",
      "[[1,2,3]] x",
      "[[1,2,3]",
      deep,
  };
  for (const auto& text : refused) EXPECT_FALSE(read_vsshift_list(text).ok()) << text;
}

}  // namespace
}  // namespace korvelServe

// The program's allocations go through malloc, so that a test can count what a call holds (the
// sanitizers still see every block, as malloc's).
void* operator new(std::size_t size) {
  // A request for zero bytes still gets a distinct non-null block, as operator new must provide.
  void* pointer = std::malloc(size == 0 ? 1 : size);
  // No new-handler is called; failure throws straight away.
  if (pointer == nullptr) throw std::bad_alloc();
  korvelServe::note_allocation(pointer);
  return pointer;
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow form returns null on failure, which note_allocation ignores.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  korvelServe::note_allocation(pointer);
  return pointer;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer) noexcept {
  // The block is measured before it is freed, since malloc_usable_size must read a live block.
  korvelServe::note_free(pointer);
  std::free(pointer);
}
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
// The size passed to a sized delete is ignored; the count comes from the block itself, as it did
// at allocation.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { operator delete(pointer); }
