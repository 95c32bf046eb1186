// Connecting an I/O loop's session: the TCP connect, the key exchange with the handler's
// host-key verdict, and user authentication. Every step runs as loop work on the I/O thread.
#include "core.hpp"
#include "otl/ssh/connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "otl/core/text.hpp"
#include "otl/ssh/host_key.hpp"
#include "otl/ssh/read_ahead.hpp"

namespace otl::ssh::detail {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

}  // namespace

// Shared by the handshake step and the detached thread that asks the handler. An empty `verdict`
// means no answer yet, an engaged one holds acceptance or the handler's error. `asked` needs no
// lock because only the step touches it.
struct HostKeyVerdict {
  bool asked = false;  // [loop]
  std::mutex m;
  std::optional<Expected<void>> verdict;
};

// Called again on each pass of the handshake step until the verdict is there. A refusal shuts the
// connection before the promise is set, so the caller resumes on a connection already told to
// close.
bool Core::finish_handshake(const Promise<void>& p, HostKeyVerdict& state) {
  std::optional<Expected<void>> verdict;
  {
    std::lock_guard lock(state.m);
    verdict = std::move(state.verdict);
  }
  if (!verdict) return false;
  if (!*verdict) {
    // Only the handler's message is kept: the kind becomes `host_key` whatever kind of error the
    // handler returned.
    auto e = make_error(ErrorKind::host_key, verdict->error().message);
    shut(e.message, false);
    p.set(e);
    return true;
  }
  handshake_done_ = true;
  event_ = ssh_event_new();
  ssh_event_add_session(event_, session_);
  last_rx_ = Clock::now();
  // Bytes read during the handshake are already in the counter, so the baseline starts from the
  // present count, not from zero.
  last_socket_bytes_ = socket_counter_.in_bytes;
  p.set({});
  return true;
}

namespace {

// Held jointly by the resolver thread and the connect step. The last holder frees the address
// list, so a lookup that finishes after the step was cancelled or timed out still releases its
// result.
struct Resolution {
  std::mutex m;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  ~Resolution() {
    if (res) freeaddrinfo(res);
  }
};

void set_client_options(ssh_session s, const std::string& host) {
  int zero = 0, one = 1;
  // Must be off before ssh_connect, which would otherwise read the user's and the system's SSH
  // configuration files and could change the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &zero);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.empty() ? "localhost" : host.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &one);
  // Host keys are judged by the handler in the handshake step, so libssh is given no known-hosts
  // entries of its own.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // New keys are negotiated after 1073741824 bytes (1 GiB) or 3600 seconds (one hour). libssh
  // reads these through pointers, as a 64-bit and a 32-bit value, so the variable types matter.
  std::uint64_t rekey_bytes = 1073741824ULL;
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  std::uint32_t rekey_seconds = 3600;
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  // The algorithm preferences of the client configuration, as far as libssh 0.10 has them.
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE,
                  "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
                  "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256");
  const char* ciphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
  const char* macs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-512,hmac-sha2-256-etm@openssh.com,hmac-sha2-256";
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, macs);
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, macs);
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, "none,zlib,zlib@openssh.com");
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "none,zlib,zlib@openssh.com");
}

}  // namespace

// Takes over a connected socket and queues one op that drives libssh to the host-key verdict. The
// deadline comes from the caller: after begin_tcp_connect, a 10 s step timeout of which lookup and
// connect used 4 s leaves 6 s here.
void Core::begin_handshake(int fd, std::string host_label, Promise<void> p, Clock::time_point deadline) {
  fd_ = fd;
  // libssh then reads this socket through the loop thread's read-ahead: large reads, fewer calls.
  read_ahead::add(fd_);
  session_ = ssh_new();
  if (!session_) {
    shut("could not create an SSH session", false);
    p.set(make_error(ErrorKind::failed, "could not create an SSH session"));
    return;
  }
  set_client_options(session_, host_label);
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
  // Non-blocking mode makes ssh_connect answer SSH_AGAIN instead of stalling the I/O thread and
  // all the other work on it.
  ssh_set_blocking(session_, 0);
  socket_counter_ = {};
  ssh_set_counters(session_, &socket_counter_, nullptr);
  ssh_set_message_callback(session_, &Core::on_message, this);
  // The handler's verdict may take a keyring round trip: it is asked on a thread of its own,
  // and the step waits for it without holding up the loop.
  auto verdict_state = std::make_shared<HostKeyVerdict>();
  auto step = [this, p, verdict_state]() -> bool {
    // Once the key has been handed to the handler, later passes only look for the verdict and no
    // longer call ssh_connect.
    if (verdict_state->asked) return finish_handshake(p, *verdict_state);
    // From the first connect call on, libssh owns the socket and closes it when it is freed.
    fd_owned_by_session_ = true;
    int rc = ssh_connect(session_);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      auto e = session_error(ErrorKind::failed, "SSH handshake failed");
      shut(e.message, false);
      p.set(e);
      return true;
    }
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key) {
      auto e = session_error(ErrorKind::failed, "no server host key");
      shut(e.message, false);
      p.set(e);
      return true;
    }
    HostKey hk;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    hk.type = type ? type : "";
    char* b64 = nullptr;
    std::optional<std::string> blob;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
      blob = otl::base64_decode(b64);
      ssh_string_free_char(b64);
    }
    // The exported blob is a copy, so the key can go here, ahead of the check, and is freed on
    // both paths.
    ssh_key_free(key);
    if (!blob) {
      auto e = make_error(ErrorKind::host_key, "Could not encode SSH host key: the key could not be exported");
      shut(e.message, false);
      p.set(e);
      return true;
    }
    hk.blob = std::move(*blob);
    hk.fingerprint = host_key_fingerprint(hk.blob);
    verdict_state->asked = true;
    // The thread holds the core weakly, so a slow handler doesn't keep a dropped connection alive.
    // The verdict state is shared and outlives the op if that ends first.
    std::thread([verdict_state, handler = handler_, hk = std::move(hk), weak = weak_from_this()] {
      auto verdict = handler ? handler->check_host_key(hk) : Expected<void>{};
      {
        std::lock_guard lock(verdict_state->m);
        verdict_state->verdict = std::move(verdict);
      }
      // The empty task does nothing itself: posting it wakes the loop, which then steps the op and
      // finds the verdict.
      if (auto core = weak.lock()) core->post([] {});
    }).detach();
    return false;
  };
  // With the same promise, this clean-up replaces the TCP op's as the cancel hook, so from here on
  // a cancel shuts the session.
  add_op(p, step, deadline, make_error(ErrorKind::timeout, "SSH handshake timed out"),
         [this] { shut("SSH handshake did not complete", false); });
}

void Core::begin_tcp_connect(std::string host, std::uint16_t port, Promise<void> p) {
  auto deadline = Clock::now() + options_.step_timeout;
  auto res = std::make_shared<Resolution>();
  std::weak_ptr<Core> weak = weak_from_this();
  // getaddrinfo blocks, so it runs off the I/O thread. The result is published under the lock
  // before the loop is woken.
  std::thread([res, host, port, weak] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* out = nullptr;
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &out);
    {
      std::lock_guard lock(res->m);
      res->rc = rc;
      res->res = out;
      res->done = true;
    }
    if (auto core = weak.lock()) core->post([] {});
  }).detach();

  struct State {
    addrinfo* next = nullptr;
    bool resolved = false;
    int fd = -1;
    std::string last_error;
  };
  auto st = std::make_shared<State>();
  // Runs on timeout, failure or cancel. The descriptor is unregistered before it is closed, since
  // its number may be reused at once by another socket.
  auto cleanup = [this, st] {
    if (st->fd >= 0) {
      unregister_pump_fd(st->fd);
      ::close(st->fd);
      st->fd = -1;
    }
    shut("SSH connection did not complete", false);
  };
  // Waits for the lookup, then tries the addresses one at a time. If the first of two is refused,
  // SO_ERROR yields that error, the socket is closed, and the same pass goes on to the second.
  auto step = [this, p, res, st, host, deadline]() -> bool {
    if (!st->resolved) {
      std::lock_guard lock(res->m);
      if (!res->done) return false;
      st->resolved = true;
      if (res->rc != 0) {
        std::string e = gai_strerror(res->rc);
        shut(e, false);
        p.set(make_error(ErrorKind::failed, "could not resolve " + host + ": " + e));
        return true;
      }
      st->next = res->res;
    }
    while (true) {
      if (st->fd >= 0) {
        pollfd pfd{st->fd, POLLOUT, 0};
        // A zero timeout only asks whether the connect has ended. Writable means ended, not
        // succeeded: SO_ERROR tells which.
        if (::poll(&pfd, 1, 0) <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(st->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        unregister_pump_fd(st->fd);
        if (err == 0) {
          int one = 1;
          setsockopt(st->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          setsockopt(st->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
          int fd = st->fd;
          // Ownership passes to begin_handshake, so the clean-up must no longer see this
          // descriptor.
          st->fd = -1;
          begin_handshake(fd, host, p, deadline);
          return true;
        }
        st->last_error = sys_error(err);
        ::close(st->fd);
        st->fd = -1;
      }
      if (!st->next) {
        // Only the last address's error is reported. "no address" appears when no attempt left an
        // error.
        auto text = st->last_error.empty() ? std::string("no address") : st->last_error;
        shut(text, false);
        p.set(make_error(ErrorKind::failed, text));
        return true;
      }
      addrinfo* ai = st->next;
      st->next = ai->ai_next;
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        st->last_error = sys_error(errno);
        continue;
      }
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc < 0 && errno != EINPROGRESS) {
        st->last_error = sys_error(errno);
        ::close(fd);
        continue;
      }
      st->fd = fd;
      // Registered only so that the loop wakes when the connect ends. The handler is empty because
      // this step does the checking.
      register_pump_fd(fd, [](short) {}, [] { return static_cast<short>(POLLOUT); });
    }
  };
  add_op(p, step, deadline, make_error(ErrorKind::timeout, "SSH connection timed out"), cleanup);
}


}  // namespace otl::ssh::detail

namespace otl::ssh {

using detail::Clock;
using detail::Core;
using detail::Promise;

namespace {

// Expects a final result: run_auth has already dealt with SSH_AUTH_AGAIN and SSH_AUTH_ERROR, and
// any other code counts as denied.
AuthOutcome outcome_of(int rc) {
  if (rc == SSH_AUTH_SUCCESS) return AuthOutcome::success;
  if (rc == SSH_AUTH_PARTIAL) return AuthOutcome::partial;
  return AuthOutcome::denied;
}

// Runs `prepare` once and then `attempt` until it stops answering SSH_AUTH_AGAIN, both on the I/O
// thread. `attempt` must therefore repeat the same call with the same arguments.
asio::awaitable<Expected<AuthOutcome>> run_auth(std::shared_ptr<Core> core, std::function<void()> prepare,
                                                std::function<int(ssh_session)> attempt) {
  return core->call<AuthOutcome>([core, prepare, attempt](Promise<AuthOutcome> p) {
    if (!core->connected() || core->dead()) {
      p.set(make_error(ErrorKind::closed, "SSH connection is not established"));
      return;
    }
    if (prepare) prepare();
    auto step = [core, attempt, p]() -> bool {
      int rc = attempt(core->session());
      if (rc == SSH_AUTH_AGAIN) return false;
      if (rc == SSH_AUTH_ERROR) {
        p.set(core->session_error(ErrorKind::failed, "authentication failed"));
      } else {
        if (rc == SSH_AUTH_SUCCESS) core->mark_authenticated();
        p.set(outcome_of(rc));
      }
      return true;
    };
    // There is no deadline, so the empty timeout error goes unused. No clean-up is given either:
    // cancelling an attempt doesn't shut the connection, unlike cancelling the handshake.
    core->add_op(p, step, Clock::time_point::max(), Error{});
  });
}

}  // namespace

asio::awaitable<Expected<AuthOutcome>> Connection::auth_password(std::string user, std::string password) {
  return run_auth(core_, {}, [user, password](ssh_session s) {
    return ssh_userauth_password(s, user.c_str(), password.c_str());
  });
}

// The captured shared pointer keeps the key alive through every retry.
asio::awaitable<Expected<AuthOutcome>> Connection::auth_publickey(std::string user, std::shared_ptr<PrivateKey> key) {
  return run_auth(core_, {}, [user, key](ssh_session s) {
    return ssh_userauth_publickey(s, user.c_str(), static_cast<ssh_key>(key->raw()));
  });
}

// The agent socket is set in `prepare`, so it is in place before the first attempt and isn't set
// again on each retry.
asio::awaitable<Expected<AuthOutcome>> Connection::auth_agent(std::string user, int agent_fd) {
  auto core = core_;
  return run_auth(
      core_, [core, agent_fd] { ssh_set_agent_socket(core->session(), agent_fd); },
      [user](ssh_session s) { return ssh_userauth_agent(s, user.c_str()); });
}

}  // namespace otl::ssh
