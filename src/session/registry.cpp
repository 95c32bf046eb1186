/*
 * The two coroutines here take the registry lock, copy shared handles out of the entry and let go,
 * so a caller can go on using them after the entry is erased.
 */
#include "otl/session/registry.hpp"

namespace otl::session {

asio::awaitable<Result<SessionRef>> lookup_session(LockedSessionRegistry& sessions, std::string id) {
  auto registry = co_await sessions.lock_now_or_wait();
  auto it = registry->find(id);
  if (it == registry->end()) co_return err(std::string(kSessionNotFound));
  co_return SessionRef{it->second->client, it->second->sftp};
}

bool session_registered(const SessionRegistry& registry, const std::string& id) { return registry.contains(id); }

asio::awaitable<bool> session_transport_closed(LockedSessionRegistry& sessions, std::string id) {
  std::shared_ptr<ClientHandle> client;
  {
    auto registry = co_await sessions.lock();
    auto it = registry->find(id);
    if (it == registry->end()) co_return false;
    client = it->second->client;
  }
  // Another holder may keep the handle for a while; look-ups of other sessions go on meanwhile.
  auto held = co_await client->lock.lock();
  co_return client->connection->is_closed();
}

}  // namespace otl::session
