// The credential domain: store, delete and test named user credentials (never read back).
#include "otl/app/commands.hpp"
#include "otl/store/credentials.hpp"

namespace otl::app {
void register_credential_commands(CommandRegistry& registry) {
  registry.bind_sync("credential_set", [](CommandContext&, const CommandArgs& args) {
    return reply(store::credential_set(args.string("name"), args.string("value")));
  });
  registry.bind_sync("credential_delete", [](CommandContext&, const CommandArgs& args) {
    return reply(store::credential_delete(args.string("name")));
  });
  registry.bind_sync("credential_exists", [](CommandContext&, const CommandArgs& args) {
    return reply(store::credential_exists(args.string("name")));
  });
}

}  // namespace otl::app
