#pragma once
// What the window shell hands the back end and what the back end may ask of the shell,
// without either side knowing the other's toolkit.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl {

// Settles one page call exactly once. Implementations must be callable from any thread
// (the shell marshals to its main loop).
class InvokeResolver {
 public:
  virtual ~InvokeResolver() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(std::string json_text) = 0;
};

// Back end -> page message for one ordered channel.
struct ChannelMessage {
  enum class Kind { json, bytes, end };
  Kind kind = Kind::json;
  std::uint64_t index = 0;
  std::string data;  // JSON text for json, raw bytes for bytes, empty for end
};

// Implemented by the shell. A send after the page released the callback, or after a reload,
// answers false and never crashes.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual bool send(std::uint32_t callback_id, ChannelMessage message) = 0;
  // Byte window: calls `ready` once, from any thread, when the page has room for more raw
  // bytes on this callback (at once when it has, or when the callback is gone, so that the
  // next send fails). A sink without a window has room at all times.
  virtual void when_room(std::uint32_t callback_id, std::function<void()> ready) { ready(); }
};

// One ordered channel as commands see it: numbers its messages from 0 and ends with a marker.
class Channel {
 public:
  Channel(std::shared_ptr<ChannelSink> sink, std::uint32_t id) : sink_(std::move(sink)), id_(id) {}
  std::uint32_t id() const { return id_; }
  bool send_json(std::string json_text) { return push(ChannelMessage::Kind::json, std::move(json_text)); }
  bool send_bytes(std::string bytes) { return push(ChannelMessage::Kind::bytes, std::move(bytes)); }
  // Waits for room in the page's byte window before a raw send (JSON messages are not
  // windowed). `when_room` suits a task (see terminal/channel_room.hpp for the awaitable);
  // `wait_room` blocks a plain thread.
  void when_room(std::function<void()> ready) {
    if (sink_) sink_->when_room(id_, std::move(ready));
    else ready();
  }
  void wait_room() {
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    when_room([gate] {
      std::lock_guard lock(gate->m);
      gate->open = true;
      gate->cv.notify_all();
    });
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->open; });
  }
  // Sends the end marker once; later sends fail.
  bool close() {
    std::lock_guard lock(m_);
    if (closed_ || !sink_) return false;
    closed_ = true;
    return sink_->send(id_, ChannelMessage{ChannelMessage::Kind::end, next_, {}});
  }

 private:
  bool push(ChannelMessage::Kind kind, std::string data) {
    std::lock_guard lock(m_);
    if (closed_ || !sink_) return false;
    ChannelMessage msg{kind, next_, std::move(data)};
    if (!sink_->send(id_, std::move(msg))) return false;
    ++next_;
    return true;
  }
  std::mutex m_;
  std::shared_ptr<ChannelSink> sink_;
  std::uint32_t id_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The main window as the window commands drive it. Each call runs on the main thread;
// a failure carries the shell's error text.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<void> set_size(PhysicalSize size) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<void> set_maximized(bool on) = 0;
  virtual Result<void> close() = 0;
  // Mini mode is below the normal minimum size; the shell lowers it while mini is on.
  virtual Result<void> set_mini_constraints(bool mini) = 0;
};

// One call from the page.
struct Invoke {
  std::string command;
  std::string body;       // the JSON text of the argument object
  bool raw_body = false;  // the page sent a byte buffer instead of JSON arguments
  // An upload chunk's bytes as they are, read by the shell out of the page's upload slots:
  // they stand for the chunk's "base64" argument, which the body then leaves out.
  std::shared_ptr<std::string> content;
  std::shared_ptr<InvokeResolver> resolver;
  std::shared_ptr<ChannelSink> channels;
  // Finds the window labelled "main"; empty once it is gone.
  std::function<std::shared_ptr<WindowHandle>()> main_window;
};

// The dispatcher: true when the name is a command (the invoke is then settled exactly once).
using InvokeHook = std::function<bool(Invoke&)>;

}  // namespace otl

namespace otl {

enum class RunEvent { exit_requested, exit, main_window_destroyed };

// What the shell offers the back end's setup hook.
struct ShellContext {
  // The platform's application data directory joined with the identifier.
  std::function<Result<std::string>()> app_data_dir;
  std::function<std::shared_ptr<WindowHandle>()> main_window;
};

// The program's own hooks, given to the shell when it is built.
struct AppHooks {
  std::function<Result<void>(const ShellContext&)> setup;  // on the ready event, main thread
  InvokeHook invoke;
  std::function<void(RunEvent)> run_event;  // safe to call twice
};

}  // namespace otl
