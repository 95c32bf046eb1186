#pragma once
// The order of a terminal's writes: each `terminal_write` joins its terminal's input queue
// when the dispatcher admits the call, and one writer drains it (see otl/core/write_order.hpp).
#include <memory>
#include <string>

#include "otl/core/write_order.hpp"

namespace otl::terminal {

using AdmittedWrite = otl::AdmittedWrite<void>;

// Terminal ids are never reused within a run.
inline std::shared_ptr<AdmittedWrite> admit_terminal_write(const std::string& terminal_id, std::string data) {
  return admit_ordered_write<void>("terminal/" + terminal_id, std::move(data),
                                   "terminal: Could not write to the terminal: the write was cancelled");
}

}  // namespace otl::terminal
