#pragma once
// Deleting a saved connection. The configuration change is written first (the profile and its
// activeSessions entries), then every secret of the connection and of its jump hosts is
// deleted; when a deletion fails the secrets that were there are put back and the profile
// stays deleted. Ending the live session first is the caller's part.
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/store/config_store.hpp"

namespace otl::store {

// Accounts in the user service, in deletion order: the connection's own three kinds, then the
// three of each hop identity of the stored profile, each identity once. Without a profile only
// the connection's own three.
std::vector<std::string> connection_secret_accounts(std::string_view id, const ConnectionProfile* profile);

// True when a profile with the id was removed. Blocks on the keyring: run it on a blocking pool.
Result<bool> delete_connection(ConfigStoreSlot& slot, std::string_view id);

}  // namespace otl::store
