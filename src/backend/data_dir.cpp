// The data directory's opening, shared by the desktop program's setup and otld.
#include "otl/backend/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/fs.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::app {
namespace {

// Safe to repeat on an existing directory. The two callers' prefixes differ in form: the data
// directory's ends in a colon and the reason follows it directly, while with the flag set the text
// becomes "Could not create secret directory <dir>: <reason>".
Result<void> prepare_dir(const std::filesystem::path& dir, std::string_view create_prefix,
                         std::string_view restrict_prefix, bool path_in_create_message) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::string message(create_prefix);
    if (path_in_create_message) message += " " + dir.string() + ":";
    return err(message + " " + errno_text(ec.value()));
  }
  // Runs for a directory that already existed too, so looser permissions from earlier are narrowed
  // to the owner at each open. Parents made by create_directories keep their default mode.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return err(std::string(restrict_prefix) + " " + dir.string() + ": " + errno_text(errno));
  }
  return ok();
}

// An unparsable config.json is moved aside, never overwritten, and start-up stops.
Result<std::shared_ptr<store::ConfigStore>> load_config_store(const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& secrets_dir) {
  auto path = data_dir / "config.json";
  // Taken before the read, so a write landing between the two leaves a fingerprint older than the
  // content, never newer.
  OTL_ASSIGN(auto fingerprint, store::fingerprint_config_file(path));
  store::StoreData document;
  if (fingerprint) {
    ReadFileError read_error;
    auto bytes = read_file(path, &read_error);
    // A file that vanished since the fingerprint counts as absent and leaves the document
    // default-constructed; any other read failure stops the open.
    if (!bytes && !read_error.not_found) return err("Could not read configuration: " + read_error.system);
    if (bytes) {
      auto parsed = store::parse_store_data(*bytes);
      if (!parsed) {
        auto preserved = data_dir / ("config.corrupt-" + std::to_string(now_millis()) + ".json");
        std::error_code ignored;
        std::filesystem::rename(path, preserved, ignored);
        return err("Could not parse configuration: " + parsed.error() + "; corrupt file preserved at " +
                   preserved.string());
      }
      document = std::move(*parsed);
    }
  }
  return store::make_config_store(path, secrets_dir, std::move(document), fingerprint);
}

}  // namespace

Result<std::shared_ptr<store::ConfigStore>> open_data_dir_config(const std::filesystem::path& data_dir) {
  OTL_TRY(prepare_dir(data_dir, "Could not create data directory:", "Could not restrict data directory", false));
  auto secrets_dir = data_dir / "secrets";
  OTL_TRY(prepare_dir(secrets_dir, "Could not create secret directory", "Could not restrict secret directory", true));
  // Reached only when both directories exist with mode 0700; an earlier failure returns with the
  // default unchanged.
  store::set_default_secrets_dir(secrets_dir);
  return load_config_store(data_dir, secrets_dir);
}

}  // namespace otl::app
