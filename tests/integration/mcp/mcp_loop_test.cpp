// The real otl-mcp on its standard input and output: options, banner, the line checks, the
// line limit, the five methods and the catalogue.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mcp_process.hpp"
#include "otl/core/json.hpp"
#include "otl/test/support.hpp"

using namespace otl::mcp::test;
using otl::test::support::TempDir;
using Json = nlohmann::json;

namespace {

// Runs the server with chosen arguments and input text, then compares its exit status, standard
// output and standard error with expected text, mostly byte for byte. Most tests go through
// run_mcp, which takes the whole input at once; the test with a closed output drives McpProcess
// step by step instead. Answers that must keep their key order are parsed as ordered_json and
// walked by keys_sorted, while the options test compares against the help text read here as raw
// bytes. Each test makes its own scratch directory, and the two banner constants are shared, so a
// change of version text touches them and several expected answers together.
std::string help() {
  std::ifstream in(OTL_MCP_HELP_FILE, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The banner is expected on standard error, which leaves standard output to the answers alone.
const std::string kBannerOff = "otl-mcp 0.5.2 on stdio; exec tools disabled (pass --allow-exec to enable them)\n";
const std::string kBannerOn = "otl-mcp 0.5.2 on stdio; exec tools enabled\n";

// Every key of every object in ascending byte order, at every depth.
bool keys_sorted(const nlohmann::ordered_json& j) {
  // The parameter is ordered_json because it keeps the order of the parsed text; the plain json
  // type sorts its keys itself, so the check could never fail with it.
  if (j.is_object()) {
    std::string last;
    // Needed because an empty string is a legal key: compared with the initial empty `last`, it
    // would be refused although nothing precedes it.
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first && !(last < it.key())) return false;
      last = it.key();
      first = false;
      if (!keys_sorted(it.value())) return false;
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (!keys_sorted(v)) return false;
    }
  }
  // Scalars and empty containers end here and count as sorted, which also ends the recursion.
  return true;
}

}  // namespace

TEST(McpOptions, TableOfArgumentsAndOutputs) {
  TempDir scratch;
  const auto h = help();
  // Guards the fixture before it is used as an expected value: a help file that could not be read
  // gives an empty string and stops the test here. Searching backwards from position 0 can only
  // match at the start, so 0 means "begins with". The three escaped bytes are a dash in UTF-8.
  ASSERT_EQ(h.rfind("otl-mcp \xE2\x80\x94 MCP server for Ostrel (stdio)\n", 0), 0u);
  const std::string unknown = "otl-mcp: unknown option `--bogus`; expected --allow-exec\n\n" + h + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // The rows fix how arguments combine: the first one that settles the outcome wins. `version
  // --bogus` prints the version with status 0, `--bogus --help` fails with status 1, and
  // `--allow-exec` lets the next argument decide. When nothing settles it, the server starts,
  // prints its banner and ends with 0 on the empty input.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "otl-mcp 0.5.2\n", ""},
      {{"-V"}, 0, "otl-mcp 0.5.2\n", ""},
      {{"version", "--bogus"}, 0, "otl-mcp 0.5.2\n", ""},
      {{"--help"}, 0, h, ""},
      {{"-h"}, 0, h, ""},
      {{"help"}, 0, h, ""},
      {{"--allow-exec", "--help"}, 0, h, ""},
      {{"--bogus", "--help"}, 1, "", unknown},
      {{"--allow-exec", "--bogus"}, 1, "", unknown},
      {{"--allow-exec=yes"}, 1, "", "otl-mcp: unknown option `--allow-exec=yes`; expected --allow-exec\n\n" + h + "\n"},
      {{}, 0, "", kBannerOff},
      {{"--allow-exec", "--allow-exec"}, 0, "", kBannerOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = run_mcp(c.args, "", scratch.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(McpLoop, LinesAndTheirAnswers) {
  TempDir scratch;
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // Shared by the array and string cases: both are valid JSON, so they get the invalid request
  // code and not the parse error code, and with no object there is no id to echo.
  const std::string invalid_object =
      R"({"error":{"code":-32600,"message":"Invalid Request: expected a JSON object"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  // A missing id and a null id differ: without the member nothing is answered, even for a wrong
  // version or unknown method, while `"id":null` gets an answer. Other ids come back with their
  // type kept but object keys sorted, so `{"z":1,"a":[true]}` returns as `{"a":[true],"z":1}`.
  const std::vector<Case> cases = {
      {"ping", request(3, "ping"), R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n"},
      {"array", "[1,2]\n", invalid_object},
      {"string", "\"ping\"\n", invalid_object},
      {"notifications are never answered",
       R"({"jsonrpc":"1.0","method":"nope"})" "\n" R"({"method":"ping"})" "\n" R"({"jsonrpc":"2.0","method":"tools/call"})" "\n",
       ""},
      {"blank lines", "\n \t \n\r\n\f\n", ""},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n", R"({"id":null,"jsonrpc":"2.0","result":{}})" "\n"},
      {"string and object ids", R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})" "\n" R"({"jsonrpc":"2.0","id":{"z":1,"a":[true]},"method":"ping"})" "\n",
       R"({"id":"a\"b","jsonrpc":"2.0","result":{}})" "\n" R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})" "\n"},
      {"CRLF", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n", R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n"},
      {"no final line feed", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}", R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n"},
      {"id alone", R"({"id":1})" "\n",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":1,"jsonrpc":"2.0"})" "\n"},
      {"jsonrpc as number", R"({"id":1,"jsonrpc":2.0,"method":"ping"})" "\n",
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":1,"jsonrpc":"2.0"})" "\n"},
      {"method as number", R"({"id":4,"jsonrpc":"2.0","method":7})" "\n",
       R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":4,"jsonrpc":"2.0"})" "\n"},
      {"unknown method", request(5, "resources/list"),
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":5,"jsonrpc":"2.0"})" "\n"},
      {"initialized with an id", request(6, "notifications/initialized"), R"({"id":6,"jsonrpc":"2.0","result":{}})" "\n"},
      {"tools/call without a name", request(7, "tools/call", R"({"arguments":{}})"),
       R"({"error":{"code":-32602,"message":"Invalid params: tools/call requires a `name` string"},"id":7,"jsonrpc":"2.0"})" "\n"},
      {"arguments as an array", request(8, "tools/call", R"({"name":"otl_hosts_list","arguments":[]})"),
       R"({"error":{"code":-32602,"message":"Invalid params: `arguments` must be an object"},"id":8,"jsonrpc":"2.0"})" "\n"},
      {"unknown tool", tool_call(9, "otl_nope", "{}"),
       R"({"error":{"code":-32602,"message":"Invalid params: unknown tool `otl_nope`"},"id":9,"jsonrpc":"2.0"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_mcp({}, c.input, scratch.path());
    // A refused message is an answer, not a failure of the process, so the status stays 0 and
    // standard error holds just the banner.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.err, kBannerOff);
  }
}

TEST(McpLoop, ParseErrorsAnswerWithANullIdAndTheLoopGoesOn) {
  TempDir scratch;
  // Brackets are balanced in both strings, so depth is the sole difference: 129 levels is one more
  // than the parser accepts, 128 is the deepest that passes.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string ok_depth(128, '[');
  ok_depth += std::string(128, ']');
  // Five lines give answers 0 to 4 in this order: broken text, 129 levels, 128 levels, an object
  // with trailing text, and a ping.
  const std::string input = "{nope\n" + deep + "\n" + ok_depth + "\n{\"id\":1} x\n" + request(1, "ping");
  auto r = run_mcp({}, input, scratch.path());
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string line;
  std::vector<Json> answers;
  while (std::getline(lines, line)) answers.push_back(Json::parse(line));
  // Must stop the test on a mismatch, since the checks below index up to 4.
  ASSERT_EQ(answers.size(), 5u) << r.out;
  // Index 2 is left out because 128 levels parse well; that line fails later, for being an array.
  for (int i : {0, 1, 3}) {
    EXPECT_EQ(answers[i]["error"]["code"], -32700) << answers[i];
    EXPECT_EQ(answers[i]["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u);
    EXPECT_TRUE(answers[i]["id"].is_null());
  }
  EXPECT_NE(answers[1]["error"]["message"].get<std::string>().find("recursion limit"), std::string::npos);
  EXPECT_EQ(answers[2]["error"]["message"], "Invalid Request: expected a JSON object");
  // The closing ping shows that four refused lines did not stop the loop.
  EXPECT_EQ(answers[4], Json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
}

TEST(McpLoop, TheLineLimit) {
  TempDir scratch;
  const std::string limit_error =
      R"({"error":{"code":-32600,"message":"Invalid Request: message exceeds the 1048576 byte line limit"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
  // A ping padded to exactly `size` bytes.
  auto padded = [](std::size_t size) {
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    // The 2 stands for the closing quote and brace. The head is 47 bytes, so a size of 1048576
    // takes 1048527 fill bytes. A size below 49 would wrap the unsigned subtraction.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // The line feed does not count towards the limit, so 1048576 bytes plus a line feed still pass.
  // A longer line gets one error however long it is, and reading resumes after its line feed. The
  // row of 5242880 blanks shows that the limit comes before the rule that blank lines get no
  // answer.
  const std::vector<Case> cases = {
      {"exactly the limit", padded(1048576) + "\n", pong},
      {"one byte more, then a ping", padded(1048577) + "\n" + request(1, "ping"), limit_error + pong},
      {"one byte more cut off by the end", padded(1048577), limit_error},
      {"five MiB of blanks, then a ping", std::string(5 << 20, ' ') + "\n" + request(1, "ping"), limit_error + pong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_mcp({}, c.input, scratch.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.output);
  }
}

TEST(McpLoop, InitializeAnswersItsFourMembersAndMayRepeat) {
  TempDir scratch;
  // One request asks for an unsupported protocol version and the other sends no params; both must
  // get the server's own version.
  auto r = run_mcp({}, request(1, "initialize", R"({"protocolVersion":"1999-01-01"})") + request(2, "initialize"),
                   scratch.path());
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string first, second;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  auto a = nlohmann::ordered_json::parse(first);
  EXPECT_TRUE(keys_sorted(a));
  const auto& result = a["result"];
  EXPECT_EQ(result.size(), 4u);
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"otl-mcp","version":"0.5.2"})");
  const auto instructions = result["instructions"].get<std::string>();
  EXPECT_EQ(instructions.rfind("Tools drive the running Ostrel app. ", 0), 0u);
  EXPECT_EQ(instructions.find('\n'), std::string::npos);
  // Comparing whole results shows that a second initialize is neither refused nor answered
  // differently.
  EXPECT_EQ(nlohmann::ordered_json::parse(second)["result"], result);
}

TEST(McpCatalogue, NineToolsInOrderWhateverTheExecFlag) {
  TempDir scratch;
  auto off = run_mcp({}, request(1, "tools/list"), scratch.path());
  auto on = run_mcp({"--allow-exec"}, request(1, "tools/list"), scratch.path());
  ASSERT_EQ(off.status, 0);
  // Both outputs are the same text, so checking the one without the flag below covers both.
  EXPECT_EQ(off.out, on.out);
  auto list = nlohmann::ordered_json::parse(off.out);
  EXPECT_TRUE(keys_sorted(list));
  ASSERT_EQ(list["result"].size(), 1u);
  const auto& tools = list["result"]["tools"];
  // The order is part of the contract: the loop pairs names with tools by index, and the later
  // checks use positions 0, 1, 3 and 4.
  const std::vector<std::string> names = {"otl_hosts_list",  "otl_ssh_exec",  "otl_net_open",
                                          "otl_task_run",    "otl_agent_run", "otl_task_status",
                                          "otl_task_logs",   "otl_task_cancel", "otl_task_retry"};
  ASSERT_EQ(tools.size(), names.size());
  struct Hints {
    bool read_only, destructive, open_world;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& t = tools[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(t["name"], names[i]);
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
    const auto& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    // The tool that takes no properties leaves `required` out altogether instead of sending an
    // empty list.
    EXPECT_EQ(schema.contains("required"), names[i] != "otl_hosts_list");
    const auto& d = t["description"].get<std::string>();
    EXPECT_FALSE(d.empty());
    EXPECT_EQ(d.find('\n'), std::string::npos);
    const bool reads = names[i] == "otl_hosts_list" || names[i] == "otl_task_status" || names[i] == "otl_task_logs";
    // Three groups result: three tools that read, otl_net_open, which is open world but not
    // destructive, and the other five, which are both.
    const Hints want = reads ? Hints{true, false, false}
                             : names[i] == "otl_net_open" ? Hints{false, false, true} : Hints{false, true, true};
    // The keys are written in alphabetical order on purpose: ordered_json dumps them as inserted,
    // and the comparison is on text.
    EXPECT_EQ(t["annotations"].dump(), nlohmann::ordered_json({{"destructiveHint", want.destructive},
                                                              {"openWorldHint", want.open_world},
                                                              {"readOnlyHint", want.read_only}})
                                           .dump());
    EXPECT_EQ(d.find("Requires otl-mcp to be started with --allow-exec.") != std::string::npos, !reads)
        << "only the changing tools name the flag";
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
      const auto& p = it.value();
      // Works in both directions: an integer property without a minimum fails, and so does a
      // minimum on another type.
      EXPECT_EQ(p.contains("minimum"), p["type"] == "integer") << it.key();
      EXPECT_EQ(p.contains("maxLength"), it.key() == "prompt") << it.key();
    }
  }
  EXPECT_TRUE(tools[0]["inputSchema"]["properties"].empty());
  // Argument names stand in their own order, not sorted; keys_sorted looks at object keys and
  // leaves array order alone.
  EXPECT_EQ(tools[1]["inputSchema"]["required"].dump(), R"(["host","command"])");
  EXPECT_EQ(tools[4]["inputSchema"]["required"].dump(), R"(["host","agent","prompt"])");
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["prompt"]["maxLength"], 12288);
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["sandbox"]["enum"].dump(), R"(["read-only","workspace-write"])");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["shell"].dump(),
            R"({"description":"Shell that runs the cwd prefix: posix (default), cmd or powershell for a Windows remote.","enum":["posix","cmd","powershell"],"type":"string"})");
  std::vector<std::string> schema_keys;
  for (auto it = tools[1]["inputSchema"].begin(); it != tools[1]["inputSchema"].end(); ++it) schema_keys.push_back(it.key());
  EXPECT_EQ(schema_keys, (std::vector<std::string>{"additionalProperties", "properties", "required", "type"}));
}

TEST(McpLoop, AResponseThatCannotBeWrittenEndsWithStatusOne) {
  TempDir scratch;
  McpProcess p({}, scratch.path(), {}, /*stdout_closed=*/true);
  p.send(request(1, "ping"));
  // Ending the input before waiting lets a server that overlooked the failed write finish too; it
  // would then be caught by its status instead of keeping the test waiting.
  p.close_input();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), kBannerOff + "otl-mcp: could not write the response: Broken pipe (os error 32)\n");
}

// The instructions name the read-only tools and the changing ones in their two sentences; a
// tool added to the catalogue must be placed in one of them, as its annotations say.
TEST(McpCatalogue, InstructionsNameEachToolAsItsAnnotationsSay) {
  TempDir scratch;
  auto r = run_mcp({}, request(1, "initialize") + request(2, "tools/list"), scratch.path());
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string init, list;
  ASSERT_TRUE(std::getline(lines, init));
  ASSERT_TRUE(std::getline(lines, list));
  const auto instructions = Json::parse(init)["result"]["instructions"].get<std::string>();
  const auto reads_end = instructions.find(" are read-only; ");
  const auto changes_end = instructions.find(" change a remote host");
  ASSERT_NE(reads_end, std::string::npos);
  ASSERT_NE(changes_end, std::string::npos);
  const std::string reads = instructions.substr(0, reads_end);
  // The slice begins at the first marker, whose words contain no tool name, so nothing from the
  // read-only sentence leaks in.
  const std::string changes = instructions.substr(reads_end, changes_end - reads_end);
  const auto tools = Json::parse(list)["result"]["tools"];
  ASSERT_EQ(tools.size(), 9u);
  for (const auto& t : tools) {
    const auto name = t["name"].get<std::string>();
    const bool read_only = t["annotations"]["readOnlyHint"].get<bool>();
    // With the next check, a name must appear in its own sentence and be absent from the other.
    // The search is for substrings, so a new name contained in another, as otl_task_log would be
    // in otl_task_logs, would match there as well.
    EXPECT_EQ(reads.find(name) != std::string::npos, read_only) << name;
    EXPECT_EQ(changes.find(name) != std::string::npos, !read_only) << name;
  }
}
