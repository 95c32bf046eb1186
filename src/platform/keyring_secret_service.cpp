// The keyring layer on the Secret Service through libsecret.
//
// Facts of the service this code is written around:
// - a lookup on a locked collection answers "nothing found" without an error, so every
//   operation checks the default collection's locked state and the search's locked list;
// - a frozen service holds a call for the bus's own timeouts, so every operation carries a
//   cancellable that a watchdog thread cancels at the deadline;
// - the service numbers the items of a collection in creation order, which lets two processes
//   that raced to add the same item agree on which one was first (the later one withdraws).
#include "keyring_secret_service.hpp"

// The D-Bus path calls let a search answer paths alone, so an item that another process
// removes meanwhile cannot fail the search.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "otl/core/text.hpp"

namespace otl::platform {
namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = "com.ostrel.vantle.Password";
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Cancels registered cancellables when their deadline passes.
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* w = new Watchdog;  // its thread lives as long as the process
    return *w;
  }

  void arm(GCancellable* c, Clock::time_point deadline) {
    std::lock_guard lock(m_);
    armed_[c] = deadline;
    cv_.notify_one();
  }
  void disarm(GCancellable* c) {
    std::lock_guard lock(m_);
    armed_.erase(c);
  }

 private:
  Watchdog() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (armed_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = std::min_element(armed_.begin(), armed_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
      if (Clock::now() < next->second) {
        // A copy: the wait lets go of the lock, and a disarm meanwhile frees the map's entry,
        // which the wait reads again when it wakes.
        const auto when = next->second;
        cv_.wait_until(lock, when);
        continue;
      }
      GCancellable* c = G_CANCELLABLE(g_object_ref(next->first));
      armed_.erase(next);
      lock.unlock();
      g_cancellable_cancel(c);  // runs cancel handlers: never under our lock
      g_object_unref(c);
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<GCancellable*, Clock::time_point> armed_;
};

// One operation's time budget, shared by all its bus calls.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget) : c_(g_cancellable_new()) {
    Watchdog::instance().arm(c_, Clock::now() + budget);
  }
  ~Deadline() {
    Watchdog::instance().disarm(c_);
    g_object_unref(c_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return c_; }
  bool expired() const { return g_cancellable_is_cancelled(c_); }

 private:
  GCancellable* c_;
};

template <class T>
struct GPtr {
  T* p = nullptr;
  GPtr() = default;
  explicit GPtr(T* raw) : p(raw) {}
  GPtr(GPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GPtr& operator=(GPtr&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~GPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The number that ends an item's path, when it is one.
std::optional<unsigned long long> item_number(const std::string& path) {
  auto digits = path.substr(path.rfind('/') + 1);
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

// Creation order: gnome-keyring numbers the items of a collection upwards and never reuses a
// number. Paths of another form are only ordered consistently, which still leaves one item.
bool created_before(const std::string& a, const std::string& b) {
  auto na = item_number(a), nb = item_number(b);
  if (na && nb && a.substr(0, a.rfind('/')) == b.substr(0, b.rfind('/'))) return *na < *nb;
  return a < b;
}

// The item is gone (removed by someone else between a search and a use).
bool item_vanished(const GError* e) {
  if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) return true;
  if (!g_dbus_error_is_remote_error(e)) return false;
  gchar* name = g_dbus_error_get_remote_error(e);
  bool gone = name && std::string_view(name) == "org.freedesktop.Secret.Error.NoSuchObject";
  g_free(name);
  return gone;
}

bool service_went_away(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_DISCONNECTED:
        return true;
      default:
        break;
    }
  }
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED)) return true;
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    bool gone = name && (std::string_view(name) == "org.freedesktop.Secret.Error.NoSession" ||
                         std::string_view(name) == "org.freedesktop.Secret.Error.NoSuchObject");
    g_free(name);
    return gone;
  }
  return false;
}

KeyringError error_of(KeyringError::Kind kind, std::string message) { return KeyringError{kind, std::move(message)}; }

// The state of one attempt at an operation.
class Attempt {
 public:
  explicit Attempt(const Deadline& d) : d_(d) {}

  GCancellable* cancellable() const { return d_.cancellable(); }
  bool retry_worthy() const { return retry_ && !committed_; }
  void no_retry() { committed_ = true; }

  // Turns a GError into the layer's error (and frees it).
  KeyringError fail(GError* e, std::string_view what) {
    std::string text = e ? e->message : "no reason given";
    bool no_service = e && e->domain == G_DBUS_ERROR &&
                      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (e && !d_.expired()) retry_ = service_went_away(e);
    if (e) g_error_free(e);
    if (d_.expired()) {
      return error_of(KeyringError::Kind::unavailable,
                      "The keyring did not answer within " + std::to_string(kKeyringCallTimeout.count()) +
                          " s (the secret service may be frozen or waiting for the user)");
    }
    if (no_service) {
      return error_of(KeyringError::Kind::unavailable,
                      "No secret service is running on the session bus (org.freedesktop.secrets): " + text);
    }
    return error_of(KeyringError::Kind::failed, std::string(what) + ": " + text);
  }

  std::optional<KeyringError> connect() {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), &e);
    if (!bus) {
      if (d_.expired()) return fail(e, "connect");
      std::string text = e ? e->message : "no reason given";
      if (e) g_error_free(e);
      return error_of(KeyringError::Kind::unavailable, "No D-Bus session bus is reachable: " + text);
    }
    // A long-lived process outlives a restarted bus or keyring; GLib would end it instead.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    service_ = GPtr<SecretService>(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &e));
    if (!service_) return fail(e, "Could not open a session with the secret service");
    return std::nullopt;
  }

  // The default collection, refused when locked; empty when the keyring has none.
  std::optional<KeyringError> open_default_collection() {
    GError* e = nullptr;
    collection_ = GPtr<SecretCollection>(
        secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                         cancellable(), &e));
    if (!collection_ && e) return fail(e, "Could not open the default keyring collection");
    if (collection_ && secret_collection_get_locked(collection_.get())) return locked();
    return std::nullopt;
  }

  static KeyringError locked() {
    return error_of(KeyringError::Kind::locked, "The keyring is locked; unlock it and try again");
  }

  // The paths of every matching item, oldest first; a locked match is an error.
  std::optional<KeyringError> search(std::string_view service, std::string_view account,
                                     std::vector<std::string>& out) {
    std::string s(service), a(account);
    GHashTable* attrs = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    GError* e = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked_paths = nullptr;
    bool done = secret_service_search_for_dbus_paths_sync(service_.get(), schema(), attrs, cancellable(), &unlocked,
                                                          &locked_paths, &e);
    g_hash_table_unref(attrs);
    out.clear();
    bool any_locked = locked_paths && locked_paths[0];
    for (gchar** p = unlocked; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(unlocked);
    g_strfreev(locked_paths);
    if (!done) return fail(e, "Could not search the keyring");
    if (any_locked) return locked();
    std::sort(out.begin(), out.end(), created_before);
    return std::nullopt;
  }

  // The value of the oldest matching item that still exists; nothing when none does.
  std::optional<KeyringError> first_value(const std::vector<std::string>& paths, std::optional<std::string>& out) {
    for (const auto& path : paths) {
      GError* e = nullptr;
      SecretValue* v = secret_service_get_secret_for_dbus_path_sync(service_.get(), path.c_str(), cancellable(), &e);
      if (!v) {
        if (e && item_vanished(e) && !d_.expired()) {
          g_error_free(e);
          continue;
        }
        if (!e) return locked();  // the service answers no secret for a locked item
        return fail(e, "Could not read the keyring item");
      }
      gsize len = 0;
      const gchar* bytes = secret_value_get(v, &len);
      out = std::string(bytes ? bytes : "", bytes ? len : 0);
      secret_value_unref(v);
      return std::nullopt;
    }
    out.reset();
    return std::nullopt;
  }

  SecretService* service() const { return service_.get(); }
  SecretCollection* collection() const { return collection_.get(); }

 private:
  const Deadline& d_;
  bool retry_ = false;
  bool committed_ = false;
  GPtr<SecretService> service_;
  GPtr<SecretCollection> collection_;
};

bool usable_name(std::string_view s) { return is_valid_utf8(s) && s.find('\0') == std::string_view::npos; }

std::optional<KeyringError> check_names(std::string_view service, std::string_view account) {
  if (usable_name(service) && usable_name(account)) return std::nullopt;
  return error_of(KeyringError::Kind::failed,
                  "The keyring takes service and account names only as UTF-8 text without NUL characters");
}

std::optional<KeyringError> check_value(std::string_view value) {
  if (value.size() <= kKeyringValueLimit) return std::nullopt;
  return error_of(KeyringError::Kind::too_large, "The value is larger than the keyring takes (" +
                                                     std::to_string(value.size()) + " bytes, at most " +
                                                     std::to_string(kKeyringValueLimit) + ")");
}

SecretValue* secret_value_of(std::string_view value) {
  return secret_value_new(value.empty() ? "" : value.data(), static_cast<gssize>(value.size()), "text/plain");
}

class SecretServiceKeyring final : public Keyring {
 public:
  KeyringResult<std::string> find(std::string_view service, std::string_view account) override {
    if (auto bad = check_names(service, account)) return {std::nullopt, bad};
    return run<std::string>([&](Attempt& a) -> KeyringResult<std::string> {
      if (auto f = a.connect()) return {std::nullopt, f};
      if (auto f = a.open_default_collection()) return {std::nullopt, f};
      std::vector<std::string> paths;
      if (auto f = a.search(service, account, paths)) return {std::nullopt, f};
      std::optional<std::string> value;
      if (auto f = a.first_value(paths, value)) return {std::nullopt, f};
      if (!value) return {std::nullopt, error_of(KeyringError::Kind::not_found, "No such keyring item")};
      return {std::move(value), std::nullopt};
    });
  }

  KeyringResult<KeyringDone> add(std::string_view service, std::string_view account, std::string_view value) override {
    if (auto bad = check_names(service, account)) return {std::nullopt, bad};
    if (auto big = check_value(value)) return {std::nullopt, big};
    return run<KeyringDone>([&](Attempt& a) -> KeyringResult<KeyringDone> {
      if (auto f = a.connect()) return {std::nullopt, f};
      if (auto f = a.open_default_collection()) return {std::nullopt, f};
      if (!a.collection()) {
        return {std::nullopt, error_of(KeyringError::Kind::failed, "The keyring has no default collection")};
      }
      std::vector<std::string> paths;
      if (auto f = a.search(service, account, paths)) return {std::nullopt, f};
      if (!paths.empty()) return {std::nullopt, duplicate()};

      std::string s(service), acc(account);
      GHashTable* attrs = secret_attributes_build(schema(), "service", s.c_str(), "account", acc.c_str(), nullptr);
      std::string label = s + " " + acc;
      SecretValue* v = secret_value_of(value);
      GError* e = nullptr;
      GPtr<SecretItem> created(secret_item_create_sync(a.collection(), schema(), attrs, label.c_str(), v,
                                                       SECRET_ITEM_CREATE_NONE, a.cancellable(), &e));
      secret_value_unref(v);
      g_hash_table_unref(attrs);
      if (!created) return {std::nullopt, a.fail(e, "Could not create the keyring item")};
      // From here on the item exists: never tried again, or the retry would find it.
      a.no_retry();

      // Another process may have added the same item meanwhile: the older one stays. When the
      // check itself fails the item stands, as added.
      std::string mine = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.get()));
      if (!a.search(service, account, paths) && !paths.empty() && paths.front() != mine &&
          std::find(paths.begin(), paths.end(), mine) != paths.end()) {
        secret_item_delete_sync(created.get(), a.cancellable(), nullptr);
        return {std::nullopt, duplicate()};
      }
      return {KeyringDone{}, std::nullopt};
    });
  }

  KeyringResult<KeyringDone> modify(std::string_view service, std::string_view account,
                                    std::string_view value) override {
    if (auto bad = check_names(service, account)) return {std::nullopt, bad};
    if (auto big = check_value(value)) return {std::nullopt, big};
    return run<KeyringDone>([&](Attempt& a) -> KeyringResult<KeyringDone> {
      if (auto f = a.connect()) return {std::nullopt, f};
      if (auto f = a.open_default_collection()) return {std::nullopt, f};
      std::vector<std::string> paths;
      if (auto f = a.search(service, account, paths)) return {std::nullopt, f};
      for (const auto& path : paths) {
        GError* e = nullptr;
        GPtr<SecretItem> item(
            secret_item_new_for_dbus_path_sync(a.service(), path.c_str(), SECRET_ITEM_NONE, a.cancellable(), &e));
        bool done = false;
        if (item) {
          SecretValue* v = secret_value_of(value);
          done = secret_item_set_secret_sync(item.get(), v, a.cancellable(), &e);
          secret_value_unref(v);
        }
        if (done) return {KeyringDone{}, std::nullopt};
        if (e && item_vanished(e)) {
          g_error_free(e);
          continue;
        }
        return {std::nullopt, a.fail(e, "Could not change the keyring item")};
      }
      return {std::nullopt, error_of(KeyringError::Kind::not_found, "No such keyring item")};
    });
  }

  KeyringResult<KeyringDone> remove(std::string_view service, std::string_view account) override {
    if (auto bad = check_names(service, account)) return {std::nullopt, bad};
    return run<KeyringDone>([&](Attempt& a) -> KeyringResult<KeyringDone> {
      if (auto f = a.connect()) return {std::nullopt, f};
      if (auto f = a.open_default_collection()) return {std::nullopt, f};
      std::vector<std::string> paths;
      if (auto f = a.search(service, account, paths)) return {std::nullopt, f};
      for (const auto& path : paths) {  // every copy, should an earlier race have left two
        GError* e = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(a.service(), path.c_str(), a.cancellable(), &e)) {
          if (e && item_vanished(e)) {
            g_error_free(e);
            continue;
          }
          return {std::nullopt, a.fail(e, "Could not delete the keyring item")};
        }
      }
      return {KeyringDone{}, std::nullopt};
    });
  }

 private:
  static KeyringError duplicate() {
    return error_of(KeyringError::Kind::duplicate, "The keyring already holds an item for this service and account");
  }

  // One operation at a time, bounded as a whole; when the service seems to have gone away
  // (restarted keyring, stale session) the connection is dropped and the operation tried once more.
  template <class T, class Op>
  KeyringResult<T> run(Op&& op) {
    std::lock_guard lock(m_);
    Deadline deadline(kKeyringCallTimeout);
    for (int attempt = 0;; ++attempt) {
      Attempt a(deadline);
      KeyringResult<T> r = op(a);
      bool again = !r.ok() && a.retry_worthy() && attempt == 0 && !deadline.expired();
      if (!r.ok() && (again || deadline.expired())) {
        // Drops libsecret's shared connection so the next call opens a fresh session.
        secret_service_disconnect();
      }
      if (!again) return r;
    }
  }

  std::mutex m_;
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring() {
  static auto* instance = new std::shared_ptr<Keyring>(std::make_shared<SecretServiceKeyring>());
  return *instance;
}

}  // namespace otl::platform
