/*
 * Gives access to the front-end files packed into the program. parse indexes the pack by path
 * without decompressing anything, find looks a request path up after normalize_request_path, and
 * brotli_decode unpacks a file each time it is read. The table's entries are views into the pack,
 * so the pack's bytes must outlive the table.
 */
#include "otl/shell/assets.hpp"

#include <brotli/decode.h>

#include <cstring>
#include <vector>

extern "C" {
// Only the addresses of these two symbols matter: their distance is the length of the pack.
extern const std::uint8_t otl_frontend_pack_start[];
extern const std::uint8_t otl_frontend_pack_end[];
}

namespace otl::shell {
namespace {

// Little-endian, so it starts at the highest byte: 34 12 (hex) gives 0x12, then 0x1234. At most 8
// bytes fit.
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The layout is the magic, a 4-byte count, then per file a 20-byte header (path length 4, raw size
// 8, compressed size 8), the path and the compressed bytes.
Result<AssetTable> AssetTable::parse(std::span<const std::uint8_t> pack) {
  constexpr std::string_view magic = "OTLPACK1";
  if (pack.size() < magic.size() + 4 || std::memcmp(pack.data(), magic.data(), magic.size()) != 0)
    return err("front-end pack has no header");
  std::size_t pos = magic.size();
  auto count = static_cast<std::uint32_t>(get_le(pack.data() + pos, 4));
  pos += 4;
  AssetTable table;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pack.size() - pos < 20) return err("front-end pack is truncated");
    auto path_len = get_le(pack.data() + pos, 4);
    auto raw_size = get_le(pack.data() + pos + 4, 8);
    auto comp_size = get_le(pack.data() + pos + 12, 8);
    pos += 20;
    // Sizes are subtracted from what is left, not added to pos, so a huge value cannot wrap
    // around. With 100 bytes left, a path of 30 passes, and 80 compressed bytes fail against the
    // remaining 70.
    if (pack.size() - pos < path_len || pack.size() - pos - path_len < comp_size)
      return err("front-end pack is truncated");
    std::string path(reinterpret_cast<const char*>(pack.data() + pos), path_len);
    pos += path_len;
    // Paths are stored as they come, so they must already have the normalized form, such as
    // "/a/b.js", to be found. A repeated path replaces the earlier entry.
    table.files_[path] = EmbeddedFile{pack.subspan(pos, comp_size), raw_size};
    pos += comp_size;
  }
  return table;
}

// Parsed once, on first use. A pack that fails to parse gives an empty table, in which no path is
// found.
const AssetTable& AssetTable::embedded() {
  static const AssetTable table = [] {
    auto parsed = parse({otl_frontend_pack_start,
                         static_cast<std::size_t>(otl_frontend_pack_end - otl_frontend_pack_start)});
    return parsed.ok() ? std::move(parsed).value() : AssetTable{};
  }();
  return table;
}

// Turns "/a/./b/../c%20d?x" into "/a/c d". The query is cut before decoding, so an encoded "?"
// stays in the name; segments are split after it, so "%2e%2e" counts as "..".
std::optional<std::string> normalize_request_path(std::string_view request_path) {
  std::string_view p = request_path.substr(0, request_path.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%') {
      if (i + 2 >= p.size()) return std::nullopt;
      int hi = hex_value(p[i + 1]), lo = hex_value(p[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(p[i]);
    }
  }
  // Resolve "." and ".." segments; a path that climbs above the root is refused.
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "<=" lets the last segment be empty, as after a trailing slash; end + 1 then passes the size
  // and ends the loop.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string seg = decoded.substr(start, end - start);
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      if (seg.find('\0') != std::string::npos) return std::nullopt;
      parts.push_back(seg);
    }
    start = end + 1;
  }
  // "/", an empty path and "/a/.." all lead to the start page.
  if (parts.empty()) return std::string("/index.html");
  std::string out;
  for (auto& s : parts) out += "/" + s;
  return out;
}

const EmbeddedFile* AssetTable::find(std::string_view request_path) const {
  auto key = normalize_request_path(request_path);
  if (!key) return nullptr;
  auto it = files_.find(*key);
  return it == files_.end() ? nullptr : &it->second;
}

Result<std::string> AssetTable::read(std::string_view request_path) const {
  const EmbeddedFile* f = find(request_path);
  if (!f) return err("not found");
  return brotli_decode(f->compressed, f->size);
}

Result<std::string> brotli_decode(std::span<const std::uint8_t> compressed, std::uint64_t size) {
  std::string out(size, '\0');
  // Capacity on the way in, bytes written on the way out. Longer data fails in the decoder,
  // shorter data fails the comparison with size.
  std::size_t decoded = size;
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return err("embedded file is damaged");
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},  {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},        {".json", "application/json"},
      {".map", "application/json"},               {".svg", "image/svg+xml"},
      {".png", "image/png"},                      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                    {".gif", "image/gif"},
      {".webp", "image/webp"},                    {".ico", "image/x-icon"},
      {".woff", "font/woff"},                     {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                       {".otf", "font/otf"},
      {".pfb", "application/x-font-type1"},       {".bcmap", "application/octet-stream"},
      {".wasm", "application/wasm"},              {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext;
  // The table is in lower case, so ".PNG" must be folded to match.
  for (char c : path.substr(dot)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (const auto& t : types)
    if (t.ext == ext) return t.type;
  return "application/octet-stream";
}

}  // namespace otl::shell
