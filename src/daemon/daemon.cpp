/*
 * Turns a command line into a daemon that serves one data directory, or into a request that such a
 * daemon stop. run_otld reads the options and settles the directory, then calls serve, which
 * starts the bridge host and blocks its thread while a coroutine on the shared runtime waits for a
 * signal or the stop file. After that wait, serve takes the host down before it answers. Failures
 * travel up as Result values, and run_otld_main prints them and picks the exit status.
 */
#include "otl/daemon/daemon.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "otl/agent/bridge_host.hpp"
#include "otl/agent_methods/dispatch.hpp"
#include "otl/core/env.hpp"
#include "otl/backend/data_dir.hpp"
#include "otl/backend/session_context.hpp"
#include "otl/backend/version.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/runtime.hpp"
#include "otl/platform/data_dir.hpp"

namespace otl::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
#include "usage.inc"
    ;

// Limits how long a stop file can go unnoticed; a signal cancels the timer and does not wait for
// the next check.
constexpr std::chrono::milliseconds kStopFilePoll{250};

// The serving host, held until the shut-down takes it out.
std::mutex host_m;
std::unique_ptr<agent::BridgeHost> serving_host;

Result<void> write_flushed(std::ostream& out, std::string_view text) {
  // A stream does not tell why it failed, so errno is cleared first to keep an older error out of
  // the message. EIO stands in when the failed write set nothing.
  errno = 0;
  out << text;
  out.flush();
  if (!out) {
    int e = errno;
    out.clear();
    return err("could not write output: " + errno_text(e ? e : EIO));
  }
  return ok();
}

void write_ignoring(std::ostream& out, std::string_view text) {
  out << text;
  out.flush();
  out.clear();
}

void remove_ignoring(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

Result<int> serve(const fs::path& data_dir, std::ostream& err_out) {
  OTL_ASSIGN(auto config, app::open_data_dir_config(data_dir));
  auto state = std::make_shared<app::AppState>();
  {
    OTL_ASSIGN(auto slot, state->config_store.lock());
    *slot = config;
  }

  // Watched before anything is published: whoever sees the descriptor may signal at once.
  auto strand = asio::make_strand(runtime().executor());
  OTL_ASSIGN(auto signals, watch_shutdown_signals(strand));

  const fs::path stop_file = data_dir / "agent" / "otld.stop";
  agent::StartOptions options;
  options.dispatcher = agent::make_bridge_dispatcher({state, app::session_context(state)});
  // A request written before this start is not meant for this daemon. Cleared under the lock
  // (a refused second daemon must not eat a request meant for the serving one) and before the
  // descriptor appears (a stop sent as soon as it does must not be eaten either).
  options.before_publish = [&stop_file] { remove_ignoring(stop_file); };
  OTL_ASSIGN(auto host, agent::start_bridge_host(data_dir, config, options));
  // Copied now because host is moved into serving_host just below and is null from then on.
  const std::string address = host->address();
  {
    std::lock_guard lock(host_m);
    serving_host = std::move(host);
  }

  write_ignoring(err_out, std::string(kProgramName) + " " + std::string(app::kAppVersion) +
                              " serving the local agent bridge on " + address + " (data dir " + data_dir.string() +
                              ")\n");

  // Must run on the strand the signals were made on: the wait shares a flag and a timer with the
  // signal handler without a lock. get() blocks this thread and rethrows what the coroutine threw.
  auto waited = asio::co_spawn(strand, wait_for_shutdown_request(signals, stop_file), asio::use_future);
  Result<void> outcome = err("The shut-down wait ended without an answer");
  try {
    outcome = waited.get();
  } catch (const std::exception& e) {
    // Caught here so that the host is still taken down when the wait itself fails.
    outcome = err(std::string("The shut-down wait failed: ") + e.what());
  }

  remove_ignoring(stop_file);
  std::unique_ptr<agent::BridgeHost> taken;
  {
    std::lock_guard lock(host_m);
    // Moved out under the lock but released after it, so host_m is not held while the host closes.
    taken = std::move(serving_host);
  }
  // release(): accept loop aborted, descriptor and token removed, lock released.
  if (taken) taken->release();
  taken.reset();
  remove_ignoring(stop_file);
  write_ignoring(err_out, std::string(kProgramName) + ": stopped\n");
  // Reported only now, once the clean-up is done.
  if (!outcome) return err(outcome.error());
  return 0;
}

}  // namespace

std::string_view usage_text() { return kUsage; }

Result<std::string> take_data_dir_value(const std::optional<std::string>& value) {
  if (!value) return err("--data-dir needs a directory: `otld --data-dir <path>`");
  // A leading dash is refused so that `--data-dir --stop` does not take the next option for a
  // path. A directory named that way can be given as `./-name`.
  if (value->empty() || (*value)[0] == '-') {
    return err("--data-dir needs a directory, got `" + *value + "`: `otld --data-dir <path>`");
  }
  return *value;
}

Result<fs::path> absolute_lexically(const fs::path& dir) {
  fs::path base;
  if (!dir.is_absolute()) {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) return err("Could not resolve " + dir.string() + " against the working directory: " + errno_text(ec.value()));
  }
  fs::path joined = dir.is_absolute() ? dir : base / dir;
  fs::path out;
  // In /srv, "./data/" is walked as "/", "srv", ".", "data" and an empty part, and gives
  // /srv/data. The directory does not have to exist.
  for (const auto& part : joined) {
    if (part == ".") continue;
    if (part.empty()) continue;  // a trailing separator
    out /= part;
  }
  return out;
}

Result<fs::path> resolve_daemon_data_dir(const std::optional<std::string>& option) {
  fs::path dir;
  // The first source with a value wins and later ones are not read, so an unset HOME does not
  // matter when the option is given.
  if (option) {
    dir = *option;
  } else if (auto env = read_env_nonempty(platform::kDataDirVariable)) {
    dir = *env;
  } else {
    auto resolved = platform::resolve_app_data_dir();
    if (!resolved) return err("HOME is not set; pass --data-dir or set OTL_DATA_DIR.");
    dir = *resolved;
  }
  return absolute_lexically(dir);
}

Result<std::shared_ptr<asio::signal_set>> watch_shutdown_signals(const asio::any_io_executor& ex) {
  // Registered one by one so the first that cannot be watched is named.
  struct Watch {
    int number;
    const char* name;
  };
  const Watch watches[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  auto signals = std::make_shared<asio::signal_set>(ex);
  for (const auto& w : watches) {
    std::error_code ec;
    signals->add(w.number, ec);
    if (ec) {
      std::error_code ignored;
      // Lets go of the signals already added, so a failed call leaves none of them caught by this
      // set.
      signals->clear(ignored);
      return err(std::string("Could not listen for ") + w.name + ": " + ec.message());
    }
  }
  return signals;
}

asio::awaitable<Result<void>> wait_for_shutdown_request(std::shared_ptr<asio::signal_set> signals, fs::path stop_file) {
  auto ex = co_await asio::this_coro::executor;
  // The timer and the flag are shared because the handler may still run after this coroutine has
  // returned.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto fired = std::make_shared<bool>(false);
  // Both the handler and this routine run on the caller's strand.
  signals->async_wait([fired, timer](const std::error_code& ec, int) {
    // The cancel at the end of the routine also runs this handler, with an error; that is not a
    // signal.
    if (ec) return;
    *fired = true;
    timer->cancel();
  });
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (*fired) break;
    std::error_code ec;
    if (fs::is_regular_file(stop_file, ec)) break;
    // Counted from the previous deadline, not from now, so the time a check takes does not add up:
    // a check due at 1000 ms that ends at 1010 is followed by one at 1250.
    next += kStopFilePoll;
    auto now = std::chrono::steady_clock::now();
    // A late tick is followed by the next one a full period later; missed ticks are dropped.
    if (next < now) next = now + kStopFilePoll;
    timer->expires_at(next);
    std::error_code wait_ec;
    // A cancelled timer would throw without redirect_error. Expiry and cancellation both just lead
    // back to the checks at the top of the loop.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  }
  std::error_code ignored;
  signals->cancel(ignored);
  signals->clear(ignored);
  co_return ok();
}

Result<int> run_otld(const std::vector<std::string>& args, std::ostream& out, std::ostream& err_out) {
  std::optional<std::string> data_dir_option;
  bool stop = false;
  // Arguments act in order: help and version answer at once, so an unknown option fails only if it
  // comes before them. --stop is just noted, so it may stand before or after --data-dir, and the
  // last --data-dir wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "help" || a == "--help") {
      OTL_TRY(write_flushed(out, kUsage));
      return 0;
    }
    if (a == "-V" || a == "version" || a == "--version") {
      OTL_TRY(write_flushed(out, std::string(kProgramName) + " " + std::string(app::kAppVersion) + "\n"));
      return 0;
    }
    if (a == "--stop") {
      stop = true;
    } else if (a == "--data-dir") {
      std::optional<std::string> value;
      // Consumes the next argument as the value; with none left, value stays empty and
      // take_data_dir_value gives the message.
      if (i + 1 < args.size()) value = args[++i];
      OTL_ASSIGN(data_dir_option, take_data_dir_value(value));
    } else if (a.rfind("--data-dir=", 0) == 0) {
      OTL_ASSIGN(data_dir_option, take_data_dir_value(a.substr(std::string_view("--data-dir=").size())));
    } else {
      return err("unknown option `" + a + "`\n\n" + std::string(kUsage));
    }
  }
  OTL_ASSIGN(auto data_dir, resolve_daemon_data_dir(data_dir_option));
  if (stop) {
    OTL_TRY(agent::request_daemon_stop(data_dir, out));
    return 0;
  }
  return serve(data_dir, err_out);
}

int run_otld_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = run_otld(args, std::cout, std::cerr);
  if (!outcome) {
    write_ignoring(std::cerr, "otld: " + outcome.error() + "\n");
    return 1;
  }
  return *outcome;
}

}  // namespace otl::daemon
