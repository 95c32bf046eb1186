#pragma once
// The commands that act on an open terminal of either kind, addressed by its id alone:
// input, resize, close and close-all. Each asks the remote registry first and otherwise takes
// the local path. Failures are terminal error texts for map_terminal_error; the closes never
// fail.
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/state/app_state.hpp"
#include "otl/core/result.hpp"
#include "otl/terminal/records.hpp"
#include "otl/terminal/write_order.hpp"

namespace otl::terminal {

// Settles the admitted write through the terminal's input queue: a remote write completes once
// the channel has taken its bytes (at most its write buffer unsent), a local one once the
// pseudo-terminal has.
asio::awaitable<Result<void>> terminal_write_command(std::shared_ptr<app::AppState> state, std::string terminal_id,
                                                     std::shared_ptr<AdmittedWrite> write);
// Clamps the size (0 becomes 1, above 1000 becomes 1000) and answers the clamped size. A resize
// does not wait for queued input and may overtake it.
asio::awaitable<Result<TerminalSize>> terminal_resize_command(std::shared_ptr<app::AppState> state,
                                                              std::string terminal_id, std::uint32_t cols,
                                                              std::uint32_t rows);
// Removes the entry, then ends an open terminal (at most about 6 s remote, 2 s local) or
// cancels one still opening. An unknown id is no error.
asio::awaitable<void> terminal_close_command(std::shared_ptr<app::AppState> state, std::string terminal_id);
// Takes every remote entry out and closes the open ones side by side (5 s), then the same for
// the local ones (2 s); answers how many entries, opening or open, it took out.
asio::awaitable<std::size_t> terminal_close_all_command(std::shared_ptr<app::AppState> state);

}  // namespace otl::terminal
