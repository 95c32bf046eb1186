/*
 * Rebuilds a full connect request from a saved profile, joining the profile's plain fields with
 * the secrets kept apart from it, for the target and then for each jump host in order. It reads
 * storage synchronously, and the first lookup that fails ends the build.
 */
#include "otl/session/connect_request.hpp"

#include "otl/store/connection_validation.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::session {

Result<ConnectRequest> build_saved_connect_request(store::ConfigStore& store, std::string_view id) {
  OTL_ASSIGN(store::ConnectionProfile profile, store::find_connection_profile(store, id));
  const auto& dir = store.secrets_dir();
  ConnectRequest request;
  for (auto [kind, out] : {std::pair{"password", &request.password}, std::pair{"privateKey", &request.private_key},
                           std::pair{"passphrase", &request.passphrase}}) {
    // A secret that was never saved becomes an empty string, which the authentication methods
    // treat as not given; a failed read is an error.
    OTL_ASSIGN(auto value, store::read_connection_secret(dir, profile.id, kind));
    *out = value.value_or("");
  }
  // Counted from 1, as in the jump host labels.
  std::size_t n = 0;
  for (const auto& hop : profile.jump) {
    ++n;
    JumpConnect j;
    // Copies the saved part through the base class; the secrets are filled in below.
    static_cast<store::JumpHost&>(j) = hop;
    std::string identity = store::compute_hop_identity(hop.host, hop.username, hop.port);
    for (auto [kind, out] : {std::pair{"password", &j.password}, std::pair{"passphrase", &j.passphrase},
                             std::pair{"privateKey", &j.private_key}}) {
      OTL_ASSIGN(auto value, store::read_jump_host_secret(dir, profile.id, identity, n, hop.host, hop.port, kind));
      *out = value.value_or("");
    }
    request.jump.push_back(std::move(j));
  }
  request.connection_id = profile.id;
  request.host = profile.host;
  request.port = profile.port;
  request.username = profile.username;
  request.auth_type = profile.auth_type;
  request.private_key_path = profile.private_key_path;
  request.agent = profile.agent;
  request.host_key_policy = profile.host_key_policy;
  return request;
}

}  // namespace otl::session
