#include "otl/agent_files/bridge_surface.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "otl/agent_files/params.hpp"
#include "otl/agent_files/policy.hpp"

namespace otl::agent {
namespace {

using json::Json;

// The record's keys, each with whether the bridge requires it.
template <class P>
std::map<std::string, bool> record_keys() {
  std::map<std::string, bool> keys;
  constexpr auto r = record_fields(json::Tag<P>{});
  std::apply([&](const auto&... f) { ((keys[std::string(f.key)] = f.required), ...); }, r.fields);
  return keys;
}

std::map<std::string, bool> record_keys_of(ParamsRecordId id) {
  switch (id) {
    case ParamsRecordId::none: return {};
    case ParamsRecordId::exec: return record_keys<ExecParams>();
    case ParamsRecordId::net_open: return record_keys<NetOpenParams>();
    case ParamsRecordId::task_run: return record_keys<TaskRunParams>();
    case ParamsRecordId::agent_run: return record_keys<AgentRunParams>();
    case ParamsRecordId::task_id: return record_keys<TaskIdParams>();
    case ParamsRecordId::task_logs: return record_keys<TaskLogsParams>();
  }
  return {};
}

// The bridge's reading of params the MCP side built, through the dispatcher's own decoder.
std::string bridge_decodes(ParamsRecordId id, const Json& params) {
  auto show = [](auto r) { return r ? std::string("ok") : r.error(); };
  switch (id) {
    case ParamsRecordId::none: return params == Json::object() ? "ok" : "params for a method without any";
    case ParamsRecordId::exec: return show(decode_params<ExecParams>(params));
    case ParamsRecordId::net_open: return show(decode_params<NetOpenParams>(params));
    case ParamsRecordId::task_run: return show(decode_params<TaskRunParams>(params));
    case ParamsRecordId::agent_run: return show(decode_params<AgentRunParams>(params));
    case ParamsRecordId::task_id: return show(decode_params<TaskIdParams>(params));
    case ParamsRecordId::task_logs: return show(decode_params<TaskLogsParams>(params));
  }
  return "unknown record";
}

// Each tool calls a method of the bridge, is gated exactly when that method writes, and
// sends only fields of the method's record, every field the bridge requires among them.
TEST(BridgeSurface, ToolsAgreeWithTheirMethods) {
  ASSERT_EQ(mcp_tools().size(), 9u);
  std::set<std::string_view> called;
  for (const auto& tool : mcp_tools()) {
    SCOPED_TRACE(std::string(tool.name));
    const BridgeMethodRow* method = find_bridge_method(tool.method);
    ASSERT_NE(method, nullptr);
    called.insert(method->name);
    EXPECT_EQ(tool.needs_exec, method->writes);
    EXPECT_EQ(tool.read_only, !method->writes);
    EXPECT_EQ(find_mcp_tool(tool.name), &tool);

    const auto keys = record_keys_of(method->params);
    std::set<std::string> sent;
    for (const auto& p : tool.properties) {
      ASSERT_TRUE(keys.contains(std::string(p.param))) << p.param;
      EXPECT_TRUE(sent.insert(std::string(p.param)).second) << p.param;
      // An argument the tool may leave out must be one the bridge may go without.
      if (p.rule != ArgRule::required_text) EXPECT_FALSE(keys.at(std::string(p.param))) << p.param;
    }
    for (const auto& [key, required] : keys) {
      if (required) EXPECT_TRUE(sent.contains(key)) << key;
    }
  }
  // ping is the bridge's own liveness check; every other method has its tool.
  for (const auto& row : kBridgeMethods) EXPECT_EQ(called.contains(row.name), row.name != "ping") << row.name;
}

// The policy's flags come from the rows: only task.cancel writes without waiting for a person,
// and it alone passes a connection held in reserve.
TEST(BridgeSurface, MethodRowsDriveThePolicy) {
  for (const auto& row : kBridgeMethods) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(find_bridge_method(row.name), &row);
    EXPECT_EQ(&bridge_method(row.id), &row);
    EXPECT_EQ(is_write_method(row.name), row.writes);
    EXPECT_EQ(row.parks_for_approval, row.writes && row.name != "task.cancel");
    EXPECT_EQ(row.past_reserve, row.name == "task.cancel");
    EXPECT_EQ(row.names_task, row.writes && row.params == ParamsRecordId::task_id);
  }
  for (std::string_view name : {"Ping", "ping ", "task.", "", "tasks.cancel"}) {
    EXPECT_EQ(find_bridge_method(name), nullptr) << name;
    EXPECT_FALSE(is_write_method(name)) << name;
  }
}

// What the MCP side reads from a tool's arguments is what the bridge's decoder accepts.
TEST(BridgeSurface, ToolParamsDecodeOnTheBridge) {
  const std::map<std::string, Json> full = {
      {"otl_hosts_list", Json::object()},
      {"otl_ssh_exec", {{"host", "web"}, {"command", "ls"}, {"timeoutSec", 0}}},
      {"otl_net_open", {{"host", "web"}, {"dest", "db:1"}, {"ttlSec", 60}}},
      {"otl_task_run", {{"host", "web"}, {"command", "ls"}, {"cwd", "/srv"}, {"shell", "cmd"}, {"timeoutSec", 5}}},
      {"otl_agent_run",
       {{"host", "web"}, {"agent", "custom"}, {"prompt", "p"}, {"cwd", "/w"}, {"model", "m"},
        {"sandbox", "read-only"}, {"shell", "posix"}, {"customCommand", "run"}, {"timeoutSec", 9}}},
      {"otl_task_status", {{"taskId", "t-1"}}},
      {"otl_task_logs", {{"taskId", "t-1"}}},
      {"otl_task_cancel", {{"taskId", "t-1"}}},
      {"otl_task_retry", {{"taskId", "t-1"}}},
  };
  for (const auto& tool : mcp_tools()) {
    SCOPED_TRACE(std::string(tool.name));
    const auto& args = full.at(std::string(tool.name));
    const auto params = read_tool_params(tool, args);
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(bridge_decodes(find_bridge_method(tool.method)->params, *params), "ok") << params->dump();
    // Every argument given arrives under its parameter's name with its value.
    for (const auto& p : tool.properties) EXPECT_EQ((*params)[std::string(p.param)], args[std::string(p.name)]);
    // With only what the schema requires, the rest is null or left out, and still decodes.
    Json least = Json::object();
    for (const auto& p : tool.properties) {
      if (p.rule == ArgRule::required_text) least[std::string(p.name)] = args[std::string(p.name)];
    }
    if (tool.name == "otl_agent_run") least["agent"] = "pi";  // custom would need its command
    const auto bare = read_tool_params(tool, least);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bridge_decodes(find_bridge_method(tool.method)->params, *bare), "ok") << bare->dump();
  }
}

}  // namespace
}  // namespace otl::agent
