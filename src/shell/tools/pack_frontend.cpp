// Build step: compresses every file under the given directories with Brotli and writes one
// pack that the program embeds. Compressed files are cached beside the pack, keyed by the
// source's size and modification time, so a rebuild only compresses what changed; the pack
// is rewritten only when its bytes change, so nothing relinks needlessly.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes to a sibling file with .tmp appended and renames it over the target, so a reader finds
// either the old file or the new one, never a half-written one. The inner block exists to close,
// and so flush, the stream before the rename. On a failed write the target stays untouched.
bool write_all(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  fs::rename(tmp, p);
  return true;
}

// Least significant byte first whatever the build machine's byte order: 0x01020304 is appended as
// 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Item {
  std::string path;  // "/index.html"
  fs::path source;
  fs::path cache;
  std::string compressed;
  std::uint64_t raw_size = 0;
  bool failed = false;
};

// Sixteen bytes, size then modification time. The time's raw tick count is only compared for
// equality, so its epoch and unit don't matter.
std::string cache_key(const fs::path& src) {
  std::string key;
  put_u64(key, fs::file_size(src));
  put_u64(key, static_cast<std::uint64_t>(fs::last_write_time(src).time_since_epoch().count()));
  return key;
}

// A cache file is the 16-byte key followed by the Brotli stream; a differing key means compressing
// again and replacing it. Runs on several threads at once without a lock, because each call
// touches only its own item and that item's cache file.
void compress_one(Item& item) {
  std::string key = cache_key(item.source);
  if (fs::exists(item.cache)) {
    std::string cached = read_all(item.cache);
    if (cached.size() >= key.size() && cached.compare(0, key.size(), key) == 0) {
      item.compressed = cached.substr(key.size());
      item.raw_size = fs::file_size(item.source);
      return;
    }
  }
  std::string raw = read_all(item.source);
  item.raw_size = raw.size();
  // Large vendor files compress far slower at the top quality for little gain.
  int quality = raw.size() > (2u << 20) ? 9 : BROTLI_MAX_QUALITY;
  size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  // Brotli's bound is 0 when it would overflow size_t, so a guess stands in. In the call below
  // out_size goes in as the buffer's capacity and comes back as the compressed length, hence the
  // resize afterwards.
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    // Only recorded here; main reports it and stops once the workers have joined.
    item.failed = true;
    return;
  }
  out.resize(out_size);
  item.compressed = out;
  write_all(item.cache, key + out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: pack_frontend <pack> <cache-dir> <dir>...\n";
    return 2;
  }
  fs::path pack = argv[1];
  fs::path cache_dir = argv[2];
  // Sorted by path, so the pack's bytes don't depend on the order in which directories are listed,
  // which the comparison with the existing pack relies on.
  std::map<std::string, Item> items;
  for (int i = 3; i < argc; ++i) {
    fs::path root = argv[i];
    if (!fs::is_directory(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).generic_string();
      std::string key = "/" + rel;
      if (items.count(key)) {
        std::cerr << "pack_frontend: " << key << " exists in two front-end directories\n";
        return 1;
      }
      Item item;
      item.path = key;
      item.source = it->path();
      item.cache = cache_dir / (rel + ".br");
      items.emplace(key, std::move(item));
    }
  }

  // Pointers into map nodes stay valid because nothing is inserted or erased from here on.
  std::vector<Item*> work;
  for (auto& [k, item] : items) work.push_back(&item);
  std::atomic<size_t> next{0};
  // hardware_concurrency may answer 0, which becomes one thread; 16 cores give four.
  unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread.
      for (size_t i; (i = next++) < work.size();) compress_one(*work[i]);
    });
  for (auto& t : threads) t.join();

  // Layout: 8-byte mark, u32 count, then per file u32 path length, u64 raw size, u64 compressed
  // size, path, compressed bytes. For "/index.html" that is 20 + 11 = 31 bytes before its data.
  std::string out = "OTLPACK1";
  put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (auto& [k, item] : items) {
    if (item.failed) {
      std::cerr << "pack_frontend: could not compress " << item.source << "\n";
      return 1;
    }
    put_u32(out, static_cast<std::uint32_t>(item.path.size()));
    put_u64(out, item.raw_size);
    put_u64(out, item.compressed.size());
    out += item.path;
    out += item.compressed;
  }
  if (fs::exists(pack) && read_all(pack) == out) return 0;
  if (!write_all(pack, out)) {
    std::cerr << "pack_frontend: could not write " << pack << "\n";
    return 1;
  }
  return 0;
}
