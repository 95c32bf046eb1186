#include "co_try.hpp"
#include "otl/session/auth.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "otl/core/fs.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"
#include "otl/ssh/wire.hpp"
#include "otl/store/credentials.hpp"
#include "otl/store/secret_store.hpp"

namespace otl::session {

namespace {

constexpr std::string_view kRejected = "SSH authentication was rejected";

Result<void> outcome_text(const ssh::Expected<ssh::AuthOutcome>& r, std::string_view error_prefix) {
  if (!r) return err(std::string(error_prefix) + r.error().message);
  // A partial success wants more methods; this system offers exactly one.
  if (*r != ssh::AuthOutcome::success) return err(std::string(kRejected));
  return ok();
}

// Reads big-endian SSH wire values from a buffer.
struct WireReader {
  std::string_view data;
  bool u32(std::uint32_t& out) {
    if (data.size() < 4) return false;
    out = (std::uint32_t(std::uint8_t(data[0])) << 24) | (std::uint32_t(std::uint8_t(data[1])) << 16) |
          (std::uint32_t(std::uint8_t(data[2])) << 8) | std::uint32_t(std::uint8_t(data[3]));
    data.remove_prefix(4);
    return true;
  }
  bool string(std::string_view& out) {
    std::uint32_t n = 0;
    if (!u32(n) || data.size() < n) return false;
    out = data.substr(0, n);
    data.remove_prefix(n);
    return true;
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      errno = ECONNRESET;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

constexpr std::uint8_t kRequestIdentities = 11;  // SSH_AGENTC_REQUEST_IDENTITIES
constexpr std::uint8_t kIdentitiesAnswer = 12;   // SSH_AGENT_IDENTITIES_ANSWER
constexpr std::uint32_t kMaxAgentMessage = 256 * 1024;

using ssh::wire::put_string;
using ssh::wire::put_u32;

bool read_agent_message(int fd, std::string& body) {
  char head[4];
  if (!read_exact(fd, head, 4)) return false;
  std::uint32_t length = 0;
  WireReader{std::string_view(head, 4)}.u32(length);
  if (length > kMaxAgentMessage) {
    errno = EMSGSIZE;
    return false;
  }
  body.assign(length, '\0');
  return length == 0 || read_exact(fd, body.data(), length);
}

bool write_agent_message(int fd, std::string_view body) {
  std::string framed;
  put_u32(framed, static_cast<std::uint32_t>(body.size()));
  framed.append(body);
  return write_all(fd, framed);
}

// Stands between the SSH library and the user's agent for one authentication. The library
// offers every identity the agent lists, so its identities request is answered with the plain
// keys alone and a certificate is never offered; signing requests go through to the agent.
class PlainKeyAgent {
 public:
  PlainKeyAgent(int agent, std::vector<AgentIdentity> keys) : agent_(agent), keys_(std::move(keys)) {}
  PlainKeyAgent(const PlainKeyAgent&) = delete;
  PlainKeyAgent& operator=(const PlainKeyAgent&) = delete;
  ~PlainKeyAgent() { stop(); }

  // The end for the library, which owns and closes it; the system's text when it cannot start.
  Result<int> start() {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return err(errno_text(errno));
    mine_ = sp[1];
    thread_ = std::thread([this] { serve(); });
    return sp[0];
  }

  // Ends the relay and the agent connection; a request still waiting on the agent is cut off.
  void stop() {
    if (mine_ >= 0) ::shutdown(mine_, SHUT_RDWR);
    if (agent_ >= 0) ::shutdown(agent_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (mine_ >= 0) ::close(mine_);
    if (agent_ >= 0) ::close(agent_);
    mine_ = agent_ = -1;
  }

 private:
  void serve() {
    std::string request, reply;
    while (read_agent_message(mine_, request)) {
      if (request.size() == 1 && std::uint8_t(request[0]) == kRequestIdentities) {
        reply.assign(1, static_cast<char>(kIdentitiesAnswer));
        put_u32(reply, static_cast<std::uint32_t>(keys_.size()));
        for (const auto& key : keys_) {
          put_string(reply, key.blob);
          put_string(reply, key.comment);
        }
      } else if (!write_agent_message(agent_, request) || !read_agent_message(agent_, reply)) {
        break;
      }
      if (!write_agent_message(mine_, reply)) break;
    }
  }

  int agent_;
  int mine_ = -1;
  std::vector<AgentIdentity> keys_;
  std::thread thread_;
};

// The socket path as a connected Unix stream socket, or the system's text.
Result<int> connect_agent(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos) return err("path contains a NUL byte");
  if (path.size() >= sizeof(addr.sun_path)) return err("path is too long for a Unix socket address");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(errno_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  return fd;
}

Result<std::string> read_key_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("Could not read private key: " + errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPrivateKeyBytes) return err("Private key file exceeds the 1 MiB limit");
  BoundedReadError error;
  auto text = read_regular_file(path, kMaxPrivateKeyBytes, &error);
  if (!text && error.kind == BoundedReadError::Kind::too_large) return err("Private key file exceeds the 1 MiB limit");
  if (!text && error.kind == BoundedReadError::Kind::not_regular) return err("Could not read private key: " + path + " is not a regular file");
  if (!text) return err("Could not read private key: " + error.system);
  if (!is_valid_utf8(*text)) return err("Could not read private key: stream did not contain valid UTF-8");
  return *text;
}

asio::awaitable<Result<void>> password_method(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  std::string password = auth.password;
  if (password.empty()) {
    if (!auth.credential_name || trim_unicode(*auth.credential_name).empty()) {
      co_return err("Password or credential name is required");
    }
    std::string name = *auth.credential_name;
    // Named: a temporary lambda argument inside co_await is destroyed twice by g++ 12.
    auto blocking_job1 = [name] { return read_saved_credential(name); };
    auto saved = co_await runtime().run_blocking(std::move(blocking_job1));
    if (!saved) co_return saved.take_err();
    password = std::move(*saved);
  }
  auto r = co_await connection->auth_password(auth.username, std::move(password));
  co_return outcome_text(r, "SSH authentication failed: ");
}

asio::awaitable<Result<void>> key_method(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  std::string text;
  if (!auth.private_key.empty()) {
    if (auth.private_key.size() > kMaxPrivateKeyBytes) co_return err("Private key content exceeds the 1 MiB limit");
    text = auth.private_key;
  } else {
    std::string path(trim_unicode(auth.private_key_path));
    if (path.empty()) co_return err("Private key path or key content is required");
    path = expand_home_path(path);
    auto blocking_job2 = [path] { return read_key_file(path); };
    auto read = co_await runtime().run_blocking(std::move(blocking_job2));
    if (!read) co_return read.take_err();
    text = std::move(*read);
  }
  auto cipher = openssh_key_cipher(text);
  if (!cipher) co_return err("Invalid private key: " + cipher.error());
  bool encrypted = *cipher != "none";
  if (encrypted && auth.passphrase.empty()) co_return err("Private key passphrase is required");
  auto key = ssh::PrivateKey::import(text, encrypted ? auth.passphrase : std::string());
  if (!key) {
    co_return err((encrypted ? "Could not decrypt private key: " : "Invalid private key: ") + key.error().message);
  }
  // The RSA signature hash (rsa-sha2-512, then rsa-sha2-256, from the server's server-sig-algs)
  // is chosen by the SSH library inside the attempt.
  auto r = co_await connection->auth_publickey(auth.username, std::move(*key));
  co_return outcome_text(r, "SSH authentication failed: ");
}

asio::awaitable<Result<void>> agent_method(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  std::string path = auth.agent;
  if (trim_unicode(path).empty()) {
    OTL_CO_ASSIGN(path, require_agent_socket(std::getenv("SSH_AUTH_SOCK")));
  }
  auto blocking_job3 = [path] { return connect_agent(path); };
  auto fd = co_await runtime().run_blocking(std::move(blocking_job3));
  if (!fd) co_return err("Could not connect to SSH agent: " + fd.error());
  int agent = *fd;
  auto blocking_job4 = [agent] { return list_agent_identities(agent); };
  auto listed = co_await runtime().run_blocking(std::move(blocking_job4));
  if (!listed) {
    ::close(agent);
    co_return err("Could not list SSH agent identities: " + listed.error());
  }
  std::vector<AgentIdentity> plain;
  for (auto& identity : *listed) {
    if (!identity.certificate) plain.push_back(std::move(identity));
  }
  if (plain.empty()) {
    ::close(agent);
    co_return err("SSH agent has no usable public-key identities");
  }
  // The library walks the relay's identities in the agent's order and stops at the first the
  // server accepts. The agent connection lasts until the attempt has returned.
  auto relay = std::make_unique<PlainKeyAgent>(agent, std::move(plain));
  auto library_end = relay->start();
  if (!library_end) co_return err("Could not connect to SSH agent: " + library_end.error());
  auto r = co_await connection->auth_agent(auth.username, *library_end);
  relay.reset();
  co_return outcome_text(r, "SSH agent authentication failed: ");
}

}  // namespace

Result<std::string> read_saved_credential(std::string_view name) {
  OTL_ASSIGN(std::string trimmed, store::check_secret_name(name));
  OTL_ASSIGN(auto entry, store::open_secret_entry(store::kUserSecretService, trimmed));
  OTL_ASSIGN(auto value, store::read_secret(entry));
  if (!value) return err("No matching credential found");
  return std::move(*value);
}

std::string expand_home_path(std::string_view path) {
  bool marked = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!marked) return std::string(path);
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  if (!home) return std::string(path);
  std::string_view rest = path.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string out = home;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

Result<std::string> require_agent_socket(const char* value) {
  if (!value || !is_valid_utf8(value)) return err("SSH_AUTH_SOCK is not set");
  return std::string(value);
}

Result<std::string> openssh_key_cipher(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
  auto begin = text.find(kBegin);
  auto end = begin == std::string_view::npos ? begin : text.find(kEnd, begin + kBegin.size());
  if (end == std::string_view::npos) return err("not an OpenSSH private key (openssh-key-v1)");
  std::string body;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto decoded = base64_decode(body);
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!decoded || !std::string_view(*decoded).starts_with(kMagic)) return err("malformed openssh-key-v1 container");
  WireReader r{std::string_view(*decoded).substr(kMagic.size())};
  std::string_view cipher;
  if (!r.string(cipher)) return err("malformed openssh-key-v1 container");
  return std::string(cipher);
}

Result<std::vector<AgentIdentity>> list_agent_identities(int fd) {
  const char request = static_cast<char>(kRequestIdentities);
  if (!write_agent_message(fd, std::string_view(&request, 1))) return err(errno_text(errno));
  std::string body;
  if (!read_agent_message(fd, body)) return err(errno == EMSGSIZE ? "agent answer too long" : errno_text(errno));
  std::vector<AgentIdentity> out;
  if (body.empty() || std::uint8_t(body[0]) != kIdentitiesAnswer) return out;
  WireReader r{std::string_view(body).substr(1)};
  std::uint32_t count = 0;
  if (!r.u32(count)) return err("malformed identities answer");
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view blob, comment;
    if (!r.string(blob) || !r.string(comment)) return err("malformed identities answer");
    WireReader key{blob};
    std::string_view type;
    if (!key.string(type)) return err("malformed identities answer");
    out.push_back({std::string(blob), std::string(comment), type.ends_with("-cert-v01@openssh.com")});
  }
  return out;
}

}  // namespace otl::session

namespace otl::session {

asio::awaitable<Result<void>> authenticate_session(std::shared_ptr<ssh::Connection> connection, HopAuth auth) {
  if (auth.auth_type == "password") co_return co_await password_method(std::move(connection), std::move(auth));
  if (auth.auth_type == "key") co_return co_await key_method(std::move(connection), std::move(auth));
  if (auth.auth_type == "agent") co_return co_await agent_method(std::move(connection), std::move(auth));
  co_return err("Authentication type must be password, key, or agent");
}

}  // namespace otl::session
