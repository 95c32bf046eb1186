#pragma once
// One SSH connection (a jump hop or a target) and its I/O thread.
//
// Model. Each Connection owns one thread that owns the non-blocking libssh session and every
// channel on it. Other threads never call libssh: every operation below is handed to that
// thread through a queue woken by an eventfd, and completes on the awaiting coroutine's
// executor (so the engine runs on whatever Asio runtime the program uses). Event callbacks of
// the ConnectionHandler run on the I/O thread and must not block for long.
//
// Life of a connection:
//   1. create() with the executor for the handler's work, a handler and options;
//   2. connect() (TCP to host and port) or connect_through() (a direct-tcpip channel of the
//      previous hop, pumped into a socketpair): the transport step and the SSH handshake, each
//      bounded by options.step_timeout, then the host-key check of the handler, which runs
//      after the key exchange and before anything of the authentication is sent;
//   3. one auth_*() call (the sessions layer decides the method and its messages);
//   4. channels, global requests, SFTP;
//   5. disconnect() (bounded), or the last handle dropped, or the transport lost, or the
//      keepalive / inactivity rules ending it. Afterwards every operation fails with
//      ErrorKind::closed and is_closed() is true.
//
// Timing rules: channel opens and global requests wait at most options.request_timeout for the
// server's answer (callers may bound them tighter through Asio cancellation). A keepalive
// probe goes out after options.keepalive_interval without anything received; after
// options.keepalive_max probes in a row have gone unanswered the connection is declared dead.
// Nothing received for options.inactivity_timeout also ends it. Global requests (keepalive
// probes, tcpip-forward, cancel-tcpip-forward) go to the server strictly one at a time. A
// request given up (cancelled or timed out) after it was sent keeps the lane until the
// server's late reply has come, which is then dropped, so no later request takes it as its own.
//
// Compiler note (g++ 12): a class-type temporary passed by value straight into a coroutine
// from inside another coroutine (for example `co_await f(Options{})` where f is itself a
// coroutine) is miscompiled and freed twice. Every operation here is a plain function that
// hands its arguments on, so calling them that way is safe; code of your own that takes
// class-type arguments should follow the same pattern (or take named locals).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "otl/ssh/channel.hpp"
#include "otl/ssh/expected.hpp"

namespace otl::ssh {

class SftpSession;

struct ConnectionOptions {
  // Bound of each network step: TCP connect, handshake (including the host-key check).
  std::chrono::milliseconds step_timeout{20000};
  // Bound of channel opens and global requests.
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::milliseconds keepalive_interval{15000};
  int keepalive_max = 3;
  std::chrono::milliseconds inactivity_timeout{120000};
  // Per-channel inbound queue before the engine stops taking data (back-pressure).
  std::size_t channel_queue_bytes = 2 * 1024 * 1024;
  // Per-channel inbound pieces before the engine stops taking data: data of one stream that
  // arrives back to back joins one piece, but packets alternating between stdout and stderr
  // make a piece each, and a small byte count could otherwise hold millions of them.
  std::size_t channel_queue_pieces = 1024;
  // Per-channel outbound bytes a write may leave unsent when it completes (back-pressure).
  std::size_t channel_write_buffer = 1024 * 1024;
  // Kept trivially copyable on purpose (g++ 12 miscompiles some class-type coroutine
  // arguments with non-trivial members).
};

struct HostKey {
  std::string type;         // e.g. "ssh-ed25519"
  std::string blob;         // the SSH wire encoding of the public key
  std::string fingerprint;  // "SHA256:" and unpadded Base64 of the blob's SHA-256
};

// What the server says about a forwarded-tcpip channel it wants to open (RFC 4254 7.2).
struct ForwardedTcpip {
  std::string connected_address;
  std::uint32_t connected_port = 0;
  std::string originator_address;
  std::uint32_t originator_port = 0;
};

// The handler's answer: refuse, or accept and receive the new channel (called on the I/O
// thread right after the confirmation went out).
struct ForwardedTcpipDecision {
  std::function<void(std::shared_ptr<Channel>)> on_accepted;  // empty: refuse
  static ForwardedTcpipDecision refuse() { return {}; }
  static ForwardedTcpipDecision accept(std::function<void(std::shared_ptr<Channel>)> f) { return {std::move(f)}; }
};

// Per-connection events. on_forwarded_tcpip runs on the connection's I/O thread.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // After the key exchange, before authentication, on a thread of its own (it may block; the
  // handshake's time limit still bounds it). An error text refuses the key and fails the
  // handshake with ErrorKind::host_key and that text.
  virtual Expected<void> check_host_key(const HostKey& key) = 0;
  // A server-opened forwarded-tcpip channel. The default refuses it.
  virtual ForwardedTcpipDecision on_forwarded_tcpip(const ForwardedTcpip& offer) { return ForwardedTcpipDecision::refuse(); }
};

// A decoded private key (any algorithm libssh supports), usable from any thread.
class PrivateKey {
 public:
  struct Decoded;
  // Decodes key text (OpenSSH or PEM; the sessions layer decides which it accepts). An
  // encrypted key needs the passphrase; `is_encrypted` tells before trying.
  static Expected<std::shared_ptr<PrivateKey>> import(const std::string& text, const std::string& passphrase);
  static bool is_encrypted(const std::string& text);
  std::string type_name() const;
  ~PrivateKey();
  void* raw() const { return key_; }  // ssh_key

 private:
  explicit PrivateKey(void* key) : key_(key) {}
  void* key_;
};

enum class AuthOutcome {
  success,
  denied,   // the server refused; partial success is reported as `partial`
  partial,  // accepted, but the server wants more methods
};

// What a listening TCP socket served by the I/O thread does with each client: its direct-tcpip
// channel is opened by the loop itself the moment the client connects, with no trip between
// threads before the open. Every callback runs on the I/O thread and must not wait.
struct DirectTcpipService {
  std::string host;
  std::uint16_t port = 0;
  std::string originator_address;
  std::uint16_t originator_port = 0;
  std::chrono::milliseconds bound{20000};  // each open's bound, from its client's accept
  // The most taken from a client, without waiting, once its channel has opened: what it sent
  // meanwhile is the channel's first write, before the channel reaches the caller.
  std::size_t first_bytes = 0;
  // Data the loop writes to the client itself (as with Channel::write_direct_to).
  std::shared_ptr<std::atomic<std::uint64_t>> sink_counter;
  // What orders this open against the caller's other sequences, held until the server has
  // answered; empty when the open has to wait for it elsewhere: `decline` then takes the
  // client's socket (nothing read from it).
  std::function<std::shared_ptr<void>()> admit;
  std::function<void(int fd)> decline;
  // The channel opened: takes the client's socket over (the loop keeps a duplicate for short
  // replies until the channel ends). `first` bytes of the client already went out on it. A
  // refused or given-up open closes the client's socket instead.
  std::function<void(int fd, std::shared_ptr<Channel> channel, std::size_t first)> opened;
};

// The end of the process: every connection of the process is closed (a disconnect is sent
// where the transport is up) and their I/O threads are awaited until the deadline. True when
// all of them have ended.
bool end_all_connections(std::chrono::steady_clock::time_point deadline);

class Connection {
 public:
  // (No defaulted class-type arguments anywhere in this interface: g++ 12 miscompiles them
  // when the call is made inside a coroutine.)
  static std::shared_ptr<Connection> create(asio::any_io_executor executor, std::shared_ptr<ConnectionHandler> handler,
                                            ConnectionOptions options);
  static std::shared_ptr<Connection> create(asio::any_io_executor executor, std::shared_ptr<ConnectionHandler> handler);
  ~Connection();  // closes the connection (without waiting) when it is still open
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Transport: resolve, TCP connect (no-delay, keepalive), SSH handshake and host-key check,
  // all within one step_timeout. ErrorKind::timeout when the bound ran out.
  asio::awaitable<Expected<void>> connect(std::string host, std::uint16_t port);
  // Transport through a direct-tcpip channel of the previous hop: the handshake over it within
  // step_timeout. The channel is taken over (pumped by the previous hop's I/O thread).
  asio::awaitable<Expected<void>> connect_through(std::shared_ptr<Channel> tunnel);

  // Authentication, one method per call. Errors are failures to complete the attempt.
  asio::awaitable<Expected<AuthOutcome>> auth_password(std::string user, std::string password);
  asio::awaitable<Expected<AuthOutcome>> auth_publickey(std::string user, std::shared_ptr<PrivateKey> key);
  // Tries the identities of the SSH agent on the connected Unix socket `agent_fd` (which the
  // call takes over and closes), in the agent's order, until one is accepted.
  asio::awaitable<Expected<AuthOutcome>> auth_agent(std::string user, int agent_fd);

  asio::awaitable<Expected<std::shared_ptr<Channel>>> open_session();
  asio::awaitable<Expected<std::shared_ptr<Channel>>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                                        std::string originator_address,
                                                                        std::uint16_t originator_port);
  // The same, bounded by `bound` from the call when it is given, else by the request time-out
  // (an open given up on runs on inside the engine to the server's answer, and a channel
  // confirmed late is closed). `first_data` goes out as the channel's first write the moment
  // the server confirms it, before the answer reaches the caller; dropped when the open fails.
  // `sink_fd` (-1 for none) is the connected local socket the caller will relay the channel's
  // data to, not yet written by the caller: as with Channel::write_direct_to, from the moment
  // the channel opens. (Overloads, not defaulted arguments: a defaulted string built inside a
  // co_await is a form g++ 12 miscompiles.)
  asio::awaitable<Expected<std::shared_ptr<Channel>>> open_direct_tcpip(std::string host, std::uint16_t port,
                                                                        std::string originator_address,
                                                                        std::uint16_t originator_port,
                                                                        std::optional<std::chrono::milliseconds> bound,
                                                                        std::string first_data, int sink_fd,
                                                                        std::shared_ptr<std::atomic<std::uint64_t>> sink_counter);
  // Accepts the clients of `listener_fd` (a listening, non-blocking TCP socket that stays the
  // caller's and is never closed here) on the I/O thread, each as `service` says, until
  // cancelled (ErrorKind::cancelled), the connection ends (closed) or an accept fails
  // (failed). Once it answers the loop no longer touches the listener, and every open still
  // waiting for the server has been given up: its client's socket closed, a channel confirmed
  // later closed at once.
  asio::awaitable<Expected<void>> serve_direct_tcpip(int listener_fd, DirectTcpipService service);
  // tcpip-forward with want-reply: the bound port (the one the server answered, else the
  // requested one; 0 when the server answered none for port 0). libssh reads forwarded-tcpip
  // ports as 16 bits, so no larger port reaches the handler.
  asio::awaitable<Expected<std::uint16_t>> tcpip_forward(std::string address, std::uint16_t port);
  asio::awaitable<Expected<void>> cancel_tcpip_forward(std::string address, std::uint16_t port);

  // A session channel with the "sftp" subsystem and an initialised SFTP v3 client on it.
  asio::awaitable<Expected<std::shared_ptr<SftpSession>>> open_sftp();

  // Sends a disconnect with the description, then ends the connection; at most `bound`.
  asio::awaitable<void> disconnect(std::string description, std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Ends the connection without waiting.
  void close(std::string description);
  void close();

  // The transport has ended (closed by anyone, lost, or declared dead).
  bool is_closed() const;
  // Why it ended (empty while open).
  std::string close_reason() const;
  // Completes when the connection has ended.
  asio::awaitable<void> wait_closed();

  asio::any_io_executor executor() const { return executor_; }
  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  Connection(asio::any_io_executor executor, std::shared_ptr<detail::Core> core);
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace otl::ssh
