#pragma once
// The one writer of settings: every key goes through the configuration store; `autoStart`
// first installs or removes the login item.
#include <string_view>

#include "otl/state/app_state.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

// Answers the stored value, or an uncoded failure text (classified by wording at the command).
Result<json::Json> apply_setting(AppState& state, std::string_view key, json::Json value);

}  // namespace otl::app
