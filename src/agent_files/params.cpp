#include "otl/agent_files/params.hpp"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "otl/core/error.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

// The declared key of the field at `index`, in list order.
template <class T>
std::string_view field_key(std::size_t index) {
  constexpr auto r = record_fields(json::Tag<T>{});
  std::string_view key;
  std::size_t at = 0;
  std::apply([&](const auto&... f) { ((at++ == index ? (void)(key = f.key) : (void)0), ...); }, r.fields);
  return key;
}

// The field whose value starts where the reader stopped, so a type error names its field.
template <class T>
std::string_view failing_field(const json::Node& root, json::Pos pos) {
  const auto same = [&](const json::Node& n) { return n.begin.line == pos.line && n.begin.column == pos.column; };
  if (root.kind == json::Node::Kind::object) {
    for (const auto& m : root.members)
      if (same(m.second)) return m.first;
  } else if (root.kind == json::Node::Kind::array) {
    for (std::size_t i = 0; i < root.items.size(); ++i)
      if (same(root.items[i])) return field_key<T>(i);
  }
  return {};
}

}  // namespace

template <class T>
Result<T> decode_params(const json::Json& params) {
  // The request line was read as a generic value; the strict record reader works on its own
  // tree, so the value is written out once and read back.
  std::string text;
  try {
    text = params.dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
  auto node = json::parse(text);
  if (!node) return node.take_err();
  T value{};
  try {
    read_value(*node, value);
  } catch (const json::ReadError& e) {
    std::string description = e.message();
    const std::string_view field = failing_field<T>(*node, e.pos());
    if (!field.empty() && !e.names_field()) {
      description += " for field `" + std::string(field) + "`";
    }
    return err(std::move(description));
  }
  return value;
}

template Result<ExecParams> decode_params<ExecParams>(const json::Json&);
template Result<NetOpenParams> decode_params<NetOpenParams>(const json::Json&);
template Result<TaskRunParams> decode_params<TaskRunParams>(const json::Json&);
template Result<AgentRunParams> decode_params<AgentRunParams>(const json::Json&);
template Result<TaskIdParams> decode_params<TaskIdParams>(const json::Json&);
template Result<TaskLogsParams> decode_params<TaskLogsParams>(const json::Json&);

std::string invalid_params_message(std::string_view method, std::string_view description) {
  return "Invalid parameters for " + std::string(method) + ": " + std::string(description);
}

std::string classify_bridge_error(std::string_view text) {
  // First match wins: "must not be" is tested before "not found", which is tested before the
  // looser "must be".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kRows = {{
      {"not initialized", "not_ready"},
      {"may only", "validation"},
      {"must not be", "validation"},
      {"must not contain", "validation"},
      {"must be posix", "validation"},
      {"not found", "not_found"},
      {"must be", "validation"},
      {"is ambiguous", "validation"},
      {"invalid parameters", "validation"},
      {"authentication", "authentication"},
      {"host key", "authentication"},
      {"timed out", "ETIMEDOUT"},
      {"timeout", "ETIMEDOUT"},
  }};
  const std::string lower = ascii_lower(text);
  for (const auto& [needle, code] : kRows) {
    if (lower.find(needle) != std::string::npos) return std::string(code);
  }
  return "internal";
}

event::Error bridge_error_of(std::string_view text) {
  std::string message(text);
  if (auto coded_text = split_coded_error(text); coded_text && is_error_code(coded_text->code)) {
    message = coded_text->message;
  }
  return event::Error{classify_bridge_error(message), std::move(message)};
}

std::chrono::seconds bridge_time_limit(std::optional<std::uint64_t> timeout_sec) {
  if (!timeout_sec) return std::chrono::seconds(kDefaultCommandTimeoutSec);
  if (*timeout_sec == 0) return std::chrono::seconds(kUnlimitedCommandTimeoutSec);
  return std::chrono::seconds(std::min(*timeout_sec, kMaxCommandTimeoutSec));
}

}  // namespace otl::agent
