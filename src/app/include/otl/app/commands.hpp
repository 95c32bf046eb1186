#pragma once
// The command table and the registration of command bodies.
//
// The table (names, domains, modes, argument keys and kinds in decoding order, sensitive
// inputs) is generated at build time from src/app/commands.json, which is also the source of
// the embedded contract document and of the page's copy of it (frontend-gen/
// contract.generated.js), so the three cannot drift apart.
//
// How a subsystem wires its commands: each command domain has one file under src/app,
// commands_<domain>.cpp, with one function `void register_<domain>_commands(CommandRegistry&)`
// declared at the end of this header and called from register_all_commands(). It binds each
// command name to a body that maps the decoded arguments to the subsystem's own function:
//
//   void register_settings_commands(CommandRegistry& registry) {
//     registry.bind_sync("settings_get", [](CommandContext& ctx, const CommandArgs& args) {
//       return reply(store::settings_get_command(ctx.state->config_store, args.string("key"), args.json("default")));
//     });
//   }
//   // An async body is a coroutine on the runtime; blocking work goes to runtime().run_blocking
//   // (or store::with_config_store when it needs the configuration store).
//   registry.bind_async("local_fs_stat", [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
//     co_return reply(co_await files::local_fs_stat_command(args.string("path")));
//   });
//
// A subsystem's command function answers Result<T> (T a json::OrderedJson record form, a
// json::Json value, or std::string holding JSON text it already wrote) whose failure text is
// coded at its cause; reply() is the one place that turns it into the answer.
//
// bind_sync/bind_async refuse a name that is not in the table or whose mode differs. A
// command with a named record argument also passes a RecordDecoder, which the dispatcher
// calls in decoding order: record_decoder<ConnectRequest>() (or a std::vector of the record
// for a record list) reads it with the record's read_value, and the body takes it back with
// args.record<ConnectRequest>("request"). A command that nobody bound rejects with code
// `internal` and the message that it is not available yet. Bodies take what they need as
// parameters rather than lambda captures: g++ 12 mishandles captures of coroutine locals.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "otl/state/app_state.hpp"
#include "otl/core/error.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"
#include "otl/core/runtime.hpp"

namespace otl::app {

enum class CommandMode { sync, async };

enum class ArgKind {
  string,
  opt_string,
  boolean,
  opt_boolean,
  u16,
  u32,
  opt_u32,
  u64,
  opt_u64,
  string_list,
  json,
  channel,
  record,       // a named record (ArgSpec::record names it)
  record_list,  // a JSON array of such records
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view record;  // record name for record kinds, else empty
};

struct CommandSpec {
  std::string_view name;
  std::string_view domain;
  CommandMode mode;
  std::span<const ArgSpec> args;
  std::span<const std::string_view> sensitive_inputs;
  bool takes_state;  // false for the commands that run without AppState
};

// The 89 commands in contract order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match of the whole name; nothing for any other text.
const CommandSpec* find_command(std::string_view name);
std::size_t command_index(const CommandSpec& spec);
// The contract document the program carries.
std::string_view embedded_contract();
std::string_view product_name();
std::string_view app_identifier();

// One decoded argument: none (an absent or null optional), or the kind's value. Named
// records hold what the command's RecordDecoder produced.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint16_t, std::uint32_t, std::uint64_t,
                              std::vector<std::string>, json::Json, std::shared_ptr<Channel>, std::any>;

class CommandArgs {
 public:
  CommandArgs() = default;
  CommandArgs(const CommandSpec* spec, std::vector<ArgValue> values, bool raw_content = false)
      : spec_(spec), values_(std::move(values)), raw_content_(raw_content) {}

  const std::string& string(std::string_view key) const { return get<std::string>(key); }
  // Moves a string argument out (an upload chunk's text is too large to copy on the way).
  std::string take_string(std::string_view key) {
    return std::move(std::get<std::string>(const_cast<ArgValue&>(at(key))));
  }
  std::optional<std::string> opt_string(std::string_view key) const { return opt<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::optional<bool> opt_boolean(std::string_view key) const { return opt<bool>(key); }
  std::uint16_t u16(std::string_view key) const { return get<std::uint16_t>(key); }
  std::uint32_t u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::optional<std::uint32_t> opt_u32(std::string_view key) const { return opt<std::uint32_t>(key); }
  std::uint64_t u64(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<std::uint64_t> opt_u64(std::string_view key) const { return opt<std::uint64_t>(key); }
  const std::vector<std::string>& strings(std::string_view key) const { return get<std::vector<std::string>>(key); }
  const json::Json& json(std::string_view key) const { return get<json::Json>(key); }
  std::shared_ptr<Channel> channel(std::string_view key) const { return get<std::shared_ptr<Channel>>(key); }
  template <class T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(get<std::any>(key));
  }
  const ArgValue& at(std::string_view key) const;
  std::size_t size() const { return values_.size(); }
  // True when the call's "base64" argument holds the chunk's bytes as they are (they came
  // through the window's upload slots), not Base64 text.
  bool raw_content() const { return raw_content_; }

 private:
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(at(key));
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<T>(v);
  }
  const CommandSpec* spec_ = nullptr;
  std::vector<ArgValue> values_;
  bool raw_content_ = false;
};

// How a call settles: a JSON result, a command error, or (only for call-form failures such as
// an unwritable result) a plain-text rejection.
class Reply {
 public:
  Reply(AppError error) : kind_(Kind::error), error_(std::move(error)) {}
  static Reply value(const json::Json& v);
  static Reply value(const json::OrderedJson& v);
  // Takes JSON text that the caller already wrote.
  static Reply json_text(std::string text);
  static Reply plain_rejection(std::string text);

  void settle(InvokeResolver& resolver) &&;

  bool ok() const { return kind_ == Kind::ok; }
  const std::string& text() const { return text_; }
  const AppError& error() const { return error_; }

 private:
  enum class Kind { ok, error, plain };
  Reply(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  AppError error_;
};

class CommandRegistry;

// What a body receives besides its arguments.
struct CommandContext {
  std::shared_ptr<AppState> state;  // the managed state (set once setup registered it)
  std::function<std::shared_ptr<WindowHandle>()> main_window;
  std::shared_ptr<ChannelSink> channels;
  const CommandSpec* spec = nullptr;
  // What the command's admission step answered (empty without one).
  std::any admission;
};

using SyncBody = std::function<Reply(CommandContext&, const CommandArgs&)>;
// Takes its context and arguments by value: the task owns them.
using AsyncBody = std::function<asio::awaitable<Reply>(CommandContext, CommandArgs)>;
// An async command's admission step: runs on the dispatching (main) thread with the decoded
// arguments, in the order the calls arrive, before the body is spawned; its answer reaches the
// body as ctx.admission. For calls that must take effect in the order the page made them
// (the runtime's threads would otherwise start them in any order). It must not block. It may
// take (move out) an argument its answer carries, so the body must not read that one again.
using AdmitStep = std::function<std::any(CommandArgs&)>;
// Reads a named record (or, for a record list, the whole array) with the record's own rules;
// the failure text becomes the "invalid args" reason.
using RecordDecoder = std::function<Result<std::any>(const json::Node&)>;

// The one way a body's outcome settles: the value (std::string being JSON text already
// written, a record with a field list in its order), or the command error
// command_error_from_text reads from the failure text.
template <class T>
Reply reply(Result<T> r) {
  if (!r) return Reply(command_error_from_text(r.error()));
  if constexpr (std::is_same_v<T, std::string>) {
    return Reply::json_text(std::move(*r));
  } else if constexpr (std::is_same_v<T, json::Json> || std::is_same_v<T, json::OrderedJson>) {
    return Reply::value(*r);
  } else if constexpr (json::Record<T>) {
    return Reply::value(json::to_ordered_json(*r));
  } else {
    return Reply::value(json::Json(*r));
  }
}
// A body that answers a fixed value on success (null, true).
inline Reply reply(Result<void> r, const json::Json& on_success = nullptr) {
  if (!r) return Reply(command_error_from_text(r.error()));
  return Reply::value(on_success);
}

// A subsystem whose failures its contract reads with a mapper of its own (the forward, file and
// terminal commands) settles with that mapper; a success answers as above (null for void).
template <class T, class Mapper>
  requires std::is_invocable_r_v<AppError, Mapper, std::string_view>
Reply reply(Result<T> r, Mapper&& map_error) {
  if (!r) return Reply(map_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return Reply::value(json::Json(nullptr));
  } else {
    return reply(std::move(r));
  }
}

// Reads the argument as T with T's read_value (found by argument-dependent lookup).
template <class T>
RecordDecoder record_decoder() {
  return [](const json::Node& node) -> Result<std::any> {
    auto value = json::read_node<T>(node);
    if (!value) return value.take_err();
    return std::any(std::move(*value));
  };
}

// Start-up and shut-down work of subsystems that this library only calls.
struct LifecycleHooks {
  // The start-up reconnect of the remembered sessions.
  std::function<asio::awaitable<void>(std::shared_ptr<AppState>)> restore_active_sessions;
  // The agent host: start (agentAutoStart on), adopt an existing bridge only (off), and stop a
  // bridge hosted in this process (first step of shut-down).
  std::function<void(std::shared_ptr<AppState>, const std::filesystem::path& data_dir)> start_agent_host;
  std::function<void(const std::filesystem::path& data_dir)> adopt_running_bridge;
  std::function<void()> stop_in_process_bridge;
  // The end of the process: the sessions' transports are closed (their threads end) within
  // the bound; the remembered sessions stay remembered.
  std::function<asio::awaitable<void>(std::shared_ptr<AppState>, std::chrono::milliseconds)> end_sessions;
};

class CommandRegistry {
 public:
  struct Binding {
    SyncBody sync;
    AsyncBody async;
    RecordDecoder record;
    AdmitStep admit;
  };

  CommandRegistry();
  void bind_sync(std::string_view name, SyncBody body, RecordDecoder record = {});
  void bind_async(std::string_view name, AsyncBody body, RecordDecoder record = {});
  // Gives an async command an admission step (see AdmitStep).
  void admit(std::string_view name, AdmitStep step);
  const Binding& binding(const CommandSpec& spec) const;
  bool bound(std::string_view name) const;

  LifecycleHooks lifecycle;

 private:
  Binding& slot(std::string_view name, CommandMode mode);
  std::vector<Binding> bindings_;
};

// Decodes a call's arguments in table order: the values, or the rejection text exactly as the
// page receives it (the first refusal wins; nothing else is examined).
std::variant<CommandArgs, std::string> decode_command_args(const CommandSpec& spec, const Invoke& invoke,
                                                           const CommandRegistry::Binding& binding);

// "The `{}` command is not available yet" with code internal.
AppError command_unavailable(std::string_view name);

// Each domain's one registration point (commands_<domain>.cpp).
void register_app_commands(CommandRegistry& registry);
void register_window_commands(CommandRegistry& registry);
void register_settings_commands(CommandRegistry& registry);
void register_connection_commands(CommandRegistry& registry);
void register_session_commands(CommandRegistry& registry);
void register_credential_commands(CommandRegistry& registry);
void register_filesystem_commands(CommandRegistry& registry);
// The terminal commands of the session domain (commands_terminal.cpp).
void register_terminal_commands(CommandRegistry& registry);
void register_forward_commands(CommandRegistry& registry);
void register_transfer_commands(CommandRegistry& registry);
// The agent service commands and the agent host's start-up and exit hooks.
void register_agent_service_commands(CommandRegistry& registry);
// agent_start, agent_tasks_list, agent_task_log, agent_task_cancel.
void register_agent_task_commands(CommandRegistry& registry);
void register_approval_commands(CommandRegistry& registry);
// Calls every register_<domain>_commands above.
void register_all_commands(CommandRegistry& registry);

}  // namespace otl::app
