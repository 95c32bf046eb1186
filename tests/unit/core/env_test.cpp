/*
 * Puts each table value in turn into one environment variable, or removes the variable for a null
 * value, and checks what read_env_nonempty returns. The variable is removed at the end so that
 * later tests do not see it.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "otl/core/env.hpp"

namespace {

TEST(ReadEnvNonempty, BlankOrNotUtf8CountsAsUnsetAndValuesAreTrimmed) {
  const char* name = "OTL_AGENT_TEST_VARIABLE";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},  // U+3000 is white space too
      {"  /data dir\t", "/data dir"},
      {"\xe3\x80\x80tok\xe3\x80\x80", "tok"},
      {"ok\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv(name, c.value, 1);
    else ::unsetenv(name);
    // A null pointer must not be streamed as text, hence the placeholder.
    EXPECT_EQ(otl::read_env_nonempty(name), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(name);
}

}  // namespace
