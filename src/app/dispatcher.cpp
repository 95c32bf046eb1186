// The invoke hook: exact name match, argument decoding in table order, sync or async run.
#include <charconv>

#include "otl/app/app.hpp"

namespace otl::app {
namespace {

std::string wrap_refusal(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// A decoding failure: the rejection text exactly as the page receives it.
struct Refusal {
  std::string text;
};

bool is_optional(ArgKind k) {
  return k == ArgKind::opt_string || k == ArgKind::opt_boolean || k == ArgKind::opt_u32 || k == ArgKind::opt_u64;
}

template <class T>
std::variant<ArgValue, std::string> read_as(const json::Node& node) {
  auto r = json::read_node<T>(node);
  if (!r) return std::move(r).error();
  return ArgValue(std::move(*r));
}

// "__CHANNEL__:" followed by a decimal id of at most 32 bits, one leading "+" allowed.
std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = text.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// The node is the decoder's own (parsed for this call): a string is moved out, not copied.
std::variant<ArgValue, std::string> decode_value(const ArgSpec& arg, json::Node& node,
                                                 const CommandRegistry::Binding& binding) {
  switch (arg.kind) {
    case ArgKind::string:
    case ArgKind::opt_string:
    case ArgKind::channel:
      if (node.kind == json::Node::Kind::string) return ArgValue(std::move(node.string));
      return read_as<std::string>(node);
    case ArgKind::boolean:
    case ArgKind::opt_boolean: return read_as<bool>(node);
    case ArgKind::u16: return read_as<std::uint16_t>(node);
    case ArgKind::u32:
    case ArgKind::opt_u32: return read_as<std::uint32_t>(node);
    case ArgKind::u64:
    case ArgKind::opt_u64: return read_as<std::uint64_t>(node);
    case ArgKind::string_list: return read_as<std::vector<std::string>>(node);
    case ArgKind::json: return ArgValue(json::to_json(node));
    case ArgKind::record:
    case ArgKind::record_list: {
      if (binding.record) {
        auto r = binding.record(node);
        if (!r) return std::move(r).error();
        return ArgValue(std::move(*r));
      }
      // Nobody reads this record yet: check only its outer shape, so a refusal still
      // comes before the unavailable body.
      const std::string expected = "struct " + std::string(arg.record);
      try {
        if (arg.kind == ArgKind::record) {
          json::RecordReader check(node, arg.record, 0);
        } else {
          if (node.kind != json::Node::Kind::array) json::fail_type(node, "a sequence");
          for (const auto& item : node.items) json::RecordReader check(item, arg.record, 0);
        }
      } catch (const json::ReadError& e) {
        return e.with_position();
      }
      return ArgValue(std::any(node));
    }
  }
  return std::string("unknown argument kind");
}

// The commands whose "base64" argument may come as the bytes themselves (Invoke::content).
bool takes_byte_content(const CommandSpec& spec) {
  return spec.name == "local_fs_upload_chunk" || spec.name == "sftp_upload_chunk";
}

}  // namespace

// Decodes every argument of the command in table order; the first refusal wins.
std::variant<CommandArgs, std::string> decode_command_args(const CommandSpec& spec, const Invoke& invoke,
                                                           const CommandRegistry::Binding& binding) {
  if (spec.args.empty()) return CommandArgs(&spec, {});
  if (invoke.raw_body) {
    const auto& key = spec.args.front().key;
    return wrap_refusal(key, spec.name,
                        "command " + std::string(spec.name) + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  const bool with_content = invoke.content != nullptr;
  if (with_content && !takes_byte_content(spec)) {
    return wrap_refusal(spec.args.front().key, spec.name,
                        "command " + std::string(spec.name) + " takes no byte content");
  }
  json::Node root;  // null: no arguments object at all
  if (!invoke.body.empty()) {
    auto parsed = json::parse(invoke.body);
    if (!parsed) return wrap_refusal(spec.args.front().key, spec.name, parsed.error());
    root = std::move(*parsed);
  }
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const auto& arg : spec.args) {
    // The root is ours, so its members may be taken from.
    auto* node = const_cast<json::Node*>(root.kind == json::Node::Kind::object ? root.member(arg.key) : nullptr);
    if (with_content && arg.key == "base64") {
      // The bytes stand for the text: a call that brings both is refused, not resolved.
      if (node) {
        return wrap_refusal(arg.key, spec.name,
                            "command " + std::string(spec.name) + " got both byte content and key " +
                                std::string(arg.key));
      }
      values.emplace_back(std::move(*invoke.content));
      continue;
    }
    const bool none = !node || node->kind == json::Node::Kind::null;
    if (none && is_optional(arg.kind)) {
      values.emplace_back(std::monostate{});
      continue;
    }
    if (!node) {
      return wrap_refusal(arg.key, spec.name,
                          "command " + std::string(spec.name) + " missing required key " + std::string(arg.key));
    }
    auto decoded = decode_value(arg, *node, binding);
    if (auto* reason = std::get_if<std::string>(&decoded)) return wrap_refusal(arg.key, spec.name, *reason);
    ArgValue value = std::move(std::get<ArgValue>(decoded));
    if (arg.kind == ArgKind::channel) {
      const auto& text = std::get<std::string>(value);
      auto id = parse_channel_id(text);
      if (!id) {
        return "invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format";
      }
      value = std::make_shared<Channel>(invoke.channels, *id);
    }
    values.push_back(std::move(value));
  }
  return CommandArgs(&spec, std::move(values), with_content);
}

namespace {

std::string not_managed(const CommandSpec& spec) {
  return "state not managed for command `" + std::string(spec.name) + "`";
}

Reply run_sync(App& app, const CommandSpec& spec, Invoke& invoke) {
  const auto& binding = app.commands().binding(spec);
  auto decoded = decode_command_args(spec, invoke, binding);
  if (auto* refusal = std::get_if<std::string>(&decoded)) return Reply::plain_rejection(std::move(*refusal));
  if (!binding.sync) return command_unavailable(spec.name);
  CommandContext ctx{app.state(), invoke.main_window, invoke.channels, &spec, {}};
  if (spec.takes_state && !ctx.state) return Reply::plain_rejection(not_managed(spec));
  return binding.sync(ctx, std::get<CommandArgs>(decoded));
}

// What an admitted call brings to its task: the arguments already decoded and the admission
// step's answer.
struct Admitted {
  CommandArgs args;
  std::any admission;
};

asio::awaitable<void> run_async(App* app, const CommandSpec* spec, Invoke invoke, std::optional<Admitted> admitted) {
  const auto& binding = app->commands().binding(*spec);
  if (!admitted) {
    auto decoded = decode_command_args(*spec, invoke, binding);
    if (auto* refusal = std::get_if<std::string>(&decoded)) {
      Reply::plain_rejection(std::move(*refusal)).settle(*invoke.resolver);
      co_return;
    }
    admitted.emplace(Admitted{std::get<CommandArgs>(std::move(decoded)), {}});
  }
  if (!binding.async) {
    Reply(command_unavailable(spec->name)).settle(*invoke.resolver);
    co_return;
  }
  CommandContext ctx{app->state(), invoke.main_window, invoke.channels, spec, std::move(admitted->admission)};
  if (spec->takes_state && !ctx.state) {
    Reply::plain_rejection(not_managed(*spec)).settle(*invoke.resolver);
    co_return;
  }
  std::optional<Reply> reply;
  try {
    reply.emplace(co_await binding.async(std::move(ctx), std::move(admitted->args)));
  } catch (const std::exception& e) {
    // A body that throws still settles its call.
    reply.emplace(make_internal_error(e.what()));
  }
  std::move(*reply).settle(*invoke.resolver);
}

// An async call with an admission step: decoded and admitted here, on the dispatching thread,
// so that the step sees the calls in the order they came.
void admit_and_spawn(App& app, const CommandSpec& spec, Invoke& invoke) {
  const auto& binding = app.commands().binding(spec);
  auto decoded = decode_command_args(spec, invoke, binding);
  if (auto* refusal = std::get_if<std::string>(&decoded)) {
    Reply::plain_rejection(std::move(*refusal)).settle(*invoke.resolver);
    return;
  }
  Admitted admitted{std::get<CommandArgs>(std::move(decoded)), {}};
  try {
    admitted.admission = binding.admit(admitted.args);
  } catch (const std::exception& e) {
    Reply(make_internal_error(e.what())).settle(*invoke.resolver);
    return;
  }
  runtime().spawn(run_async(&app, &spec, std::move(invoke), std::move(admitted)));
}

}  // namespace

bool handle_invoke(App& app, Invoke& invoke) {
  const CommandSpec* spec = find_command(invoke.command);
  if (!spec) return false;
  if (spec->mode == CommandMode::async) {
    if (app.commands().binding(*spec).admit) {
      admit_and_spawn(app, *spec, invoke);
    } else {
      runtime().spawn(run_async(&app, spec, std::move(invoke), std::nullopt));
    }
    return true;
  }
  Reply reply = [&]() -> Reply {
    try {
      return run_sync(app, *spec, invoke);
    } catch (const std::exception& e) {
      return make_internal_error(e.what());
    }
  }();
  std::move(reply).settle(*invoke.resolver);
  return true;
}

Reply Reply::value(const json::Json& v) {
  auto text = json::compact(v);
  if (!text) return plain_rejection("JSON error: " + text.error());
  return json_text(std::move(*text));
}

Reply Reply::value(const json::OrderedJson& v) {
  auto text = json::compact(v);
  if (!text) return plain_rejection("JSON error: " + text.error());
  return json_text(std::move(*text));
}

Reply Reply::json_text(std::string text) { return Reply(Kind::ok, std::move(text)); }

Reply Reply::plain_rejection(std::string text) { return Reply(Kind::plain, std::move(text)); }

namespace {
// A rejection always reaches the page: bytes that are not UTF-8 (a file name, a system
// message) are replaced rather than lost with the whole answer.
std::string rejection_text(const json::Json& value) {
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}
}  // namespace

void Reply::settle(InvokeResolver& resolver) && {
  switch (kind_) {
    case Kind::ok: resolver.resolve(std::move(text_)); return;
    case Kind::plain: resolver.reject(rejection_text(json::Json(std::move(text_)))); return;
    case Kind::error: resolver.reject(rejection_text(serialize_command_error(std::move(error_)))); return;
  }
}

}  // namespace otl::app
