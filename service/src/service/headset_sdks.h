#pragma once
// The two headset SDKs, loaded once at start and kept for the service's life.

namespace korvelServe::service {

// Loads each headset SDK that is there and keeps it loaded: a request's own load then finds it
// in place, and an SDK that takes its headset for the process that loads it takes it before the
// service listens, so a second service on one headset ends at its start, not at a request. An
// SDK that is not there is not an error here; its routes answer its load failure.
void keep_headset_sdks_loaded();

}  // namespace korvelServe::service
