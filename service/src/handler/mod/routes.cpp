#include "handler/mod/routes.h"

#include "utils/common/envelope.h"

namespace korvelServe::handler {

namespace {

constexpr std::string_view kTypePrefix = "korvelServe::handler::";
constexpr std::int32_t kNotAvailableCode = 501;

enum class Envelope { typed, object };

// A goal whose module is not part of this build: a plain failure, never a fake success.
HandlerFn not_available(std::string type_name, Envelope envelope) {
  return [type_name = std::move(type_name), envelope](const http::Request&, http::Response& response) {
    std::string msg = "not available: " + type_name;
    if (envelope == Envelope::typed)
      render_json(response, ApiResponse{kNotAvailableCode, msg, nullptr});
    else
      render_json(response, nlohmann::json{{"code", kNotAvailableCode}, {"msg", msg}, {"data", nullptr}});
  };
}

std::shared_ptr<const Handler> goal_named(std::string_view module_and_name, Envelope envelope) {
  std::string type_name = std::string(kTypePrefix) + std::string(module_and_name);
  const auto& provided = provided_goals();
  if (auto it = provided.find(type_name); it != provided.end())
    return std::make_shared<Handler>(type_name, it->second.body, it->second.runs);
  return std::make_shared<Handler>(type_name, not_available(type_name, envelope), Runs::inline_on_io);
}

struct Route {
  std::string_view method;
  std::string_view pattern;
  std::string_view goal;  // module::name
};

Router module_router(std::string_view prefix, std::initializer_list<Route> routes, Envelope envelope) {
  Router module(prefix);
  for (const auto& route : routes) {
    Router child(route.pattern);
    child.goal(route.method, goal_named(route.goal, envelope));
    module.add(std::move(child));
  }
  return module;
}

Router brisel_router() {
  return module_router("/v2/brisel",
                       {
                           {"POST", "/info", "brisel::get_info"},
                           {"POST", "/property", "brisel::set_property"},
                           {"POST", "/get_property", "brisel::get_property"},
                           {"POST", "/eq", "brisel::set_eq"},
                           {"POST", "/vsshift", "brisel::set_vsshift"},
                       },
                       Envelope::object);
}

}  // namespace

void hello(const http::Request&, http::Response& response) {
  response.body = "Korvel Serve";
  response.set_default_content_type("text/plain; charset=utf-8");
}

Router head_phones_router() {
  return module_router("/v1/headphone",
                       {
                           {"POST", "/info", "head_phones::info"},
                           {"POST", "/property", "head_phones::set_property"},
                           {"POST", "/get_property", "head_phones::get_property"},
                           {"POST", "/eq", "head_phones::set_eq"},
                           {"POST", "/vsshift", "head_phones::set_vsshift"},
                           {"POST", "/speaker_test", "head_phones::speaker_test"},
                           {"POST", "/destory", "head_phones::destory_sdk"},
                       },
                       Envelope::typed);
}

Router rhythm_router() {
  return module_router("/v1/rhythm",
                       {
                           {"POST", "/music", "ryhthm::start_music_rhythm"},
                           {"POST", "/stop", "ryhthm::stop_music_rhythm"},
                           {"POST", "/stop_all", "ryhthm::stop_all_music_rhythm"},
                           {"GET", "/status", "ryhthm::get_all_music_rhythm_status"},
                           {"POST", "/device_status", "ryhthm::get_device_music_rhythm_status"},
                       },
                       Envelope::typed);
}

Router com_router() {
  return module_router("/com/",
                       {
                           {"POST", "/auto-launch", "com::auto_launch"},
                           {"GET", "/auto-launch/check", "com::check_scheduled_task"},
                       },
                       Envelope::object);
}

Router root_router() {
  Router root;
  root.goal("GET", std::make_shared<Handler>(std::string(kTypePrefix) + "hello", hello, Runs::inline_on_io));
  root.add(head_phones_router());
  root.add(rhythm_router());
  root.add(brisel_router());
  root.add(com_router());
  return root;
}

}  // namespace korvelServe::handler
