// Bodies of the commands that change a saved connection's configuration.
#include "otl/store/connection_save.hpp"
#include "otl/store/connection_validation.hpp"

namespace otl::store {
namespace {

// Read-modify-write of one profile under the mutation lock.
template <class Change>
Result<void> change_profile(ConfigStore& store, std::string_view id, Change change) {
  // The lock is taken before the snapshot and held until the write returns, so a second change
  // cannot start from a copy that lacks this one.
  OTL_ASSIGN(auto mutation, store.lock_config_mutation());
  StoreData copy;
  {
    // The data lock covers only the copy and is released at the end of this block, while the
    // mutation lock stays held.
    OTL_ASSIGN(auto data, store.lock_config_data());
    copy = *data;
  }
  for (auto& p : copy.connections) {
    if (p.id == id) {
      change(p);
      return write_config_file(store, copy);
    }
  }
  // An unknown id returns before anything is written.
  return err("Connection not found: " + std::string(id));
}

}  // namespace

Result<std::string> connection_save_command(ConfigStoreSlot& slot, ConnectionInput input) {
  OTL_ASSIGN(auto store, acquire_config_store(slot));
  OTL_ASSIGN(auto profile, save_connection(*store, std::move(input)));
  return serialize_connection_profile(profile);
}

Result<std::string> forwards_save_command(ConfigStoreSlot& slot, std::string_view id,
                                          std::vector<ForwardDefinition> forwards) {
  OTL_ASSIGN(auto store, acquire_config_store(slot));
  // Checked before the profile is touched, so one bad entry rejects the whole list. An empty list
  // passes and clears the stored forwards.
  OTL_TRY(validate_forwards(forwards));
  // The lambda copies the list instead of moving it, because the same list is serialized for the
  // reply.
  OTL_TRY(change_profile(*store, id, [&](ConnectionProfile& p) { p.forwards = forwards; }));
  return serialize_forward_list(forwards);
}

Result<void> connection_set_restore_forwards_command(ConfigStoreSlot& slot, std::string_view id, bool enabled) {
  OTL_ASSIGN(auto store, acquire_config_store(slot));
  return change_profile(*store, id, [&](ConnectionProfile& p) { p.restore_forwards = enabled; });
}

}  // namespace otl::store
