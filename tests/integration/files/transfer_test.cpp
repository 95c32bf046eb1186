// Chunked uploads to a real sshd and downloads from it into a temporary download directory.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "otl/core/clock.hpp"
#include "remote_files_fixture.hpp"

namespace otl::files::testing {
namespace {

// Drives the upload and download commands end to end and checks their answers, the bytes that
// arrive and the files left behind. An upload passes through begin, any number of chunks, then
// finish or abort; its bytes gather in a ".part" file beside the target until finish. Tests send
// commands either one after another or as several pending calls whose answers are collected later,
// and read the results directly from the host's file system. The fixture points the download
// directory at a temporary one before each test body runs. The constant below is 512 * 1,048,576
// bytes, the largest transfer accepted in either direction.
constexpr std::uint64_t kLimit = 536870912;

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string first, because setenv may overwrite or release the
    // storage that getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is unset again rather than left empty; the optional keeps
  // these two states apart.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. The struct starts zeroed, so a path
// that cannot be read gives 0.
unsigned mode_of(const std::string& path) {
  struct ::stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Builds the whole expected refusal, so tests compare message and details together. For example,
// size 6 and limit 5 give "size=6 maxBytes=5 (...)" with the same two numbers under "details".
Json too_large(std::uint64_t size, std::uint64_t max, const std::string& reason) {
  auto e = error("ETOOLARGE", "size=" + std::to_string(size) + " maxBytes=" + std::to_string(max) + " (" + reason + ")");
  e["details"] = {{"maxBytes", max}, {"size", size}};
  return e;
}

// Wraps the upload commands for tests that go step by step. These helpers expect success; tests
// that need a refusal or several calls under way use fails, call or start directly.
class RemoteTransfers : public RemoteFilesTest {
 protected:
  // The overwrite choice is made here and holds for the whole upload, since finish takes only the
  // id. The returned id is also part of the temporary file's name.
  std::string begin(const std::string& rel, std::uint64_t size, bool overwrite = false) {
    return ok("sftp_upload_begin", {{"path", at(rel)}, {"size", size}, {"overwrite", overwrite}})["uploadId"];
  }
  // The answer's "received" is the running total of the upload, not the length of this chunk.
  Json chunk(const std::string& id, const std::string& bytes) {
    return ok("sftp_upload_chunk", {{"uploadId", id}, {"base64", base64_encode(bytes)}});
  }
  // Sends everything as one chunk, so the bytes must fit the 1 MiB chunk limit.
  Json upload(const std::string& rel, const std::string& bytes, bool overwrite = false) {
    auto id = begin(rel, bytes.size(), overwrite);
    EXPECT_EQ(chunk(id, bytes)["received"], bytes.size());
    return ok("sftp_upload_finish", {{"uploadId", id}});
  }
  // Must match the name the upload code gives its temporary file: target, dot, upload id, ".part".
  std::string temp_of(const std::string& rel, const std::string& id) const { return at(rel) + "." + id + ".part"; }
  // Returns a sorted set, so comparisons do not depend on listing order, and an unexpected
  // leftover fails the test just as a missing file does.
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> remote_names() const { return names(work_.path()); }
  std::string dl(const std::string& name) const { return (downloads_.path() / name).string(); }
  // A sparse file on the host: its size costs no disk.
  void sparse(const std::string& rel, std::uint64_t size) {
    put(rel, "");
    // A fatal assertion in a helper ends only the helper; the calling test runs on with the file
    // at its old size.
    ASSERT_EQ(::truncate(at(rel).c_str(), static_cast<off_t>(size)), 0);
  }
  // Polls (bounded) until a temporary download file shows up in the download directory.
  bool part_appears() const {
    // 20,000 rounds with a sleep of at least 1 ms allow about 20 seconds or more. Callers assert
    // the result, so they do not interfere with a download before its copy is under way.
    for (int i = 0; i < 20000; ++i) {
      for (auto& e : fs::directory_iterator(downloads_.path())) {
        if (e.path().filename().string().ends_with(".part")) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // The directories are declared before the variables because members are initialised in this
  // order and the variables take their paths from them. Destruction runs backwards, so the
  // environment is restored before the directory objects go.
  support::TempDir home_dir_{"otl-home-"};
  support::TempDir downloads_{"otl-dl-"};
  ScopedEnv home_{"HOME", home_dir_.path().string()};
  ScopedEnv download_dir_{"OTL_DOWNLOAD_DIR", downloads_.path().string()};
};

TEST_F(RemoteTransfers, BeginAndChunkRefusals) {
  dir("d");
  put("there.txt", "old");
  struct Case {
    Json args;
    Json answer;
  };
  // Each row must be refused at begin. A null answer marks the row whose full message cannot be
  // written down beforehand, because it contains the upload's number; only its beginning is
  // compared.
  for (const auto& c : std::vector<Case>{
           {{{"path", at("x/")}, {"size", 1}}, error("EINVAL", "Upload path must name a file")},
           {{{"path", "  "}, {"size", 1}}, error("sftp", "Path must not be empty")},
           {{{"path", at("big")}, {"size", kLimit + 1}},
            too_large(kLimit + 1, kLimit, "upload exceeds the 512 MiB transfer limit")},
           {{{"path", at("d")}, {"size", 1}, {"overwrite", true}}, error("EEXIST", at("d") + " is a directory")},
           {{{"path", at("there.txt")}, {"size", 1}}, error("EEXIST", at("there.txt") + " already exists")},
           {{{"path", at("none/f")}, {"size", 1}}, Json()},  // the parent's absence surfaces at creation
       }) {
    auto e = fails("sftp_upload_begin", c.args);
    if (c.answer.is_null()) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e["message"].get<std::string>().rfind("SFTP upload temp file failed for " + at("none/f.upload-"), 0), 0u);
    } else {
      EXPECT_EQ(e, c.answer) << c.args.dump();
    }
  }
  // Refused begins leave no temporary file: only the two entries made by the test are there.
  EXPECT_EQ(remote_names(), (std::set<std::string>{"d", "there.txt"}));
  auto other = call("sftp_upload_begin", {{"connectionId", "conn-none"}, {"path", at("f")}, {"size", 1}});
  EXPECT_EQ(other.value, error("not_found", "SSH connection not found"));

  auto id = begin("f.bin", kLimit);  // the limit itself is accepted
  // 1,048,576 bytes encode to 4 * 349,526 = 1,398,104 base64 characters, exactly the text limit,
  // so a full chunk passes and one character more is refused below.
  const std::string mib(1 << 20, 'm');
  EXPECT_EQ(chunk(id, mib)["received"], 1 << 20);
  // The sizes in this refusal count base64 characters, not decoded bytes. The text's length is not
  // a multiple of four either, yet the expected answer is the one about size.
  EXPECT_EQ(fails("sftp_upload_chunk", {{"uploadId", id}, {"base64", std::string(1398105, 'A')}}),
            too_large(1398105, 1398104, "upload chunk exceeds the 1 MiB base64 limit"));
  EXPECT_EQ(fails("sftp_upload_chunk", {{"uploadId", id}, {"base64", "@@@@"}})["code"], "sftp");
  // "removed" being true shows that the refused chunks above did not end the upload.
  EXPECT_EQ(ok("sftp_upload_abort", {{"uploadId", id}})["removed"], true);

  // Past the declared size, then a smaller chunk; another connection's id finds nothing.
  auto small = begin("s.bin", 5);
  // The reported size is what the total would have become: 0 received plus 6, against 5 declared.
  EXPECT_EQ(fails("sftp_upload_chunk", {{"uploadId", small}, {"base64", base64_encode(std::string("123456"))}}),
            too_large(6, 5, "upload chunk exceeds the declared size"));
  // A total of 3 shows that the refused six bytes were not counted.
  EXPECT_EQ(chunk(small, "123")["received"], 3);
  for (const auto& command : {"sftp_upload_chunk", "sftp_upload_finish"}) {
    // The id is real but the connection is not its own. The attempts must not disturb the upload,
    // which still reports its 3 bytes in the finish below.
    auto a = call(command, {{"connectionId", "conn-other"}, {"uploadId", small}, {"base64", ""}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value["code"], "not_found") << command;
  }
  // Finish after 3 of 5: refused, the temporary file deleted, the id gone.
  EXPECT_EQ(fails("sftp_upload_finish", {{"uploadId", small}}), error("validation", "Upload received 3 of 5 bytes"));
  EXPECT_FALSE(exists("s.bin." + small + ".part"));
  EXPECT_EQ(fails("sftp_upload_finish", {{"uploadId", small}}), error("not_found", "Upload session not found"));
  EXPECT_EQ(remote_names(), (std::set<std::string>{"d", "there.txt"}));
}

TEST_F(RemoteTransfers, UploadsReplaceSafely) {
  // Whole chunks at their offsets; an empty file needs none.
  auto id = begin("two.bin", 2 * (1 << 20) + 3);
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  chunk(id, a);
  chunk(id, b);
  chunk(id, "end");
  auto stat = ok("sftp_upload_finish", {{"uploadId", id}});
  EXPECT_EQ(stat["path"], at("two.bin"));
  EXPECT_EQ(stat["size"], 2 * (1 << 20) + 3);
  EXPECT_EQ(content("two.bin"), a + b + "end");
  auto empty = begin("empty", 0);
  EXPECT_EQ(ok("sftp_upload_finish", {{"uploadId", empty}})["size"], 0);

  put("keep.txt", "old");
  ::chmod(at("keep.txt").c_str(), 0640);
  // The new content arrives through a different file, so the old file's mode has to be carried
  // over; 0640 is checked below.
  upload("keep.txt", "new", true);
  EXPECT_EQ(content("keep.txt"), "new");
  EXPECT_EQ(mode_of(at("keep.txt")), 0640u);

  put("dest.txt", "destination");
  link(at("dest.txt"), "link");
  // Overwriting a link replaces the link itself with a regular file. Writing through it would have
  // changed dest.txt.
  upload("link", "replaced", true);
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_EQ(content("link"), "replaced");
  EXPECT_EQ(content("dest.txt"), "destination");

  auto late = begin("late.txt", 2);
  chunk(late, "us");
  // The target was free at begin and is taken before finish. Finish has to check again, or an
  // upload without overwrite would destroy a file that appeared meanwhile.
  put("late.txt", "theirs");
  EXPECT_EQ(fails("sftp_upload_finish", {{"uploadId", late}}), error("EEXIST", at("late.txt") + " already exists"));
  EXPECT_EQ(content("late.txt"), "theirs");
  EXPECT_FALSE(exists("late.txt." + late + ".part"));

  // Links planted at the next temporary names (upload-N is predictable) are stepped over.
  put("victim", "precious");
  // Reading the counter uses up a number. If it returns 40, next is 41, the links sit at 41 and
  // 42, and the upload must become upload-43. Another draw from the counter in between would break
  // the exact id expected below.
  const auto next = next_process_counter() + 1;
  link(at("victim"), "planted.upload-" + std::to_string(next) + ".part");
  link(at("victim"), "planted.upload-" + std::to_string(next + 1) + ".part");
  auto planted = begin("planted", 4);
  EXPECT_EQ(planted, "upload-" + std::to_string(next + 2));
  chunk(planted, "mine");
  ok("sftp_upload_finish", {{"uploadId", planted}});
  EXPECT_EQ(content("planted"), "mine");
  // Had the upload opened either planted link, its bytes would have gone into this file.
  EXPECT_EQ(content("victim"), "precious");
}

TEST_F(RemoteTransfers, AbortAndTeardown) {
  auto id = begin("a.bin", 10);
  chunk(id, "12345");
  EXPECT_EQ(ok("sftp_upload_abort", {{"uploadId", id}})["removed"], true);
  // Aborting an id that is already gone is an answer, not an error, so a caller may repeat it.
  EXPECT_EQ(ok("sftp_upload_abort", {{"uploadId", id}})["removed"], false);

  // An abort while a chunk is in flight waits for it; nothing is left behind.
  const std::string mib(1 << 20, 'x');
  auto racing = begin("r.bin", 8 << 20);
  auto in_flight = start("sftp_upload_chunk", {{"connectionId", id_}, {"uploadId", racing}, {"base64", base64_encode(mib)}});
  auto aborted = start("sftp_upload_abort", {{"connectionId", id_}, {"uploadId", racing}});
  auto chunk_answer = in_flight->wait();
  // Either order is allowed: the chunk is taken before the abort, or it finds the upload already
  // gone. Only that one refusal is accepted.
  if (!chunk_answer.resolved) {
    EXPECT_EQ(chunk_answer.value, error("not_found", "Upload session not found"));
  }
  // The abort must report the removal whichever call came first, and the directory is checked only
  // after both have answered.
  EXPECT_EQ(aborted->wait().value["removed"], true);
  EXPECT_EQ(remote_names(), std::set<std::string>{});

  // A disconnect ends the connection's uploads and deletes their files.
  auto open = begin("b.bin", 10);
  chunk(open, "123");
  // A second upload without any chunk, so the disconnect has to clean up more than one upload and
  // also one that has received nothing.
  auto later = begin("c.bin", 10);
  ASSERT_TRUE(exists("b.bin." + open + ".part"));
  ASSERT_TRUE(call("ssh_disconnect", {{"connectionId", id_}}).resolved);
  EXPECT_EQ(remote_names(), std::set<std::string>{});
  EXPECT_EQ(fails("sftp_upload_chunk", {{"uploadId", open}, {"base64", base64_encode(std::string("4"))}}),
            error("not_found", "Upload session not found"));
  // Abort after the session ended answers false and no error.
  EXPECT_EQ(ok("sftp_upload_abort", {{"uploadId", later}})["removed"], false);
  id_.clear();
}

// A chunk answers while its writes may still be on their way, and the next chunk's writes go
// right behind them: the chunks land in order, and whatever comes between two chunks (an
// abort, the session's end, a write the server refuses) leaves neither the target nor the
// temporary file behind.
TEST_F(RemoteTransfers, ChunksInFlight) {
  std::string whole;
  auto id = begin("order.bin", 5 * (1 << 20) + 1);
  for (char c : std::string("abcde")) {
    std::string piece(1 << 20, c);
    // The chunk of 'a' holds a 'b' at index 7, and so on, which makes the position inside a chunk
    // visible as well as the order of the chunks.
    piece[7] = static_cast<char>(c + 1);  // no two chunks alike anywhere
    whole += piece;
    chunk(id, piece);
  }
  whole += "z";
  chunk(id, "z");
  EXPECT_EQ(ok("sftp_upload_finish", {{"uploadId", id}})["size"], whole.size());
  EXPECT_EQ(content("order.bin"), whole);
  // The cases below expect an empty remote directory, so the finished file has to go first.
  fs::remove(at("order.bin"));

  enum class Cut { abort, disconnect, refused_write };
  struct Case {
    Cut cut;
    int chunks;  // answered before the cut
  };
  const std::string mib(1 << 20, 'p');
  int n = 0;
  for (const auto& c : std::vector<Case>{{Cut::abort, 1}, {Cut::abort, 2}, {Cut::disconnect, 1},
                                         {Cut::disconnect, 2}, {Cut::refused_write, 0}, {Cut::refused_write, 1}}) {
    const std::string name = "cut-" + std::to_string(n++);
    SCOPED_TRACE(name);
    // 4 MiB are declared and no case tries more than three 1 MiB chunks, so the declared size
    // never causes a refusal here.
    auto up = begin(name, 4 << 20);
    for (int i = 0; i < c.chunks; ++i) chunk(up, mib);
    switch (c.cut) {
      case Cut::abort:
        EXPECT_EQ(ok("sftp_upload_abort", {{"uploadId", up}})["removed"], true);
        break;
      case Cut::disconnect:
        ASSERT_TRUE(call("ssh_disconnect", {{"connectionId", id_}}).resolved);
        EXPECT_EQ(remote_names(), std::set<std::string>{});
        EXPECT_EQ(fails("sftp_upload_chunk", {{"uploadId", up}, {"base64", base64_encode(mib)}}),
                  error("not_found", "Upload session not found"));
        // The following cases need a live connection, and the helpers take it from id_.
        id_ = driver_.connect(*sshd_);
        ASSERT_FALSE(id_.empty());
        break;
      case Cut::refused_write: {
        // The next chunk's file becomes one that takes no bytes: its OPEN succeeds, its WRITEs
        // are refused after it answered, and the chunk after it and the finish tell.
        const auto temp = temp_of(name, up);
        fs::remove(temp);
        // On Linux /dev/full can be opened for writing but answers each write with "no space left
        // on device".
        fs::create_symlink("/dev/full", temp);
        (void)call("sftp_upload_chunk", {{"connectionId", id_}, {"uploadId", up}, {"base64", base64_encode(mib)}});
        auto later = fails("sftp_upload_chunk", {{"uploadId", up}, {"base64", base64_encode(mib)}});
        EXPECT_EQ(later["message"].get<std::string>().rfind("SFTP upload write failed: ", 0), 0u) << later;
        // The failure stays with the upload: finish repeats the write error instead of reporting
        // missing bytes.
        auto finish = fails("sftp_upload_finish", {{"uploadId", up}});
        EXPECT_EQ(finish["message"], later["message"]);
        break;
      }
    }
    // Names are listed without following links, so in the refused-write cases the planted link
    // itself must be gone too.
    EXPECT_EQ(remote_names(), std::set<std::string>{});
  }
}

// Two remote uploads with every chunk fired without awaiting the one before, the two
// interleaved: each file on the host holds its chunks in call order.
TEST_F(RemoteTransfers, ChunksFiredWithoutAwaitingLandInCallOrder) {
  constexpr int kChunks = 16;
  constexpr std::size_t kSize = 1 << 20;
  auto piece = [](char upload, int i) { return support::numbered_piece(upload, i, kSize, 997); };
  const std::string a = begin("fa.bin", kChunks * kSize);
  const std::string b = begin("fb.bin", kChunks * kSize);
  std::string whole_a, whole_b;
  std::vector<std::shared_ptr<Waiter>> pending;
  for (int i = 0; i < kChunks; ++i) {
    whole_a += piece('a', i);
    whole_b += piece('b', i);
    // Calls alternate between the uploads: a0, b0, a1, b1 and so on. None is awaited until all 32
    // have been started.
    for (const auto& [id, bytes] : {std::pair{a, piece('a', i)}, std::pair{b, piece('b', i)}}) {
      pending.push_back(start("sftp_upload_chunk", {{"connectionId", id_}, {"uploadId", id}, {"base64", base64_encode(bytes)}}));
    }
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto answer = pending[i]->wait();
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    // Calls 2k and 2k + 1 carry chunk k of the two uploads. Call 5, for example, is the third
    // chunk of b, so its total is 5 / 2 + 1 = 3 MiB.
    EXPECT_EQ(answer.value["received"], (i / 2 + 1) * kSize) << "call " << i;
  }
  EXPECT_EQ(ok("sftp_upload_finish", {{"uploadId", a}})["size"], whole_a.size());
  EXPECT_EQ(ok("sftp_upload_finish", {{"uploadId", b}})["size"], whole_b.size());
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both 16 MiB strings.
  EXPECT_TRUE(content("fa.bin") == whole_a) << "fa.bin is not its chunks in call order";
  EXPECT_TRUE(content("fb.bin") == whole_b) << "fb.bin is not its chunks in call order";
}

// Text chunks fired without awaiting are decoded ahead of their turn: a refused one among
// them still answers its own refusal in its place, and the good ones land in call order.
TEST_F(RemoteTransfers, RefusedTextChunksAmongChunksInFlightKeepTheirPlace) {
  constexpr std::size_t kSize = 1 << 20;
  auto piece = [](int i) { return support::numbered_piece('t', i, kSize, 983); };
  const std::string id = begin("ft.bin", 3 * kSize);
  struct Call {
    std::string base64;
    Json refusal;  // null: lands
  };
  // The order matters, since each refusal depends on what landed before it. The piece with one
  // byte too many still encodes to 1,398,104 characters, so it passes the text limit and is caught
  // by its decoded size. It would also pass the declared size, but the chunk limit is what must be
  // told. The final two bytes are refused because three good pieces already fill the upload.
  const std::vector<Call> calls{
      {base64_encode(piece(0)), Json()},
      {"@@@@", error("sftp", "Invalid base64 payload: invalid symbol 64 at offset 0")},
      {base64_encode(piece(1)), Json()},
      {std::string(1398105, 'A'), too_large(1398105, 1398104, "upload chunk exceeds the 1 MiB base64 limit")},
      {base64_encode(piece(2) + "x"), too_large(kSize + 1, kSize, "upload chunk exceeds the 1 MiB limit")},
      {base64_encode(piece(2)), Json()},
      {base64_encode(std::string("xy")), too_large(3 * kSize + 2, 3 * kSize, "upload chunk exceeds the declared size")},
  };
  std::vector<std::shared_ptr<Waiter>> pending;
  for (const auto& c : calls) {
    pending.push_back(start("sftp_upload_chunk", {{"connectionId", id_}, {"uploadId", id}, {"base64", c.base64}}));
  }
  std::size_t landed = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto answer = pending[i]->wait();
    if (calls[i].refusal.is_null()) {
      ASSERT_TRUE(answer.resolved) << "call " << i << ": " << answer.value.dump();
      // Only good chunks advance the count, and the increment happens before the multiplication:
      // calls 0, 2 and 5 answer 1, 2 and 3 MiB.
      EXPECT_EQ(answer.value["received"], ++landed * kSize) << "call " << i;
    } else {
      EXPECT_FALSE(answer.resolved) << "call " << i;
      EXPECT_EQ(answer.value, calls[i].refusal) << "call " << i;
    }
  }
  EXPECT_EQ(ok("sftp_upload_finish", {{"uploadId", id}})["size"], 3 * kSize);
  EXPECT_TRUE(content("ft.bin") == piece(0) + piece(1) + piece(2)) << "ft.bin is not its good chunks in call order";
}

// Chunks whose bytes came through the window's upload slots, between text chunks, fired
// without awaiting: one order, the same limits.
TEST_F(RemoteTransfers, ChunksAsBytesLandInCallOrderBesideTextChunks) {
  constexpr std::size_t kSize = 1 << 20;
  auto piece = [](int i) { return support::numbered_piece('r', i, kSize, 991); };
  // Room for three full pieces and two bytes more, which the refused chunks below must leave
  // unused.
  const std::string id = begin("fr.bin", 3 * kSize + 2);
  auto bytes_call = [&](std::string bytes) {
    return driver_.start_with_bytes("sftp_upload_chunk", {{"connectionId", id_}, {"uploadId", id}}, std::move(bytes));
  };
  std::vector<std::shared_ptr<Waiter>> pending;
  pending.push_back(bytes_call(piece(0)));
  // The middle chunk goes as text, so its decoding must not let the raw chunk behind it overtake.
  pending.push_back(start("sftp_upload_chunk", {{"connectionId", id_}, {"uploadId", id}, {"base64", base64_encode(piece(1))}}));
  pending.push_back(bytes_call(piece(2)));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto answer = pending[i]->wait();
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value["received"], (i + 1) * kSize) << "call " << i;
  }
  auto over = bytes_call(std::string(kSize + 1, 'o'))->wait();
  EXPECT_FALSE(over.resolved);
  EXPECT_EQ(over.value, too_large(kSize + 1, kSize, "upload chunk exceeds the 1 MiB limit"));
  // Three bytes where two are left: 3 MiB + 3 against 3 MiB + 2 declared. The chunk is refused
  // whole, not cut to fit.
  auto past = bytes_call("abc")->wait();
  EXPECT_FALSE(past.resolved);
  EXPECT_EQ(past.value, too_large(3 * kSize + 3, 3 * kSize + 2, "upload chunk exceeds the declared size"));
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // literal. These two bytes fill the upload exactly.
  auto last = bytes_call(std::string("\0t", 2))->wait();
  ASSERT_TRUE(last.resolved) << last.value.dump();
  EXPECT_EQ(ok("sftp_upload_finish", {{"uploadId", id}})["size"], 3 * kSize + 2);
  EXPECT_TRUE(content("fr.bin") == piece(0) + piece(1) + piece(2) + std::string("\0t", 2));
}

TEST_F(RemoteTransfers, DownloadsLandUnderTheName) {
  put("report.pdf", "pdf bytes");
  EXPECT_EQ(ok("sftp_download", {{"remotePath", at("report.pdf")}, {"fileName", "report.pdf"}}),
            (Json{{"localPath", dl("report.pdf")}, {"size", 9}}));
  std::ifstream in(dl("report.pdf"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "pdf bytes");
  EXPECT_EQ(fails("sftp_download", {{"remotePath", at("report.pdf")}, {"fileName", "report.pdf"}}),
            error("EEXIST", dl("report.pdf") + " already exists"));
  put("report.pdf", "v2");
  EXPECT_EQ(ok("sftp_download", {{"remotePath", at("report.pdf")}, {"fileName", "report.pdf"}, {"overwrite", true}})["size"],
            2);
  // Past the download's flush interval (64 MiB), so a flush of what is written runs beside the
  // copy: every byte lands.
  std::string large(72u << 20, '\0');
  // Each byte comes from bits 13 to 20 of a product with its index, so the content varies and the
  // comparison tests more than the length.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  put("large.bin", large);
  EXPECT_EQ(ok("sftp_download", {{"remotePath", at("large.bin")}, {"fileName", "large.bin"}})["size"], large.size());
  {
    std::ifstream got(dl("large.bin"), std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(got)), {}) == large);
  }
  fs::remove(dl("large.bin"));
  fs::create_directories(dl("sub"));
  // Overwrite covers files only; a directory at the target is refused even with it set.
  EXPECT_EQ(fails("sftp_download", {{"remotePath", at("report.pdf")}, {"fileName", "sub"}, {"overwrite", true}}),
            error("EEXIST", dl("sub") + " is a directory"));

  dir("rdir");
  put("empty", "");
  // One byte over the limit, so the refusal must come from the remote file's size.
  sparse("huge", kLimit + 1);
  EXPECT_EQ(fails("sftp_download", {{"remotePath", at("rdir")}, {"fileName", "x"}}),
            error("EISDIR", at("rdir") + " is a directory"));
  EXPECT_EQ(fails("sftp_download", {{"remotePath", at("gone")}, {"fileName", "x"}})["code"], "ENOENT");
  EXPECT_EQ(fails("sftp_download", {{"remotePath", at("huge")}, {"fileName", "huge"}}),
            too_large(kLimit + 1, kLimit, "remote file exceeds the 512 MiB download limit"));
  EXPECT_EQ(fails("sftp_download", {{"remotePath", at("empty")}, {"fileName", "bad/name"}}),
            error("validation", "Invalid download file name: the name must not contain a separator"));
  EXPECT_EQ(ok("sftp_download", {{"remotePath", at("empty")}, {"fileName", "empty"}})["size"], 0);
  // The refused downloads named "x" and "huge" left neither a target nor a ".part" file.
  EXPECT_EQ(names(downloads_.path()), (std::set<std::string>{"report.pdf", "sub", "empty"}));
  auto other = call("sftp_download", {{"connectionId", "conn-none"}, {"remotePath", at("empty")}, {"fileName", "e2"}});
  EXPECT_EQ(other.value, error("not_found", "SSH connection not found"));
}

// The three ways a running download is overtaken: the file grows past the limit, a file
// appears at the target, the session ends. Each leaves no temporary file.
TEST_F(RemoteTransfers, DownloadsOvertakenWhileCopying) {
  // Exactly the limit, so the download is accepted at its start and can only be refused while it
  // copies.
  sparse("grows", kLimit);
  auto grows = start("sftp_download", {{"connectionId", id_}, {"remotePath", at("grows")}, {"fileName", "grows"}});
  ASSERT_TRUE(part_appears());
  ASSERT_EQ(::truncate(at("grows").c_str(), static_cast<off_t>(kLimit + (64 << 20))), 0);
  auto grown = grows->wait();
  EXPECT_FALSE(grown.resolved);
  EXPECT_EQ(grown.value["code"], "ETOOLARGE") << grown.value.dump();
  // The file has grown by 64 MiB, but the reported size is the limit plus one: the first byte too
  // many settles it, not the file's new length.
  EXPECT_EQ(grown.value["message"], "size=" + std::to_string(kLimit + 1) +
                                        " maxBytes=536870912 (remote file grew past the 512 MiB download limit)");
  EXPECT_EQ(names(downloads_.path()), std::set<std::string>{});

  sparse("big", 256 << 20);
  auto raced = start("sftp_download", {{"connectionId", id_}, {"remotePath", at("big")}, {"fileName", "big"}});
  ASSERT_TRUE(part_appears());
  // The file is created after the download has started, so a check made only at the start would
  // miss it. The download must give way and leave these bytes alone.
  std::ofstream(dl("big"), std::ios::binary) << "theirs";
  auto refused = raced->wait();
  EXPECT_EQ(refused.value, error("EEXIST", dl("big") + " already exists"));
  {
    std::ifstream in(dl("big"), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "theirs");
  }
  EXPECT_EQ(names(downloads_.path()), std::set<std::string>{"big"});

  auto cut = start("sftp_download", {{"connectionId", id_}, {"remotePath", at("big")}, {"fileName", "cut"}});
  ASSERT_TRUE(part_appears());
  ASSERT_TRUE(call("ssh_disconnect", {{"connectionId", id_}}).resolved);
  // Only the refusal is required; the error depends on where the copy was when the session ended.
  EXPECT_FALSE(cut->wait().resolved);
  EXPECT_EQ(names(downloads_.path()), std::set<std::string>{"big"});
  // This connection has already ended, so the fixture's id is dropped.
  id_.clear();
}

}  // namespace
}  // namespace otl::files::testing
