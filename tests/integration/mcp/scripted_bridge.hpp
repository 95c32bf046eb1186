#pragma once
// A real bridge host (the landed accept loop, connections and token check) on a temporary data
// directory, whose dispatcher records every request and answers it from a script keyed on the
// request, so the tests see exactly what otl-mcp sends and how it reads each answer.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otl/agent/bridge_host.hpp"

namespace otl::mcp::test {

class ScriptedDispatcher;

class ScriptedBridge {
 public:
  explicit ScriptedBridge(const std::filesystem::path& data_dir);
  ~ScriptedBridge();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::string address() const;
  std::string token() const;
  // "method params-as-compact-JSON" of every request so far, in arrival order.
  std::vector<std::string> requests() const;
  // Forwards ("net.open") whose client has left.
  int forwards_left() const;
  // Ends the forward of dest "expire:1" as its TTL would.
  void expire_forward();

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<ScriptedDispatcher> dispatcher_;
  std::unique_ptr<agent::BridgeHost> host_;
};

}  // namespace otl::mcp::test
