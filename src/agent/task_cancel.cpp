#include "otl/agent/task_cancel.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace otl::agent {

bool TaskCancelSignal::fire() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(m_);
    if (fired_ || !listening_) return false;
    fired_ = true;
    timer = timer_;
  }
  // The timer belongs to the waiting run's executor; it is touched only there.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  return true;
}

asio::awaitable<void> TaskCancelSignal::wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(m_);
    if (fired_) co_return;
    timer_ = timer;
  }
  // Ends when fire() cancels the timer, or when the waiting run gives the wait up.
  std::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void TaskCancelSignal::stop_listening() {
  std::lock_guard lock(m_);
  listening_ = false;
  timer_.reset();
}

RunningTaskRegistration::RunningTaskRegistration(std::shared_ptr<RunningTasks> running, std::string id)
    : running_(std::move(running)), id_(std::move(id)), signal_(std::make_shared<TaskCancelSignal>()) {
  running_->insert(id_, [signal = signal_] { return signal->fire(); });
}

void RunningTaskRegistration::release() {
  if (!running_) return;
  running_->erase(id_);
  signal_->stop_listening();
  running_.reset();
}

}  // namespace otl::agent
