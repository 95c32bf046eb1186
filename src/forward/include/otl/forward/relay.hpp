#pragma once
// The relay of one forwarded connection between a TCP socket and an SSH channel, and the
// bounded direct-tcpip open that the tunnels use.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "otl/session/registry.hpp"
#include "otl/ssh/channel.hpp"

namespace otl::forward {

// The most one read takes, from the socket or from the channel (everything the channel holds,
// up to this). Towards the channel one read and one write are in flight; towards the socket one
// piece at a time (the engine writes there itself meanwhile), so a relay holds at most three
// such pieces besides the engine's bounded channel queues.
inline constexpr std::size_t kRelayChunkBytes = 256 * 1024;
// How long a direct-tcpip open may hold the session's client handle (the wait for the lock
// included), as long as a terminal open may.
inline constexpr std::chrono::seconds kChannelOpenBound{12};

// Copies both ways until both directions reached end of stream (each passing it on as a
// half-close, after every byte before it) or either side failed. Towards the channel the next
// piece is read while the last one is written; towards the socket the engine writes while it
// keeps up and the relay writes what it could not. Bytes read from the socket are added to `socket_bytes`,
// bytes read from the channel to `channel_bytes`, as they are read. Closes both ends when it
// returns; a failure is not reported. `engine_has_socket`: the channel's open already gave the
// engine this socket to write to while it keeps up (else the relay gives it).
asio::awaitable<void> relay_socket_channel(asio::ip::tcp::socket socket, std::shared_ptr<ssh::Channel> channel,
                                           std::shared_ptr<std::atomic<std::uint64_t>> socket_bytes,
                                           std::shared_ptr<std::atomic<std::uint64_t>> channel_bytes,
                                           bool engine_has_socket);

// Opens a direct-tcpip channel under the client handle's lock, bounded by `bound` from now.
// At the bound the lock is let go and nothing is answered (an empty pointer), while the open
// runs on to the server's answer (in the engine, or in a helper when the lock was held by
// another) and a channel confirmed late is closed. Refusals and
// transport failures also answer nothing. `first_data` (bytes the client sent before the open)
// is the channel's first write, sent as soon as the server confirms it. `sink_fd` (-1 for
// none) is the client's socket, not yet written to, which the engine may write the channel's
// small replies to from the moment it opens; their bytes go to `sink_counter`.
asio::awaitable<std::shared_ptr<ssh::Channel>> open_direct_tcpip_bounded(std::shared_ptr<session::ClientHandle> client,
                                                                         std::string host, std::uint16_t port,
                                                                         std::string originator_address,
                                                                         std::uint16_t originator_port,
                                                                         std::chrono::milliseconds bound,
                                                                         std::string first_data, int sink_fd,
                                                                         std::shared_ptr<std::atomic<std::uint64_t>> sink_counter);

}  // namespace otl::forward
