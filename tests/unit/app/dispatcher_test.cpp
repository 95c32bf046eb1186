/*
 * Drives every command through handle_invoke to pin the rules between page and command body: exact
 * names, argument decoding, refusal texts, the thread a call settles on and the shape of errors.
 * Most tests use echo_app(), whose bodies return their decoded arguments, so the reply shows what
 * a real body would receive. The others bind a few bodies of their own, or none. Replies are
 * compared as JSON text, so wording and key order are part of what is checked.
 */
#include <gtest/gtest.h>

#include <set>

#include "app_test_support.hpp"
#include "otl/app/app.hpp"

namespace otl {
namespace {

using app::ArgValue;
using app::CommandArgs;
using app::CommandContext;
using app::Reply;
using test::invoke;

// Writes every decoded argument back so a test can see exactly what the body received.
json::Json echo(const CommandContext& ctx, const CommandArgs& args) {
  // Walks the command's own argument specs rather than the body, so absent optional arguments show
  // up and unknown keys do not.
  json::Json out = json::Json::object();
  for (const auto& spec : ctx.spec->args) {
    const ArgValue& v = args.at(spec.key);
    json::Json& slot = out[std::string(spec.key)];
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) slot = "<none>";
          else if constexpr (std::is_same_v<T, std::shared_ptr<Channel>>) {
            slot = json::Json{{"channel", x->id()}};
            // Sending from inside the body proves that the channel already reaches the caller's
            // sink while the command runs.
            x->send_json("\"hello\"");
          } else if constexpr (std::is_same_v<T, std::any>) slot = "<record>";
          else slot = x;
        },
        v);
  }
  return out;
}

// A registry whose bound commands echo their arguments; the rest stay unbound.
std::unique_ptr<app::App> echo_app() {
  // Binding follows the mode in the table, because the registry throws on a body bound in the
  // wrong one.
  app::CommandRegistry registry;
  for (const auto& spec : app::command_table()) {
    if (spec.mode == app::CommandMode::sync) {
      registry.bind_sync(spec.name, [](CommandContext& ctx, const CommandArgs& args) {
        return Reply::value(echo(ctx, args));
      });
    } else {
      // Context and arguments are taken by value here: the coroutine may still run after
      // handle_invoke has returned, when references into that call would dangle. The synchronous
      // body above can use references.
      registry.bind_async(spec.name, [](CommandContext ctx, CommandArgs args) -> asio::awaitable<Reply> {
        co_return Reply::value(echo(ctx, args));
      });
    }
  }
  auto app = std::make_unique<app::App>(std::move(registry));
  // Without a registered state, commands that need one are rejected before their body runs, as the
  // last test shows.
  app->manage(std::make_shared<app::AppState>());
  return app;
}

// A refusal reaches the page as a JSON string, so expected texts need the same quoting and
// escaping.
std::string js(const std::string& text) { return json::Json(text).dump(); }

std::string refusal(const std::string& key, const std::string& cmd, const std::string& reason) {
  return js("invalid args `" + key + "` for command `" + cmd + "`: " + reason);
}

// Written out by hand instead of derived from the table, so a command whose mode changes there
// fails the test below.
const std::set<std::string> kSyncCommands = {
    "app_info",        "contract_info",      "window_state",          "window_set_mini",
    "window_minimize", "window_toggle_maximize", "window_close",      "connections_list",
    "connection_save", "connection_set_restore_forwards", "forwards_save", "settings_get",
    "settings_set",    "ssh_config_preview", "ssh_config_import",     "local_download_dir",
    "transfer_snapshot", "transfer_subscribe", "transfer_settings_get", "transfer_stage_local_begin",
    "transfer_cancel_job", "transfer_cancel_batch", "credential_set",  "credential_delete",
    "credential_exists", "approvals_list",   "approvals_decide",      "agent_service_status"};

TEST(Dispatcher, EveryCommandIsHandledInItsMode) {
  // A set silently drops duplicates, so the size check shows that no name was listed twice.
  ASSERT_EQ(kSyncCommands.size(), 28u);
  auto holder = echo_app();
  auto& app = *holder;
  std::size_t sync = 0, async = 0;
  for (const auto& spec : app::command_table()) {
    std::string name(spec.name);
    auto resolver = std::make_shared<test::RecordingResolver>();
    Invoke inv;
    inv.command = name;
    // The empty object lacks the required arguments of many commands. Their refusals count here
    // too: they must settle exactly once and on the same thread as a successful reply of that
    // mode.
    inv.body = "{}";
    inv.resolver = resolver;
    inv.channels = std::make_shared<test::RecordingSink>();
    ASSERT_TRUE(app::handle_invoke(app, inv)) << name;
    auto settled = resolver->wait();
    EXPECT_EQ(resolver->count(), 1) << name;
    if (kSyncCommands.count(name)) {
      ++sync;
      EXPECT_EQ(spec.mode, app::CommandMode::sync) << name;
      // The resolver notes the thread that settled it. For a synchronous command that is this
      // test's thread, so the reply was there before handle_invoke returned.
      EXPECT_EQ(settled.thread, std::this_thread::get_id()) << name << " must settle before returning";
    } else {
      ++async;
      EXPECT_EQ(spec.mode, app::CommandMode::async) << name;
      EXPECT_NE(settled.thread, std::this_thread::get_id()) << name << " must settle from its task";
    }
  }
  // The two counts add up to the 89 rows of the table.
  EXPECT_EQ(sync, 28u);
  EXPECT_EQ(async, 61u);
}

TEST(Dispatcher, NamesMatchExactlyOrNotAtAll) {
  auto holder = echo_app();
  auto& app = *holder;
  // Wrong case, blanks at either end, a missing or an extra letter, an empty name and a
  // plugin-style name: none may be trimmed or matched loosely.
  for (std::string name : {"Exec", "exec ", " exec", "sftp_lis", "sftp_list_", "", "plugin:event|listen"}) {
    auto resolver = std::make_shared<test::RecordingResolver>();
    Invoke inv;
    inv.command = name;
    inv.resolver = resolver;
    EXPECT_FALSE(app::handle_invoke(app, inv)) << name;
    // An unknown name is left to the caller, so the resolver must stay unused. Nothing waits here,
    // as the call would never settle.
    EXPECT_FALSE(resolver->settled()) << name;
  }
}

struct KindCase {
  const char* command;
  const char* body;
  bool accepted;
  const char* expect;  // the echoed value of `key` when accepted; the refusal reason otherwise
  const char* key;
};

TEST(Dispatcher, ArgumentKinds) {
  // Each row breaks or stretches one argument and keeps the others valid, since the first refused
  // argument would otherwise hide the one under test. Integer kinds are tried at their edges:
  // 65535 passes as u16, 4294967295 as u32 and 18446744073709551615 as u64, while a value one
  // above the last two is out of range. A number written as 80.0 or 8e1 is refused as floating
  // point although its value is whole.
  const KindCase cases[] = {
      // string: the empty string is a value; absent, null and other types are refused
      {"sftp_list", R"({"connectionId":"","path":"/"})", true, R"("")", "connectionId"},
      {"sftp_list", R"({"path":"/"})", false, "command sftp_list missing required key connectionId", "connectionId"},
      {"sftp_list", R"({"connectionId":null,"path":"/"})", false, "invalid type: null, expected a string", "connectionId"},
      // string?: absent or null is none
      {"tunnel_start", R"({"connectionId":"c","localPort":1,"remoteHost":"h","remotePort":2})", true, R"("<none>")", "forwardId"},
      {"tunnel_start", R"({"connectionId":"c","localPort":1,"remoteHost":"h","remotePort":2,"forwardId":null})", true, R"("<none>")", "forwardId"},
      {"tunnel_start", R"({"connectionId":"c","localPort":1,"remoteHost":"h","remotePort":2,"forwardId":7})", false, "invalid type: integer, expected a string", "forwardId"},
      // bool and bool?
      {"transfer_clear", R"({})", false, "command transfer_clear missing required key cancelRunning", "cancelRunning"},
      {"transfer_clear", R"({"cancelRunning":false})", true, "false", "cancelRunning"},
      {"sftp_mkdir", R"({"connectionId":"c","path":"/p"})", true, R"("<none>")", "recursive"},
      {"sftp_mkdir", R"({"connectionId":"c","path":"/p","recursive":"yes"})", false, "invalid type: string, expected a boolean", "recursive"},
      // u16
      {"tunnel_start", R"({"connectionId":"c","localPort":65535,"remoteHost":"h","remotePort":2})", true, "65535", "localPort"},
      {"tunnel_start", R"({"connectionId":"c","localPort":70000,"remoteHost":"h","remotePort":2})", false, "invalid value: integer out of range, expected u16", "localPort"},
      // u32: 70000 fits; fractions, exponents, negatives and 2^32 do not
      {"terminal_resize", R"({"terminalId":"t","cols":70000,"rows":1})", true, "70000", "cols"},
      {"terminal_resize", R"({"terminalId":"t","cols":4294967295,"rows":1})", true, "4294967295", "cols"},
      {"terminal_resize", R"({"terminalId":"t","cols":4294967296,"rows":1})", false, "invalid value: integer out of range, expected u32", "cols"},
      {"terminal_resize", R"({"terminalId":"t","cols":80.0,"rows":1})", false, "invalid type: floating point, expected u32", "cols"},
      {"terminal_resize", R"({"terminalId":"t","cols":8e1,"rows":1})", false, "invalid type: floating point, expected u32", "cols"},
      {"terminal_resize", R"({"terminalId":"t","cols":-1,"rows":1})", false, "invalid value: negative integer, expected u32", "cols"},
      // u32?
      {"sftp_write", R"({"connectionId":"c","path":"/p","base64":"","mode":420})", true, "420", "mode"},
      {"sftp_write", R"({"connectionId":"c","path":"/p","base64":"","mode":null})", true, R"("<none>")", "mode"},
      // u64 and u64?
      {"local_fs_upload_begin", R"({"path":"/p","size":18446744073709551615})", true, "18446744073709551615", "size"},
      {"local_fs_upload_begin", R"({"path":"/p","size":18446744073709551616})", false, "invalid value: integer out of range, expected u64", "size"},
      {"sftp_read", R"({"connectionId":"c","path":"/p","maxBytes":null})", true, R"("<none>")", "maxBytes"},
      {"sftp_read", R"({"connectionId":"c","path":"/p"})", true, R"("<none>")", "truncate"},
      {"sftp_read", R"({"connectionId":"c","path":"/p","maxBytes":1.5})", false, "invalid type: floating point, expected u64", "maxBytes"},
      {"sftp_read", R"({"connectionId":"c","path":"/p","maxBytes":-1})", false, "invalid value: negative integer, expected u64", "maxBytes"},
      // string[]
      {"transfer_add_local_native", R"({"paths":[]})", true, "[]", "paths"},
      {"transfer_add_local_native", R"({"paths":["a","b"]})", true, R"(["a","b"])", "paths"},
      {"transfer_add_local_native", R"({"paths":["a",1]})", false, "invalid type: integer, expected a string", "paths"},
      {"transfer_add_local_native", R"({"paths":"a"})", false, "invalid type: string, expected a sequence", "paths"},
      // json: null is a value, absent is refused
      {"settings_get", R"({"key":"theme","default":null})", true, "null", "default"},
      {"settings_get", R"({"key":"theme","default":{"b":1,"a":[1.5]}})", true, R"({"a":[1.5],"b":1})", "default"},
      {"settings_get", R"({"key":"theme"})", false, "command settings_get missing required key default", "default"},
      // named records: an object passes to the record's reader; other types are refused
      {"session_connect", R"({"request":{}})", true, R"("<record>")", "request"},
      {"session_connect", R"({"request":"x"})", false, "invalid type: string, expected struct ConnectRequest", "request"},
      {"forwards_save", R"({"id":"c","forwards":[]})", true, R"("<record>")", "forwards"},
      {"forwards_save", R"({"id":"c","forwards":[1]})", false, "invalid type: integer, expected struct ForwardDefinition", "forwards"},
      // extra keys are ignored
      {"local_fs_list", R"({"path":"/","connectionId":"c"})", true, R"("/")", "path"},
  };
  auto holder = echo_app();
  auto& app = *holder;
  for (const auto& c : cases) {
    auto call = invoke(app, c.command, c.body);
    ASSERT_TRUE(call.handled) << c.command;
    if (c.accepted) {
      ASSERT_TRUE(call.settled.resolved) << c.command << " " << c.body << " -> " << call.settled.text;
      auto got = json::Json::parse(call.settled.text);
      // The echoed value is parsed and dumped again, which sorts object keys: {"b":1,"a":[1.5]} is
      // expected back as {"a":[1.5],"b":1}.
      EXPECT_EQ(got.at(c.key).dump(), c.expect) << c.command << " " << c.body;
    } else {
      ASSERT_FALSE(call.settled.resolved) << c.command << " " << c.body;
      auto text = json::Json::parse(call.settled.text);
      ASSERT_TRUE(text.is_string()) << "a refusal is a plain string: " << call.settled.text;
      const std::string prefix = "invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: " + c.expect;
      // Only the start is compared, so a row may leave out any detail that follows the reason.
      EXPECT_EQ(text.get<std::string>().substr(0, prefix.size()), prefix) << text.get<std::string>();
    }
  }
}

TEST(Dispatcher, FirstRefusalInTableOrderWins) {
  auto holder = echo_app();
  auto& app = *holder;
  // Both `connectionId` and `path` are wrong; the first in table order is named even when
  // the object lists the other first.
  auto call = invoke(app, "sftp_list", R"({"path":5,"connectionId":6})");
  // Both values have the wrong type, so decoding that followed the order of the body would name
  // path instead.
  auto text = json::Json::parse(call.settled.text).get<std::string>();
  EXPECT_EQ(text.rfind("invalid args `connectionId` for command `sftp_list`: invalid type: integer", 0), 0u) << text;
}

TEST(Dispatcher, BytesPayloadAndMissingArgumentObject) {
  auto holder = echo_app();
  auto& app = *holder;
  // A command without arguments never looks at the body.
  EXPECT_TRUE(invoke(app, "session_status", "", nullptr, /*raw=*/true).settled.resolved);
  // The raw flag with an empty body would be refused for any command that has to read an argument.
  EXPECT_TRUE(invoke(app, "app_info", "", nullptr, true).settled.resolved);
  EXPECT_TRUE(invoke(app, "session_status", "").settled.resolved);
  // The body is valid JSON with both keys, yet the raw flag alone decides: it is treated as bytes,
  // and the first required key is reported.
  auto raw = invoke(app, "sftp_list", R"({"connectionId":"c","path":"/"})", nullptr, true);
  EXPECT_EQ(raw.settled.text,
            refusal("connectionId", "sftp_list",
                    "command sftp_list expected a value for key connectionId but the IPC call used a bytes payload"));
  // No arguments object at all: required keys are missing, optional ones are none.
  EXPECT_EQ(invoke(app, "sftp_list", "").settled.text,
            refusal("connectionId", "sftp_list", "command sftp_list missing required key connectionId"));
  // The only argument is optional, so the call succeeds without any object and the body sees it as
  // absent.
  EXPECT_EQ(invoke(app, "agent_tasks_list", "").settled.text, R"({"limit":"<none>"})");
}

TEST(Dispatcher, RefusalsNeverQuoteTheRefusedValue) {
  struct Case {
    const char* command;
    const char* body;
    const char* secret;
  };
  // Each value has the wrong type for its argument, and the third column is the part that must not
  // come back. For 12345.678 the digits before the point are enough, so a rounded or reformatted
  // number would be caught as well.
  const Case cases[] = {
      {"ssh_connect", R"({"host":"h","port":22,"username":"u","password":987654321})", "987654321"},
      {"ssh_connect", R"({"host":"h","port":"hunter2","username":"u","password":"p"})", "hunter2"},
      {"credential_set", R"({"name":"n","value":["hunter2"]})", "hunter2"},
      {"credential_set", R"({"name":"n","value":12345.678})", "12345"},
      {"session_connect", R"({"request":"privateKey-hunter2"})", "hunter2"},
      {"connection_save", R"({"input":"passphrase-hunter2"})", "hunter2"},
      {"transfer_stage_local_chunk", R"({"stagingId":"s","base64":{"x":"aHVudGVyMg=="}})", "aHVudGVyMg"},
  };
  auto holder = echo_app();
  auto& app = *holder;
  for (const auto& c : cases) {
    auto call = invoke(app, c.command, c.body);
    ASSERT_FALSE(call.settled.resolved) << c.command;
    EXPECT_EQ(call.settled.text.find(c.secret), std::string::npos) << call.settled.text;
    // Guards against a pass for the wrong reason: some other error would not contain the value
    // either.
    EXPECT_NE(call.settled.text.find("invalid args"), std::string::npos) << call.settled.text;
  }
}

TEST(Dispatcher, ChannelArguments) {
  auto holder = echo_app();
  auto& app = *holder;
  auto sink = std::make_shared<test::RecordingSink>();
  // One leading plus sign is accepted, so "+42" gives id 42; the bad forms below show that two are
  // not.
  auto ok = invoke(app, "transfer_subscribe", R"({"channel":"__CHANNEL__:+42"})", nullptr, false, sink);
  ASSERT_TRUE(ok.settled.resolved) << ok.settled.text;
  EXPECT_EQ(ok.settled.text, R"({"channel":{"channel":42}})");
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].id, 42u);
  // The first message on a channel has index 0, and its data is the JSON text as sent, quotes
  // included.
  EXPECT_EQ(sink->sent[0].message.index, 0u);
  EXPECT_EQ(sink->sent[0].message.data, "\"hello\"");

  // Both channels of a terminal are bound to their own callback ids.
  auto term = invoke(app, "local_terminal_open",
                     R"({"cols":80,"rows":24,"onData":"__CHANNEL__:1","onControl":"__CHANNEL__:2"})");
  EXPECT_EQ(term.settled.text, R"({"cols":80,"onControl":{"channel":2},"onData":{"channel":1},"rows":24})");

  // Not a number, no number, one more than a u32 holds, a minus sign, a double plus, a prefix in
  // the wrong case and a trailing blank. The id must fill the rest of the string exactly.
  const char* bad_forms[] = {"__CHANNEL__:abc", "__CHANNEL__:", "__CHANNEL__:4294967296", "__CHANNEL__:-1",
                             "__CHANNEL__:++1", "__channel__:1", "__CHANNEL__:1 "};
  for (const char* form : bad_forms) {
    auto bad = invoke(app, "transfer_subscribe", json::Json{{"channel", form}}.dump());
    // A malformed channel string has its own text, without the "invalid args" prefix, and is
    // quoted back in full.
    EXPECT_EQ(bad.settled.text,
              js(std::string("invalid channel value `") + form +
                 "`, expected a string in the `__CHANNEL__:ID` format"));
  }
  // A value that is not a string fails earlier, as an ordinary wrong type with the usual prefix.
  auto number = invoke(app, "transfer_subscribe", R"({"channel":5})");
  auto text = json::Json::parse(number.settled.text).get<std::string>();
  EXPECT_EQ(text.rfind("invalid args `channel` for command `transfer_subscribe`: invalid type: integer", 0), 0u)
      << text;
}

TEST(Dispatcher, UnboundCommandsSayTheyAreNotAvailable) {
  // An empty registry leaves every command known by name but without a body, so calls are still
  // handled and end in an error, not ignored.
  app::App app{app::CommandRegistry()};
  app.manage(std::make_shared<app::AppState>());
  // Arguments are still decoded first: a refusal wins over the missing body.
  auto refused = invoke(app, "sftp_stat", R"({"connectionId":1})");
  EXPECT_EQ(json::Json::parse(refused.settled.text).get<std::string>().rfind("invalid args `connectionId`", 0), 0u);
  // One asynchronous and one synchronous command, so both paths give the same error. The body
  // suits sftp_stat; transfer_snapshot ignores the extra keys.
  for (const char* name : {"sftp_stat", "transfer_snapshot"}) {
    auto call = invoke(app, name, R"({"connectionId":"c","path":"/"})");
    ASSERT_FALSE(call.settled.resolved);
    auto error = json::Json::parse(call.settled.text);
    // Unlike a refusal, which is a plain string, this is an error object with a code and a
    // message.
    EXPECT_EQ(error, (json::Json{{"code", "internal"},
                                 {"message", std::string("The `") + name + "` command is not available yet"}}));
  }
}

TEST(Dispatcher, CommandErrorsCarryNoDetailsUnlessSet) {
  app::CommandRegistry registry;
  // Three synchronous commands lend their names to bodies that only fail; what the commands
  // normally do plays no part here.
  registry.bind_sync("approvals_list", [](CommandContext&, const CommandArgs&) {
    return Reply(make_command_error("not_found", "gone"));
  });
  registry.bind_sync("approvals_decide", [](CommandContext&, const CommandArgs&) {
    // The single byte E9 is not valid UTF-8 on its own. It would make a strict JSON dump fail, so
    // it must arrive as U+FFFD, the bytes EF BF BD.
    return Reply(make_command_error("localfs", "Could not read /tmp/caf\xE9"));
  });
  registry.bind_sync("agent_service_status", [](CommandContext&, const CommandArgs&) {
    return Reply(make_detailed_command_error("ETOOLARGE", "too big", json::Json{{"maxBytes", 1}}));
  });
  app::App app(std::move(registry));
  app.manage(std::make_shared<app::AppState>());
  // No details key appears at all when none were set, not even as null. Where it is set, it comes
  // between code and message because the keys are sorted.
  EXPECT_EQ(invoke(app, "approvals_list").settled.text, R"({"code":"not_found","message":"gone"})");
  // A message with bytes that are not UTF-8 still reaches the page, with the bad byte replaced.
  EXPECT_EQ(invoke(app, "approvals_decide", R"({"id":"a","allow":true})").settled.text,
            "{\"code\":\"localfs\",\"message\":\"Could not read /tmp/caf\xEF\xBF\xBD\"}");
  EXPECT_EQ(invoke(app, "agent_service_status").settled.text,
            R"({"code":"ETOOLARGE","details":{"maxBytes":1},"message":"too big"})");
}

TEST(Dispatcher, RecordArgumentsAreReadByTheirOwnReader) {
  app::CommandRegistry registry;
  // The third argument of bind_sync ties the record reader to the command. It must produce the
  // same type that the body asks for with args.record.
  registry.bind_sync(
      "forwards_save",
      [](CommandContext&, const CommandArgs& args) {
        const auto& list = args.record<std::vector<store::ForwardDefinition>>("forwards");
        json::Json ids = json::Json::array();
        // Id and port joined as "f1:8080" show that fields were read into the struct, not merely
        // that the array was accepted.
        for (const auto& f : list) ids.push_back(f.id + ":" + std::to_string(f.bind_port));
        return Reply::value(ids);
      },
      app::record_decoder<std::vector<store::ForwardDefinition>>());
  app::App app(std::move(registry));
  app.manage(std::make_shared<app::AppState>());
  auto good = invoke(app, "forwards_save",
                     R"({"id":"c","forwards":[{"id":"f1","type":"local","bindHost":"127.0.0.1","bindPort":8080,)"
                     R"("destHost":"h","destPort":80}]})");
  ASSERT_TRUE(good.settled.resolved) << good.settled.text;
  EXPECT_EQ(good.settled.text, R"(["f1:8080"])");
  auto bad = invoke(app, "forwards_save", R"({"id":"c","forwards":[{"type":"local"}]})");
  auto text = json::Json::parse(bad.settled.text).get<std::string>();
  // The record reader's own complaint follows the usual prefix, so the page learns both the
  // argument and the missing field.
  EXPECT_EQ(text.rfind("invalid args `forwards` for command `forwards_save`: missing field `id`", 0), 0u) << text;
}

TEST(Dispatcher, BindingInTheWrongModeOrAnUnknownNameIsRefused) {
  app::CommandRegistry registry;
  // exec is asynchronous in the table, so a synchronous body is refused when it is bound, before
  // any call could settle on the wrong thread.
  EXPECT_THROW(registry.bind_sync("exec", [](CommandContext&, const CommandArgs&) { return Reply::value(json::Json()); }),
               std::logic_error);
  // A name outside the table could never be called, so binding it throws as well.
  EXPECT_THROW(registry.bind_sync("no_such_command",
                                  [](CommandContext&, const CommandArgs&) { return Reply::value(json::Json()); }),
               std::logic_error);
}

TEST(Dispatcher, CommandsThatNeedStateWaitForSetup) {
  app::App app;  // no state registered yet
  // The rejection comes as a plain string and names the command. app_info needs no state and works
  // on the same app, so only commands that depend on the state have to wait for manage().
  auto needs = invoke(app, "window_state");
  EXPECT_EQ(needs.settled.text, js("state not managed for command `window_state`"));
  EXPECT_TRUE(invoke(app, "app_info").settled.resolved);
}

}  // namespace
}  // namespace otl
