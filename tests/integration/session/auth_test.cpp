// Every authentication method against a real sshd: what is accepted, what is refused, and
// which message each refusal gives.
#include <sys/stat.h>

#include <fstream>

#include "session_fixture.hpp"

namespace otl::session::testing {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AuthTest : public SessionTest {
 protected:
  static void SetUpTestSuite() { sshd_ = new support::Sshd(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // Connects, and for a success checks the session is registered and ends it.
  void expect(ConnectRequest request, const std::string& error_prefix) {
    auto r = connect(std::move(request));
    if (error_prefix.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(registered(*r));
    } else {
      ASSERT_FALSE(r) << "connected, expected: " << error_prefix;
      EXPECT_EQ(r.error().substr(0, error_prefix.size()), error_prefix) << r.error();
    }
  }
  // Signs the user's key with the CA: ssh-keygen writes the certificate beside the key, where
  // ssh-add picks it up with the key.
  static void certify(const support::KeyPair& ca, const support::KeyPair& user) {
    auto signed_key = support::run_command({"ssh-keygen", "-q", "-s", ca.private_key.string(), "-I", "test", "-n",
                                         support::kTestUser, user.public_key.string()});
    ASSERT_EQ(signed_key.status, 0) << signed_key.output;
  }
  static support::Sshd* sshd_;
};
support::Sshd* AuthTest::sshd_ = nullptr;

TEST_F(AuthTest, Password) {
  auto right = request_for(*sshd_);
  right.password = sshd_->password();
  right.credential_name = "no such credential";  // the inline password wins; the name is not read
  expect(right, "");
  auto wrong = request_for(*sshd_);
  wrong.password = "not the password";
  expect(wrong, "SSH authentication was rejected");
  expect(request_for(*sshd_), "Password or credential name is required");
  auto upper = request_for(*sshd_, "PASSWORD");
  expect(upper, "Authentication type must be password, key, or agent");
}

TEST_F(AuthTest, SavedCredentialByName) {
  save_secret("session-test-cred", sshd_->password());
  auto r = request_for(*sshd_);
  r.credential_name = "  session-test-cred ";
  expect(r, "");
  r.credential_name = "session-test-missing";
  expect(r, "No matching credential found");
  r.credential_name = "   ";
  expect(r, "Password or credential name is required");
}

TEST_F(AuthTest, PrivateKeyContentFileAndPassphrase) {
  auto content = request_for(*sshd_, "key");
  content.private_key = read_text(sshd_->client_key().private_key);
  content.private_key_path = "/does/not/exist";  // content wins; the path is not read
  expect(content, "");

  // "~/" is the home directory.
  support::TempDir home;
  std::filesystem::create_directories(home.path() / ".ssh");
  std::filesystem::copy_file(sshd_->client_key().private_key, home.path() / ".ssh" / "id_test");
  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto file = request_for(*sshd_, "key");
  file.private_key_path = "  ~/.ssh/id_test ";
  expect(file, "");
  file.private_key_path = "~";
  expect(file, "Could not read private key: ");
  ::setenv("HOME", saved_home.c_str(), 1);

  // An encrypted key whose public half the server trusts.
  auto encrypted_key = support::generate_key(dir_.path(), "enc", "ed25519", "secret phrase");
  std::ofstream(sshd_->dir() / "authorized_keys", std::ios::app) << encrypted_key.public_text << "\n";
  auto enc = request_for(*sshd_, "key");
  enc.private_key_path = encrypted_key.private_key.string();
  expect(enc, "Private key passphrase is required");
  enc.passphrase = "wrong phrase";
  expect(enc, "Could not decrypt private key: ");
  enc.passphrase = "secret phrase";
  expect(enc, "");

  // A PEM key is not the OpenSSH format, even one the server would accept.
  auto pem = support::generate_key(dir_.path(), "pem", "rsa");
  std::ofstream(sshd_->dir() / "authorized_keys", std::ios::app) << pem.public_text << "\n";
  auto converted = support::run_command({"ssh-keygen", "-p", "-q", "-N", "", "-m", "PEM", "-f", pem.private_key.string()});
  ASSERT_EQ(converted.status, 0) << converted.output;
  auto pem_request = request_for(*sshd_, "key");
  pem_request.private_key = read_text(pem.private_key);
  ASSERT_NE(pem_request.private_key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  expect(pem_request, "Invalid private key: ");

  auto blank = request_for(*sshd_, "key");
  blank.private_key = "   ";
  expect(blank, "Invalid private key: ");
  expect(request_for(*sshd_, "key"), "Private key path or key content is required");
  auto big = request_for(*sshd_, "key");
  big.private_key.assign(1048577, 'k');
  expect(big, "Private key content exceeds the 1 MiB limit");
}

// A key path that names a device, a FIFO or a directory is refused at once with its name: the
// size from stat says nothing for them, and reading would never end (or never start).
TEST_F(AuthTest, KeyPathThatIsNoRegularFileFailsAtOnce) {
  const auto fifo = dir_.path() / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto directory = dir_.path() / "key.dir";
  std::filesystem::create_directories(directory);
  const auto link = dir_.path() / "key.link";
  std::filesystem::create_symlink("/dev/zero", link);
  for (const std::string path : {std::string("/dev/zero"), fifo.string(), directory.string(), link.string()}) {
    auto r = request_for(*sshd_, "key");
    r.private_key_path = path;
    auto connected = connect(r);
    ASSERT_FALSE(connected) << path;
    EXPECT_EQ(connected.error(), "Could not read private key: " + path + " is not a regular file");
  }
}

TEST_F(AuthTest, AgentTriesIdentitiesInOrder) {
  support::SshAgent agent;
  auto stranger = support::generate_key(dir_.path(), "stranger", "ed25519");
  ASSERT_TRUE(agent.add(stranger.private_key));            // refused by the server
  ASSERT_TRUE(agent.add(sshd_->client_key().private_key));  // accepted
  auto r = request_for(*sshd_, "agent");
  r.agent = agent.socket().string();
  expect(r, "");

  support::SshAgent refusing;
  ASSERT_TRUE(refusing.add(stranger.private_key));
  r.agent = refusing.socket().string();
  expect(r, "SSH authentication was rejected");

  // SSH_AUTH_SOCK stands in for a blank path.
  ::setenv("SSH_AUTH_SOCK", agent.socket().c_str(), 1);
  r.agent = "  ";
  expect(r, "");
  ::unsetenv("SSH_AUTH_SOCK");
  expect(r, "SSH_AUTH_SOCK is not set");
  r.agent = (dir_.path() / "no-agent").string();
  expect(r, "Could not connect to SSH agent: ");
}

TEST_F(AuthTest, AgentWithOnlyCertificatesOrNothing) {
  auto ca = support::generate_key(dir_.path(), "ca", "ed25519");
  auto user = support::generate_key(dir_.path(), "user", "ed25519");
  ASSERT_NO_FATAL_FAILURE(certify(ca, user));
  support::SshAgent agent;
  ASSERT_TRUE(agent.add(user.private_key));  // the key and its certificate
  // Drop the plain key; the certificate stays.
  auto removed = support::run_command({"ssh-add", "-d", user.public_key.string()}, {{"SSH_AUTH_SOCK", agent.socket().string()}});
  ASSERT_EQ(removed.status, 0) << removed.output;
  auto listed = support::run_command({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", agent.socket().string()}});
  ASSERT_NE(listed.output.find("-cert-v01@openssh.com"), std::string::npos) << listed.output;

  auto r = request_for(*sshd_, "agent");
  r.agent = agent.socket().string();
  expect(r, "SSH agent has no usable public-key identities");
  support::SshAgent empty;
  r.agent = empty.socket().string();
  expect(r, "SSH agent has no usable public-key identities");
}

// The server trusts certificates of a CA but not the plain key under them: an agent holding both
// authenticates only if the certificate is offered, which it must never be.
TEST_F(AuthTest, AgentNeverOffersItsCertificates) {
  auto ca = support::generate_key(dir_.path(), "trusted-ca", "ed25519");
  auto user = support::generate_key(dir_.path(), "cert-user", "ed25519");
  ASSERT_NO_FATAL_FAILURE(certify(ca, user));
  support::SshdOptions options;
  options.extra_config = {"TrustedUserCAKeys " + ca.public_key.string()};
  support::Sshd trusting(options);
  support::SshAgent agent;
  ASSERT_TRUE(agent.add(user.private_key));  // the key and its certificate
  auto listed = support::run_command({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", agent.socket().string()}});
  ASSERT_NE(listed.output.find("-cert-v01@openssh.com"), std::string::npos) << listed.output;

  auto r = request_for(trusting, "agent");
  r.agent = agent.socket().string();
  expect(r, "SSH authentication was rejected");
  EXPECT_EQ(trusting.log().find("CERT"), std::string::npos) << trusting.log();

  // The same agent signs for a plain key the server trusts.
  ASSERT_TRUE(agent.add(trusting.client_key().private_key));
  expect(r, "");
}

}  // namespace
}  // namespace otl::session::testing
