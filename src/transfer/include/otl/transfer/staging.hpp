#pragma once
// Staging uploads: a file picked in the page has no path the back end could read, so the page
// sends its bytes in order, in Base64 chunks, into the staging area; finishing turns the file
// into a `ready` entry of kind `localStaged` at once. An open upload reserves its declared size
// against the quota. Uploads live only in memory and in the staging area, which every station
// open, every clear and the application's exit empty.
//
// Every routine takes the operation lock for its whole run. Begin runs on the main thread (its
// file work is two small creations); chunk, finish and abort run on the blocking pool.
#include <cstdint>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"
#include "otl/transfer/station.hpp"

namespace otl::transfer {

inline constexpr std::uint64_t kStagedUploadMaxBytes = 536870912;  // 512 MiB
inline constexpr std::size_t kStagingChunkMaxBytes = 1048576;       // one decoded chunk
inline constexpr std::size_t kStagingChunkMaxText = 1398104;        // its Base64 text

struct StagingBegun {
  std::string staging_id;
  std::string name;  // the safe form of the name given
  std::uint64_t size = 0;
};

constexpr auto record_fields(json::Tag<StagingBegun>) {
  using S = StagingBegun;
  return json::record("StagingBegun", json::required_field("stagingId", &S::staging_id),
                      json::required_field("name", &S::name), json::required_field("size", &S::size));
}

Result<StagingBegun> begin_staging_upload(TransferStation& station, std::string_view name, std::uint64_t size);
// Answers the new total received.
Result<std::uint64_t> write_staging_chunk(TransferStation& station, const std::string& staging_id,
                                          std::string_view base64);
Result<TransferEntry> finish_staging_upload(TransferStation& station, const std::string& staging_id);
// True when an open upload was removed with its files; never fails.
bool abort_staging_upload(TransferStation& station, const std::string& staging_id);

}  // namespace otl::transfer
