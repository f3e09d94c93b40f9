// The five routes under /v1/rhythm. They block (a stop waits for its run), so they run on
// the blocking pool.
#include "handler/rhythm/rhythm_handlers.h"
#include "handler/rhythm/rhythm_registry.h"
#include "utils/common/envelope.h"
#include "utils/common/records.h"

namespace korvelServe::handler::ryhthm {
namespace {

// Parses the form into Record. A parse failure renders code 400 with the refusal built from the
// given text and the error; otherwise the operation runs on the shared registry and its
// ApiResponse is rendered.
template <class Record, class Operation>
void with_record(const http::Request& request, http::Response& response, const char* unreadable, Operation operation) {
  auto record = read_form_record<Record>(request);
  if (!record) return render_json(response, ApiResponse{400, form_refusal(unreadable, record.error()), nullptr});
  render_json(response, operation(rhythm_registry(), record.value()));
}

}  // namespace

void start_music_rhythm(const http::Request& request, http::Response& response) {
  with_record<StartRhythmReq>(request, response, "Invalid Data",
                              [](RhythmRegistry& registry, const StartRhythmReq& r) { return registry.start(r); });
}

void stop_music_rhythm(const http::Request& request, http::Response& response) {
  with_record<RhythmDeviceReq>(request, response, "Invalid Data",
                               [](RhythmRegistry& registry, const RhythmDeviceReq& r) { return registry.stop(r); });
}

// Takes no input, so the request is ignored; the registry waits for the runs to end, within one
// stop bound.
void stop_all_music_rhythm(const http::Request&, http::Response& response) {
  render_json(response, rhythm_registry().stop_all());
}

void get_all_music_rhythm_status(const http::Request&, http::Response& response) {
  render_json(response, rhythm_registry().status());
}

// Reads the same record as stop, but its refusal text is "Invalid JSON" where start and stop use
// "Invalid Data".
void get_device_music_rhythm_status(const http::Request& request, http::Response& response) {
  with_record<RhythmDeviceReq>(
      request, response, "Invalid JSON",
      [](RhythmRegistry& registry, const RhythmDeviceReq& r) { return registry.device_status(r); });
}

}  // namespace korvelServe::handler::ryhthm
