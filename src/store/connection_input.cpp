/*
 * Reads the JSON records for a connection and its jump hosts into their input structs, field by
 * field through a RecordReader. Both readers end with the same six secret fields, which a shared
 * helper reads just before done. Checks on the values themselves happen later, when the connection
 * is saved.
 */
#include "otl/store/connection_input.hpp"

namespace otl::store {
namespace {

// The last six fields of both records, in declared order.
void read_secret_fields(json::RecordReader& r, SecretFieldsInput& out) {
  r.optional("password", out.password);
  r.optional("passphrase", out.passphrase);
  r.optional("privateKey", out.private_key);
  r.optional("clearPassword", out.clear_password);
  r.optional("clearPassphrase", out.clear_passphrase);
  r.optional("clearPrivateKey", out.clear_private_key);
}

}  // namespace

void read_value(const json::Node& node, JumpHostInput& out) {
  // 12 equals the six fields read here plus the six of read_secret_fields, so adding a field means
  // changing both.
  json::RecordReader r(node, "JumpHostInput", 12);
  r.required("host", out.host);
  r.optional("port", out.port);
  // Optional here, unlike in ConnectionInput, but validate_jump_chain refuses a blank one.
  r.optional("username", out.username);
  r.optional("authType", out.auth_type);
  r.optional("privateKeyPath", out.private_key_path);
  r.optional("agent", out.agent);
  read_secret_fields(r, out);
  r.done();
}

void read_value(const json::Node& node, ConnectionInput& out) {
  // 19 equals the thirteen fields read here plus the six secret ones.
  json::RecordReader r(node, "ConnectionInput", 19);
  r.optional("id", out.id);
  r.optional("name", out.name);
  r.required("host", out.host);
  r.optional("port", out.port);
  r.required("username", out.username);
  r.optional("authType", out.auth_type);
  r.optional("privateKeyPath", out.private_key_path);
  r.optional("agent", out.agent);
  r.optional("hostKeyPolicy", out.host_key_policy);
  r.optional("homeDir", out.home_dir);
  r.optional("jump", out.jump);
  r.optional("restoreForwards", out.restore_forwards);
  r.optional("forwards", out.forwards);
  read_secret_fields(r, out);
  r.done();
}

}  // namespace otl::store
