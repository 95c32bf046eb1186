// The real window shell with a small command set of its own, for the channel tests and the
// channel benchmark: everything but the program's command table is the real thing.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "otl/core/error.hpp"
#include "otl/shell/shell.hpp"

namespace {

using nlohmann::json;

std::optional<std::uint32_t> channel_id(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string s = *it;
  const std::string prefix = "__CHANNEL__:";
  if (s.rfind(prefix, 0) != 0) return std::nullopt;
  try {
    return static_cast<std::uint32_t>(std::stoul(s.substr(prefix.size())));
  } catch (...) {
    return std::nullopt;
  }
}

bool probe_invoke(otl::Invoke& invoke) {
  json args = json::parse(invoke.body, nullptr, false);
  if (!args.is_object()) args = json::object();
  auto resolver = invoke.resolver;
  const std::string& cmd = invoke.command;
  if (cmd == "probe_echo") {
    resolver->resolve(invoke.raw_body ? json({{"rawBytes", invoke.body.size()}}).dump() : args.dump());
    return true;
  }
  if (cmd == "probe_fail") {
    resolver->reject(otl::serialize_command_error(otl::make_command_error("validation", "probe failure")).dump());
    return true;
  }
  if (cmd == "probe_async_echo") {
    std::thread([resolver, body = invoke.body] { resolver->resolve(body); }).detach();
    return true;
  }
  if (cmd == "probe_stream") {
    // count messages of chunk bytes (raw) or JSON numbers, sent from a worker thread, then
    // the end marker. Answers once everything is queued, with how many sends succeeded.
    auto id = channel_id(args, "channel");
    if (!id) {
      resolver->reject(json("probe_stream needs a channel").dump());
      return true;
    }
    std::uint64_t count = args.value("count", 0ull);
    std::uint64_t chunk = args.value("chunkBytes", 0ull);
    bool end = args.value("end", true);
    auto channel = std::make_shared<otl::Channel>(invoke.channels, *id);
    std::thread([resolver, channel, count, chunk, end] {
      std::uint64_t ok = 0;
      std::string bytes(chunk, '\0');
      for (std::uint64_t i = 0; i < count; ++i) {
        if (chunk) {
          for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((i + b) & 0xff);
          ok += channel->send_bytes(bytes);
        } else {
          ok += channel->send_json(std::to_string(i));
        }
      }
      bool closed = end ? channel->close() : false;
      resolver->resolve(json({{"sent", ok}, {"ended", closed}}).dump());
    }).detach();
    return true;
  }
  if (cmd == "probe_window") {
    auto window = invoke.main_window ? invoke.main_window() : nullptr;
    if (!window) {
      resolver->reject(json("no window").dump());
      return true;
    }
    auto size = window->inner_size();
    resolver->resolve(json({{"width", size->width}, {"height", size->height}}).dump());
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  otl::AppHooks hooks;
  hooks.setup = [](const otl::ShellContext&) -> otl::Result<void> { return otl::ok(); };
  hooks.invoke = probe_invoke;
  hooks.run_event = [](otl::RunEvent e) {
    if (e == otl::RunEvent::main_window_destroyed) std::fprintf(stderr, "probe: main window destroyed\n");
  };
  otl::shell::run_app(std::move(hooks), otl::shell::parse_shell_options(argc, argv));
}
