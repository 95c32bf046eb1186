/*
 * Holds the static command table and the registry that attaches handlers to its entries. A binding
 * sits at the same index as its CommandSpec, so a spec found by name leads directly to its
 * handlers. Binding to an unknown name or in the wrong mode throws std::logic_error, while asking
 * whether an unknown name is bound just answers false.
 */
#include <stdexcept>

#include "otl/app/commands.hpp"

namespace otl::app {
namespace {
#include "command_table.inc"
#include "contract_document.inc"
}  // namespace

std::span<const CommandSpec> command_table() { return kCommandTable; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommandTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The index is a pointer distance, so the spec must be the table's own element, as find_command
// returns it; a copy would give a meaningless index.
std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommandTable); }

std::string_view embedded_contract() { return kEmbeddedContract; }
std::string_view product_name() { return kProductName; }
std::string_view app_identifier() { return kAppIdentifierFromContract; }

const ArgValue& CommandArgs::at(std::string_view key) const {
  if (spec_) {
    // Values belong to arguments by position. If values_ is shorter than the spec's list, an
    // argument without a value throws just like an unknown key.
    for (std::size_t i = 0; i < spec_->args.size() && i < values_.size(); ++i) {
      if (spec_->args[i].key == key) return values_[i];
    }
  }
  throw std::logic_error("command has no argument " + std::string(key));
}

AppError command_unavailable(std::string_view name) {
  return make_internal_error("The `" + std::string(name) + "` command is not available yet");
}

// One empty binding for each table entry, so the index of any table entry is in range.
CommandRegistry::CommandRegistry() : bindings_(command_table().size()) {}

CommandRegistry::Binding& CommandRegistry::slot(std::string_view name, CommandMode mode) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error("no command named " + std::string(name));
  if (spec->mode != mode) throw std::logic_error("command " + std::string(name) + " is bound in the wrong mode");
  return bindings_[command_index(*spec)];
}

void CommandRegistry::bind_sync(std::string_view name, SyncBody body, RecordDecoder record) {
  // Binding the same name again replaces the earlier body and decoder.
  auto& b = slot(name, CommandMode::sync);
  b.sync = std::move(body);
  b.record = std::move(record);
}

void CommandRegistry::bind_async(std::string_view name, AsyncBody body, RecordDecoder record) {
  auto& b = slot(name, CommandMode::async);
  b.async = std::move(body);
  b.record = std::move(record);
}

// The step is stored apart from the body, so it may be set before or after bind_async; a sync
// command is refused by slot.
void CommandRegistry::admit(std::string_view name, AdmitStep step) { slot(name, CommandMode::async).admit = std::move(step); }

const CommandRegistry::Binding& CommandRegistry::binding(const CommandSpec& spec) const {
  return bindings_[command_index(spec)];
}

bool CommandRegistry::bound(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  const auto& b = binding(*spec);
  return spec->mode == CommandMode::sync ? static_cast<bool>(b.sync) : static_cast<bool>(b.async);
}

void register_all_commands(CommandRegistry& registry) {
  register_app_commands(registry);
  register_window_commands(registry);
  register_settings_commands(registry);
  register_connection_commands(registry);
  register_session_commands(registry);
  register_terminal_commands(registry);
  register_credential_commands(registry);
  register_filesystem_commands(registry);
  register_forward_commands(registry);
  register_transfer_commands(registry);
  register_approval_commands(registry);
}

}  // namespace otl::app
