// The secret store against the test run's real keyring and real files in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "otl/core/crypto.hpp"
#include "otl/core/text.hpp"
#include "otl/store/secret_store.hpp"
#include "shared_keyring.hpp"

namespace {

namespace fs = std::filesystem;
using namespace otl::store;
using otl::test::secret_tool_lookup;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next read.
void put_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Masks off the file type bits, leaving permissions that compare directly with octal values such
// as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Keeps overflow files in a temporary directory and remembers each entry opened through entry().
// Keyring items live outside that directory and would stay in the shared keyring, so TearDown
// deletes them; it runs before dir_ is destroyed.
class SecretStore : public ::testing::Test {
 protected:
  SecretEntry entry(const std::string& stem) {
    auto e = open_named_secret_entry(secrets_dir(), otl::test::unique_name(stem));
    EXPECT_TRUE(e.ok());
    opened_.push_back(*e);
    return *e;
  }
  fs::path secrets_dir() const { return dir_.path() / "secrets"; }
  void TearDown() override {
    // Deleting a secret that is already gone succeeds, so tests may delete their entries
    // themselves.
    for (const auto& e : opened_) (void)delete_secret(e);
  }

 private:
  otl::test::TempDir dir_;
  std::vector<SecretEntry> opened_;
};

// Takes one secret across the size limit and back. After each write the value exists in one place
// only, the keyring or the file, so a stale copy can't answer a later read.
TEST_F(SecretStore, ShortValuesLiveInTheKeyringAndLongOnesInAnOverflowFile) {
  auto e = entry("threshold");
  std::string at_limit(kKeyringSecretLimit, 'a');
  ASSERT_TRUE(write_secret(e, at_limit).ok());
  EXPECT_EQ(secret_tool_lookup(e.service, e.account), at_limit);
  // The path is derived from the entry and returned whether or not the file exists, which is why
  // existence is checked separately.
  auto file = locate_secret_overflow_file(e);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(fs::exists(*file));

  std::string over(kKeyringSecretLimit + 1, 'b');
  ASSERT_TRUE(write_secret(e, over).ok());
  EXPECT_FALSE(secret_tool_lookup(e.service, e.account).has_value()) << "the superseded keyring copy is removed";
  // The name is a hash of service and account. The 0x1f between them keeps pairs such as "ab", "c"
  // and "a", "bc" from giving the same file.
  EXPECT_EQ(file->filename(), otl::hex_lower(otl::sha256(e.service + '\x1f' + e.account)) + ".secret");
  auto blob = file_bytes(*file);
  // The value takes 2049 of these bytes. The other 32 are the 4-byte mark checked next, the
  // 12-byte nonce compared further down and 16 bytes added by the sealing.
  EXPECT_EQ(blob.size(), 2081u);
  EXPECT_EQ(blob.substr(0, 4), "OTL1");
  EXPECT_EQ(blob.find("bbbb"), std::string::npos) << "the value is sealed";
  EXPECT_EQ(mode_of(*file), 0600);
  EXPECT_EQ(mode_of(file->parent_path()), 0700);
  EXPECT_EQ(read_secret(e)->value(), over);

  // A fresh nonce every write: the same value seals differently.
  ASSERT_TRUE(write_secret(e, over).ok());
  EXPECT_NE(file_bytes(*file).substr(4, 12), blob.substr(4, 12));

  // Back to short: the overflow file and any temporary sibling go, the keyring answers.
  auto tmp = fs::path(file->string() + ".tmp");
  // Plants a temporary sibling as an interrupted write could leave it; the short write has to
  // clear it along with the overflow file.
  put_bytes(tmp, "leftover");
  ASSERT_TRUE(write_secret(e, "short").ok());
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_secret(e)->value(), "short");
  EXPECT_EQ(secret_tool_lookup(e.service, e.account), "short");
}

// read_secret answers on two levels: the result tells whether reading worked, the optional inside
// it whether a secret exists. An empty string is therefore present, and a deleted secret is a
// successful read without a value.
TEST_F(SecretStore, EmptyValueIsAPresentSecretAndDeleteRemovesEveryCopy) {
  auto e = entry("empty");
  EXPECT_FALSE(read_secret(e)->has_value());
  EXPECT_TRUE(delete_secret(e).ok()) << "deleting a secret that exists nowhere succeeds";
  ASSERT_TRUE(write_secret(e, "").ok());
  EXPECT_EQ(read_secret(e)->value(), "");

  // Moves the secret from the keyring to a file, so the delete that follows has to clear an
  // overflow copy too.
  ASSERT_TRUE(write_secret(e, std::string(3000, 'c')).ok());
  ASSERT_TRUE(delete_secret(e).ok());
  EXPECT_FALSE(fs::exists(*locate_secret_overflow_file(e)));
  EXPECT_FALSE(read_secret(e)->has_value());
  EXPECT_TRUE(delete_secret(e).ok());
}

// Both files are sealed under the same master key, so the refusal shows that the entry's identity
// takes part in the sealing. Without that, a file moved to another name would pass as that entry's
// secret.
TEST_F(SecretStore, AnOverflowFileCopiedToAnotherIdentityDoesNotDecrypt) {
  auto a = entry("identity-a");
  auto b = entry("identity-b");
  ASSERT_TRUE(write_secret(a, std::string(2500, 'a')).ok());
  ASSERT_TRUE(write_secret(b, std::string(2500, 'b')).ok());
  // b already has a file, and copy_file reports an error for an existing target unless told to
  // overwrite it.
  fs::copy_file(*locate_secret_overflow_file(a), *locate_secret_overflow_file(b), fs::copy_options::overwrite_existing);
  auto read = read_secret(b);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(),
            "Could not decrypt the overflow secret: the master key is missing, the file was tampered with, or it "
            "belongs to a different credential");
  EXPECT_TRUE(fs::exists(*locate_secret_overflow_file(b))) << "a foreign file is never deleted by a read";
  EXPECT_EQ(read_secret(a)->value(), std::string(2500, 'a'));
}

TEST_F(SecretStore, DamagedOverflowFilesGiveTheirMessages) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  auto donor = entry("non-utf8");
  // The byte 0xff never occurs in UTF-8. The write accepts it, so the text check happens on
  // reading, after decryption has succeeded.
  ASSERT_TRUE(write_secret(donor, std::string(2100, '\xff')).ok());
  auto donor_file = *locate_secret_overflow_file(donor);
  auto read_donor = read_secret(donor);
  ASSERT_FALSE(read_donor.ok());
  EXPECT_EQ(read_donor.error(), "Encrypted secret is not valid UTF-8: invalid utf-8 sequence");

  std::string flipped = file_bytes(donor_file);
  // The mark and nonce fill bytes 0 to 15, so byte 20 is the fifth byte of the ciphertext; the XOR
  // flips its lowest bit.
  flipped[20] ^= 1;
  // Each case passes the checks that stopped the one before. 31 bytes are one short of the 32 that
  // mark, nonce and sealing need; the OTL2 blob has 40 bytes but the wrong mark; the OTL1 blob has
  // exactly 32 and the right mark, so it fails only at decryption.
  const Case cases[] = {
      {std::string(31, 'O'), "The encrypted secret file is truncated or not an OTL1 overflow blob"},
      {"OTL2" + std::string(36, '\0'), "The encrypted secret file has an unsupported format; refusing to read it"},
      {"OTL1" + std::string(28, '\0'),
       "Could not decrypt the overflow secret: the master key is missing, the file was tampered with, or it belongs "
       "to a different credential"},
  };
  for (const auto& c : cases) {
    auto e = entry("damaged");
    auto file = *locate_secret_overflow_file(e);
    fs::create_directories(file.parent_path());
    // The file is planted without write_secret, so there is no keyring item for this entry that
    // could answer in its place.
    put_bytes(file, c.bytes);
    auto read = read_secret(e);
    ASSERT_FALSE(read.ok()) << c.message;
    EXPECT_EQ(read.error(), c.message);
    EXPECT_EQ(file_bytes(file), c.bytes) << "never rewritten by a read";
  }
  // One flipped ciphertext bit in a secret's own file fails authentication.
  put_bytes(donor_file, flipped);
  EXPECT_TRUE(read_secret(donor).error().starts_with("Could not decrypt the overflow secret"));
}

// Opens its entry without the fixture's entry(), which would give it a directory. TearDown doesn't
// know this entry, so the test deletes it itself.
TEST_F(SecretStore, WithoutAnyDirectoryThereIsNoOverflow) {
  set_default_secrets_dir(std::nullopt);
  auto e = open_secret_entry(kUserSecretService, otl::test::unique_name("nodir"));
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(locate_secret_overflow_file(*e).has_value());
  // Having no directory is no error for a read; the secret is simply absent. Only a value too long
  // for the keyring needs the directory.
  EXPECT_FALSE(read_secret(*e)->has_value());
  auto written = write_secret(*e, std::string(3000, 'z'));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "The encrypted secret store is not configured");

  // The default directory serves entries without their own.
  set_default_secrets_dir(secrets_dir());
  // The entry was opened before the default was set and still uses it, so the default is looked up
  // at the time of use.
  ASSERT_TRUE(write_secret(*e, std::string(3000, 'z')).ok());
  EXPECT_EQ(locate_secret_overflow_file(*e)->parent_path(), secrets_dir());
  EXPECT_EQ(read_secret(*e)->value(), std::string(3000, 'z'));
  EXPECT_TRUE(delete_secret(*e).ok());
  // The default belongs to the whole process, and this directory vanishes with the fixture, so it
  // must not stay set for later tests.
  set_default_secrets_dir(std::nullopt);
}

// A short value is stored first and then a long one is blocked on its way to the file. The keyring
// copy may go only after the file is in place, or a failed write would lose both values.
TEST_F(SecretStore, OverflowWriteFailuresKeepThePreviousValue) {
  auto e = entry("blocked");
  ASSERT_TRUE(write_secret(e, "previous").ok());
  // A plain file where the secrets directory should be.
  fs::create_directories(secrets_dir().parent_path());
  // A plain file under the directory's name makes creating the directory fail.
  put_bytes(secrets_dir(), "not a directory");
  auto written = write_secret(e, std::string(4000, 'n'));
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with("Could not create encrypted secret directory " + secrets_dir().string() + ": "))
      << written.error();
  EXPECT_EQ(read_secret(e)->value(), "previous");
  // Clears the obstacle before TearDown deletes the entry.
  fs::remove(secrets_dir());
}

TEST_F(SecretStore, ConnectionAndJumpHostSecretsUseTheirAccounts) {
  auto id = otl::test::unique_name("conn");
  ASSERT_TRUE(write_secret(*open_named_secret_entry(secrets_dir(), connection_secret_account(id, "password")), "pw").ok());
  // Service and account are spelled out here on purpose of comparison: if either changed, secrets
  // already stored under the old names would no longer be found.
  EXPECT_EQ(secret_tool_lookup("otl-vantle-user", "otl-vantle:connection:" + id + ":password"), "pw");
  EXPECT_EQ(read_connection_secret(secrets_dir(), id, "password")->value(), "pw");
  // A secret that was never saved is a successful read without a value, not an error.
  EXPECT_FALSE(read_connection_secret(secrets_dir(), id, "passphrase")->has_value());

  std::string hop = "0123456789abcdef0123456789abcdef";
  auto key_entry = *open_named_secret_entry(secrets_dir(), jump_host_secret_account(id, hop, "privateKey"));
  // The account uses the hop's identifier and not its position or address, so reordering the hops
  // or changing a host leaves the stored secret reachable.
  EXPECT_EQ(key_entry.account, "otl-vantle:connection:" + id + ":jump:" + hop + ":privateKey");
  ASSERT_TRUE(write_secret(key_entry, std::string(3000, 'k')).ok());
  EXPECT_EQ(read_jump_host_secret(secrets_dir(), id, hop, 2, "bastion", 2222, "privateKey")->value(), std::string(3000, 'k'));

  // 10 bytes are below the 32-byte minimum, which forces a read error.
  put_bytes(*locate_secret_overflow_file(key_entry), std::string(10, 'x'));
  auto failed = read_jump_host_secret(secrets_dir(), id, hop, 2, "bastion", 2222, "privateKey");
  ASSERT_FALSE(failed.ok());
  // Position 2, host and port from the call appear only in this message, to tell the user which
  // hop failed.
  EXPECT_EQ(failed.error(),
            "Could not read the private key of Jump host 2 (bastion:2222): The encrypted secret file is truncated or "
            "not an OTL1 overflow blob");
  // These entries were not opened through the fixture's entry(), so TearDown would leave them
  // behind.
  EXPECT_TRUE(delete_named_secret(secrets_dir(), key_entry.account).ok());
  EXPECT_TRUE(delete_named_secret(secrets_dir(), connection_secret_account(id, "password")).ok());
}

}  // namespace
