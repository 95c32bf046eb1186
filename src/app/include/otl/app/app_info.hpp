#pragma once
// The program's identity and the summary of its embedded command contract.
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

inline constexpr std::string_view kAppVersion = "0.5.2";

// The platform and architecture this program was built for ("linux", "x86_64", ...).
std::string_view build_platform();
std::string_view build_arch();

// {productName, identifier, version, platform, arch}.
json::OrderedJson app_info();

// Reads a contract document and answers {schemaVersion, app, commands, events, errorCodes};
// the failure text is "Invalid embedded contract: {}".
Result<json::OrderedJson> contract_info(std::string_view document);

}  // namespace otl::app
