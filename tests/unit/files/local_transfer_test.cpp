// Local chunked uploads and downloads into the download directory, on real files in a
// temporary directory, through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "local_commands_fixture.hpp"
#include "otl/core/text.hpp"
#include "otl/files/local.hpp"
#include "otl/files/transfer.hpp"

namespace otl::files {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::error;

unsigned mode_of(const std::string& path) {
  struct ::stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class LocalUploads : public testing::LocalCommandsTest {
 protected:
  std::string begin(const std::string& rel, std::uint64_t size, bool overwrite = false) {
    return ok("local_fs_upload_begin", {{"path", at(rel)}, {"size", size}, {"overwrite", overwrite}})["uploadId"];
  }
  // Begin, every chunk, finish.
  Json upload(const std::string& rel, const std::string& bytes, bool overwrite = false) {
    auto id = begin(rel, bytes.size(), overwrite);
    EXPECT_EQ(ok("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(bytes)}})["received"],
              bytes.size());
    return ok("local_fs_upload_finish", {{"uploadId", id}});
  }
  std::string temp_of(const std::string& rel, const std::string& id) const { return at(rel) + "." + id + ".part"; }
};

TEST_F(LocalUploads, BeginRefusals) {
  fs::create_directories(at("d"));
  put("there.txt", "old");
  struct Case {
    Json args;
    Json answer;
  };
  const std::uint64_t limit = 536870912;
  auto too_large = error("ETOOLARGE", "size=536870913 maxBytes=536870912 (upload exceeds the 512 MiB transfer limit)");
  too_large["details"] = {{"maxBytes", limit}, {"size", limit + 1}};
  for (const auto& c : std::vector<Case>{
           // The trailing "/" comes before the size and before normalising.
           {{{"path", at("x") + "/"}, {"size", limit + 1}}, error("EINVAL", "Upload path must name a file")},
           {{{"path", "/"}, {"size", 1}}, error("EINVAL", "Upload path must name a file")},
           {{{"path", at("big")}, {"size", limit + 1}}, too_large},
           {{{"path", dir_.path().string()}, {"size", 1}}, error("EINVAL", "Refusing to modify the user home root")},
           {{{"path", at("d")}, {"size", 1}, {"overwrite", true}}, error("EEXIST", at("d") + " is a directory")},
           {{{"path", at("there.txt")}, {"size", 1}}, error("EEXIST", at("there.txt") + " already exists")},
       }) {
    EXPECT_EQ(fails("local_fs_upload_begin", c.args), c.answer) << c.args.dump();
  }
  EXPECT_EQ(names(), (std::set<std::string>{"d", "there.txt"})) << "no temporary file left by a refused begin";
  fs::remove(at("there.txt"));
  // The limit itself is accepted.
  auto id = begin("full", limit);
  EXPECT_TRUE(fs::exists(temp_of("full", id)));
  EXPECT_EQ(ok("local_fs_upload_abort", {{"uploadId", id}})["removed"], true);
  // The longest name a file system takes still gets a temporary name beside it.
  EXPECT_EQ(upload(std::string(255, 'u'), "long")["size"], 4);

  // A parent that does not exist: the stat counts as "absent", the creation names its failure.
  auto missing = fails("local_fs_upload_begin", {{"path", at("none/f")}, {"size", 1}});
  EXPECT_EQ(missing["code"], "ENOENT");
  EXPECT_EQ(missing["message"].get<std::string>().rfind("create upload temp failed for " + at("none/f.local-upload-"), 0),
            0u)
      << missing.dump();
}

// Chunks whose bytes came through the window's upload slots (the call's content) and text
// chunks in one upload: one queue, the same checks.
TEST_F(LocalUploads, ChunksAsBytesKeepTheTextChecksAndTheirPlace) {
  auto with_bytes = [&](const std::string& command, const Json& args, std::string bytes) {
    auto c = test::invoke(app_, command, args.dump(), nullptr, false, nullptr,
                          std::make_shared<std::string>(std::move(bytes)));
    EXPECT_TRUE(c.handled);
    return c.settled;
  };
  std::string raw(1 << 20, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7 & 0xff);
  raw.back() = 't';  // ends as a text chunk's tag would
  const std::string tail = "b\0\xff";
  auto id = begin("mixed.bin", raw.size() + 3 + tail.size());
  auto first = with_bytes("local_fs_upload_chunk", {{"uploadId", id}}, raw);
  ASSERT_TRUE(first.resolved) << first.text;
  EXPECT_EQ(Json::parse(first.text)["received"], raw.size());
  EXPECT_EQ(ok("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(std::string("abc"))}})["received"],
            raw.size() + 3);

  struct Case {
    const char* what;
    std::string command;
    Json args;
    std::string bytes;
    std::string says;
  };
  const Case refused[] = {
      {"over 1 MiB", "local_fs_upload_chunk", {{"uploadId", id}}, std::string((1 << 20) + 1, 'x'),
       "upload chunk exceeds the 1 MiB limit"},
      {"past the declared size", "local_fs_upload_chunk", {{"uploadId", id}}, std::string(tail.size() + 1, 'x'),
       "upload chunk exceeds the declared size"},
      {"bytes and text both", "local_fs_upload_chunk", {{"uploadId", id}, {"base64", ""}}, "x",
       "got both byte content and key base64"},
      {"a command that takes no bytes", "local_fs_upload_finish", {{"uploadId", id}}, "x", "takes no byte content"},
      {"an unknown upload", "local_fs_upload_chunk", {{"uploadId", "local-upload-999999"}}, "x", "not found"},
  };
  for (const auto& c : refused) {
    auto r = with_bytes(c.command, c.args, c.bytes);
    EXPECT_FALSE(r.resolved) << c.what;
    EXPECT_NE(r.text.find(c.says), std::string::npos) << c.what << ": " << r.text;
  }
  auto last = with_bytes("local_fs_upload_chunk", {{"uploadId", id}}, tail);
  ASSERT_TRUE(last.resolved) << last.text;
  ok("local_fs_upload_finish", {{"uploadId", id}});
  EXPECT_EQ(content("mixed.bin"), raw + "abc" + tail);
}

TEST_F(LocalUploads, ChunkLimitsAndArithmetic) {
  const std::string mib(1 << 20, 'm');
  auto id = begin("f.bin", (1 << 20) + 5);
  // 1,398,104 characters carry exactly 1 MiB; one more is refused before decoding.
  EXPECT_EQ(base64_encode(mib).size(), 1398104u);
  EXPECT_EQ(ok("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(mib)}})["received"], 1 << 20);
  auto long_text = fails("local_fs_upload_chunk", {{"uploadId", id}, {"base64", std::string(1398105, '!')}});
  EXPECT_EQ(long_text["code"], "ETOOLARGE");
  EXPECT_EQ(long_text["details"], (Json{{"maxBytes", 1398104}, {"size", 1398105}}));
  // Past the declared size: refused with the would-be total, the session still usable.
  auto past = fails("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(std::string("123456"))}});
  EXPECT_EQ(past, ([] {
              auto e = error("ETOOLARGE", "size=1048582 maxBytes=1048581 (upload chunk exceeds the declared size)");
              e["details"] = {{"maxBytes", 1048581}, {"size", 1048582}};
              return e;
            }()));
  EXPECT_EQ(fails("local_fs_upload_chunk", {{"uploadId", id}, {"base64", "not base64"}})["code"], "EINVAL");
  EXPECT_EQ(ok("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(std::string("12345"))}})["received"],
            1048581);
  auto done = ok("local_fs_upload_finish", {{"uploadId", id}});
  EXPECT_EQ(done["path"], at("f.bin"));
  EXPECT_EQ(done["size"], 1048581);
  EXPECT_EQ(content("f.bin"), mib + "12345");
  EXPECT_EQ(names(), (std::set<std::string>{"f.bin"}));

  // Finish after 3 of 5 bytes: refused, the temporary file gone, the id gone.
  auto partial = begin("p.bin", 5);
  ok("local_fs_upload_chunk", {{"uploadId", partial}, {"base64", base64_encode(std::string("abc"))}});
  EXPECT_EQ(fails("local_fs_upload_finish", {{"uploadId", partial}}), error("validation", "Upload received 3 of 5 bytes"));
  EXPECT_EQ(names(), (std::set<std::string>{"f.bin"}));
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"local_fs_upload_finish", {{"uploadId", partial}}},
           {"local_fs_upload_chunk", {{"uploadId", partial}, {"base64", ""}}},
           {"local_fs_upload_chunk", {{"uploadId", "local-upload-999999"}, {"base64", ""}}},
       }) {
    EXPECT_EQ(fails(command, args), error("ENOENT", "Local upload session not found")) << command;
  }
  // An empty file needs no chunk.
  auto empty = begin("empty", 0);
  EXPECT_EQ(ok("local_fs_upload_finish", {{"uploadId", empty}})["size"], 0);
}

TEST_F(LocalUploads, ReplacingKeepsPermissionsAndNeverFollowsLinks) {
  put("keep.txt", "old content");
  ::chmod(at("keep.txt").c_str(), 0640);
  upload("keep.txt", "new", true);
  EXPECT_EQ(content("keep.txt"), "new");
  EXPECT_EQ(mode_of(at("keep.txt")), 0640u);

  // A link as target: the link is replaced by a file, its destination untouched.
  put("dest.txt", "destination");
  fs::create_symlink(at("dest.txt"), at("link"));
  upload("link", "through?", true);
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_EQ(content("link"), "through?");
  EXPECT_EQ(content("dest.txt"), "destination");

  // A target that appears after begin is kept, and the temporary file goes.
  auto id = begin("late.txt", 2);
  ok("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(std::string("us"))}});
  put("late.txt", "theirs");
  EXPECT_EQ(fails("local_fs_upload_finish", {{"uploadId", id}}), error("EEXIST", at("late.txt") + " already exists"));
  EXPECT_EQ(content("late.txt"), "theirs");
  EXPECT_FALSE(fs::exists(temp_of("late.txt", id)));

  // Links planted at the next temporary names (they are predictable) are stepped over and
  // never written through.
  put("victim", "precious");
  const auto next = LocalFileIdCounter::next() + 1;
  for (auto n : {next, next + 1}) {
    fs::create_symlink(at("victim"), temp_of("planted", "local-upload-" + std::to_string(n)));
  }
  auto planted = begin("planted", 4);
  EXPECT_EQ(planted, "local-upload-" + std::to_string(next + 2));
  ok("local_fs_upload_chunk", {{"uploadId", planted}, {"base64", base64_encode(std::string("mine"))}});
  ok("local_fs_upload_finish", {{"uploadId", planted}});
  EXPECT_EQ(content("planted"), "mine");
  EXPECT_EQ(content("victim"), "precious");
  EXPECT_TRUE(fs::is_symlink(temp_of("planted", "local-upload-" + std::to_string(next))));

  // Two uploads to one name: the second to finish finds the target and keeps it.
  auto first = begin("twice", 1);
  auto second = begin("twice", 1);
  EXPECT_NE(first, second);
  for (const auto& id2 : {first, second}) {
    ok("local_fs_upload_chunk", {{"uploadId", id2}, {"base64", base64_encode(id2 == first ? "1" : "2")}});
  }
  ok("local_fs_upload_finish", {{"uploadId", first}});
  EXPECT_EQ(fails("local_fs_upload_finish", {{"uploadId", second}})["code"], "EEXIST");
  EXPECT_EQ(content("twice"), "1");
  EXPECT_FALSE(fs::exists(temp_of("twice", second)));
}

TEST_F(LocalUploads, AbortAndExitLeaveNoTemporaryFile) {
  auto id = begin("a.bin", 10);
  ok("local_fs_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(std::string("12345"))}});
  EXPECT_EQ(ok("local_fs_upload_abort", {{"uploadId", id}})["removed"], true);
  EXPECT_EQ(ok("local_fs_upload_abort", {{"uploadId", id}})["removed"], false);
  EXPECT_EQ(fails("local_fs_upload_finish", {{"uploadId", id}}), error("ENOENT", "Local upload session not found"));
  EXPECT_EQ(names(), std::set<std::string>{});

  // The exit handler takes every session out and deletes its file; a second run finds none.
  auto a = begin("x.bin", 4);
  auto b = begin("y.bin", 4);
  ok("local_fs_upload_chunk", {{"uploadId", a}, {"base64", base64_encode(std::string("ab"))}});
  app::handle_run_event(app_, RunEvent::exit);
  EXPECT_EQ(names(), std::set<std::string>{});
  EXPECT_EQ(fails("local_fs_upload_chunk", {{"uploadId", b}, {"base64", ""}}),
            error("ENOENT", "Local upload session not found"));
  app::handle_run_event(app_, RunEvent::exit);
}

// Sends one call through the dispatcher without waiting for it, as the page does with the
// chunks it keeps in flight.
std::shared_ptr<test::RecordingResolver> fire(app::App& app, const std::string& command, const Json& args) {
  auto resolver = std::make_shared<test::RecordingResolver>();
  Invoke inv;
  inv.command = command;
  inv.body = args.dump();
  inv.resolver = resolver;
  inv.channels = std::make_shared<test::RecordingSink>();
  inv.main_window = [] { return std::shared_ptr<WindowHandle>(); };
  EXPECT_TRUE(app::handle_invoke(app, inv));
  return resolver;
}

// Chunk i of an upload: every chunk different, so a chunk applied out of its place shows.
std::string nth_chunk(char upload, int i, std::size_t size) {
  std::string bytes(size, upload);
  for (std::size_t at = 0; at < size; at += 997) bytes[at] = static_cast<char>('0' + (i + at / 997) % 64);
  return bytes;
}

// Two uploads, each chunk fired without awaiting the one before and the two interleaved: the
// runtime's threads start them in any order, yet each file gets its bytes in call order.
TEST_F(LocalUploads, ChunksFiredWithoutAwaitingLandInCallOrder) {
  constexpr int kChunks = 48;
  constexpr std::size_t kSize = 64 << 10;
  const std::string a = begin("a.bin", kChunks * kSize);
  const std::string b = begin("b.bin", kChunks * kSize);
  std::string whole_a, whole_b;
  std::vector<std::shared_ptr<test::RecordingResolver>> pending_a, pending_b;
  for (int i = 0; i < kChunks; ++i) {
    whole_a += nth_chunk('a', i, kSize);
    whole_b += nth_chunk('b', i, kSize);
    pending_a.push_back(fire(app_, "local_fs_upload_chunk", {{"uploadId", a}, {"base64", base64_encode(nth_chunk('a', i, kSize))}}));
    pending_b.push_back(fire(app_, "local_fs_upload_chunk", {{"uploadId", b}, {"base64", base64_encode(nth_chunk('b', i, kSize))}}));
  }
  for (auto* pending : {&pending_a, &pending_b}) {
    for (int i = 0; i < kChunks; ++i) {
      auto settled = (*pending)[i]->wait();
      ASSERT_TRUE(settled.resolved) << settled.text;
      EXPECT_EQ(Json::parse(settled.text)["received"], (i + 1) * kSize) << "chunk " << i;
    }
  }
  EXPECT_EQ(ok("local_fs_upload_finish", {{"uploadId", a}})["size"], whole_a.size());
  EXPECT_EQ(ok("local_fs_upload_finish", {{"uploadId", b}})["size"], whole_b.size());
  EXPECT_TRUE(content("a.bin") == whole_a) << "a.bin's bytes are not the chunks in call order";
  EXPECT_TRUE(content("b.bin") == whole_b) << "b.bin's bytes are not the chunks in call order";
}

// Where a stream of chunks in flight stops: the page's abort leaves neither the target nor the
// temporary, whether a chunk was refused while later ones were queued behind it or the abort
// came straight after chunks nobody awaited.
TEST_F(LocalUploads, AStreamStoppedWithChunksInFlightLeavesNoFile) {
  constexpr int kChunks = 12;
  constexpr std::size_t kSize = 64 << 10;
  struct Case {
    const char* name;
    int refused;          // the chunk sent as bad Base64, or -1
    bool abort_at_once;   // the abort fired before any chunk settled
  };
  for (const auto& c : std::vector<Case>{{"refused first", 0, false},
                                         {"refused mid-stream", 5, false},
                                         {"refused last", kChunks - 1, false},
                                         {"abort after unawaited chunks", -1, true},
                                         {"refused, then abort at once", 3, true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = begin("t.bin", kChunks * kSize);
    std::vector<std::shared_ptr<test::RecordingResolver>> pending;
    for (int i = 0; i < kChunks; ++i) {
      const std::string text = i == c.refused ? std::string("not base64") : base64_encode(nth_chunk('t', i, kSize));
      pending.push_back(fire(app_, "local_fs_upload_chunk", {{"uploadId", id}, {"base64", text}}));
    }
    std::shared_ptr<test::RecordingResolver> abort;
    if (c.abort_at_once) abort = fire(app_, "local_fs_upload_abort", {{"uploadId", id}});
    for (int i = 0; i < kChunks; ++i) {
      auto settled = pending[i]->wait();
      if (i == c.refused) {
        EXPECT_FALSE(settled.resolved);
        EXPECT_EQ(Json::parse(settled.text)["code"], "EINVAL") << settled.text;
      } else if (!settled.resolved) {
        // Only an abort racing the chunks may refuse them, and then as a session gone.
        EXPECT_TRUE(c.abort_at_once) << i << " " << settled.text;
        EXPECT_EQ(Json::parse(settled.text), error("ENOENT", "Local upload session not found"));
      }
    }
    if (!abort) abort = fire(app_, "local_fs_upload_abort", {{"uploadId", id}});
    auto aborted = abort->wait();
    ASSERT_TRUE(aborted.resolved) << aborted.text;
    EXPECT_EQ(Json::parse(aborted.text)["removed"], true);
    EXPECT_EQ(fails("local_fs_upload_finish", {{"uploadId", id}}), error("ENOENT", "Local upload session not found"));
    EXPECT_EQ(names(), std::set<std::string>{}) << "no target and no temporary";
  }
}

// A chunk whose write is in flight while the upload is aborted: the chunk fails and removes
// the file it wrote, whichever side got there first.
TEST(LocalUploadRace, AbortDuringAChunk) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  app::AppState state;
  const std::string mib(1 << 20, 'x');
  const std::string text = base64_encode(mib);
  for (int round = 0; round < 20; ++round) {
    const std::string target = (dir.path() / ("r" + std::to_string(round))).string();
    auto begun = local_fs_upload_begin(state, target, 4 << 20, false);
    ASSERT_TRUE(begun.ok()) << begun.error();
    std::thread writer([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = local_fs_upload_chunk(state, begun->upload_id, text);
        if (!r) {
          EXPECT_EQ(r.error(), "ENOENT: Local upload session not found");
          return;
        }
      }
    });
    auto aborted = local_fs_upload_abort(state, begun->upload_id);
    writer.join();
    EXPECT_TRUE(aborted.removed);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "round " << round;
  }
}

class Downloads : public testing::LocalCommandsTest {
 protected:
  void SetUp() override {
    LocalCommandsTest::SetUp();
    fs::create_directories(downloads_);
  }
  std::string dl(const std::string& name) const { return (downloads_ / name).string(); }
  fs::path downloads_ = dir_.path() / "dl";
  test::ScopedEnv env_{"OTL_DOWNLOAD_DIR", (dir_.path() / "dl").string()};
};

TEST_F(Downloads, DirectoryByTheEnvironment) {
  struct Case {
    std::optional<std::string> download_dir, userprofile, home, tmpdir;
    std::string dir, source;
  };
  const std::string base = dir_.path().string();
  for (const auto& c : std::vector<Case>{
           {base + "/own/", std::nullopt, base, std::nullopt, base + "/own/", "env"},
           {"", std::nullopt, base + "/h", std::nullopt, base + "/h/Downloads", "home"},
           {std::nullopt, base + "/profile", base + "/h", std::nullopt, base + "/profile/Downloads", "home"},
           // Set but empty: chosen over HOME and, being empty, sends the choice to temp.
           {std::nullopt, "", base + "/h", base + "/t", base + "/t/otl-downloads", "temp"},
           {std::nullopt, std::nullopt, "", base + "/t", base + "/t/otl-downloads", "temp"},
       }) {
    test::ScopedEnv a("OTL_DOWNLOAD_DIR", c.download_dir);
    test::ScopedEnv b("USERPROFILE", c.userprofile);
    test::ScopedEnv h("HOME", c.home);
    test::ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(ok("local_download_dir", Json::object()), (Json{{"dir", c.dir}, {"source", c.source}}));
    EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
  }
  // A relative directory is used as given, below the working directory.
  const auto cwd = fs::current_path();
  fs::current_path(dir_.path());
  {
    test::ScopedEnv rel("OTL_DOWNLOAD_DIR", "rel/dl");
    EXPECT_EQ(ok("local_download_dir", Json::object()), (Json{{"dir", "rel/dl"}, {"source", "env"}}));
    put("src.txt", "s");
    EXPECT_EQ(ok("local_fs_download", {{"path", at("src.txt")}, {"fileName", "src.txt"}}),
              (Json{{"localPath", "rel/dl/src.txt"}, {"size", 1}}));
  }
  fs::current_path(cwd);
  EXPECT_EQ(content("rel/dl/src.txt"), "s");
  // A directory that cannot be made says so.
  put("file", "");
  test::ScopedEnv blocked("OTL_DOWNLOAD_DIR", at("file") + "/sub");
  auto refused = fails("local_download_dir", Json::object());
  EXPECT_EQ(refused["message"].get<std::string>().rfind("Could not create download directory " + at("file") + "/sub: ", 0),
            0u)
      << refused.dump();
}

TEST_F(Downloads, FileNames) {
  put("src", "x");
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"", "the name must not be empty"},
           {".", "the name must not be a directory"},
           {"..", "the name must not be a directory"},
           {std::string(256, 'n'), "the name is too long"},
           {std::string(255, 'n'), ""},
           {"a\x01" "b", "the name must not contain control characters"},
           {"a\x7f", "the name must not contain control characters"},
           {"a\xc2\x85z", "the name must not contain control characters"},
           {"tab\there", "the name must not contain control characters"},
           // The first offending character decides.
           {"a/b\x01", "the name must not contain a separator"},
           {"a\\b", "the name must not contain a separator"},
           {"\xc3\xa9t\xc3\xa9.txt", ""},
       }) {
    auto s = call("local_fs_download", {{"path", at("src")}, {"fileName", c.name}});
    if (c.reason.empty()) {
      EXPECT_TRUE(s.resolved) << c.name << " " << s.text;
    } else {
      EXPECT_EQ(Json::parse(s.text), error("validation", "Invalid download file name: " + c.reason)) << c.name;
    }
  }
}

TEST_F(Downloads, CopiesOntoAFreeName) {
  put("report.pdf", "pdf bytes");
  EXPECT_EQ(ok("local_fs_download", {{"path", at("report.pdf")}, {"fileName", "report.pdf"}}),
            (Json{{"localPath", dl("report.pdf")}, {"size", 9}}));
  EXPECT_EQ(content("dl/report.pdf"), "pdf bytes");
  // Taken: refused without overwrite and nothing written; replaced with it.
  put("report.pdf", "newer");
  EXPECT_EQ(fails("local_fs_download", {{"path", at("report.pdf")}, {"fileName", "report.pdf"}}),
            error("EEXIST", dl("report.pdf") + " already exists"));
  EXPECT_EQ(content("dl/report.pdf"), "pdf bytes");
  ok("local_fs_download", {{"path", at("report.pdf")}, {"fileName", "report.pdf"}, {"overwrite", true}});
  EXPECT_EQ(content("dl/report.pdf"), "newer");
  // A directory at the name is refused even with overwrite; so is a directory as source.
  fs::create_directories(dl("sub"));
  EXPECT_EQ(fails("local_fs_download", {{"path", at("report.pdf")}, {"fileName", "sub"}, {"overwrite", true}}),
            error("EEXIST", dl("sub") + " is a directory"));
  EXPECT_EQ(fails("local_fs_download", {{"path", at("dl")}, {"fileName", "x"}}),
            error("EISDIR", at("dl") + " is a directory"));
  EXPECT_EQ(fails("local_fs_download", {{"path", at("gone")}, {"fileName", "x"}})["code"], "ENOENT");

  // A file of the download directory onto itself: (1), then (2), the source never touched,
  // also with overwrite; an extension splits at the last dot, a leading dot alone does not.
  put("dl/archive.tar.gz", "tgz");
  put("dl/.bashrc", "rc");
  EXPECT_EQ(ok("local_fs_download", {{"path", dl("archive.tar.gz")}, {"fileName", "archive.tar.gz"}, {"overwrite", true}}),
            (Json{{"localPath", dl("archive.tar (1).gz")}, {"size", 3}}));
  EXPECT_EQ(ok("local_fs_download", {{"path", dl("archive.tar.gz")}, {"fileName", "archive.tar.gz"}})["localPath"],
            dl("archive.tar (2).gz"));
  EXPECT_EQ(ok("local_fs_download", {{"path", dl(".bashrc")}, {"fileName", ".bashrc"}})["localPath"], dl(".bashrc (1)"));
  EXPECT_EQ(content("dl/archive.tar.gz"), "tgz");
  // Through a link to the directory it is the same file.
  fs::create_directory_symlink(downloads_, at("via"));
  EXPECT_EQ(ok("local_fs_download", {{"path", at("via/.bashrc")}, {"fileName", ".bashrc"}})["localPath"],
            dl(".bashrc (2)"));

  // Links planted at the next temporary names are stepped over, their destination kept.
  put("victim", "precious");
  const auto next = LocalFileIdCounter::next() + 1;
  fs::create_symlink(at("victim"), dl("planted.txt.local-download-" + std::to_string(next) + ".part"));
  put("src.txt", "content");
  ok("local_fs_download", {{"path", at("src.txt")}, {"fileName", "planted.txt"}});
  EXPECT_EQ(content("dl/planted.txt"), "content");
  EXPECT_EQ(content("victim"), "precious");

  std::set<std::string> expected{"report.pdf",         "sub",     "archive.tar.gz", ".bashrc",
                                 "archive.tar (1).gz", "archive.tar (2).gz", ".bashrc (1)",   ".bashrc (2)",
                                 "planted.txt",        "planted.txt.local-download-" + std::to_string(next) + ".part"};
  EXPECT_EQ(names("dl"), expected) << "no temporary file of ours is left";
}

TEST(TemporaryNames, LongNamesAreCutToFit) {
  EXPECT_EQ(temporary_path("/d/a.bin", "upload-7"), "/d/a.bin.upload-7.part");
  EXPECT_EQ(temporary_path("rel", "download-1"), "rel.download-1.part");
  const std::string tail = ".local-upload-12.part";
  auto cut = temporary_path("/d/" + std::string(255, 'n'), "local-upload-12");
  EXPECT_EQ(cut, "/d/" + std::string(255 - tail.size(), 'n') + tail);
  // Two-byte characters: the cut never splits one.
  std::string wide;
  for (int i = 0; i < 127; ++i) wide += "\xc3\xa9";
  auto piece = fs::path(temporary_path("/d/" + wide, "local-upload-12")).filename().string();
  EXPECT_LE(piece.size(), 255u);
  EXPECT_EQ(piece.size() % 2, tail.size() % 2) << "whole characters kept";
  EXPECT_TRUE(piece.ends_with(tail));
}

TEST(DownloadNames, UniqueNameRunsOut) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  std::ofstream(d + "/a.txt") << "";
  for (int i = 1; i <= 999; ++i) std::ofstream(d + "/a (" + std::to_string(i) + ").txt") << "";
  EXPECT_EQ(unique_download_name(d, "a.txt", d + "/a.txt").error(), "EINVAL: Could not choose a unique download name");
  fs::remove(d + "/a (999).txt");
  EXPECT_EQ(*unique_download_name(d, "a.txt", d + "/a.txt"), "a (999).txt");
}

}  // namespace
}  // namespace otl::files
