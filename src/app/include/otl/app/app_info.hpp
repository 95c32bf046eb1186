#pragma once
// The program's identity and the summary of its embedded command contract.
#include <string_view>

#include "otl/backend/version.hpp"
#include "otl/core/json.hpp"
#include "otl/core/result.hpp"

namespace otl::app {

// The platform and architecture this program was built for ("linux", "x86_64", ...).
std::string_view build_platform();
std::string_view build_arch();

// {productName, identifier, version, platform, arch}.
json::OrderedJson app_info();

// Reads a contract document and answers {schemaVersion, app, commands, events, errorCodes};
// the failure text is "Invalid embedded contract: {}".
Result<json::OrderedJson> contract_info(std::string_view document);

}  // namespace otl::app
