/*
 * Covers the pure parts of sending: cleaning a target file name, joining and normalizing remote
 * paths, suggesting a free name, and the JSON forms of decisions, plans and batch results. No
 * connection or station is needed, because the functions take strings or records and return a
 * value or a coded failure text. The tables hold that text in full, so code and message are both
 * pinned.
 */
#include "otl/transfer/send.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "otl/core/json.hpp"
#include "otl/transfer/paths.hpp"

namespace otl::transfer {
namespace {

// The name rules of a send target, as a table: an answer, or the coded refusal.
TEST(SendNames, TargetFileNames) {
  struct Case {
    std::string input;
    std::string answer;  // the name, or the failure text
    bool ok;
  };
  // 193 letters and 7 characters of extension make 200. Only the last extension survives the cut,
  // so the result is 117 letters and ".gz", 120 in all.
  const std::string long_name = std::string(200 - 7, 'x') + ".tar.gz";
  // Blanks are trimmed before the empty test, so "   " is refused while ". . ." passes it and is
  // cleaned to "file". A separator is an error here, whereas the cache name cleaner would keep the
  // last component. The NUL case gives its length, since a plain literal would end at "a".
  const Case cases[] = {
      {"  report.pdf\t", "report.pdf", true},
      {"CON.txt", "_CON.txt", true},
      {". . .", "file", true},
      {long_name, std::string(120 - 3, 'x') + ".gz", true},
      {"   ", "EINVAL: Target file name must not be empty", false},
      {std::string("a\0b", 3), "EINVAL: Target file name must not contain a NUL byte", false},
      {"a/b", "EINVAL: Target file name must not contain a path separator", false},
      {"a\\b", "EINVAL: Target file name must not contain a path separator", false},
  };
  for (const auto& c : cases) {
    auto r = validate_target_file_name(c.input);
    // Has to stop the test on a mismatch, because the next line reads the value or the error
    // according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? *r : r.error(), c.answer) << c.input;
  }
  EXPECT_EQ(validate_target_file_name(long_name)->size(), 120u);
}

TEST(SendNames, JoinSuggestAndSiblings) {
  // Trailing slashes are dropped before the single joining slash is put in, and the root does not
  // become "//a.txt".
  EXPECT_EQ(join_remote_path("/", "a.txt"), "/a.txt");
  EXPECT_EQ(join_remote_path("/srv/in//", "a.txt"), "/srv/in/a.txt");
  EXPECT_EQ(join_remote_path("/srv", "a.txt"), "/srv/a.txt");

  // The number goes before the last extension only, so "a.tar.gz" gives "a.tar (2).gz". A leading
  // dot starts a name and not an extension, which is why ".bashrc" gets its number at the end.
  EXPECT_EQ(suggest_unique_name("report.pdf", 3), "report (3).pdf");
  EXPECT_EQ(suggest_unique_name(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(suggest_unique_name("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(suggest_unique_name("plain", 500), "plain (500)");

  // The temporary name takes the place of the last component, so it lies in the target's own
  // directory. It is made from the prefix and the job id, without the target's name. A path with
  // no slash is treated as lying in the root.
  EXPECT_EQ(sibling_temp_path("/srv/in/a.txt", ".otl-part-", "job-1-2"), "/srv/in/.otl-part-job-1-2");
  EXPECT_EQ(sibling_temp_path("/a.txt", ".otl-bak-", "job-1-2"), "/.otl-bak-job-1-2");
  EXPECT_EQ(sibling_temp_path("a.txt", ".otl-bak-", "job-1-2"), "/.otl-bak-job-1-2");
}

TEST(SendNames, TargetDirectories) {
  struct Case {
    std::string input;
    std::string answer;
  };
  // Empty and "." components are dropped, so "//./" comes down to "/". A ".." is refused and not
  // resolved: "/srv/../etc" never turns into "/etc".
  const Case cases[] = {
      {"  /srv//data/./in/ ", "/srv/data/in"},
      {"/", "/"},
      {"//./", "/"},
      {"", "EINVAL: Remote target directory must not be empty"},
      {" \t", "EINVAL: Remote target directory must not be empty"},
      {std::string("/a\0", 3), "EINVAL: Remote path must not contain a NUL byte"},
      {"srv/data", "EINVAL: Remote target directory must be an absolute POSIX path"},
      {"/srv/../etc", "EINVAL: Refusing a remote path that contains a '..' component"},
  };
  for (const auto& c : cases) {
    auto r = normalize_target_dir(c.input);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer) << c.input;
  }
}

// The decisions are read strictly, so a malformed one never reaches the execute body.
TEST(SendRecords, DecisionReaderAndPlanForm) {
  // The unknown key "other" is skipped, and an absent newName stays unset instead of becoming an
  // empty string.
  auto good = json::read_document<std::vector<SendDecision>>(
      R"([{"entryId":"e1","action":"rename","newName":"x.txt","other":1},{"entryId":"e2","action":"skip"}])");
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].action, SendAction::rename);
  EXPECT_EQ((*good)[0].new_name, "x.txt");
  EXPECT_FALSE((*good)[1].new_name);

  // In turn: no entryId, no action, a repeated action, an unknown action, and an array in place of
  // an object. One bad item fails the whole list, so no part of it can be acted on.
  for (const char* bad :
       {R"([{"action":"skip"}])", R"([{"entryId":"e1"}])", R"([{"entryId":"e1","action":"skip","action":"overwrite"}])",
        R"([{"entryId":"e1","action":"replace"}])", R"([["e1","skip"]])"}) {
    EXPECT_FALSE(json::read_document<std::vector<SendDecision>>(bad).ok()) << bad;
  }

  // The last value, 77, does not appear in the text below: the plan holds it, but the writer
  // leaves it out.
  SendPlan plan{"plan-1-1", "c1", "/in", {}, 77};
  plan.items.push_back({"e1", "a.txt", 5, "/in/a.txt", false, std::nullopt, "a (1).txt", true});
  plan.items.push_back({"e2", "d", 0, "/in/d", true, std::string("dir"), "d (2)", false});
  // The raw strings need the delimiter j because the suggested name "d (2)" contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(to_ordered_json(plan).dump(),
            R"j({"planId":"plan-1-1","connectionId":"c1","targetDir":"/in","items":[)j"
            R"j({"entryId":"e1","name":"a.txt","size":5,"targetPath":"/in/a.txt","exists":false,"kind":null,)j"
            R"j("suggestedName":"a (1).txt","overwriteAllowed":true},)j"
            R"j({"entryId":"e2","name":"d","size":0,"targetPath":"/in/d","exists":true,"kind":"dir",)j"
            R"j("suggestedName":"d (2)","overwriteAllowed":false}]})j");
  EXPECT_EQ(to_ordered_json(SendBatchResult{"batch-1-2", {"job-1-3"}}).dump(),
            R"({"batchId":"batch-1-2","jobIds":["job-1-3"]})");
}

}  // namespace
}  // namespace otl::transfer
