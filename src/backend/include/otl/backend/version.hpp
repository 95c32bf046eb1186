#pragma once
// The version every program of this system reports.
#include <string_view>

namespace otl::app {

inline constexpr std::string_view kAppVersion = "0.5.2";

}  // namespace otl::app
