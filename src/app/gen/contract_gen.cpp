// Build-time generator: reads the command table (commands.json) and writes the three things
// that must never drift apart: the C++ command table, the contract document the program
// embeds, and the page's copy of that document.
//   contract_gen <commands.json> <command_table.inc> <contract_document.inc> <contract.generated.js>
#include <cctype>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

std::string kind_enum(const std::string& kind, std::string& record) {
  record.clear();
  if (kind == "string") return "string";
  if (kind == "string?") return "opt_string";
  if (kind == "bool") return "boolean";
  if (kind == "bool?") return "opt_boolean";
  if (kind == "u16") return "u16";
  if (kind == "u32") return "u32";
  if (kind == "u32?") return "opt_u32";
  if (kind == "u64") return "u64";
  if (kind == "u64?") return "opt_u64";
  if (kind == "string[]") return "string_list";
  if (kind == "json") return "json";
  if (kind == "channel") return "channel";
  // A named record, or a list of them: an identifier starting with an upper-case letter.
  std::string name = kind;
  bool list = name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0;
  if (list) name.resize(name.size() - 2);
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') throw std::runtime_error("unknown argument kind " + kind);
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) throw std::runtime_error("unknown argument kind " + kind);
  }
  record = name;
  return list ? "record_list" : "record";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: contract_gen <commands.json> <table.inc> <document.inc> <contract.js>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    ordered_json source = ordered_json::parse(buf.str());

    std::ostringstream table;
    table << "// Generated from src/app/commands.json; do not edit.\n";
    table << "inline constexpr std::string_view kProductName = "
          << cpp_string(source.at("app").at("productName").get<std::string>()) << ";\n";
    table << "inline constexpr std::string_view kAppIdentifierFromContract = "
          << cpp_string(source.at("app").at("identifier").get<std::string>()) << ";\n";
    table << "namespace table_detail {\n";
    std::ostringstream rows;
    std::set<std::string> names;
    ordered_json document = source;
    std::size_t index = 0;
    for (auto& cmd : document.at("commands")) {
      const std::string name = cmd.at("name").get<std::string>();
      if (!names.insert(name).second) throw std::runtime_error("duplicate command " + name);
      const std::string mode = cmd.at("mode").get<std::string>();
      if (mode != "sync" && mode != "async") throw std::runtime_error("bad mode for " + name);
      std::string args_ref = "{}";
      if (!cmd.at("args").empty()) {
        table << "inline constexpr ArgSpec args_" << index << "[] = {";
        std::set<std::string> keys;
        for (const auto& arg : cmd.at("args")) {
          std::string text = arg.get<std::string>();
          auto blank = text.find(' ');
          if (blank == std::string::npos) throw std::runtime_error("bad argument " + text + " of " + name);
          std::string key = text.substr(0, blank), kind = text.substr(blank + 1), record;
          if (!keys.insert(key).second) throw std::runtime_error("duplicate key " + key + " of " + name);
          std::string kind_id = kind_enum(kind, record);
          table << "{" << cpp_string(key) << ", ArgKind::" << kind_id << ", " << cpp_string(record) << "}, ";
        }
        table << "};\n";
        args_ref = "table_detail::args_" + std::to_string(index);
      }
      std::string sensitive_ref = "{}";
      if (!cmd.at("sensitiveInputs").empty()) {
        table << "inline constexpr std::string_view sensitive_" << index << "[] = {";
        for (const auto& s : cmd.at("sensitiveInputs")) table << cpp_string(s.get<std::string>()) << ", ";
        table << "};\n";
        sensitive_ref = "table_detail::sensitive_" + std::to_string(index);
      }
      // "state": false marks the commands that do not need the application state.
      const bool takes_state = cmd.value("state", true);
      rows << "    {" << cpp_string(name) << ", " << cpp_string(cmd.at("domain").get<std::string>())
           << ", CommandMode::" << mode << ", " << args_ref << ", " << sensitive_ref << ", "
           << (takes_state ? "true" : "false") << "},\n";
      // The embedded document carries the contract's four keys of a command only.
      cmd.erase("mode");
      cmd.erase("args");
      cmd.erase("state");
      ++index;
    }
    table << "}  // namespace table_detail\n";
    table << "inline constexpr CommandSpec kCommandTable[] = {\n" << rows.str() << "};\n";
    write_file(argv[2], table.str());

    const std::string doc_text = document.dump(2);
    const std::string delim = "otl_contract";
    if (doc_text.find(")" + delim + "\"") != std::string::npos) throw std::runtime_error("delimiter clash");
    write_file(argv[3], "// Generated from src/app/commands.json; do not edit.\ninline constexpr std::string_view "
                        "kEmbeddedContract = R\"" + delim + "(" + doc_text + "\n)" + delim + "\";\n");

    std::string js = "// Generated from src/app/commands.json; do not edit.\n"
                     "// The page's snapshot of the command contract, value for value the document the\n"
                     "// program embeds.\n"
                     "(function () {\n"
                     "  \"use strict\";\n"
                     "  const freeze = (value) => {\n"
                     "    if (value && typeof value === \"object\") {\n"
                     "      Object.values(value).forEach(freeze);\n"
                     "      Object.freeze(value);\n"
                     "    }\n"
                     "    return value;\n"
                     "  };\n"
                     "  globalThis.OTL_VANTLE_CONTRACT = freeze(" + doc_text + ");\n"
                     "})();\n";
    write_file(argv[4], js);
  } catch (const std::exception& e) {
    std::cerr << "contract_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
