// How the forward commands turn failure texts into command errors, and the status row's form.
#include <gtest/gtest.h>

#include "otl/forward/commands.hpp"

namespace otl::forward {
namespace {

// One row: the failure text given to a mapper, then the code and message it must yield. The
// message differs from the text only where a recognised prefix was split off.
struct Mapped {
  const char* text;
  const char* code;
  const char* message;
};

// Takes the mapper as a plain function pointer so that all three commands share the same checks.
// No mapped error may carry details, whichever rule chose its code. The name and the text are
// printed on failure because one call covers many rows.
void expect_table(AppError (*map)(std::string_view), std::initializer_list<Mapped> cases, const char* name) {
  for (const auto& c : cases) {
    auto e = map(c.text);
    EXPECT_EQ(e.code, c.code) << name << ": " << c.text;
    EXPECT_EQ(e.message, c.message) << name << ": " << c.text;
    EXPECT_FALSE(e.details.has_value());
  }
}

// A known code before ": " is split off and used as it stands, so "not_found: gone" becomes code
// not_found with message "gone". Other texts stay whole and are coded by wording: "not found"
// gives not_found, "must not be empty" and "must be between" give validation, and the remaining
// rows fall back to forward. Thus "internal: not found here" keeps its prefix in the message but
// still becomes not_found.
TEST(ForwardErrors, ForwardStartKeepsItsCodesAndCodesTheRestByWording) {
  expect_table(map_forward_start_error,
               {
                   {"EINVAL: Unsupported forward type: tunnel", "EINVAL", "Unsupported forward type: tunnel"},
                   {"EINVAL: Local forwards must bind a loopback address", "EINVAL",
                    "Local forwards must bind a loopback address"},
                   {"forward: Remote forward was refused (x)", "forward", "Remote forward was refused (x)"},
                   {"ETIMEDOUT: Remote forward request timed out after 5 seconds", "ETIMEDOUT",
                    "Remote forward request timed out after 5 seconds"},
                   {"not_found: gone", "not_found", "gone"},
                   {"validation: bad", "validation", "bad"},
                   // Codes this command does not keep: the whole text is the message.
                   {"internal: not found here", "not_found", "internal: not found here"},
                   {"EACCES: denied", "forward", "EACCES: denied"},
                   {"Forward definition not found", "not_found", "Forward definition not found"},
                   {"Connection not found: conn-1", "not_found", "Connection not found: conn-1"},
                   {"SSH connection not found", "not_found", "SSH connection not found"},
                   {"Remote host must not be empty", "validation", "Remote host must not be empty"},
                   {"Port must be between 1 and 65535", "validation", "Port must be between 1 and 65535"},
                   {"Forward is already active", "forward", "Forward is already active"},
                   {"Could not bind loopback tunnel: Address already in use", "forward",
                    "Could not bind loopback tunnel: Address already in use"},
                   {"forward: Could not bind SOCKS5 listener on 127.0.0.1:1080: Address already in use", "forward",
                    "Could not bind SOCKS5 listener on 127.0.0.1:1080: Address already in use"},
                   // Case-sensitive wording.
                   {"Not Found", "forward", "Not Found"},
               },
               "forward_start");
}

// The same EINVAL text that forward_start splits stays whole here and falls back to forward, so a
// caller of this command sees the prefix inside the message. The "forward: " prefix is split off,
// which keeps a failed bind from showing its code twice.
TEST(ForwardErrors, TunnelStartAndStopByWordingOnly) {
  expect_table(map_tunnel_start_error,
               {
                   {"Remote host must not be empty", "validation", "Remote host must not be empty"},
                   {"Port must be between 1 and 65535", "validation", "Port must be between 1 and 65535"},
                   {"Forward definition not found", "not_found", "Forward definition not found"},
                   {"Connection not found: c", "not_found", "Connection not found: c"},
                   {"SSH connection not found", "not_found", "SSH connection not found"},
                   {"This forward definition is not a loopback local tunnel", "forward",
                    "This forward definition is not a loopback local tunnel"},
                   {"Forward runtime parameters do not match its saved definition", "forward",
                    "Forward runtime parameters do not match its saved definition"},
                   {"Forward is already active", "forward", "Forward is already active"},
                   // A coded text keeps its prefix in the message and is coded by wording.
                   {"EINVAL: Local forwards must bind a loopback address", "forward",
                    "EINVAL: Local forwards must bind a loopback address"},
                   // The listener's failed bind is coded where it happened and keeps that code.
                   {"forward: Could not bind loopback tunnel: Address already in use", "forward",
                    "Could not bind loopback tunnel: Address already in use"},
               },
               "tunnel_start");
  // Stopping recognises "not found" but gives empty-value wording no validation code, unlike
  // starting: "must not be empty" comes out as forward.
  expect_table(map_tunnel_stop_error,
               {
                   {"Tunnel not found", "not_found", "Tunnel not found"},
                   {"must not be empty", "forward", "must not be empty"},
                   {"anything", "forward", "anything"},
               },
               "tunnel_stop");
}

// The unset fields show the defaults of a fresh view: empty strings, zero counters, false for
// exposed and a limit of five attempts. The view is filled only as far as needed to tell set
// fields from defaulted ones.
TEST(ForwardViewForm, KeysInOrderAndNullErrors) {
  ForwardView v;
  v.id = "f";
  v.type = "local";
  v.bind_port = 8080;
  v.status = "stopped";
  v.label = "local :8080 \u2192 :0";
  // Comparing the dumped text rather than the parsed values pins the key order as well, which an
  // object comparison could miss. The arrow in the label must come out as plain UTF-8, not as an
  // escape sequence.
  auto text = to_ordered_json(v).dump();
  EXPECT_EQ(text,
            "{\"id\":\"f\",\"type\":\"local\",\"bindHost\":\"\",\"bindPort\":8080,\"destHost\":\"\",\"destPort\":0,"
            "\"group\":\"\",\"configuredBindPort\":0,\"label\":\"local :8080 \u2192 :0\",\"status\":\"stopped\","
            "\"exposed\":false,\"connections\":0,\"bytesUp\":0,\"bytesDown\":0,\"error\":null,\"errorCode\":null,"
            "\"attempts\":0,\"maxAttempts\":5}");
  // Both error fields are written even when unset, as null, so a reader finds the same keys in
  // each state. Once set they become plain strings.
  v.error = "boom";
  v.error_code = "forward";
  auto j = to_ordered_json(v);
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["errorCode"], "forward");
}

}  // namespace
}  // namespace otl::forward
