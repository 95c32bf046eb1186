// The real window shell with a small command set of its own, for the channel tests and the
// channel benchmark: everything but the program's command table is the real thing.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    bool text = args.value("text", false);
    // paced: wait for room in the page's byte window before each raw send, as a terminal
    // does. second: raw message i goes to the second channel when i is odd, and is chunkBytes
    // + i % 7 long, so batches mix both channels at uneven boundaries.
    bool paced = args.value("paced", false);
    auto second_id = channel_id(args, "second");
    auto channel = std::make_shared<otl::Channel>(invoke.channels, *id);
    auto second = second_id ? std::make_shared<otl::Channel>(invoke.channels, *second_id) : nullptr;
    std::thread([resolver, channel, second, count, chunk, end, text, paced] {
      std::uint64_t ok = 0;
      std::string bytes(chunk, '\0');
      if (second) {
        for (std::uint64_t i = 0; i < count; ++i) {
          auto& to = i % 2 ? *second : *channel;
          bytes.resize(chunk + i % 7);
          for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((i + b) & 0xff);
          if (paced) to.wait_room();
          ok += to.send_bytes(bytes);
        }
        bool closed = end && channel->close() && second->close();
        resolver->resolve(json({{"sent", ok}, {"ended", closed}}).dump());
        return;
      }
      // Terminal-like output: coloured ASCII lines with a little UTF-8.
      const std::string line = "\x1b[32muser@host\x1b[0m:~/src$ ls -la  drwxr-xr-x  r\xc3\xa9sum\xc3\xa9.txt 4096\r\n";
      for (std::uint64_t i = 0; i < count; ++i) {
        if (chunk && text) {
          for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = line[(i + b) % line.size()];
          ok += channel->send_bytes(bytes);
        } else if (chunk) {
          for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((i + b) & 0xff);
          if (paced) channel->wait_room();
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
  if (cmd == "probe_mini") {
    // What the mini-mode command asks of the window: optionally lower the minimum, then size
    // and centre it.
    auto window = invoke.main_window ? invoke.main_window() : nullptr;
    if (!window) {
      resolver->reject(json("no window").dump());
      return true;
    }
    bool mini = args.value("mini", false);
    if (args.value("constraints", true)) (void)window->set_mini_constraints(mini);
    auto r = window->set_size({args.value("width", 360u), args.value("height", 540u)});
    if (r.ok()) r = window->center();
    if (r.ok()) r = window->set_always_on_top(mini);
    if (r.ok())
      resolver->resolve("null");
    else
      resolver->reject(json(r.error()).dump());
    return true;
  }
  if (cmd == "probe_close") {
    auto window = invoke.main_window ? invoke.main_window() : nullptr;
    if (window) (void)window->close();
    resolver->resolve("null");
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
  // The run events, one a line, for the tests to read after the window closed.
  hooks.run_event = [](otl::RunEvent e) {
    const char* path = std::getenv("OTL_PROBE_EVENTS");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", e == otl::RunEvent::exit ? "exit"
                              : e == otl::RunEvent::exit_requested ? "exit_requested"
                                                                    : "main_window_destroyed");
      std::fclose(f);
    }
  };
  otl::shell::run_app(std::move(hooks), otl::shell::parse_shell_options(argc, argv));
}
