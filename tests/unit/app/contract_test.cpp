/*
 * Holds the embedded contract document, the command table, the contract_info and app_info replies
 * and the page's script copy to one another. Replies are fetched through the dispatcher as a page
 * would get them, then parsed with key order kept, so a reordered reply fails too. Faulty
 * documents go straight to contract_info(document), which must name the fault. A command added to
 * the table therefore needs the document, the page copy and the counts here changed together.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>

#include "app_test_support.hpp"
#include "otl/app/app_info.hpp"
#include "otl/platform/data_dir.hpp"

namespace otl {
namespace {

using test::invoke;

json::OrderedJson parse_ordered(const std::string& text) { return json::OrderedJson::parse(text); }

// Lists keys in the order they were written, which only works because the ordered JSON type does
// not sort them.
std::vector<std::string> keys_of(const json::OrderedJson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Contract, InfoEqualsTheCommandTable) {
  app::App app;
  auto call = invoke(app, "contract_info");
  ASSERT_TRUE(call.settled.resolved) << call.settled.text;
  auto info = parse_ordered(call.settled.text);
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"schemaVersion", "app", "commands", "events", "errorCodes"}));
  EXPECT_EQ(info["schemaVersion"], 1);
  EXPECT_EQ(info["app"].dump(), R"({"productName":"Ostrel","identifier":"com.ostrel.vantle"})");

  auto table = app::command_table();
  // The literal count catches a command that was added to or dropped from the table and the
  // document alike, which comparing the two would miss. The domain counts further down add up to
  // the same 89.
  ASSERT_EQ(table.size(), 89u);
  ASSERT_EQ(info["commands"].size(), 89u);
  // Compared index by index: the reply must follow the order of the table, not just hold the same
  // names.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(info["commands"][i], std::string(table[i].name));

  // The document's domains and sensitive inputs are the table's.
  auto doc = parse_ordered(std::string(app::embedded_contract()));
  std::map<std::string, int> per_domain;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The reply carries bare command names, so domains and sensitive inputs are checked on the
    // embedded document itself, entry i against table row i.
    const auto& c = doc["commands"][i];
    EXPECT_EQ(keys_of(c), (std::vector<std::string>{"name", "domain", "status", "sensitiveInputs"}));
    EXPECT_EQ(c["domain"], std::string(table[i].domain));
    EXPECT_EQ(c["status"], "implemented");
    std::vector<std::string> sensitive(table[i].sensitive_inputs.begin(), table[i].sensitive_inputs.end());
    EXPECT_EQ(c["sensitiveInputs"].get<std::vector<std::string>>(), sensitive);
    ++per_domain[c["domain"].get<std::string>()];
  }
  EXPECT_EQ(per_domain, (std::map<std::string, int>{{"app", 2}, {"window", 5}, {"session", 11}, {"connection", 6},
                                                     {"forward", 5}, {"settings", 2}, {"filesystem", 28},
                                                     {"transfer", 18}, {"credential", 3}, {"agent", 9}}));
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"schemaVersion", "app", "commands", "events", "eventEnvelope",
                                                    "error", "credentialBoundary", "lifecycle"}));

  // Events have no table to compare with, so their number, the first and last names and the shared
  // status are pinned instead.
  ASSERT_EQ(info["events"].size(), 11u);
  EXPECT_EQ(info["events"][0].dump(), R"({"name":"session:state","status":"reserved"})");
  EXPECT_EQ(info["events"][10]["name"], "forward:changed");
  for (const auto& e : info["events"]) EXPECT_EQ(e["status"], "reserved");
  std::vector<std::string> codes(kErrorCodes.begin(), kErrorCodes.end());
  EXPECT_EQ(info["errorCodes"].get<std::vector<std::string>>(), codes);

  // Nothing is cached, and nothing varies between calls.
  EXPECT_EQ(invoke(app, "contract_info").settled.text, call.settled.text);
}

TEST(Contract, DocumentFaults) {
  const std::string good = std::string(app::embedded_contract());
  // Each change is applied to a freshly parsed copy, so the edits of one case never leak into the
  // next.
  auto with = [&](const std::function<void(json::OrderedJson&)>& change) {
    auto doc = parse_ordered(good);
    change(doc);
    return doc.dump();
  };
  // A key added at any level still reads.
  auto extended = app::contract_info(with([](json::OrderedJson& d) {
    d["extra"] = {1, 2};
    d["app"]["extra"] = true;
    d["commands"][0]["extra"] = json::OrderedJson::object();
    d["error"]["more"] = "x";
  }));
  ASSERT_TRUE(extended.ok()) << extended.error();
  EXPECT_EQ(extended->at("commands").size(), 89u);

  struct Case {
    std::string document;
    std::string fault;
  };
  // The cases cover absent fields at the top and one level down, wrong types, a negative version,
  // text after the document, a wrong outer type and a repeated key. The last document also lacks
  // fields, yet the repeated key is what gets reported.
  const Case cases[] = {
      {with([](json::OrderedJson& d) { d.erase("commands"); }), "missing field `commands`"},
      {with([](json::OrderedJson& d) { d["app"].erase("identifier"); }), "missing field `identifier`"},
      {with([](json::OrderedJson& d) { d["schemaVersion"] = "1"; }), "invalid type: string, expected u32"},
      {with([](json::OrderedJson& d) { d["schemaVersion"] = -1; }), "invalid value: negative integer"},
      {with([](json::OrderedJson& d) { d["events"][0]["status"] = 3; }), "invalid type: integer, expected a string"},
      {good + " x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct ContractDocument"},
      {"{\"schemaVersion\":1,\"schemaVersion\":1,\"app\":{}}", "duplicate field `schemaVersion`"},
  };
  for (const auto& c : cases) {
    auto r = app::contract_info(c.document);
    ASSERT_FALSE(r.ok()) << c.fault;
    // rfind with position 0 matches only at the start, so the fault must follow the fixed prefix
    // directly while further detail may come after it.
    EXPECT_EQ(r.error().rfind("Invalid embedded contract: " + c.fault, 0), 0u) << r.error();
  }
}

TEST(Contract, PageCopyIsTheEmbeddedDocument) {
  const std::string script = OTL_CONTRACT_JS;
  // Needs node on the PATH. With -e, the first extra argument is process.argv[1], here the
  // script's path. Loading the script sets a global, which is printed back together with whether
  // the object and its first command are frozen.
  std::string command = "node -e 'require(process.argv[1]); "
                        "const c = globalThis.OTL_VANTLE_CONTRACT; "
                        "process.stdout.write(JSON.stringify({frozen: Object.isFrozen(c) && "
                        "Object.isFrozen(c.commands[0]), doc: c}))' '" + script + "'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // Output is read to its end before pclose, so node is never cut off while still writing.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A script that throws while loading makes node exit with a non-zero status, which pclose
  // reports.
  ASSERT_EQ(::pclose(p), 0) << "node could not load " << script;
  auto page = json::OrderedJson::parse(out);
  EXPECT_TRUE(page["frozen"].get<bool>());
  EXPECT_EQ(page["doc"], parse_ordered(std::string(app::embedded_contract())));
}

TEST(AppInfo, IdentityAndBuildTarget) {
  app::App app;
  // The command takes no arguments, so the extra key must not disturb the reply.
  auto first = invoke(app, "app_info", R"({"ignored":true})");
  ASSERT_TRUE(first.settled.resolved);
  auto info = parse_ordered(first.settled.text);
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"productName", "identifier", "version", "platform", "arch"}));
  EXPECT_EQ(info["productName"], "Ostrel");
  EXPECT_EQ(info["identifier"], "com.ostrel.vantle");
  EXPECT_EQ(info["version"], "0.5.2");
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // Expected values come from the running kernel, so the test holds where the build target matches
  // the machine it runs on. Only the name Linux is put in lower case.
  EXPECT_EQ(info["platform"], std::string(u.sysname) == "Linux" ? "linux" : u.sysname);
  EXPECT_EQ(info["arch"], std::string(u.machine));
  EXPECT_EQ(invoke(app, "app_info").settled.text, first.settled.text);
  // The data directory is named by the same identifier.
  EXPECT_EQ(platform::kAppIdentifier, app::app_identifier());
}

}  // namespace
}  // namespace otl
