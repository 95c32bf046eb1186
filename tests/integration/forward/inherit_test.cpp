// Forwards and a local terminal side by side: the shell inherits none of the forwards'
// sockets, so a stopped forward lets go of its port and its connections at once.
#include <dirent.h>
#include <limits.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "forward_fixture.hpp"
#include "otl/terminal/local.hpp"

namespace otl::forward::testing {
namespace {

// The page's end of a terminal: the bytes it got, nothing more.
class TextSink : public ChannelSink {
 public:
  bool send(std::uint32_t, ChannelMessage message) override {
    std::lock_guard lock(m_);
    if (message.kind == ChannelMessage::Kind::bytes) text_ += message.data;
    return true;
  }
  std::string text() {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  std::mutex m_;
  std::string text_;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = 20s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

namespace fs = std::filesystem;

// What each open descriptor of the process points at.
std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec).string();
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

class InheritTest : public ForwardTest {
 protected:
  static void SetUpTestSuite() { host_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    ForwardTest::SetUp();
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    std::ofstream(home_.path() / ".profile") << "PS1='$ '\n";
  }
  void TearDown() override {
    app::LocalTerminalRegistry taken;
    if (auto g = state_->local_terminals.lock()) taken.swap(**g);
    for (auto& [id, e] : taken) {
      if (e.open) e.open->close(terminal::kTerminalClosed, true);
    }
    ForwardTest::TearDown();
  }
  static support::Sshd* host_;
  support::TempDir home_{"otl-inherit-"};
};
support::Sshd* InheritTest::host_ = nullptr;

TEST_F(InheritTest, StoppedForwardsLetGoAtOnceWhileALocalShellLives) {
  TcpServer echo(TcpServer::echo());
  // The remote forward's destination: notes when its connection reaches end of stream.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  TcpServer destination([ended](int fd) {
    std::string got;
    if (read_to_end(fd, got)) ended->store(true);
  });
  const auto tunnel_port = support::free_port();
  const auto socks_port = support::free_port();
  write_config(Json::array({profile("c1", *host_,
                                    Json::array({forward_def("t", "local", "127.0.0.1", tunnel_port, "127.0.0.1", echo.port()),
                                                 forward_def("s", "dynamic", "127.0.0.1", socks_port, "", 0),
                                                 forward_def("r", "remote", "127.0.0.1", 0, "127.0.0.1",
                                                             destination.port())}))}));
  connect("c1");
  for (const char* id : {"t", "s", "r"}) ASSERT_EQ(value_of(call_forward_start("c1", id))["status"], "active") << id;
  // A live connection through each: a tunnel client, and the remote forward's destination socket.
  int client = connect_client(tunnel_port);
  ASSERT_GE(client, 0);
  set_read_timeout(client);
  ASSERT_TRUE(send_all(client, "x"));
  ASSERT_EQ(read_exact(client, 1), "x");
  const std::uint16_t remote_port = row("c1", "r")["bindPort"];
  int far = connect_client(remote_port);
  ASSERT_GE(far, 0);
  ASSERT_TRUE(send_all(far, "y"));
  ASSERT_TRUE(eventually([&] { return destination.accepted() == 1; }));

  // A local shell opened now, with a child of its own.
  auto sink = std::make_shared<TextSink>();
  auto opened = terminal::open_local_terminal(state_, 80, 24, std::make_shared<Channel>(sink, 1),
                                              std::make_shared<Channel>(sink, 2));
  ASSERT_TRUE(opened) << opened.error();
  auto terminal = terminal::find_open_local_terminal(*state_, opened->terminal_id);
  ASSERT_TRUE(terminal);
  const std::string line = "sh -c 'echo CHILD=$$.; exec sleep 1000'\n";
  ASSERT_TRUE(terminal->writer.with([&](terminal::Fd& fd) { (void)!::write(fd.get(), line.data(), line.size()); }));
  pid_t child = -1;
  ASSERT_TRUE(eventually([&] {
    auto out = sink->text();
    auto at = out.rfind("CHILD=");
    if (at == std::string::npos || at + 6 >= out.size() || !std::isdigit(static_cast<unsigned char>(out[at + 6]))) {
      return false;
    }
    child = static_cast<pid_t>(std::stol(out.substr(at + 6)));
    return true;
  }));
  const pid_t shell = parent_of(child);
  ASSERT_GT(shell, 1);
  // Standard input, output and error on the terminal; whatever else the shell holds is its
  // terminal too. The child is read once `sleep` has started: while the loader maps its
  // libraries the process briefly holds one of them open, whereas an inherited descriptor would
  // stay for good.
  auto only_terminal = [](const std::map<int, std::string>& fds) {
    return fds.size() == 3 && std::ranges::all_of(fds, [](const auto& e) { return e.second.starts_with("/dev/pts/"); });
  };
  EXPECT_TRUE(eventually([&] { return only_terminal(open_descriptors(child)); }, 5s));
  auto child_fds = open_descriptors(child);
  EXPECT_EQ(child_fds.size(), 3u);
  for (const auto& [fd, target] : child_fds) EXPECT_TRUE(target.starts_with("/dev/pts/")) << fd << " " << target;
  for (const auto& [fd, target] : open_descriptors(shell)) {
    EXPECT_TRUE(target.starts_with("/dev/pts/") || target == "/dev/tty") << fd << " " << target;
  }
  EXPECT_TRUE(open_descriptors(shell).contains(0));

  // Stopped, each forward's port is free at once and a restart binds it again.
  for (const auto& [id, port] : std::vector<std::pair<std::string, std::uint16_t>>{{"t", tunnel_port}, {"s", socks_port}}) {
    ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(call_tunnel_stop(id))) << id;
    EXPECT_TRUE(port_is_free(port)) << id;
    EXPECT_EQ(value_of(call_forward_start("c1", id))["status"], "active") << id;
  }
  // The stopped tunnel's client got its end of stream (not the read's time-out).
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);
  ::close(client);
  // The remote forward's destination connection ends with the forward.
  ASSERT_TRUE(std::holds_alternative<json::OrderedJson>(call_tunnel_stop("r")));
  EXPECT_TRUE(eventually([&] { return ended->load(); }, 10s));
  ::close(far);
}

}  // namespace
}  // namespace otl::forward::testing
