#pragma once
// AppState: the one shared application object, created by the setup hook and handed to every
// command, the start-up task and the shut-down handler. It has no window-toolkit dependency
// so the daemon can build its own.
//
// Each registry belongs to the subsystem that fills it. The entry types of subsystems that
// are not part of this library are only declared here; each subsystem defines its own.
// Shut-down reaches into local terminals and local uploads, so what it needs of those two
// entries is spelled out below.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otl/core/invoke.hpp"
#include "otl/core/lock.hpp"
#include "otl/core/runtime.hpp"
#include "otl/session/registry.hpp"
#include "otl/store/config_store.hpp"

namespace otl::terminal {
struct RemoteTerminalEntry;
}
namespace otl::forward {
struct ListenerRuntime;
class RemoteForwardRuntime;
}  // namespace otl::forward
namespace otl::files {
struct SftpUploadSession;
}
namespace otl::transfer {
class TransferStation;
}

namespace otl::app {

// An open local terminal as shut-down sees it; the terminal subsystem implements it.
class OpenLocalTerminal {
 public:
  virtual ~OpenLocalTerminal() = default;
  // Sends the closed control message (reason "local") with the message, kills the shell and
  // drops the writer and the pseudo-terminal; with `wait` it waits up to 2 s for the exit.
  virtual void close(std::string_view message, bool wait) = 0;
};

// A local terminal: a reservation while it is being opened (the opener checks `cancel`
// before publishing), then the open terminal.
struct LocalTerminalEntry {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OpenLocalTerminal> open;  // empty while still opening
};

// What shut-down touches of a local upload session; the file subsystem keeps the rest.
struct LocalUploadSession {
  virtual ~LocalUploadSession() = default;
  std::atomic<bool> closed{false};  // set with release ordering; chunk writes re-check it
  std::filesystem::path temp_path;
};

struct ForwardError {
  std::string message;
  std::string code;
};

using SessionRegistry = session::SessionRegistry;
using RemoteTerminalRegistry = std::map<std::string, std::shared_ptr<terminal::RemoteTerminalEntry>>;
using LocalTerminalRegistry = std::map<std::string, LocalTerminalEntry>;
using LocalUploadRegistry = std::map<std::string, std::shared_ptr<LocalUploadSession>>;
using ListenerForwardMap = std::map<std::string, std::shared_ptr<forward::ListenerRuntime>>;
using RemoteForwardMap = std::map<std::string, std::shared_ptr<forward::RemoteForwardRuntime>>;
using ForwardErrorMap = std::map<std::string, ForwardError>;
using SftpUploadRegistry = std::map<std::string, std::shared_ptr<files::SftpUploadSession>>;
// Connection id to the local partial files its running downloads are writing.
using DownloadPartRegistry = std::map<std::string, std::vector<std::filesystem::path>>;
using RestoreGenerationMap = session::RestoreGenerationMap;

inline constexpr std::string_view kWindowStateLockPoisoned = "Window state lock poisoned";
inline constexpr std::string_view kTransferStationLockPoisoned = "Transfer station lock poisoned";

struct AppState {
  AsyncLocked<SessionRegistry> sessions;
  AsyncLocked<RemoteTerminalRegistry> remote_terminals;
  PoisonMutex<LocalTerminalRegistry> local_terminals{"Local terminal lock poisoned"};
  PoisonMutex<LocalUploadRegistry> local_uploads{"Local upload lock poisoned"};
  AsyncLocked<ListenerForwardMap> listener_forwards;
  AsyncLocked<RemoteForwardMap> remote_forwards;
  PoisonMutex<ForwardErrorMap> forward_errors{"Forward error lock poisoned"};
  AsyncLocked<SftpUploadRegistry> sftp_uploads;
  AsyncLocked<DownloadPartRegistry> download_parts;
  store::ConfigStoreSlot config_store;
  PoisonMutex<std::optional<PhysicalSize>> mini_restore_size{std::string(kWindowStateLockPoisoned)};
  std::atomic<bool> mini{false};
  std::atomic<bool> pinned{false};
  PoisonMutex<RestoreGenerationMap> connect_generations{"Connect generation lock poisoned"};
  std::atomic<std::uint64_t> connect_counter{0};
  AsyncMutex forward_lock;
  PoisonMutex<std::shared_ptr<transfer::TransferStation>> transfer_station{std::string(kTransferStationLockPoisoned)};
};

}  // namespace otl::app
