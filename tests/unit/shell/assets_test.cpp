// The embedded front end: the pack the build wrote, path lookup and content types.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "otl/shell/app_config.hpp"
#include "otl/shell/assets.hpp"

namespace otl::shell {
namespace {

// Binary mode keeps line endings as they are, since the result is compared byte for byte. A file
// that cannot be opened yields an empty string.
std::string source_file(const std::string& rel) {
  std::ifstream in(std::string(OTL_SOURCE_DIR) + "/frontend/" + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares what the table serves with the source tree, so an outdated pack fails here.
TEST(EmbeddedFrontEnd, EveryServedFileDecodesToItsSource) {
  const AssetTable& table = AssetTable::embedded();
  ASSERT_NE(table.find("/index.html"), nullptr);
  for (const char* rel : {"index.html", "bridge.js"}) {
    auto served = table.read(std::string("/") + rel);
    ASSERT_TRUE(served.ok()) << rel;
    EXPECT_EQ(*served, source_file(rel)) << rel;
  }
  // The default document, and a path that escapes decode to the same file.
  EXPECT_EQ(*table.read("/"), source_file("index.html"));
  // %62 is "b", and the query and fragment are cut off before the look-up.
  EXPECT_EQ(*table.read("/%62ridge.js?v=1#top"), source_file("bridge.js"));
  EXPECT_EQ(table.find("/no-such-file.js"), nullptr);
  // Goes past the two files compared above: each entry must decompress with its recorded size.
  for (const auto& [path, file] : table.files()) {
    auto decoded = brotli_decode(file.compressed, file.size);
    EXPECT_TRUE(decoded.ok()) << path;
  }
}

// Dot segments are resolved after percent-decoding, so encoded dots cannot slip by. In
// "/a/%2e%2e/%2e%2e/x" the first pair returns to the root and the second would leave it, so the
// path is refused. Broken escapes and an encoded NUL are refused too, and repeated slashes
// collapse.
TEST(EmbeddedFrontEnd, RequestPathsStayInsideTheRoot) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},        {"/a/./b.js", "/a/b.js"},
      {"/a/../b.js", "/b.js"},      {"/../etc/passwd", nullptr}, {"/a/%2e%2e/%2e%2e/x", nullptr},
      {"/bad%zzescape", nullptr},   {"/trail%", nullptr},        {"/nul%00.js", nullptr},
      {"//double//slash.css", "/double/slash.css"},
  };
  for (const auto& c : cases) {
    auto got = normalize_request_path(c.in);
    if (!c.out)
      EXPECT_FALSE(got.has_value()) << c.in;
    else
      EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
  }
}

TEST(EmbeddedFrontEnd, PackReaderRefusesDamagedPacks) {
  EXPECT_FALSE(AssetTable::parse({}).ok());
  const std::string bad_magic = "NOTAPACK\1\0\0\0";
  EXPECT_FALSE(AssetTable::parse({reinterpret_cast<const std::uint8_t*>(bad_magic.data()), bad_magic.size()}).ok());
  // One entry whose declared compressed size runs past the end.
  std::string pack = "OTLPACK1";
  // The explicit lengths matter: built from a bare literal, the string would stop at the first
  // zero byte. The numbers are stored lowest byte first, so this is a count of one.
  pack += std::string("\1\0\0\0", 4);
  pack += std::string("\2\0\0\0", 4);                  // path length
  pack += std::string("\5\0\0\0\0\0\0\0", 8);          // decoded size
  pack += std::string("\x40\0\0\0\0\0\0\0", 8);        // compressed size: 64
  pack += "/x";
  // Only three bytes follow the path where the header promises 64, so the reader must check the
  // size against what is left.
  pack += "abc";
  EXPECT_FALSE(AssetTable::parse({reinterpret_cast<const std::uint8_t*>(pack.data()), pack.size()}).ok());
}

// The extension is compared without case, and unknown ones fall back to a plain byte stream. A dot
// in a directory name, as in "/dir.d/README", does not count as an extension.
TEST(EmbeddedFrontEnd, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/vendor/pdf.worker.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/vendor/cmaps/UniGB-UCS2-H.bcmap"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/dir.d/README"), "application/octet-stream");
}

TEST(AppConfig, PolicyListsTheDirectivesInOrder) {
  AppConfig c = make_app_config();
  // The policy is compared as a whole string, so a reordered, added or dropped directive fails.
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; style-src-elem 'self' 'unsafe-inline'; "
            "style-src-attr 'self'; img-src 'self' data:; connect-src 'self' ipc: otl://localhost; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(c.identifier, "com.ostrel.vantle");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1100);
  EXPECT_EQ(c.window.min_width, 720);
  EXPECT_FALSE(c.window.decorations);
}

}  // namespace
}  // namespace otl::shell
