// The flags a lighting run shares with the rhythm handlers and its audio callback.
#pragma once

#include <atomic>
#include <memory>

namespace korvelServe::service::rhythm {

using RunFlag = std::shared_ptr<std::atomic_bool>;

inline RunFlag make_run_flag() { return std::make_shared<std::atomic_bool>(false); }

}  // namespace korvelServe::service::rhythm
