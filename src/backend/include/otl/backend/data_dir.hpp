#pragma once
// The data directory as a serving program opens it before anything else.
#include <filesystem>
#include <memory>

#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"

namespace otl::app {

// Creates and restricts the data and `secrets` directories, makes `secrets` the secret store's
// overflow directory, and opens `config.json` (an unparsable file is moved aside and the open
// fails). The desktop program's setup and otld both start with it.
Result<std::shared_ptr<store::ConfigStore>> open_data_dir_config(const std::filesystem::path& data_dir);

}  // namespace otl::app
