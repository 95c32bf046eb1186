// The credential domain: store, delete and test named user credentials (never read back).
#include <variant>

#include "otl/app/commands.hpp"
#include "otl/store/credentials.hpp"

namespace otl::app {
namespace {

template <class T>
Reply reply_of(std::variant<T, AppError> outcome) {
  if (auto* error = std::get_if<AppError>(&outcome)) return Reply(std::move(*error));
  return Reply::value(json::Json(std::get<T>(outcome)));
}

}  // namespace

void register_credential_commands(CommandRegistry& registry) {
  registry.bind_sync("credential_set", [](CommandContext&, const CommandArgs& args) {
    return reply_of(store::credential_set(args.string("name"), args.string("value")));
  });
  registry.bind_sync("credential_delete", [](CommandContext&, const CommandArgs& args) {
    return reply_of(store::credential_delete(args.string("name")));
  });
  registry.bind_sync("credential_exists", [](CommandContext&, const CommandArgs& args) {
    return reply_of(store::credential_exists(args.string("name")));
  });
}

}  // namespace otl::app
