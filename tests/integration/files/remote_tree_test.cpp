// Guarded removal, one object or a bounded tree, against a real sshd.
#include "remote_files_fixture.hpp"

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace otl::files::testing {
namespace {

std::size_t count_entries(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// A directory holding `files` empty files, made on the host side at once.
void flat_tree(const fs::path& root, std::size_t files) {
  fs::create_directories(root);
  for (std::size_t i = 0; i < files; ++i) {
    std::ofstream(root / ("f" + std::to_string(i)));
  }
}

// root/d1/d2/... with `levels` directories below the root; answers the deepest.
fs::path deep_tree(const fs::path& root, int levels) {
  fs::path p = root;
  for (int i = 1; i <= levels; ++i) p /= "d" + std::to_string(i);
  fs::create_directories(p);
  return p;
}

// root/t0..t11, each with s0..s2 of 40 files: 1,488 entries, enough for the removal to work
// over several sessions.
void wide_tree(const fs::path& root) {
  for (int t = 0; t < 12; ++t) {
    for (int d = 0; d < 3; ++d) flat_tree(root / ("t" + std::to_string(t)) / ("s" + std::to_string(d)), 40);
  }
}

// The order in which a walk of one request at a time removes the tree: each folder's entries in
// the order the file system lists them (as the server does), a folder after what it holds.
void removal_order(const fs::path& dir, std::vector<std::string>& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory() && !e.is_symlink()) removal_order(e.path(), out);
    if (!(e.is_directory() && !e.is_symlink())) out.push_back(e.path().string());
  }
  out.push_back(dir.string());
}

std::vector<std::string> listed(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

// The SFTP server processes now serving connections of this sshd.
std::size_t sftp_servers(pid_t sshd) {
  std::size_t n = 0;
  std::vector<pid_t> next{sshd};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find("internal-sftp") != std::string::npos) ++n;
    for (pid_t c : support::child_processes(p)) next.push_back(c);
  }
  return n;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (bounded) until only the session's own SFTP server is left.
bool back_to_one_server(pid_t sshd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sftp_servers(sshd) != 1) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(RemoteFilesTest, RemoveOneObjectWithinTheGuards) {
  put("file", "x");
  EXPECT_EQ(ok("sftp_remove", {{"path", at("file")}}), (Json{{"path", at("file")}, {"removed", true}}));
  EXPECT_FALSE(exists("file"));
  EXPECT_EQ(fails("sftp_remove", {{"path", at("file")}}), error("ENOENT", at("file") + ": no such file or directory"));

  put("target/kept", "k");
  link(at("target"), "to-dir");
  ok("sftp_remove", {{"path", at("to-dir")}, {"recursive", true}});
  EXPECT_FALSE(exists("to-dir"));
  EXPECT_EQ(content("target/kept"), "k") << "only the link goes";

  dir("empty");
  ok("sftp_remove", {{"path", at("empty")}});
  EXPECT_FALSE(exists("empty"));
  EXPECT_EQ(fails("sftp_remove", {{"path", at("target")}}), error("ENOTEMPTY", at("target") + ": directory not empty"));
  EXPECT_TRUE(exists("target/kept"));

  const Json root = error("EINVAL", "Refusing to modify the remote root");
  const Json dots = error("EINVAL", "Refusing to modify a path that contains a '..' component");
  struct Case {
    std::string path;
    Json answer;
  };
  for (const auto& c : std::vector<Case>{{"/", root},
                                         {"", error("sftp", "Path must not be empty")},
                                         {"~", root},
                                         {"/~", root},
                                         {"./~", root},
                                         {at("target") + "/..", dots},
                                         {"a/./..", dots}}) {
    EXPECT_EQ(fails("sftp_remove", {{"path", c.path}, {"recursive", true}}), c.answer) << c.path;
  }
  EXPECT_TRUE(exists("target/kept"));
}

TEST_F(RemoteFilesTest, RecursiveRemovalKeepsLinkTargetsAndReportsFailures) {
  put("outside/precious", "p");
  put("tree/a/b/file", "f");
  put("tree/top", "t");
  link(at("outside"), "tree/a/link-out");
  ok("sftp_remove", {{"path", at("tree")}, {"recursive", true}});
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(content("outside/precious"), "p") << "a link inside the tree is removed as a link";

  // A directory the test user may not change: the removal stops there, partly done.
  put("mixed/a-first", "1");
  fs::create_directories(at("mixed/z-locked/inner"));
  ::chown(at("mixed/z-locked").c_str(), 0, 0);
  auto e = fails("sftp_remove", {{"path", at("mixed")}, {"recursive", true}});
  EXPECT_EQ(e["code"], "EACCES") << e;
  EXPECT_TRUE(exists("mixed/z-locked/inner"));
}

// Many removals are on their way at once, yet the removal stops where one request at a time
// would: the answer is the first refusal in listing order, and nothing past the folder that
// refuses is touched (it holds more files than the removals sent ahead of an answer).
TEST_F(RemoteFilesTest, PipelinedRemovalStopsAtTheFirstRefusal) {
  for (int d = 0; d < 5; ++d) flat_tree(at("tree/dir-" + std::to_string(d)), 200);
  give(work_.path());
  // The server lists a folder in the order the file system gives, as this listing does.
  auto listing = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };
  const auto order = listing(at("tree"));
  ASSERT_EQ(order.size(), 5u);
  const fs::path locked = at("tree/" + order[2]);
  ::chmod(locked.c_str(), 0555);
  const auto first = (locked / listing(locked).front()).string();

  auto e = fails("sftp_remove", {{"path", at("tree")}, {"recursive", true}});
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(e["code"], "EACCES") << e;
  EXPECT_EQ(e["message"].get<std::string>().rfind("SFTP remove failed for " + first + ": ", 0), 0u) << e;
  EXPECT_FALSE(fs::exists(at("tree/" + order[0])));
  EXPECT_FALSE(fs::exists(at("tree/" + order[1])));
  for (std::size_t i = 2; i < order.size(); ++i) {
    EXPECT_EQ(count_entries(at("tree/" + order[i])), 200u) << order[i];
  }
}

// Folders are read many at once ahead of the walk. Each folder keeps its own entries and
// their attributes however many share one read (a link beside them stays a link), and a folder
// that cannot be listed is told in the walk's order, before anything is removed.
TEST_F(RemoteFilesTest, TreeRemovalReadsFoldersAheadWithoutMixingThem) {
  put("outside/precious", "p");
  for (int d = 0; d < 40; ++d) {
    const std::string dir = "tree/dir-" + std::to_string(d);
    flat_tree(at(dir), d % 7);
    if (d % 3 == 0) flat_tree(at(dir + "/sub/deeper"), d % 5);
    fs::create_symlink(at("outside"), at(dir + "/link-out"));
  }
  give(work_.path());
  ok("sftp_remove", {{"path", at("tree")}, {"recursive", true}});
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(content("outside/precious"), "p") << "a link read ahead is removed as a link";

  for (int d = 0; d < 40; ++d) flat_tree(at("shut/dir-" + std::to_string(d) + "/sub"), 3);
  give(work_.path());
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(at("shut"))) order.push_back(e.path().string());
  ASSERT_EQ(order.size(), 40u);
  // Two folders of one read refuse their listing; the one the walk meets first is told.
  const std::string first = order[5] + "/sub";
  const std::string later = order[9] + "/sub";
  ::chmod(first.c_str(), 0);
  ::chmod(later.c_str(), 0);
  auto e = fails("sftp_remove", {{"path", at("shut")}, {"recursive", true}});
  ::chmod(first.c_str(), 0755);
  ::chmod(later.c_str(), 0755);
  EXPECT_EQ(e["message"].get<std::string>().rfind("SFTP list failed for " + first + ": ", 0), 0u) << e;
  EXPECT_EQ(count_entries(at("shut")), 40u * 5) << "nothing was removed";
}

TEST_F(RemoteFilesTest, TreeRemovalStopsAtTheEntryLimitBeforeRemovingAnything) {
  flat_tree(at("over"), 50000);
  fs::create_directories(at("over/sub"));  // the 50,001st entry
  give(work_.path());
  auto e = fails("sftp_remove", {{"path", at("over")}, {"recursive", true}});
  EXPECT_EQ(e["code"], "ETREELIMIT") << e.dump().substr(0, 300);
  EXPECT_EQ(e["details"], (Json{{"depth", 1},      {"entries", 50001}, {"maxDepth", 64},
                                {"maxEntries", 50000}, {"partial", false}, {"removed", 0}}));
  EXPECT_EQ(count_entries(at("over")), 50001u) << "nothing was removed";

  fs::remove(at("over/sub"));
  EXPECT_EQ(ok("sftp_remove", {{"path", at("over")}, {"recursive", true}}),
            (Json{{"path", at("over")}, {"removed", true}}));
  EXPECT_FALSE(exists("over"));
}

TEST_F(RemoteFilesTest, TreeRemovalStopsAtTheDepthLimitBeforeRemovingAnything) {
  // The removed directory is depth 1: 63 levels below it is depth 64, the last one allowed.
  deep_tree(at("ok"), 63);
  auto too_deep = deep_tree(at("deep"), 64);
  std::ofstream(too_deep / "leaf");
  give(work_.path());
  auto e = fails("sftp_remove", {{"path", at("deep")}, {"recursive", true}});
  EXPECT_EQ(e["code"], "ETREELIMIT") << e;
  EXPECT_EQ(e["details"], (Json{{"depth", 65},     {"entries", 64}, {"maxDepth", 64},
                                {"maxEntries", 50000}, {"partial", false}, {"removed", 0}}));
  EXPECT_TRUE(fs::exists(too_deep / "leaf")) << "nothing was removed";

  ok("sftp_remove", {{"path", at("ok")}, {"recursive", true}});
  EXPECT_FALSE(exists("ok"));
}

// A large tree is worked on over more sessions of the connection, side by side, yet answers
// what a walk of one request at a time would: everything before the earliest refusal in the
// walk's order is removed, nothing 128 requests past it is touched (the removals out at once),
// and the extra sessions end with the removal.
TEST_F(RemoteFilesTest, LargeTreeOverSeveralSessionsKeepsTheWalksOrder) {
  struct Case {
    const char* name;
    // The folder made read-only, from the top folders in listing order; empty: none.
    std::function<std::string(const std::vector<std::string>&)> locked;
    // The refusal the walk meets first, from the locked folder.
    std::function<std::string(const std::string&)> refused;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"removed whole", nullptr, nullptr, ""},
      {"a file refused deep in the tree", [](const auto& top) { return listed(top[8])[1]; },
       [](const std::string& locked) { return listed(locked).front(); }, "SFTP remove failed for "},
      {"a folder refused after its files went", [](const auto& top) { return top[8]; },
       [](const std::string& locked) { return listed(locked).front(); }, "SFTP rmdir failed for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = at("wide");
    wide_tree(root);
    put("outside/precious", "p");
    fs::create_symlink(at("outside"), root / "t3" / "s1" / "link-out");
    give(work_.path());
    std::vector<std::string> order;
    removal_order(root, order);
    const std::size_t opened_before = count_of(sshd_->log(), "Starting session: subsystem 'sftp'");

    if (!c.locked) {
      ok("sftp_remove", {{"path", root.string()}, {"recursive", true}});
      EXPECT_FALSE(fs::exists(root));
      EXPECT_EQ(content("outside/precious"), "p");
    } else {
      const std::string locked = c.locked(listed(root));
      const std::string refused = c.refused(locked);
      ::chmod(locked.c_str(), 0555);
      auto e = fails("sftp_remove", {{"path", root.string()}, {"recursive", true}});
      ::chmod(locked.c_str(), 0755);
      EXPECT_EQ(e["code"], "EACCES") << e;
      EXPECT_EQ(e["message"].get<std::string>().rfind(c.what + refused + ": ", 0), 0u) << e;
      const auto r = std::find(order.begin(), order.end(), refused) - order.begin();
      ASSERT_LT(r + 128, static_cast<std::ptrdiff_t>(order.size()));
      for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(order.size()); ++i) {
        const bool there = fs::exists(fs::symlink_status(order[i]));
        if (i < r) {
          EXPECT_FALSE(there) << order[i] << " comes before the refusal";
        } else if (i >= r + 128) {
          EXPECT_TRUE(there) << order[i] << " comes long after the refusal";
        }
      }
      fs::remove_all(root);
    }
    EXPECT_EQ(count_of(sshd_->log(), "Starting session: subsystem 'sftp'") - opened_before, 3u) << "three more sessions";
    EXPECT_TRUE(back_to_one_server(sshd_->pid())) << "the extra sessions end with the removal";
  }
}

// A server that allows one session per connection: the removal goes on over the one it has.
class OneSessionFilesTest : public RemoteFilesTest {
 protected:
  static void SetUpTestSuite() {
    support::SshdOptions options;
    options.extra_config = {"MaxSessions 1"};
    sshd_ = new support::Sshd(options);
  }
};

TEST_F(OneSessionFilesTest, LargeTreeIsRemovedOverTheOneSession) {
  wide_tree(at("wide"));
  give(work_.path());
  EXPECT_EQ(ok("sftp_remove", {{"path", at("wide")}, {"recursive", true}}),
            (Json{{"path", at("wide")}, {"removed", true}}));
  EXPECT_FALSE(exists("wide"));
  const auto log = sshd_->log();
  EXPECT_EQ(count_of(log, "Starting session: subsystem 'sftp'"), 1u) << log;
  EXPECT_EQ(count_of(log, "no more sessions"), 3u) << log;
  ok("sftp_list", {{"path", work_.path().string()}});  // the session works on
}

}  // namespace
}  // namespace otl::files::testing
