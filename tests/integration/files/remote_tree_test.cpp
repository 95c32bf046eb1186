// Guarded removal, one object or a bounded tree, against a real sshd.
#include "remote_files_fixture.hpp"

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

}  // namespace
}  // namespace otl::files::testing
