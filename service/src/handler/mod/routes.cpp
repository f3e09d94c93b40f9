#include "handler/mod/routes.h"

#include <optional>

#include "handler/brisel/brisel.h"
#include "handler/com/auto_launch.h"
#include "handler/head_phones/head_phones.h"
#include "handler/rhythm/rhythm_handlers.h"

namespace korvelServe::handler {

namespace {

constexpr std::string_view kTypePrefix = "korvelServe::handler::";

using HandlerPointer = void (*)(const http::Request&, http::Response&);

// method, pattern under the module's prefix, the handler's name in its module, the handler,
// who may call it, its envelope where it is not its module's
struct Route {
  std::string_view method;
  std::string_view pattern;
  std::string_view name;
  HandlerPointer handler;
  Callers callers = Callers::any_local;
  std::optional<Envelope> envelope = std::nullopt;
};

// A route family: its routes' prefix and module, the envelope they answer in, and its family on the
// handlers' pool. Every family's requests wait in their user's lane of the pool's queue, where a
// wait holds no thread, and the users take turns. A family whose requests share one thing runs them
// one at a time, so its waiting requests never take the threads other routes need.
struct RouteFamily {
  std::string_view prefix;
  std::string_view module;
  Envelope envelope;
  runtime::Family family;
};

// The headset's SDK session: one request at a time, from the session's opening to its last call.
constexpr RouteFamily kHeadsetRoutes{
    "/v1/headphone", "head_phones", Envelope::typed, {runtime::FamilyId::headset_session, 1}};
// The lighting registry serves its waiters in arrival order and waits for no run with it held.
constexpr RouteFamily kRhythmRoutes{"/v1/rhythm", "ryhthm", Envelope::typed, {runtime::FamilyId::lighting_registry}};
// Each request reads a whole group of the first device and writes it back: else two changes of one
// group lose one.
constexpr RouteFamily kBriselRoutes{"/v2/brisel", "brisel", Envelope::object, {runtime::FamilyId::brisel_device, 1}};
// The tool reads the logon entry before it changes it: each answer is true of the entry it leaves.
constexpr RouteFamily kComRoutes{"/com/", "com", Envelope::object_without_data, {runtime::FamilyId::logon_task, 1}};

std::string type_name(std::string_view module, std::string_view name) {
  return std::string(kTypePrefix) + std::string(module) + "::" + std::string(name);
}

Router module_router(const RouteFamily& family, std::initializer_list<Route> routes) {
  Router router(family.prefix);
  for (const auto& route : routes) {
    Router child(route.pattern);
    child.goal(route.method,
               std::make_shared<Handler>(type_name(family.module, route.name), route.handler, Runs::on_blocking_pool,
                                         route.callers, route.envelope.value_or(family.envelope), family.family));
    router.add(std::move(child));
  }
  return router;
}

Router brisel_router() {
  return module_router(kBriselRoutes, {
                                          {"POST", "/info", "get_info", brisel::get_info},
                                          {"POST", "/property", "set_property", brisel::set_property},
                                          {"POST", "/get_property", "get_property", brisel::get_property},
                                          {"POST", "/eq", "set_eq", brisel::set_eq},
                                          {"POST", "/vsshift", "set_vsshift", brisel::set_vsshift},
                                      });
}

}  // namespace

void hello(const http::Request&, http::Response& response) {
  response.body = "Korvel Serve";
  response.set_default_content_type("text/plain; charset=utf-8");
}

Router head_phones_router() {
  return module_router(kHeadsetRoutes,
                       {
                           {"POST", "/info", "info", head_phones::info},
                           {"POST", "/property", "set_property", head_phones::set_property},
                           {"POST", "/get_property", "get_property", head_phones::get_property, Callers::any_local,
                            Envelope::typed_zero_data},
                           {"POST", "/eq", "set_eq", head_phones::set_eq},
                           {"POST", "/vsshift", "set_vsshift", head_phones::set_vsshift},
                           // It opens a path of the caller's choosing with the service's rights.
                           {"POST", "/speaker_test", "speaker_test", head_phones::speaker_test, Callers::own_user},
                           {"POST", "/destory", "destory_sdk", head_phones::destory_sdk},
                       });
}

Router rhythm_router() {
  return module_router(
      kRhythmRoutes,
      {
          {"POST", "/music", "start_music_rhythm", ryhthm::start_music_rhythm},
          {"POST", "/stop", "stop_music_rhythm", ryhthm::stop_music_rhythm},
          {"POST", "/stop_all", "stop_all_music_rhythm", ryhthm::stop_all_music_rhythm},
          {"GET", "/status", "get_all_music_rhythm_status", ryhthm::get_all_music_rhythm_status},
          {"POST", "/device_status", "get_device_music_rhythm_status", ryhthm::get_device_music_rhythm_status},
      });
}

Router com_router() {
  return module_router(kComRoutes, {
                                       // The logon task runs as the service's user: no one else may set it.
                                       {"POST", "/auto-launch", "auto_launch", com::auto_launch, Callers::own_user},
                                       {"GET", "/auto-launch/check", "check_scheduled_task", com::check_scheduled_task},
                                   });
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
