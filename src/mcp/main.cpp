// otl-mcp: the MCP server an agent host starts as a child process.
#include "otl/core/program.hpp"
#include "otl/mcp/server.hpp"

int main(int argc, char** argv) {
  otl::begin_program();
  return otl::end_program(otl::mcp::run_mcp_main(argc, argv));
}
