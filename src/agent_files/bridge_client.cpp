/*
 * Talks to the local agent over a loopback TCP connection that carries one JSON message per line.
 * A descriptor file supplies the address, process id and token location; these are checked, the
 * socket is opened, and the listener's owner and greeting are verified before a request carries
 * the token. Requests get a numbered id, and replies are matched to it while other traffic is
 * skipped. The run and cancel calls at the end each open a connection of their own, send one
 * request and wait for the event that settles it. The client object owns both descriptors and the
 * bytes read ahead, so it can be moved but must keep them together.
 */
#include "otl/agent_files/bridge_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/port.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

// "{}" filled in order with the arguments; "{{" and "}}" stand for braces.
inline std::string piece(const std::string& s) { return s; }
inline std::string piece(std::string_view s) { return std::string(s); }
// Without this overload a C string would convert to bool before std::string and print as `true`.
inline std::string piece(const char* s) { return s; }
// Wins over the template for bool, which would print 1 or 0.
inline std::string piece(bool b) { return b ? "true" : "false"; }
template <class T>
std::string piece(T v) requires std::is_arithmetic_v<T> { return std::to_string(v); }

// A pattern must not hold more `{}` than there are arguments. The extra empty string keeps the
// array from having zero length when there are none. Inserted values are not scanned again, so
// braces inside a path or message stay as they are.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string values[] = {piece(args)..., std::string()};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // `Hello {{ protocol: {} }}` with 2 becomes `Hello { protocol: 2 }`. Near the end of the
    // pattern compare shortens its range, so a lone last brace is copied as it stands.
    if (pattern.compare(i, 2, "{}") == 0) {
      out += values[next++];
      ++i;
    } else if (pattern.compare(i, 2, "{{") == 0 || pattern.compare(i, 2, "}}") == 0) {
      out += pattern[i];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

namespace {

std::string sys_text(int e) { return errno_text(e); }

// A negative descriptor marks one that was moved away.
void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Digits only, at most five of them: the form a published endpoint carries.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  return parse_port_text(s, {.plus_sign = false, .max_digits = 5});
}

// The way the kernel's TCP table prints an address: each 32-bit word of the address as it sits
// in memory, in hexadecimal, then the port.
std::string proc_net_form(const SocketAddress& a) {
  char out[64];
  if (a.storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.storage);
    std::uint32_t word;
    std::memcpy(&word, &in.sin_addr, 4);
    std::snprintf(out, sizeof out, "%08X:%04X", word, ntohs(in.sin_port));
    return out;
  }
  // Whatever is not IPv4 is read as IPv6, so callers pass only these two families.
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.storage);
  std::uint32_t words[4];
  std::memcpy(words, &in6.sin6_addr, 16);
  std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], ntohs(in6.sin6_port));
  return out;
}

}  // namespace

// Takes ownership of both descriptors and closes them on destruction.
BridgeClient::BridgeClient(int writer, int reader, std::string token)
    : writer_(writer), reader_(reader), token_(std::move(token)) {}

// Leaves -1 in the source, so its destructor does not close descriptors that now belong here.
BridgeClient::BridgeClient(BridgeClient&& other) noexcept
    : next_id(other.next_id),
      writer_(std::exchange(other.writer_, -1)),
      reader_(std::exchange(other.reader_, -1)),
      token_(std::move(other.token_)),
      begin_(other.begin_),
      end_(other.end_) {
  // The unread range must move along with its bytes: the read that delivered one line may already
  // hold the start of the next.
  std::memcpy(buffer_, other.buffer_, sizeof buffer_);
}

// With two descriptors for one socket, the connection ends only once both are closed.
BridgeClient::~BridgeClient() {
  close_fd(reader_);
  close_fd(writer_);
}

// Returns one line with its newline. At the end of the stream an unfinished line is still returned
// with `eof` false, and only the next call reports the end: `a\nb` gives `a\n`, then `b`, then
// `eof`.
Result<std::string> BridgeClient::read_line(bool& eof) {
  std::string line;
  eof = false;
  for (;;) {
    // Bytes left from an earlier read are used up before the socket is read again, or lines would
    // come out of order.
    if (begin_ < end_) {
      const char* start = buffer_ + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      // The newline is counted in, so the next call starts right after it.
      std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - begin_;
      line.append(start, take);
      begin_ += take;
      if (nl) return line;
    }
    // Reached only with the buffer used up, so filling it from the start overwrites nothing
    // unread.
    ssize_t n = read_some_retry(reader_, buffer_, sizeof buffer_);
    if (n < 0) return err(sys_text(errno));
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) {
      eof = line.empty();
      return line;
    }
  }
}

void read_value(const json::Node& node, EndpointFile& out) {
  if (node.kind != json::Node::Kind::object) json::fail_type(node, "struct EndpointFile");
  json::RecordReader r(node, "EndpointFile", 5);
  r.required("transport", out.transport);
  r.required("address", out.address);
  r.required("protocol", out.protocol);
  std::optional<std::uint32_t> pid;
  r.optional("pid", pid);
  // Zero stands for a descriptor that names no process; the liveness check lets it pass.
  out.pid = pid.value_or(0);
  std::optional<std::string> token_file;
  r.optional("tokenFile", token_file);
  // An empty name falls back to the default just as a missing one does.
  out.token_file = token_file && !token_file->empty() ? *token_file : "token";
  r.done();
}

Result<EndpointFile> decode_endpoint_file(std::string_view text) { return json::read_document<EndpointFile>(text); }

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    // For `[::1]:80` the bracket closes at index 4, so the host is the three characters from index
    // 1 and the port starts at index 6.
    std::string host(text.substr(1, close - 1));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(*port);
    if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage, &in6, sizeof in6);
    out.length = sizeof in6;
    return out;
  }
  // IPv6 without brackets does not slip through: `::1:80` splits into `::1` and `80`, and `::1` is
  // no IPv4 address.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(*port);
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage, &in, sizeof in);
  // connect needs the size of the family's own structure, not that of the larger storage.
  out.length = sizeof in;
  return out;
}

// Writes the form that parse_socket_address reads, with brackets around IPv6.
std::string socket_address_text(const SocketAddress& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.storage);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fill("{}:{}", host, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a.storage);
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return fill("[{}]:{}", host, ntohs(in6.sin6_port));
}

Result<void> require_loopback_address(const SocketAddress& a) {
  bool loopback = false;
  if (a.storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a.storage);
    loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  } else if (a.storage.ss_family == AF_INET6) {
    loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr);
  }
  if (loopback) return ok();
  return err(fill("Agent endpoint address {} is not loopback; refusing to send the agent token off this machine",
                         socket_address_text(a)));
}

namespace {

// Refuses two dots anywhere in the name, so `a..b` fails too, and a backslash even where it is no
// separator.
bool plain_token_name(const std::string& t) {
  if (t.empty() || t == "." || t == "..") return false;
  if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos) return false;
  if (t.find("..") != std::string::npos) return false;
  return true;
}

}  // namespace

// Checks the protocol and the address before it looks for a token, so a descriptor that fails
// there never causes a token to be read. A token from the environment takes precedence, and the
// `tokenFile` entry is then not examined at all.
Result<BridgeEndpoint> load_bridge_endpoint(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  const std::string ps = p.string();
  ReadFileError read_error;
  auto text = read_file(p, &read_error);
  if (!text) return err(fill("Could not read agent endpoint {}: {}", ps, read_error.system));
  auto file = decode_endpoint_file(*text);
  if (!file) return err(fill("Agent endpoint {} is not readable: {}", ps, file.error()));
  if (file->protocol != kBridgeProtocolVersion) {
    return err(fill("Agent endpoint {} speaks protocol {}, this CLI speaks {}; update both to the same version",
                           ps, file->protocol, kBridgeProtocolVersion));
  }
  auto address = parse_socket_address(trim_unicode(file->address));
  if (!address) {
    return err(fill("Agent endpoint {} address `{}` must be an IP:port such as 127.0.0.1:4321", ps,
                           file->address));
  }
  OTL_TRY(require_loopback_address(*address));
  BridgeEndpoint out;
  out.address = socket_address_text(*address);
  out.pid = file->pid;
  if (auto env = read_env_nonempty("OTL_AGENT_TOKEN")) {
    out.token = std::move(*env);
  } else {
    const std::string& t = file->token_file;
    if (!plain_token_name(t)) {
      return err(fill(
          "Agent endpoint {} has an unsafe tokenFile `{}`: it must be a plain file name in the same directory", ps, t));
    }
    fs::path dir = p.parent_path();
    // A bare file name has an empty parent path, which gives no directory to resolve the token
    // against.
    if (dir.empty()) return err(fill("Agent endpoint {} has no directory", ps));
    std::error_code ec;
    // The directory is resolved first, so a symbolic link in its own path does not make the later
    // comparison fail.
    fs::path canonical_dir = fs::canonical(dir, ec);
    if (ec) return err(fill("Could not resolve the agent endpoint directory {}: {}", dir.string(), ec.message()));
    fs::path joined = canonical_dir / t;
    // Resolves links in the token's name as well: one that leads to another directory ends up with
    // a different parent and is refused below.
    fs::path token_path = fs::canonical(joined, ec);
    if (ec) return err(fill("Could not read the agent token {}: {}", joined.string(), ec.message()));
    if (token_path.parent_path() != canonical_dir) {
      return err(fill("Agent token {} escapes the agent directory {}; refusing to read it", joined.string(),
                             canonical_dir.string()));
    }
    struct stat st {};
    if (::stat(token_path.c_str(), &st) != 0) {
      return err(fill("Could not read the agent token {}: {}", token_path.string(), sys_text(errno)));
    }
    // Tested before the read, because opening a FIFO could block until a writer appears.
    if (!S_ISREG(st.st_mode)) return err(fill("Agent token {} is not a regular file", token_path.string()));
    auto bytes = read_file(token_path, &read_error);
    if (!bytes) return err(fill("Could not read the agent token {}: {}", token_path.string(), read_error.system));
    // The token is later placed in a JSON string, and serializing throws on invalid UTF-8.
    if (!is_valid_utf8(*bytes)) {
      return err(fill("Could not read the agent token {}: stream did not contain valid UTF-8",
                             token_path.string()));
    }
    // Drops the newline that a text file usually ends with, which would otherwise become part of
    // the token.
    out.token = std::string(trim_unicode(*bytes));
  }
  if (out.token.empty()) return err(fill("The agent token in {} is empty", ps));
  return out;
}

// Signal 0 delivers nothing and only tests whether the process exists. An id above INT32_MAX would
// turn negative in pid_t and address a process group, so it counts as not running.
Result<void> require_descriptor_pid_alive(const std::filesystem::path& descriptor, std::uint32_t pid) {
  // No process was named; kill with 0 would also address our own process group instead of one
  // process.
  if (pid == 0) return ok();
  // EPERM means a process of someone else runs under that id; the owner check settles that.
  if (pid <= static_cast<std::uint32_t>(INT32_MAX) && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
    return ok();
  }
  return err(fill(
      "the bridge descriptor {} names pid {}, which is not running; the descriptor is stale (`otld --stop` or a "
      "restart replaces it)",
      descriptor.string(), pid));
}

// Finds the peer's end of this connection in the kernel's TCP table and compares its user with
// ours. A table that cannot be read or has no matching row is an error, not a pass, so the caller
// goes on only after a positive match.
Result<void> require_same_user_peer(int fd, std::string_view address_text) {
  SocketAddress local, peer;
  local.length = sizeof local.storage;
  peer.length = sizeof peer.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.length) != 0) {
    return err(fill("could not check the owner of the process at {}: {}", address_text, sys_text(errno)));
  }
  // The peer's socket is the entry whose local end is our peer and whose remote end is us.
  const std::string want_local = proc_net_form(peer);
  const std::string want_remote = proc_net_form(local);
  const char* table = peer.storage.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return err(fill("could not check the owner of the process at {}: {} cannot be read", address_text, table));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    // The user id is the eighth field when split at blanks, because the two queue sizes are joined
    // by a colon, and so are the two timer values. Shorter rows are skipped.
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    // Both ends must match: the listening socket and its other connections share the local end.
    if (loc != want_local || rem != want_remote) continue;
    if (uid == std::to_string(::geteuid())) return ok();
    return err(fill("the process at {} belongs to another user; refusing to send the agent token", address_text));
  }
  return err(fill("could not check the owner of the process at {}: its socket is not in {}", address_text, table));
}

// Checks the peer's owner first, then its greeting, protocol version and transport. The token is
// only stored in the client here; write_bridge_request is what sends it, so it does not leave
// before these checks have passed.
Result<BridgeClient> open_bridge_connection(std::string_view address_text, std::string token) {
  auto address = parse_socket_address(address_text);
  if (!address) {
    return err(fill("cannot reach the Ostrel agent at {} ({}); start Ostrel or otld, or set OTL_AGENT_ENDPOINT",
                           address_text, "invalid socket address"));
  }
  auto unreachable = [&](int e) {
    return err(fill("cannot reach the Ostrel agent at {} ({}); start Ostrel or otld, or set OTL_AGENT_ENDPOINT",
                           address_text, sys_text(e)));
  };
  int fd = ::socket(address->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unreachable(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    close_fd(fd);
    return unreachable(e);
  }
  // Sends small request lines at once instead of letting the kernel gather them. A failure only
  // costs time, so the result is ignored.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A second descriptor for the same socket gives the client separate reading and writing ends,
  // each of which it closes itself.
  int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    int e = errno;
    close_fd(fd);
    return err(fill("could not open the agent connection: {}", sys_text(e)));
  }
  // From here on the client owns both descriptors, so the early returns below close them.
  BridgeClient client(fd, reader, std::move(token));
  // Before any byte of ours can reach the listener, even the hello's read is after this.
  OTL_TRY(require_same_user_peer(fd, address_text));
  // The agent speaks first: its greeting is read before a request is sent.
  OTL_ASSIGN(Envelope hello, read_bridge_envelope(client));
  const auto* h = std::get_if<event::Hello>(&hello.event);
  if (!h) return err("unexpected agent greeting: " + debug_render_envelope(hello));
  if (h->protocol != kBridgeProtocolVersion) {
    return err(fill("the app speaks agent protocol {}, this client speaks {}; update both", h->protocol,
                           kBridgeProtocolVersion));
  }
  if (h->transport != "tcp") return err(fill("unsupported agent transport `{}`", h->transport));
  return client;
}

// The process check comes before the connection, so a leftover descriptor is reported as stale
// rather than as an unreachable address.
Result<BridgeClient> connect_bridge(const std::filesystem::path& descriptor) {
  OTL_ASSIGN(BridgeEndpoint endpoint, load_bridge_endpoint(descriptor));
  OTL_TRY(require_descriptor_pid_alive(descriptor, endpoint.pid));
  return open_bridge_connection(endpoint.address, std::move(endpoint.token));
}

// Sends one request line with the token in it and returns the id to wait for. The number advances
// even when encoding or sending fails, so an id is not used twice on one client.
Result<std::string> write_bridge_request(BridgeClient& client, std::string_view method, const json::Json& params) {
  std::string id = fill("otl-{}", client.next_id++);
  std::string line;
  try {
    json::OrderedJson request;
    request["id"] = id;
    request["method"] = std::string(method);
    // Going through text converts the parameters to the ordered JSON type; both steps may throw,
    // which the handler turns into an error.
    request["params"] = json::OrderedJson::parse(params.dump());
    request["token"] = client.token();
    line = request.dump();
  } catch (const std::exception& e) {
    return err(fill("could not encode the request: {}", e.what()));
  }
  // The dump is compact and escapes line breaks, so this newline is the only one and marks the end
  // of the message.
  line += '\n';
  if (const int e = send_all(client.writer(), line, kWroteNothing)) {
    if (e == kWroteNothing) return err("could not send the request: failed to write whole buffer");
    return err(fill("could not send the request: {}", sys_text(e)));
  }
  return id;
}

// Blocks until a whole line or the end of the stream arrives. A line cut off by the end still goes
// to the decoder, so it usually shows up as an unreadable message rather than as a closed
// connection.
Result<Envelope> read_bridge_envelope(BridgeClient& client) {
  bool eof = false;
  auto line = client.read_line(eof);
  if (!line) return err(fill("the agent connection failed: {}", line.error()));
  if (eof) return err("the app closed the agent connection");
  if (!is_valid_utf8(*line)) return err("the agent connection failed: stream did not contain valid UTF-8");
  std::string_view text = *line;
  while (!text.empty() && is_trailing_space(text.back())) text.remove_suffix(1);
  auto envelope = decode_bridge_envelope(text);
  if (!envelope) return err(fill("the agent sent an unreadable message: {}", envelope.error()));
  return envelope;
}

// Drops envelopes that belong to other ids and has no time limit of its own: it ends with a match,
// a failed read or an error that carries no id. An error under the awaited id comes back as an
// ordinary envelope, so the caller must look for it.
Result<Envelope> await_bridge_response(BridgeClient& client, std::string_view request_id) {
  for (;;) {
    OTL_ASSIGN(Envelope envelope, read_bridge_envelope(client));
    if (envelope.id == request_id) return envelope;
    // An error without an id concerns the connection as a whole, so waiting on would be pointless;
    // other events without an id are skipped.
    if (envelope.id.empty()) {
      if (const auto* e = std::get_if<event::Error>(&envelope.event)) {
        return err(fill("{} ({})", e->message, e->code));
      }
    }
  }
}

namespace {

// Replaces invalid UTF-8 instead of throwing, so building a diagnostic text does not fail on the
// very data it should show.
std::string json_quoted(std::string_view s) { return json::Json(std::string(s)).dump(-1, ' ', false, json::Json::error_handler_t::replace); }

// std::visit needs a match for each event type, so a new one does not compile until it has an
// overload here.
struct Renderer {
  std::string operator()(const event::Hello& e) const {
    return fill("Hello {{ protocol: {}, app: {}, transport: {} }}", e.protocol, json_quoted(e.app), json_quoted(e.transport));
  }
  std::string operator()(const event::Stdout& e) const { return fill("Stdout {{ data: {} }}", json_quoted(e.data)); }
  std::string operator()(const event::Stderr& e) const { return fill("Stderr {{ data: {} }}", json_quoted(e.data)); }
  std::string operator()(const event::Result& e) const {
    return fill("Result {{ data: {} }}", e.data.dump(-1, ' ', false, json::Json::error_handler_t::replace));
  }
  std::string operator()(const event::Task& e) const {
    std::string record;
    // If the record cannot be serialized, its id alone is shown.
    if (!serialize_task_record(e.task, record)) record = json_quoted(e.task.id);
    return fill("Task {{ task: {} }}", record);
  }
  std::string operator()(const event::Exit& e) const {
    return fill("Exit {{ code: {}, signal: {}, timed_out: {}, cancelled: {} }}",
                       e.code ? std::to_string(*e.code) : std::string("None"), e.signal ? json_quoted(*e.signal) : std::string("None"), e.timed_out,
                       e.cancelled);
  }
  std::string operator()(const event::Error& e) const {
    return fill("Error {{ code: {}, message: {} }}", json_quoted(e.code), json_quoted(e.message));
  }
  std::string operator()(const event::Notice& e) const { return fill("Notice {{ message: {} }}", json_quoted(e.message)); }
  std::string operator()(const event::Closed& e) const { return fill("Closed {{ reason: {} }}", json_quoted(e.reason)); }
};

}  // namespace

std::string debug_render_envelope(const Envelope& envelope) {
  return fill("Envelope {{ id: {}, event: {} }}", json_quoted(envelope.id), std::visit(Renderer{}, envelope.event));
}

// Adds the code unless the message already contains it: `denied` with code `E1` becomes `denied
// (E1)`, while `E1: denied` stays. An empty code is found in any message and so adds nothing.
std::string bridge_error_text(const event::Error& error) {
  if (error.message.find(error.code) != std::string::npos) return error.message;
  return fill("{} ({})", error.message, error.code);
}

// Returns the record of the first task event for this request. Other events, such as output or
// notices, are passed over, and the connection closes when the client goes out of scope.
Result<TaskRecord> run_bridge_agent_request(const std::filesystem::path& descriptor, const json::Json& params) {
  OTL_ASSIGN(BridgeClient client, connect_bridge(descriptor));
  OTL_ASSIGN(std::string id, write_bridge_request(client, "agent.run", params));
  for (;;) {
    OTL_ASSIGN(Envelope envelope, await_bridge_response(client, id));
    if (auto* t = std::get_if<event::Task>(&envelope.event)) return std::move(t->task);
    if (auto* e = std::get_if<event::Error>(&envelope.event)) return err(bridge_error_text(*e));
    if (auto* c = std::get_if<event::Closed>(&envelope.event)) {
      return err(fill("The agent bridge closed the request: {}", c->reason));
    }
  }
}

// Returns the id and status as the agent reports them, so the first value comes from the reply and
// not from the argument.
Result<std::pair<std::string, std::string>> cancel_task_via_bridge(const std::filesystem::path& descriptor,
                                                                   std::string_view task_id) {
  OTL_ASSIGN(BridgeClient client, connect_bridge(descriptor));
  OTL_ASSIGN(std::string id, write_bridge_request(client, "task.cancel", json::Json{{"id", std::string(task_id)}}));
  for (;;) {
    OTL_ASSIGN(Envelope envelope, await_bridge_response(client, id));
    if (auto* r = std::get_if<event::Result>(&envelope.event)) {
      const auto& data = r->data;
      // The key is looked up before it is indexed, because `[]` on a const JSON object requires
      // the key to exist.
      if (!data.is_object() || !data.contains("id") || !data["id"].is_string()) {
        return err("The agent did not report which task it stopped");
      }
      if (!data.contains("status") || !data["status"].is_string()) return err("The agent did not report the cancel status");
      return std::pair{data["id"].get<std::string>(), data["status"].get<std::string>()};
    }
    if (auto* e = std::get_if<event::Error>(&envelope.event)) {
      // This code means that the host does not know `task.cancel`, so the user is told how to
      // replace it instead of seeing the raw error.
      if (e->code == "invalid_method") {
        return err(
            "The running agent host is from an older app version and cannot cancel tasks. Stop it with `otld --stop`, "
            "then restart Ostrel.");
      }
      return err(bridge_error_text(*e));
    }
    if (auto* c = std::get_if<event::Closed>(&envelope.event)) {
      return err(fill("The agent bridge closed the request: {}", c->reason));
    }
  }
}

}  // namespace otl::agent
