// Host-key fingerprints, the client handler's forwarded-channel lookup.
#include <gtest/gtest.h>

#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"
#include "otl/ssh/client_handler.hpp"
#include "otl/ssh/host_key.hpp"

using namespace otl::ssh;

namespace {

TEST(HostKeyFingerprint, IsSha256OfTheBlobInUnpaddedBase64) {
  std::string blob = "\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20" + std::string(32, 'k');
  auto fp = host_key_fingerprint(blob);
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.substr(0, 7), "SHA256:");
  EXPECT_EQ(fp.substr(7), otl::base64_encode_unpadded(otl::sha256(blob)));
  EXPECT_EQ(fp.find('='), std::string::npos);
}

class Listener : public RemoteForwardListener {
 public:
  using RemoteForwardListener::RemoteForwardListener;
  void relay_forwarded_connection(std::shared_ptr<Channel>) override {}
};

TEST(RemoteForwardLookup, ExactAddressFirstThenTheOnlyOneOnThePort) {
  RemoteForwardListenerList list;
  auto any = std::make_shared<Listener>("0.0.0.0", 8080);
  auto local = std::make_shared<Listener>("127.0.0.1", 8080);
  auto other = std::make_shared<Listener>("localhost", 9090);
  list.listeners = {any, local, other};
  EXPECT_EQ(find_remote_forward_listener(list, "127.0.0.1", 8080), local);
  EXPECT_EQ(find_remote_forward_listener(list, "0.0.0.0", 8080), any);
  EXPECT_EQ(find_remote_forward_listener(list, "10.1.1.1", 8080), nullptr);  // ambiguous port
  EXPECT_EQ(find_remote_forward_listener(list, "127.0.0.1", 9090), other);   // the only one
  EXPECT_EQ(find_remote_forward_listener(list, "127.0.0.1", 7070), nullptr);
}

TEST(ClientHandler, RefusesWithoutListsOutOfRangeAndStopping) {
  auto list = std::make_shared<RemoteForwardListenerList>();
  auto l = std::make_shared<Listener>("127.0.0.1", 8080);
  list->listeners.push_back(l);
  auto accept = [](const HostKey&) -> Expected<void> { return {}; };
  SshClientHandler hop(accept);
  SshClientHandler target(accept, list);
  ForwardedTcpip offer{"127.0.0.1", 8080, "127.0.0.1", 5000};
  EXPECT_FALSE(hop.on_forwarded_tcpip(offer).on_accepted);
  EXPECT_TRUE(target.on_forwarded_tcpip(offer).on_accepted);
  ForwardedTcpip big{"127.0.0.1", 65536 + 8080, "127.0.0.1", 5000};
  EXPECT_FALSE(target.on_forwarded_tcpip(big).on_accepted);
  l->stopping = true;
  EXPECT_FALSE(target.on_forwarded_tcpip(offer).on_accepted);
}

}  // namespace
