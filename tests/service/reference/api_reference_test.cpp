// docs/api.md held to the code: its routes are the route table's (method, path, callers,
// envelope), each route's field table is its form record's, field by field, its limits table
// gives the service's limits, and every text of its answers tables is one the service sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "handler/mod/routes.h"
#include "server/blocking_pool.h"
#include "server/limits.h"
#include "server/peer_slots.h"
#include "server/shares.h"
#include "utils/common/records.h"

namespace korvelServe {
namespace {

using handler::Callers;
using handler::Envelope;

struct FieldRow {
  std::string name;
  std::string type;
  bool required = false;
  bool operator==(const FieldRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FieldRow& row) {
  return out << row.name << " " << row.type << (row.required ? " required" : " optional");
}

template <class T>
std::string type_word() {
  if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, float>)
    return "float";
  else if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else
    static_assert(!sizeof(T), "a field type the reference has no word for");
}

template <class R>
std::vector<FieldRow> fields_of() {
  std::vector<FieldRow> rows;
  auto add = [&](const auto& field) {
    using Member = std::remove_cvref_t<decltype(std::declval<R&>().*(field.member))>;
    using Type = detail::FieldType<Member>;
    rows.push_back({std::string(field.name), type_word<typename Type::type>(), Type::required});
  };
  std::apply([&](const auto&... field) { (add(field), ...); }, R::fields());
  return rows;
}

// The form records of records.h by the names the reference gives them.
const std::map<std::string, std::vector<FieldRow>>& form_records() {
  static const std::map<std::string, std::vector<FieldRow>> records = {
      {"DeviceReq", fields_of<DeviceReq>()},
      {"PropertyReq", fields_of<PropertyReq>()},
      {"EqReq", fields_of<EqReq>()},
      {"VolumesReq", fields_of<VolumesReq>()},
      {"VsShiftDataReq", fields_of<VsShiftDataReq>()},
      {"SpeakerTestReq", fields_of<SpeakerTestReq>()},
      {"AutoLaunchReq", fields_of<AutoLaunchReq>()},
      {"StartRhythmReq", fields_of<StartRhythmReq>()},
      {"RhythmDeviceReq", fields_of<RhythmDeviceReq>()},
  };
  return records;
}

std::string callers_text(Callers callers) { return callers == Callers::own_user ? "own user only" : "any local user"; }

std::string envelope_text(Envelope envelope) {
  switch (envelope) {
    case Envelope::none:
      return "none";
    case Envelope::typed:
      return "typed";
    case Envelope::typed_zero_data:
      return "typed_zero_data";
    case Envelope::object:
      return "object";
    case Envelope::object_without_data:
      return "object_without_data";
  }
  return "?";
}

struct Route {
  std::string callers;
  std::string envelope;
  bool operator==(const Route&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Route& route) {
  return out << route.callers << ", " << route.envelope;
}

// "METHOD /path" -> route, as the route table registers them.
std::map<std::string, Route> code_routes() {
  std::map<std::string, Route> routes;
  handler::root_router().for_each_goal(
      [&](const std::string& path, const std::string& method, const handler::Handler& h) {
        routes[method + " " + path] = {callers_text(h.callers()), envelope_text(h.envelope())};
      });
  return routes;
}

struct RouteSection {
  Route route;
  std::optional<std::string> form;  // the record's name; empty for "none"
  std::vector<FieldRow> fields;
  std::string text;
};

struct Reference {
  std::map<std::string, RouteSection> sections;
  std::vector<std::string> repeated;  // routes with a second section
  std::map<std::string, Route> index;
};

std::optional<std::string> match_one(const std::string& line, const std::regex& pattern) {
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return std::nullopt;
  return match[1].str();
}

Reference read_reference() {
  static const std::regex route_heading(R"(### ([A-Z]+ /\S*))");
  static const std::regex callers_line(R"(- Callers: (.+))");
  static const std::regex envelope_line(R"(- Envelope: `([a-z_]+)`)");
  static const std::regex form_line(R"(- Form: (?:`(\w+)`|(none)))");
  static const std::regex field_row(R"(\| `([^`]+)` \| ([a-z0-9]+) \| (yes|no) \|.*)");
  static const std::regex index_row(R"(\| ([A-Z]+) \| \[`([^`]+)`\]\(#[^)]*\) \| ([^|]+) \| `([a-z_]+)` \|)");

  std::ifstream file(KORVEL_API_REFERENCE);
  Reference reference;
  RouteSection* section = nullptr;
  std::smatch match;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("## ") || line.starts_with("### ")) {
      section = nullptr;
      if (auto route = match_one(line, route_heading)) {
        if (reference.sections.contains(*route)) reference.repeated.push_back(*route);
        section = &reference.sections[*route];
      }
      continue;
    }
    if (std::regex_match(line, match, index_row)) {
      reference.index[match[1].str() + " " + match[2].str()] = {match[3].str(), match[4].str()};
      continue;
    }
    if (!section) continue;
    section->text += line + "\n";
    if (auto callers = match_one(line, callers_line))
      section->route.callers = *callers;
    else if (auto envelope = match_one(line, envelope_line))
      section->route.envelope = *envelope;
    else if (std::regex_match(line, match, form_line))
      section->form = match[1].str();
    else if (std::regex_match(line, match, field_row))
      section->fields.push_back({match[1], match[2], match[3] == "yes"});
  }
  return reference;
}

const Reference& reference() {
  static const Reference read = read_reference();
  return read;
}

TEST(ApiReference, DescribesEveryRouteOfTheTableWithItsCallersAndEnvelope) {
  const auto routes = code_routes();
  ASSERT_FALSE(routes.empty());
  for (const auto& [route, expected] : routes) {
    const auto section = reference().sections.find(route);
    ASSERT_NE(section, reference().sections.end()) << route << " has no section in docs/api.md";
    EXPECT_EQ(section->second.route, expected) << route;
  }
  for (const auto& [route, section] : reference().sections)
    EXPECT_TRUE(routes.contains(route)) << "docs/api.md describes " << route << ", which the route table lacks";
  EXPECT_TRUE(reference().repeated.empty()) << reference().repeated.front() << " has two sections";
}

TEST(ApiReference, ListsEveryRouteOfTheTableInItsIndex) { EXPECT_EQ(reference().index, code_routes()); }

TEST(ApiReference, GivesEachRouteTheFieldsOfItsFormRecord) {
  for (const auto& [route, section] : reference().sections) {
    ASSERT_TRUE(section.form) << route << " names no form record (or none)";
    if (section.form->empty()) {
      EXPECT_TRUE(section.fields.empty()) << route << " reads no form, yet lists fields";
      continue;
    }
    const auto record = form_records().find(*section.form);
    ASSERT_NE(record, form_records().end()) << route << ": records.h has no record " << *section.form;
    EXPECT_EQ(section.fields, record->second) << route << " against " << *section.form;
  }
}

// Why a field of that type refuses the value "x", as the route tells it; nothing for text.
std::optional<std::string> refusal_of_x(const std::string& type) {
  auto why = [](auto* as) -> std::optional<std::string> {
    auto converted = parse_form_value("x", as);
    if (converted) return std::nullopt;
    return std::string(kDeserializeError) + converted.error();
  };
  if (type == "int32") return why(static_cast<std::int32_t*>(nullptr));
  if (type == "uint8") return why(static_cast<std::uint8_t*>(nullptr));
  if (type == "uint16") return why(static_cast<std::uint16_t*>(nullptr));
  if (type == "uint32") return why(static_cast<std::uint32_t*>(nullptr));
  if (type == "float") return why(static_cast<float*>(nullptr));
  return std::nullopt;
}

std::string answer_of(const handler::Handler& handler, std::string_view content_type, std::string body) {
  http::Request request;
  request.method = "POST";
  request.headers.push_back({"Content-Type", std::string(content_type)});
  request.body = std::move(body);
  http::Response response;
  handler.handle(request, response);
  return response.body;
}

// The fields with 0 each (which reaches no headset, keyboard or tool), but one left out and
// one given "x".
std::string form_of(const std::vector<FieldRow>& fields, std::string_view left_out = {}, std::string_view bad = {}) {
  std::string body;
  for (const auto& field : fields) {
    if (field.name == left_out) continue;
    body += (body.empty() ? "" : "&") + field.name + "=" + (field.name == bad ? "x" : "0");
  }
  return body;
}

// The route's refusal of a form for that reason: its answer to a body that is no form, with the
// reason in place of that one where the route tells it.
std::string refusal(const std::string& no_form, const std::string& reason) {
  const auto at = no_form.find(kContentTypeErrorText);
  if (at == std::string::npos) return no_form;
  return no_form.substr(0, at) + reason + no_form.substr(at + kContentTypeErrorText.size());
}

// The handler of each route reads the fields its section names: it takes a form of them, and
// refuses one without a required field or with a number it cannot read.
TEST(ApiReference, NamesTheFieldsEachRouteReads) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  const auto root = handler::root_router();
  for (const auto& [route, section] : reference().sections) {
    if (!section.form || section.form->empty()) continue;
    const auto space = route.find(' ');
    const auto match = root.match(route.substr(0, space), route.substr(space + 1));
    ASSERT_NE(match.handler, nullptr) << route;
    const handler::Handler& handler = *match.handler;
    const std::string no_form = answer_of(handler, "text/plain", "");
    EXPECT_NE(answer_of(handler, kForm, form_of(section.fields)), no_form) << route << " refuses its fields";
    for (const auto& field : section.fields) {
      const std::string missing = std::string(kDeserializeError) + "missing field `" + field.name + "`";
      if (field.required) {
        EXPECT_EQ(answer_of(handler, kForm, form_of(section.fields, field.name)), refusal(no_form, missing))
            << route << " does not require " << field.name;
      }
      if (const auto why = refusal_of_x(field.type)) {
        EXPECT_EQ(answer_of(handler, kForm, form_of(section.fields, {}, field.name)), refusal(no_form, *why))
            << route << " does not read " << field.name << " as " << field.type;
      }
    }
  }
}

TEST(ApiReference, ShowsAnExampleOfEachRoute) {
  const std::regex continuation("\\\\\n\\s*");
  for (const auto& [route, section] : reference().sections) {
    const std::string path = route.substr(route.find(' ') + 1);
    const std::regex call("```sh\n(?:.*\n)*?curl .*http://127\\.0\\.0\\.1:5800" + path + "(?: .*)?\n");
    EXPECT_TRUE(std::regex_search(std::regex_replace(section.text, continuation, " "), call))
        << route << " has no curl example";
  }
}

// A table row's cells, trimmed.
std::vector<std::string> table_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream stream(line.substr(1));
  for (std::string cell; std::getline(stream, cell, '|');) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
  }
  return cells;
}

// The rows of the table under a "## " heading, each as its cells; the header row first.
std::vector<std::vector<std::string>> table_under(const std::string& heading) {
  std::ifstream file(KORVEL_API_REFERENCE);
  std::vector<std::vector<std::string>> rows;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("## ")) inside = line == heading;
    if (!inside || !line.starts_with("| ")) continue;
    if (line.starts_with("|---")) continue;
    rows.push_back(table_cells(line));
  }
  return rows;
}

std::string grouped(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t at = 0; at < digits.size(); ++at) {
    if (at > 0 && (digits.size() - at) % 3 == 0) out += ',';
    out += digits[at];
  }
  return out;
}
// A size in the unit the reference gives it, rounded to the nearest.
std::string kib(std::size_t n) { return grouped((n + 512) / 1024) + " KiB"; }
std::string mib(std::size_t n) { return grouped((n + 512 * 1024) / (1024 * 1024)) + " MiB"; }
std::string seconds(std::chrono::milliseconds time) { return grouped(time.count() / 1000) + " s"; }

// The figures of a value cell in order, "1 MiB", "1,048,576 bytes", "100"; protocol names and
// code (a route's path) are no figures.
std::vector<std::string> figures(std::string cell) {
  cell = std::regex_replace(cell, std::regex(R"(HTTP/[0-9.]+|`[^`]*`)"), "");
  static const std::regex figure(R"(\d(?:[\d,]*\d)?(?: (?:MiB|KiB|s|bytes)\b)?)");
  std::vector<std::string> found;
  for (std::sregex_iterator it(cell.begin(), cell.end(), figure), end; it != end; ++it) found.push_back(it->str());
  return found;
}

// The connection shares as the service sets them from an open-file limit: other users together
// (limit - own) / share of it, within a floor and a ceiling, each a part of that; the own user
// what they leave, within a floor and a ceiling of its own.
struct ConnectionShares {
  std::size_t own, share, others_fewest, others_most, each_most, own_fewest, own_most;
};
ConnectionShares connection_shares() {
  constexpr std::size_t a = 264, b = 464;  // both within the other users' floor and ceiling
  const std::size_t at_a = http::connection_shares(a).other_users, at_b = http::connection_shares(b).other_users;
  const std::size_t share = (b - a) / (at_b - at_a);
  const http::ConnectionShares fewest = http::connection_shares(0);
  const http::ConnectionShares most = http::connection_shares(std::numeric_limits<std::size_t>::max());
  return {a - share * at_a,          share, fewest.other_users, most.other_users, most.each_other_user,
          fewest.own_user, most.own_user};
}

// Each row of the limits table by its first cell, with the figures its value cell must give.
std::map<std::string, std::vector<std::string>> limits_the_service_has() {
  const http::Limits l;
  const ConnectionShares shares = connection_shares();
  return {
      {"request body", {mib(l.body_bytes), grouped(l.body_bytes) + " bytes"}},
      {"request head (request line and header fields)", {kib(l.header_bytes)}},
      {"form fields", {grouped(http::kFormFieldLimit)}},
      {"HTTP/2 header block, decoded (a request's head, and its trailers counted alike)",
       {kib(l.header_bytes), kib(http::kHeaderBlockCeiling * l.header_bytes)}},
      {"a chunk's size line with its extensions, a chunked body's trailer", {kib(l.header_bytes)}},
      {"time for a request's head", {seconds(l.request_head)}},
      {"time for a request's body, and for a kept-alive connection without a request", {seconds(l.keep_alive_idle)}},
      {"time for an answer the client does not read",
       {seconds(l.request_head), seconds(l.keep_alive_idle), seconds(l.keep_alive_idle)}},
      {"after the last answer of a closing connection", {seconds(l.linger)}},
      {"HTTP/2 streams at once a connection", {grouped(l.concurrent_streams)}},
      {"HTTP/2 streams a client resets on a connection (RST_STREAM)",
       {grouped(http::kStreamResetBurst), grouped(http::kStreamResetsPerSecond)}},
      {"HTTP/2 body bytes a stream may send before its turn", {kib(l.stream_window())}},
      {"HTTP/2 body bytes a connection may hold",
       {grouped(l.connection_body_bytes()), grouped(l.concurrent_streams - 1), kib(l.stream_window()),
        grouped(http::kDefaultStreamWindow), kib(http::kCreditBatch), mib(l.body_bytes), "1"}},
      {"request body bytes the whole process holds (every connection, both protocols: bodies arriving and those "
       "whose handler has not answered)",
       {mib(l.process_body_bytes), kib(http::Limits::connection_floor()),
        grouped(http::kDefaultStreamWindow) + " bytes", kib(http::kCreditBatch), kib(http::kHttp1Read),
        mib(other_users_share(other_users_part(l.process_body_bytes)).together),
        mib(other_users_share(other_users_part(l.process_body_bytes)).each)}},
      {"what a connection holds in memory (a head still arriving, field by field; a head held past its decode, an "
       "HTTP/2 stream with its own state, until the stream and its handler are over; the HTTP/2 library's tables and "
       "queued frames; an answer until it is written)",
       {kib(http::kConnectionMemoryFloor)}},
      {"work one HTTP/2 connection's input may cost an I/O thread at a time", {kib(http::kTurnWork)}},
      {"connections of other local users",
       {grouped(shares.own), grouped(shares.share), grouped(shares.others_fewest), grouped(shares.others_most),
        grouped(shares.each_most), grouped(SharedTotal::kFewest)}},
      {"connections of the service's own user (with root)",
       {grouped(shares.own), grouped(shares.own_fewest), grouped(shares.own_most)}},
      {"requests waiting for or running on a handler thread",
       {grouped(runtime::kHandlerThreads), grouped(runtime::kQueuedHandlers),
        grouped(runtime::kHandlerThreads - runtime::kHandlerThreads / 4),
        grouped(runtime::kQueuedHandlers - runtime::kQueuedHandlers / 4), grouped(SharedTotal::kFewest),
        grouped(runtime::kHandlerThreads - runtime::kHandlerThreads / 4),
        grouped(runtime::kQueuedHandlers - runtime::kQueuedHandlers / 4)}},
  };
}

TEST(ApiReference, GivesTheServicesLimits) {
  const auto rows = table_under("## Limits");
  ASSERT_FALSE(rows.empty()) << "docs/api.md has no limits table";
  const auto limits = limits_the_service_has();
  std::set<std::string> seen;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_GE(rows[i].size(), 2u) << rows[i][0];
    const auto limit = limits.find(rows[i][0]);
    if (limit == limits.end()) {
      ADD_FAILURE() << "docs/api.md gives a limit the test does not know: " << rows[i][0];
      continue;
    }
    seen.insert(limit->first);
    EXPECT_EQ(figures(rows[i][1]), limit->second) << limit->first << ": " << rows[i][1];
  }
  for (const auto& [name, expected] : limits) EXPECT_TRUE(seen.contains(name)) << "docs/api.md lacks the limit " << name;
}

// The service's sources, string literals joined where a literal goes on on the next line.
const std::string& service_sources() {
  static const std::string text = [] {
    std::string all;
    for (const char* folder : {"service/src", "platform/sdk", "platform/schtasks"}) {
      for (const auto& entry :
           std::filesystem::recursive_directory_iterator(std::filesystem::path(KORVEL_SOURCE_ROOT) / folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        all += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
      }
    }
    return std::regex_replace(all, std::regex("\"\\s*\n\\s*\""), "");
  }();
  return text;
}

// Whether a fixed part of an answer text is the service's: found whole in its sources, or made
// of pieces of at least 6 characters found there (a prefix, a path and an SDK's word joined
// at run time), with only ": " and blanks between them.
bool is_the_services(const std::string& text) {
  const std::string& sources = service_sources();
  if (sources.find(text) != std::string::npos) return true;
  constexpr std::size_t kPiece = 6;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == ':') {
      ++at;
      continue;
    }
    std::size_t length = text.size() - at;
    while (length >= kPiece && sources.find(text.substr(at, length)) == std::string::npos) --length;
    if (length < kPiece) return false;
    at += length;
  }
  return true;
}

// Every answers table (a table with a msg column), and the field types' refusals, give texts the service sends: each fixed
// part between placeholders ("<id>", "…", "[; not put back: …]") is found in its sources.
TEST(ApiReference, AnswersWithTheServicesTexts) {
  // Outside a table, and so at its header row when one starts.
  constexpr std::size_t kNoHeaderYet = std::numeric_limits<std::size_t>::max();
  std::ifstream file(KORVEL_API_REFERENCE);
  std::size_t msg_column = kNoHeaderYet;
  std::size_t texts = 0;
  static const std::regex quoted("``(.+?)``|`([^`]+)`");
  static const std::regex placeholder(R"(<[^>]+>|…|\[[^\]]*\])");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) {
      msg_column = kNoHeaderYet;
      continue;
    }
    const auto cells = table_cells(line);
    if (msg_column == kNoHeaderYet) {
      auto at = std::find(cells.begin(), cells.end(), "msg");
      if (at == cells.end()) at = std::find(cells.begin(), cells.end(), "refused with");
      msg_column = at == cells.end() ? cells.size() : static_cast<std::size_t>(at - cells.begin());
      continue;
    }
    if (msg_column >= cells.size()) continue;
    const std::string& cell = cells[msg_column];
    for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it) {
      const std::string text = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      for (std::sregex_token_iterator part(text.begin(), text.end(), placeholder, -1), parts_end; part != parts_end;
           ++part) {
        std::string fixed = part->str();
        fixed.erase(0, fixed.find_first_not_of(' '));
        fixed.erase(fixed.find_last_not_of(' ') + 1);
        if (fixed.size() < 3) continue;
        ++texts;
        EXPECT_TRUE(is_the_services(fixed)) << "docs/api.md answers \"" << fixed << "\", which the service never sends: "
                                            << line;
      }
    }
  }
  EXPECT_GT(texts, 0u) << "docs/api.md has no answers table";
}

// One row of a route's answers table, found by the start of its meaning cell, and a request the route
// answers with it. Only rows no headset, keyboard or tool is needed for.
struct AnswerRow {
  std::string route;
  std::string meaning;
  std::string content_type;
  std::string body;
};

constexpr const char* kPlain = "text/plain";
constexpr const char* kFormType = "application/x-www-form-urlencoded";

const AnswerRow kAnswerRows[] = {
    {"POST /v1/headphone/info", "form refused", kPlain, ""},
    {"POST /v1/headphone/property", "form refused", kPlain, ""},
    {"POST /v1/headphone/get_property", "form refused", kPlain, ""},
    {"POST /v1/headphone/eq", "form refused", kPlain, ""},
    {"POST /v1/headphone/vsshift", "form refused", kPlain, ""},
    {"POST /v1/headphone/speaker_test", "form refused", kPlain, ""},
    {"POST /v1/rhythm/stop", "no run under that ID", kFormType, "vid=1ca6&pid=0103"},
    {"POST /v1/rhythm/stop", "form refused", kPlain, ""},
    {"POST /v1/rhythm/stop_all", "every run ended", kFormType, ""},
    {"GET /v1/rhythm/status", "always", kFormType, ""},
    {"POST /v1/rhythm/device_status", "always", kFormType, "vid=1ca6&pid=0103"},
    {"POST /v1/rhythm/device_status", "form refused", kPlain, ""},
    {"POST /v1/rhythm/music", "`vid` or `pid` is 0", kFormType, "vid=0&pid=0103"},
    {"POST /v1/rhythm/music", "form refused", kPlain, ""},
    {"POST /v2/brisel/info", "form refused", kPlain, ""},
    {"POST /v2/brisel/property", "form refused", kPlain, ""},
    {"POST /v2/brisel/get_property", "form refused", kPlain, ""},
    {"POST /v2/brisel/eq", "form refused", kPlain, ""},
    {"POST /v2/brisel/vsshift", "form refused", kPlain, ""},
    {"POST /com/auto-launch", "form refused", kPlain, ""},
    {"POST /com/auto-launch", "`typ` is neither", kFormType, "path=a&typ=3"},
};

// The texts a msg cell allows: "(empty)" and each quoted text, its placeholders ("<id>", "…")
// standing for any text.
std::vector<std::regex> msg_texts(const std::string& cell) {
  std::vector<std::regex> texts;
  if (cell.find("(empty)") != std::string::npos) texts.emplace_back("");
  static const std::regex quoted("``(.+?)``|`([^`]+)`");
  static const std::regex placeholder(R"(<[^>]+>|…)");
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it) {
    const std::string text = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    std::string pattern;
    for (std::sregex_token_iterator part(text.begin(), text.end(), placeholder, {-1, 0}), parts_end; part != parts_end;
         ++part) {
      const std::string piece = part->str();
      pattern += std::regex_match(piece, placeholder) ? ".*" : std::regex_replace(piece, special, "\\$&");
    }
    texts.emplace_back(pattern);
  }
  return texts;
}

// The row of the route's answers table whose meaning starts so: its cells by column name.
std::optional<std::map<std::string, std::string>> answers_row(const RouteSection& section, const std::string& meaning) {
  std::stringstream lines(section.text);
  std::vector<std::string> header;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) {
      header.clear();
      continue;
    }
    const auto cells = table_cells(line);
    if (header.empty()) {
      header = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < cells.size() && i < header.size(); ++i) row[header[i]] = cells[i];
    if (row.contains("msg") && row["meaning"].starts_with(meaning)) return row;
  }
  return std::nullopt;
}

// Each of those rows is what its request gets: the HTTP status where the table has one, the code,
// and the msg, exactly.
TEST(ApiReference, AnswersEachRowOfTheAnswersTablesItsRequestGets) {
  const auto root = handler::root_router();
  for (const auto& c : kAnswerRows) {
    const auto section = reference().sections.find(c.route);
    ASSERT_NE(section, reference().sections.end()) << c.route;
    const auto row = answers_row(section->second, c.meaning);
    ASSERT_TRUE(row) << c.route << " has no answer row meaning \"" << c.meaning << "\"";
    const auto space = c.route.find(' ');
    const auto match = root.match(c.route.substr(0, space), c.route.substr(space + 1));
    ASSERT_NE(match.handler, nullptr) << c.route;
    http::Request request;
    request.method = c.route.substr(0, space);
    request.headers.push_back({"Content-Type", c.content_type});
    request.body = c.body;
    http::Response response;
    match.handler->handle(request, response);
    const auto answer = nlohmann::json::parse(response.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << c.route << ": " << response.body;
    if (row->contains("HTTP")) {
      EXPECT_EQ(std::to_string(response.status), row->at("HTTP")) << c.route << " " << c.meaning;
    }
    EXPECT_EQ(answer.value("code", nlohmann::json()).dump(), row->at("code")) << c.route << " " << c.meaning;
    const std::string msg = answer.value("msg", "");
    const auto texts = msg_texts(row->at("msg"));
    EXPECT_TRUE(
        std::any_of(texts.begin(), texts.end(), [&](const std::regex& text) { return std::regex_match(msg, text); }))
        << c.route << " " << c.meaning << ": answers \"" << msg << "\", the table " << row->at("msg");
  }
}

// The integer ranges of the field types table are those the form reader takes: each bound is
// read, one past it refused.
TEST(ApiReference, GivesTheRangesOfTheIntegerFieldTypes) {
  std::map<std::string, std::vector<long long>> bounds;  // the type cell: the numbers of its "takes" cell
  std::ifstream file(KORVEL_API_REFERENCE);
  static const std::regex number(R"(-?\d+)");
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("| int32 |") && !line.starts_with("| uint8, uint16, uint32 |")) continue;
    const auto cells = table_cells(line);
    for (std::sregex_iterator it(cells[1].begin(), cells[1].end(), number), end; it != end; ++it)
      bounds[cells[0]].push_back(std::stoll(it->str()));
  }
  auto takes = [](auto* as, long long value) { return static_cast<bool>(parse_form_value(std::to_string(value), as)); };
  auto holds = [&](auto* as, long long low, long long high, const char* type) {
    EXPECT_TRUE(takes(as, low)) << type << " " << low;
    EXPECT_TRUE(takes(as, high)) << type << " " << high;
    EXPECT_FALSE(takes(as, low - 1)) << type << " " << low - 1;
    EXPECT_FALSE(takes(as, high + 1)) << type << " " << high + 1;
  };
  const auto& signed_bounds = bounds["int32"];
  ASSERT_EQ(signed_bounds.size(), 2u) << "the int32 row gives no range \"LOW to HIGH\"";
  holds(static_cast<std::int32_t*>(nullptr), signed_bounds[0], signed_bounds[1], "int32");
  const auto& unsigned_bounds = bounds["uint8, uint16, uint32"];
  ASSERT_EQ(unsigned_bounds.size(), 4u) << "the unsigned row gives no range \"0 to MAX8, MAX16, MAX32\"";
  holds(static_cast<std::uint8_t*>(nullptr), unsigned_bounds[0], unsigned_bounds[1], "uint8");
  holds(static_cast<std::uint16_t*>(nullptr), unsigned_bounds[0], unsigned_bounds[2], "uint16");
  holds(static_cast<std::uint32_t*>(nullptr), unsigned_bounds[0], unsigned_bounds[3], "uint32");
}

}  // namespace
}  // namespace korvelServe
