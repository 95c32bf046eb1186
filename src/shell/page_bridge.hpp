#pragma once
// The page bridge: the runtime script injected into our own pages, the script messages it
// sends (page calls to the program's hooks, callback registration, window drags), the named
// shell events the page listens for, and the hub that carries channel messages back.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "channel_hub.hpp"
#include "main_window.hpp"
#include "upload_slots.hpp"
#include "otl/core/invoke.hpp"

namespace otl::shell {

class PageBridge {
 public:
  // The hooks outlive the bridge.
  explicit PageBridge(const AppHooks& hooks) : hooks_(hooks) {}
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The token that proves a message comes from the injected runtime; false without a system
  // random source.
  bool make_token();
  // A content manager with the message handlers and the runtime, for the one view.
  WebKitUserContentManager* create_content_manager();
  // The view the runtime lives in and the window the page's calls drive.
  void attach(WebKitWebView* view, std::shared_ptr<MainWindow> main);
  // The view is being destroyed: nothing more goes to it.
  void detach();

  // Calls the page's listeners of a named shell event.
  void emit(const std::string& event, const nlohmann::json& payload);

 private:
  std::string runtime_script() const;
  bool trusted(JSCValue* message) const;
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_control(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  // Channel batches: through the page's byte ring once its web-process module took the
  // ring, else (and while a new page's ring is on its way) as a script call. Both go over
  // WebKit's one channel to the web process in the order sent, as invoke replies do, so a
  // batch is never held back behind a reply sent after it.
  struct Ring;
  void deliver(std::uint64_t generation, std::string batch, std::string bytes, std::function<void()> done);
  void deliver_by_ring(std::uint64_t generation, std::string batch, std::string bytes, std::function<void()> done);
  void deliver_by_script(std::string batch, std::string bytes, std::function<void()> done);
  void offer_ring(std::uint64_t generation);
  // Once the page has loaded (its runtime is there to take the writer), fresh upload slots,
  // once per page.
  void offer_upload_slots();
  void ring_answered(std::uint64_t generation, bool taken);
  void handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_builtin(const std::string& command, const std::string& body, InvokeResolver& resolver);

  const AppHooks& hooks_;
  std::string token_;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<MainWindow> main_;
  std::shared_ptr<ChannelHub> hub_;
  enum class Path { script, waiting, ring };
  Path path_ = Path::script;
  std::shared_ptr<Ring> ring_;
  // The current page's upload slots: offered when it has loaded, gone with it.
  std::shared_ptr<UploadSlots> slots_;
  // Answers from the web process that come after the bridge is gone are dropped.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  struct Listener {
    std::string event;
    std::uint32_t handler;
    std::uint64_t generation;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
};

}  // namespace otl::shell
