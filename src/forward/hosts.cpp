/*
 * Checks and parses hosts, ports and destinations without any network access, and looks up forward
 * definitions by id. Host texts are trimmed before anything is decided about them, so surrounding
 * blanks do not matter. Failures come back as error texts, except that find_forward_definition
 * answers null and leaves it to require_forward_definition to make an error of it.
 */
#include "otl/forward/hosts.hpp"

#include <asio/ip/address.hpp>

#include "otl/core/error.hpp"
#include "otl/core/port.hpp"
#include "otl/core/text.hpp"

namespace otl::forward {

bool is_loopback_host(std::string_view host) {
  std::string_view h = trim_unicode(host);
  if (h.empty()) return true;
  // "[::1]" becomes "::1"; "[]" becomes empty only after the blank check, so it fails to parse and
  // is not loopback.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.size() == 9 && ascii_lower(h) == "localhost") return true;
  // With an error code a failed parse does not throw; a host name other than localhost ends here
  // as false, without a look-up.
  std::error_code ec;
  auto address = asio::ip::make_address(std::string(h), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::string normalize_bind_host(std::string_view host) {
  std::string_view h = trim_unicode(host);
  return h.empty() ? std::string("127.0.0.1") : std::string(h);
}

Result<void> validate_port(std::uint16_t port) {
  if (port == 0) return err(std::string(kPortRange));
  return ok();
}

// The first match wins when ids repeat. The pointer leads into list and is valid only while that
// vector lives unchanged.
const store::ForwardDefinition* find_forward_definition(const std::vector<store::ForwardDefinition>& list,
                                                        std::string_view id) {
  for (const auto& d : list) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

Result<store::ForwardDefinition> require_forward_definition(const store::ForwardDefinition* found) {
  if (!found) return err(std::string(kDefinitionNotFound));
  return *found;
}

std::string format_einval_error(std::string_view message) { return coded("EINVAL", message); }

Result<NetOpenDestination> parse_net_open_destination(std::string_view destination) {
  const std::string_view text = trim_unicode(destination);
  const std::string shown(text);
  if (text.empty()) return err("Destination must not be empty (expected host:port)");
  std::string_view host;
  std::string_view port_text;
  if (text.front() == '[') {
    auto close = text.find(']', 1);
    if (close == std::string_view::npos) return err("Destination is missing the closing ']': " + shown);
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return err("Destination is missing :port: " + shown);
    port_text = rest.substr(1);
  } else {
    // Splitting at the last colon makes "::1:80" host "::1" and port "80".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return err("Destination must be host:port: " + shown);
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Trimmed again because blanks can sit inside the brackets or before the colon: "[ ::1 ]:22"
  // gives "::1".
  host = trim_unicode(host);
  if (host.empty()) return err("Destination host must not be empty");
  // An optional single "+", then at most five decimal digits.
  auto port = parse_port_text(port_text, {.plus_sign = true, .max_digits = 5});
  if (!port) return err("Destination port must be 1-65535: " + shown);
  if (*port == 0) return err("Destination port must be 1-65535");
  return NetOpenDestination{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace otl::forward
