#include "otl/session/connect_request.hpp"

namespace otl::session {

void read_value(const json::Node& node, JumpConnect& out) {
  json::RecordReader r(node, "JumpConnect", 12);
  r.required("host", out.host);
  r.required("port", out.port);
  r.required("username", out.username);
  r.required("authType", out.auth_type);
  r.optional("privateKeyPath", out.private_key_path);
  r.optional("agent", out.agent);
  r.optional("hasPassword", out.has_password);
  r.optional("hasPassphrase", out.has_passphrase);
  r.optional("hasPrivateKey", out.has_private_key);
  r.optional("password", out.password);
  r.optional("passphrase", out.passphrase);
  r.optional("privateKey", out.private_key);
  r.done();
}

void read_value(const json::Node& node, ConnectRequest& out) {
  json::RecordReader r(node, "ConnectRequest", 13);
  r.optional("connectionId", out.connection_id);
  r.optional("host", out.host);
  r.optional("port", out.port);
  r.optional("username", out.username);
  r.optional("authType", out.auth_type);
  r.optional("password", out.password);
  r.optional("credentialName", out.credential_name);
  r.optional("privateKeyPath", out.private_key_path);
  r.optional("privateKey", out.private_key);
  r.optional("passphrase", out.passphrase);
  r.optional("agent", out.agent);
  r.optional("jump", out.jump);
  r.optional("hostKeyPolicy", out.host_key_policy);
  r.done();
}

}  // namespace otl::session
