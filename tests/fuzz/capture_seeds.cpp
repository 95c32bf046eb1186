// Writes the seed corpora of the SSH fuzz targets from what a real test host sends: an sshd of
// the test fixture (SFTP replies and attributes), a real ssh-agent (identities answers) and
// ssh-keygen (key text). Run by hand from the build:
//   tests/otl_fuzz_seeds <source>/tests/fuzz
// The keys are made for this run and trusted nowhere; nothing of the machine's paths goes into
// a seed (requests use paths relative to the test user's home).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "otl/ssh/agent.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/ssh/sftp_wire.hpp"
#include "otl/ssh/wire.hpp"
#include "otl/test/sshd.hpp"
#include "otl/test/support.hpp"

namespace fs = std::filesystem;
namespace support = otl::test::support;
using namespace otl::ssh;
using namespace otl::ssh::sftp_wire;

namespace {

void write_seed(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// --- key text ---

void capture_keys(const fs::path& out, const fs::path& work) {
  auto keygen = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "otl-test", "-f", (work / name).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    require(support::run_command(argv).status == 0, "ssh-keygen " + name);
    write_seed(out, name, read_all(work / name));
  };
  keygen("ed25519", {"-t", "ed25519", "-N", ""});
  keygen("ed25519_encrypted", {"-t", "ed25519", "-N", "seed-passphrase"});
  keygen("ecdsa", {"-t", "ecdsa", "-N", ""});
  keygen("rsa_pem", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", ""});
  keygen("rsa_pem_encrypted", {"-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "seed-passphrase"});
}

// --- agent ---

std::string agent_identities(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  require(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "agent connect");
  const char request[] = {0, 0, 0, 1, 11};  // SSH_AGENTC_REQUEST_IDENTITIES
  require(::write(fd, request, sizeof request) == sizeof request, "agent write");
  auto read_exact = [fd](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t got = 0; got < n;) {
      auto r = ::read(fd, b.data() + got, n - got);
      require(r > 0, "agent read");
      got += static_cast<std::size_t>(r);
    }
    return b;
  };
  auto head = read_exact(4);
  auto length = wire::Reader{head}.u32();
  require(length <= kMaxAgentMessage, "agent answer length");
  auto body = read_exact(length);
  ::close(fd);
  return body;
}

void capture_agent(const fs::path& out, const fs::path& work) {
  {
    support::SshAgent empty;
    write_seed(out, "empty", agent_identities(empty.socket()));
  }
  support::SshAgent agent;
  auto ed = support::generate_key(work, "agent_ed25519", "ed25519");
  auto ecdsa = support::generate_key(work, "agent_ecdsa", "ecdsa");
  auto rsa = support::generate_key(work, "agent_rsa", "rsa");
  require(agent.add(ed.private_key) && agent.add(ecdsa.private_key) && agent.add(rsa.private_key), "ssh-add");
  write_seed(out, "three_keys", agent_identities(agent.socket()));
  // A key with its certificate: ssh-add loads both.
  auto ca = support::generate_key(work, "agent_ca", "ed25519");
  auto user = support::generate_key(work, "agent_user", "ed25519");
  require(support::run_command({"ssh-keygen", "-q", "-s", ca.private_key.string(), "-I", "otl-test", "-n",
                                support::kTestUser, user.public_key.string()})
                  .status == 0,
          "ssh-keygen -s");
  require(agent.add(user.private_key), "ssh-add certificate");
  write_seed(out, "keys_and_certificate", agent_identities(agent.socket()));
}

// --- SFTP ---

struct Request {
  std::uint8_t type;
  std::string body;
};

std::string path_body(std::string_view p) {
  std::string b;
  wire::put_string(b, p);
  return b;
}

asio::awaitable<std::string> sftp_stream(const support::Sshd& sshd, std::vector<Request> requests) {
  auto ex = co_await asio::this_coro::executor;
  auto accept = [](const HostKey&) -> Expected<void> { return {}; };
  auto conn = Connection::create(ex, std::make_shared<SshClientHandler>(accept));
  auto c = co_await conn->connect("127.0.0.1", sshd.port());
  require(bool(c), "connect");
  auto a = co_await conn->auth_password(sshd.user(), sshd.password());
  require(a && *a == AuthOutcome::success, "auth");
  auto ch = co_await conn->open_session();
  require(bool(ch), "channel");
  auto sub = co_await (*ch)->subsystem("sftp");
  require(bool(sub), "subsystem");
  std::string out;
  wire::put_u32(out, 5);
  out.push_back(static_cast<char>(FXP_INIT));
  wire::put_u32(out, 3);
  std::uint32_t id = 1;
  for (auto& r : requests) {
    wire::put_u32(out, static_cast<std::uint32_t>(5 + r.body.size()));
    out.push_back(static_cast<char>(r.type));
    wire::put_u32(out, id++);
    out += r.body;
  }
  auto w = co_await (*ch)->write(out);
  require(bool(w), "write");
  // Every request has one reply, the init its version.
  std::string in;
  std::size_t replies = 0;
  for (int reads = 0; reads < 1000 && replies < requests.size() + 1; ++reads) {
    auto ev = co_await (*ch)->read();
    require(ev && ev->kind == ChannelEvent::Kind::data, "read");
    in += ev->data;
    std::string_view rest(in);
    replies = 0;
    while (true) {
      auto p = take_packet(rest);
      require(bool(p), "framing");
      if (!*p) break;
      ++replies;
    }
  }
  require(replies == requests.size() + 1, "replies");
  co_await conn->disconnect("seeds captured");
  co_return in;
}

void capture_sftp(const fs::path& out_replies, const fs::path& out_attrs, const support::Sshd& sshd) {
  // A small tree in the test user's home, named relatively so no machine path is sent back.
  const fs::path tree = support::test_user_home() / "otl-fuzz-seeds";
  fs::remove_all(tree);
  fs::create_directories(tree / "dir");
  std::ofstream(tree / "file.txt") << "seed file contents\n";
  std::ofstream(tree / "dir" / "inner.bin") << std::string(300, '\x01');
  fs::create_symlink("file.txt", tree / "link");
  support::chown_to_test_user(tree);
  support::chown_to_test_user(tree / "dir");
  support::chown_to_test_user(tree / "file.txt");
  support::chown_to_test_user(tree / "dir" / "inner.bin");

  std::string open_read = path_body("otl-fuzz-seeds/file.txt");
  wire::put_u32(open_read, SFTP_READ);
  wire::put_u32(open_read, 0);  // no attributes
  std::string open_missing = path_body("otl-fuzz-seeds/missing");
  wire::put_u32(open_missing, SFTP_READ);
  wire::put_u32(open_missing, 0);
  std::vector<Request> requests = {
      {FXP_STAT, path_body("otl-fuzz-seeds/file.txt")},
      {FXP_LSTAT, path_body("otl-fuzz-seeds/link")},
      {FXP_STAT, path_body("otl-fuzz-seeds/dir")},
      {FXP_READLINK, path_body("otl-fuzz-seeds/link")},
      {FXP_OPENDIR, path_body("otl-fuzz-seeds/dir")},
      {FXP_OPEN, open_read},
      {FXP_OPEN, open_missing},
  };
  std::string first;
  support::run_async([&]() -> asio::awaitable<void> { first = co_await sftp_stream(sshd, requests); });

  // The handles the server gave (directory, file) for a second round: listing, reads, closes.
  std::vector<std::string> handles;
  {
    std::string_view rest(first);
    while (auto p = take_packet(rest)) {
      if (!*p) break;
      if ((*p)->type == FXP_HANDLE) {
        auto h = decode_handle_reply(Reply{(*p)->type, std::string((*p)->body)});
        require(bool(h), "handle");
        handles.push_back(h->value);
      }
    }
  }
  require(handles.size() == 2, "two handles");
  const std::string dir_handle = handles[0], file_handle = handles[1];
  // Handles live with their SFTP session, so the second round opens them again in the same
  // order and gets the same handle values from OpenSSH's server.
  auto read_at = [&](std::uint64_t offset) {
    std::string b = path_body(file_handle);
    wire::put_u64(b, offset);
    wire::put_u32(b, 4096);
    return Request{FXP_READ, b};
  };
  std::vector<Request> second = {
      {FXP_OPENDIR, path_body("otl-fuzz-seeds/dir")},
      {FXP_OPEN, open_read},
      {FXP_READDIR, path_body(dir_handle)},
      {FXP_READDIR, path_body(dir_handle)},
      read_at(0),
      read_at(1 << 20),
      {FXP_FSTAT, path_body(file_handle)},
      {FXP_CLOSE, path_body(dir_handle)},
      {FXP_CLOSE, path_body(file_handle)},
  };
  std::string listing;
  support::run_async([&]() -> asio::awaitable<void> { listing = co_await sftp_stream(sshd, second); });
  fs::remove_all(tree);

  write_seed(out_replies, "stream_stat_open", first);
  write_seed(out_replies, "stream_list_read", listing);
  // Each packet on its own, framed as it came, named by its type; the attributes of the ATTRS
  // replies for the attribute decoder.
  int n = 0;
  for (const std::string* stream : {&first, &listing}) {
    std::string_view rest(*stream);
    while (true) {
      std::string_view before = rest;
      auto p = take_packet(rest);
      if (!p || !*p) break;
      std::string_view framed = before.substr(0, before.size() - rest.size());
      write_seed(out_replies, "packet_" + std::to_string(n++) + "_type" + std::to_string((*p)->type), framed);
      if ((*p)->type == FXP_ATTRS) write_seed(out_attrs, "attrs_" + std::to_string(n), (*p)->body);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: otl_fuzz_seeds <source>/tests/fuzz\n";
    return 2;
  }
  const fs::path root = argv[1];
  try {
    support::TempDir work("otl-seeds-");
    capture_keys(root / "key_text" / "corpus", work.path());
    capture_agent(root / "agent_identities" / "corpus", work.path());
    support::Sshd sshd;
    capture_sftp(root / "sftp_reply" / "corpus", root / "sftp_attrs" / "corpus", sshd);
  } catch (const std::exception& e) {
    std::cerr << "otl_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
