#pragma once
// The live SSH sessions of the program by connection id. connect_session is the only writer
// of new entries and close_session the only remover; everything that works on a host finds
// it through lookup_session.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/ssh/connection.hpp"
#include "otl/ssh/sftp.hpp"

namespace otl::session {

// The target's client handle: one holder at a time opens a channel or sends a request.
struct ClientHandle {
  explicit ClientHandle(std::shared_ptr<ssh::Connection> c) : connection(std::move(c)) {}
  // Sequences the loop cannot: a command's channel open and exec request end before a disconnect or closed probe.
  AsyncMutex lock;
  std::shared_ptr<ssh::Connection> connection;
};

// The jump hops of a session in hop order; each carries the tunnel of the next one.
using HopHandleList = std::vector<std::shared_ptr<ssh::Connection>>;

struct SessionEntry {
  HopHandleList hops;
  std::shared_ptr<ClientHandle> client;
  std::shared_ptr<ssh::SftpSession> sftp;
  std::shared_ptr<ssh::RemoteForwardListenerList> listeners;
};

// Ids are compared byte for byte: never trimmed, case-sensitive.
using SessionRegistry = std::unordered_map<std::string, std::shared_ptr<SessionEntry>>;
using LockedSessionRegistry = AsyncLocked<SessionRegistry>;

// Connection id to the generation of the connect whose forward restore is pending.
using RestoreGenerationMap = std::map<std::string, std::uint64_t>;

// The look-up's failure, coded not_found where the absence is known: every mapper takes the
// code, and the page reads the message "SSH connection not found".
inline constexpr std::string_view kSessionNotFound = "not_found: SSH connection not found";

// Shared references to a session's handles, valid after the entry has gone.
struct SessionRef {
  std::shared_ptr<ClientHandle> client;
  std::shared_ptr<ssh::SftpSession> sftp;
};

// Holds the registry lock only for the probe; neither locks the client handle nor checks that
// the connection is still up. An unregistered id fails with kSessionNotFound.
asio::awaitable<Result<SessionRef>> lookup_session(LockedSessionRegistry& sessions, std::string id);

// The caller holds the registry lock.
bool session_registered(const SessionRegistry& registry, const std::string& id);

// True when the id has a registered session whose SSH connection has ended. The registry lock
// is released before the client handle's lock is awaited.
asio::awaitable<bool> session_transport_closed(LockedSessionRegistry& sessions, std::string id);

// Takes ids from the front of the list, removing each from the map, and answers the first
// entry that was present; nothing once the list is used up.
template <class Map>
std::optional<typename Map::mapped_type> take_first_registered_entry(std::deque<std::string>& ids, Map& map) {
  while (!ids.empty()) {
    std::string id = std::move(ids.front());
    ids.pop_front();
    auto it = map.find(id);
    if (it == map.end()) continue;
    auto entry = std::move(it->second);
    map.erase(it);
    return entry;
  }
  return std::nullopt;
}

}  // namespace otl::session
