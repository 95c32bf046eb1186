// app_info and contract_info.
#include "otl/app/app_info.hpp"
#include "otl/app/commands.hpp"

namespace otl::app {
namespace {

struct ContractApp {
  std::string product_name;
  std::string identifier;
};
struct ContractCommand {
  std::string name;
};
struct ContractEvent {
  std::string name;
  std::string status;
};
struct ContractError {
  std::vector<std::string> codes;
};
// Only what contract_info reports is modelled here. The read_value overloads below fill these
// structs from the parsed JSON, with the nested types read through their own overloads.
struct ContractDocument {
  std::uint32_t schema_version = 0;
  ContractApp app;
  std::vector<ContractCommand> commands;
  std::vector<ContractEvent> events;
  ContractError error;
};

// The number given to RecordReader equals the count of fields required after it, here 2. The same
// holds in the overloads below, so adding a field means changing both.
void read_value(const json::Node& n, ContractApp& out) {
  json::RecordReader r(n, "ContractApp", 2);
  r.required("productName", out.product_name);
  r.required("identifier", out.identifier);
  r.done();
}
void read_value(const json::Node& n, ContractCommand& out) {
  json::RecordReader r(n, "ContractCommand", 1);
  r.required("name", out.name);
  r.done();
}
void read_value(const json::Node& n, ContractEvent& out) {
  json::RecordReader r(n, "ContractEvent", 2);
  r.required("name", out.name);
  r.required("status", out.status);
  r.done();
}
void read_value(const json::Node& n, ContractError& out) {
  json::RecordReader r(n, "ContractError", 1);
  r.required("codes", out.codes);
  r.done();
}
void read_value(const json::Node& n, ContractDocument& out) {
  // A top-level value that is not an object, such as an array, is reported as a type error before
  // any field is looked up.
  if (n.kind != json::Node::Kind::object) json::fail_type(n, "struct ContractDocument");
  json::RecordReader r(n, "ContractDocument", 5);
  r.required("schemaVersion", out.schema_version);
  r.required("app", out.app);
  r.required("commands", out.commands);
  r.required("events", out.events);
  r.required("error", out.error);
  r.done();
}

}  // namespace
}  // namespace otl::app

namespace otl::app {

// Decided by the preprocessor, so the answer names the system the program was built for and costs
// nothing at run time.
std::string_view build_platform() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

// This too describes the build and not the machine: a 32-bit x86 build on a 64-bit processor
// answers "x86". The RISC-V test includes the register width because __riscv is defined for 32-bit
// targets as well, and those end up as "unknown".
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// OrderedJson keeps insertion order, so the keys appear in the reply in the order they are set
// here.
json::OrderedJson app_info() {
  json::OrderedJson out = json::OrderedJson::object();
  out["productName"] = product_name();
  out["identifier"] = app_identifier();
  out["version"] = kAppVersion;
  out["platform"] = build_platform();
  out["arch"] = build_arch();
  return out;
}

// Condenses the contract: commands shrink to an array of bare names, events keep name and status,
// and the error codes move up to a top-level "errorCodes". A document that cannot be read gives an
// error and no partial result.
Result<json::OrderedJson> contract_info(std::string_view document) {
  auto doc = json::read_document<ContractDocument>(document);
  if (!doc) return err("Invalid embedded contract: " + doc.error());
  json::OrderedJson out = json::OrderedJson::object();
  out["schemaVersion"] = doc->schema_version;
  out["app"] = json::OrderedJson{{"productName", doc->app.product_name}, {"identifier", doc->app.identifier}};
  auto commands = json::OrderedJson::array();
  for (const auto& c : doc->commands) commands.push_back(c.name);
  out["commands"] = std::move(commands);
  auto events = json::OrderedJson::array();
  for (const auto& e : doc->events) events.push_back(json::OrderedJson{{"name", e.name}, {"status", e.status}});
  out["events"] = std::move(events);
  out["errorCodes"] = doc->error.codes;
  return out;
}

void register_app_commands(CommandRegistry& registry) {
  registry.bind_sync("app_info", [](CommandContext&, const CommandArgs&) { return Reply::value(app_info()); });
  registry.bind_sync("contract_info", [](CommandContext&, const CommandArgs&) {
    // The embedded text is parsed anew on each call, and a failure to read it reaches the page as
    // an internal error.
    auto info = contract_info(embedded_contract());
    if (!info) return Reply(make_internal_error(info.error()));
    return Reply::value(*info);
  });
}

}  // namespace otl::app
