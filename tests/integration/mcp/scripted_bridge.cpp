/*
 * Answers each bridge request with a fixed run of events, chosen by the method and then by one
 * text parameter such as the id, command or dest. A request is first recorded, then its events go
 * to that request's queue, in the order a client has to cope with. ScriptedBridge starts a host
 * around the shared dispatcher, and the tests look at the dispatcher from outside through a mutex
 * and two atomics. Most scripts write everything at once, while an opened forward stays suspended
 * until its client leaves or the test expires it.
 */
#include "scripted_bridge.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <stdexcept>

#include "otl/agent_files/wire.hpp"

namespace otl::mcp::test {
namespace ag = otl::agent;
using namespace std::chrono_literals;

namespace {

ag::TaskRecord running_task(const std::string& id, const std::string& command) {
  ag::TaskRecord t;
  t.id = id;
  t.host_id = "h1";
  t.host = "web";
  t.command = command;
  t.status = "running";
  t.started_at = 1700000000000;
  t.stdout_path = "/tasks/" + id + "/stdout.log";
  t.stderr_path = "/tasks/" + id + "/stderr.log";
  t.log_path = "/tasks/" + id + "/output.log";
  return t;
}

// A missing key, a non-string value or params that are no object all read as "". The callers then
// fall to their default branch; for ssh.exec no branch matches "", so nothing is sent.
std::string text_param(const ag::Request& r, const char* key) {
  if (!r.params.is_object()) return "";
  auto it = r.params.find(key);
  return it != r.params.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

class ScriptedDispatcher final : public ag::BridgeDispatcher {
 public:
  asio::awaitable<bool> dispatch(ag::DispatchInput* input) override {
    const ag::Request& r = input->request;
    {
      // The lock ends with this block, before any co_await, so a suspended forward never keeps
      // requests() waiting.
      std::lock_guard lock(m_);
      requests_.push_back(r.method + " " + r.params.dump());
    }
    // Stamps the event with this request's id. The lambda captures by reference, so it may be used
    // only inside this coroutine.
    auto send = [&](ag::BridgeEvent e) { ag::write_bridge_event(*input->queue, ag::Envelope{r.id, std::move(e)}); };
    auto fail = [&](std::string code, std::string message) { send(ag::event::Error{std::move(code), std::move(message)}); };
    const std::string& m = r.method;
    if (m == "hosts.list") {
      send(ag::event::Result{json::Json::parse(R"({"hosts":[{"name":"web","id":"h1","address":"127.0.0.1"}]})")});
    } else if (m == "task.status" || m == "task.cancel") {
      const auto id = text_param(r, "id");
      if (id == "t-task") send(ag::event::Task{running_task(id, "true")});
      else if (id == "t-err") fail("not_found", "Task t-err was not found");
      else if (id == "t-foreign") {
        // Both envelopes bypass send because their ids, "other" and "", must differ from the
        // request's. No event bears the request's own id here.
        ag::write_bridge_event(*input->queue, ag::Envelope{"other", ag::event::Notice{"not yours"}});
        ag::write_bridge_event(*input->queue, ag::Envelope{"", ag::event::Error{"bad_request", "Request is broken"}});
      } else {
        send(ag::event::Result{json::Json::parse(R"({"status":"cancel_requested","id":")" + id + R"("})")});
      }
    } else if (m == "ssh.exec") {
      const auto command = text_param(r, "command");
      if (command == "hi") {
        send(ag::event::Notice{"waiting for approval"});
        send(ag::event::Result{json::Json::object()});
        send(ag::stdout_event("hi\n"));
        // The byte 0xff is never valid UTF-8, so the reader meets output it cannot pass on as text
        // unchanged.
        send(ag::stderr_event("warn \xff"));
        send(ag::event::Exit{3, std::nullopt, false, false});
      } else if (command == "big") {
        const std::string chunk(64 << 10, 'x');
        // 32 chunks of 65536 bytes make 2 MiB of stdout, followed by a single byte of stderr.
        for (int i = 0; i < 32; ++i) send(ag::stdout_event(chunk));
        send(ag::stderr_event("e"));
        // Sent raw instead of through stdout_event: the blanks make it undecodable, so a reader
        // that still decodes after its cap would fail here.
        send(ag::event::Stdout{"not base64 but past the cap"});
        send(ag::event::Exit{0, std::nullopt, false, false});
      } else if (command == "signal") {
        // Ended by a signal: the exit code is empty and the signal name is set, the reverse of the
        // other exits.
        send(ag::event::Exit{std::nullopt, std::string("TERM"), true, false});
      } else if (command == "badb64") {
        // No Exit follows, so the undecodable chunk is the last event the client gets.
        send(ag::event::Stdout{"!!!"});
      } else if (command == "limit") {
        send(ag::stdout_event("partial"));
        fail("output_limit", "The command wrote more than 8 MiB");
      } else if (command == "closed") {
        send(ag::event::Closed{"session_closed"});
      }
    } else if (m == "task.logs") {
      const auto id = text_param(r, "id");
      send(ag::event::Notice{"following"});
      if (id == "log-big") {
        const std::string chunk(512 << 10, 'y');
        // 3 chunks of 524288 bytes make 1.5 MiB.
        for (int i = 0; i < 3; ++i) send(ag::stdout_event(chunk));
      } else {
        send(ag::stdout_event("line1\n"));
        send(ag::stderr_event("skipped"));
        // Closed comes before the Exit below, so a reader that stopped here would miss the exit.
        send(ag::event::Closed{"skipped"});
      }
      send(ag::event::Exit{0, std::nullopt, false, false});
    } else if (m == "task.run" || m == "agent.run" || m == "task.retry") {
      if (text_param(r, "command") == "refused") {
        fail("policy_denied", "Host web is not allowed by the agent policy");
      } else if (text_param(r, "command") == "closed") {
        send(ag::event::Closed{"shutdown"});
      } else {
        // The Task is neither the first nor the last event, so the client has to pick it out. Its
        // id is task-9 whatever was asked for.
        send(ag::event::Notice{"task starting"});
        send(ag::stdout_event("skipped"));
        send(ag::event::Task{running_task("task-9", "sleep 1")});
        send(ag::event::Exit{0, std::nullopt, false, false});
      }
    } else if (m == "net.open") {
      const auto dest = text_param(r, "dest");
      if (dest == "gone:1") {
        // Closed arrives with no Result before it, so the forward ends without ever having
        // reported an address.
        send(ag::event::Closed{"session_closed"});
        co_return false;
      }
      if (dest == "notice:1") {
        send(ag::event::Notice{"opening"});
        send(ag::stdout_event("?"));
        co_return true;
      }
      // The address is a fixed string; nothing is opened here to listen on it.
      send(ag::event::Result{json::Json{{"localAddress", "127.0.0.1:40000"}, {"dest", dest}, {"ttlSec", 600}}});
      if (dest == "expire:1") {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls the flag every 20 ms, at most 3000 times, so the forward ends after about 60
        // seconds even if expire_forward() is never called. The timer suspends the coroutine
        // instead of blocking its executor.
        for (int i = 0; i < 3000 && !expire_.load(); ++i) {
          timer.expires_after(20ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        send(ag::event::Closed{"ttl"});
        co_return false;
      }
      // Suspends until the client is gone, so the count rises only after a real disconnect.
      // Forwards that end as gone, notice or expire return earlier and are not counted.
      co_await input->reader->watch_client_disconnect();
      ++forwards_left_;
      co_return false;
    } else {
      fail("invalid_method", "Unknown method " + m);
    }
    co_return true;
  }

  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::atomic<int> forwards_left_{0};
  // Never reset: once set, a later "expire:1" forward on the same bridge closes without waiting.
  std::atomic<bool> expire_{false};
};

// The dispatcher exists before the host starts and is shared with it through the options. A failed
// start throws, so host_ is set in every constructed bridge and the accessors use it unchecked.
ScriptedBridge::ScriptedBridge(const std::filesystem::path& data_dir)
    : data_dir_(data_dir), dispatcher_(std::make_shared<ScriptedDispatcher>()) {
  ag::StartOptions options;
  options.dispatcher = dispatcher_;
  auto started = ag::start_bridge_host(data_dir, nullptr, options);
  if (!started) throw std::runtime_error(started.error());
  host_ = std::move(*started);
}

ScriptedBridge::~ScriptedBridge() = default;

std::string ScriptedBridge::address() const { return host_->address(); }

// Reads the file again on each call and drops the line end; a file that cannot be opened gives "".
std::string ScriptedBridge::token() const {
  std::ifstream in(host_->token_path());
  std::string token;
  std::getline(in, token);
  return token;
}

std::vector<std::string> ScriptedBridge::requests() const {
  std::lock_guard lock(dispatcher_->m_);
  return dispatcher_->requests_;
}

int ScriptedBridge::forwards_left() const { return dispatcher_->forwards_left_.load(); }
void ScriptedBridge::expire_forward() { dispatcher_->expire_ = true; }

}  // namespace otl::mcp::test
