// Creates one task record under the directory given and prints the record's id.
#include <cstdio>

#include "otl/agent_files/task_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  otl::agent::FileTaskStore store(argv[1]);
  auto record = store.create_task_record({.host_id = "conn-1", .host = "h", .command = "true"});
  if (!record) {
    std::fprintf(stderr, "%s\n", record.error().c_str());
    return 1;
  }
  std::printf("%s\n", record->id.c_str());
  return 0;
}
