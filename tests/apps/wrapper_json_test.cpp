// The JSON body that /app/wrapper saves: the record reader on its own, and a
// body nested far deeper than any recursion survives, against the real agent.
#include "apps/wrapper_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_env.h"

using namespace zel::apps::testing;
using zel::apps::readWrapperJSON;

namespace {

std::string nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

}  // namespace

TEST(WrapperJSON, ReadsTheContentMember) {
  const std::optional<std::string> refused;
  struct Case {
    std::string body;
    std::optional<std::string> content;
  } cases[] = {
      {R"({"content":"a"})", "a"},
      {R"(  {"CONTENT":"a"} trailing [ junk)", "a"},
      {R"({"content":"a"}{"content":"b"})", "a"},
      {R"({"x":{"content":"inner"},"content":"outer"})", "outer"},
      {R"({"x":{"content":5},"y":["content"]})", ""},
      {R"({"content":"a","Content":"b","content":"c"})", "c"},  // the later member wins
      {R"({"content":"a","content":null})", "a"},                // null leaves it as it was
      {R"({"contents":"a","conten":"b","cONTENt":"c"})", "c"},
      {R"({"content":"\u00e9\ud83d\ude00\r\n"})", "\u00e9\U0001F600\r\n"},
      {R"({})", ""},
      {R"(null)", ""},
      {R"({"content":null})", ""},
      {R"({"content":"a","content":1})", refused},
      {R"({"content":{}})", refused},
      {R"({"content":[]})", refused},
      {R"({"content":true})", refused},
      {R"("content")", refused},
      {R"(["content","a"])", refused},
      {R"(12)", refused},
      {R"({"content":"a")", refused},
      {R"({"content":"a",})", refused},
      {"{\"content\":\"\xff\"}", refused},
      {"", refused},
      {"   ", refused},
      {nested(100000, "[", "]", "1"), refused},
      {"{\"a\":" + nested(200000, "[", "]", "1") + ",\"content\":\"deep\"}", "deep"},
      {"{\"a\":" + nested(150000, "{\"b\":", "}", "1") + ",\"content\":\"deep\"}", "deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(readWrapperJSON(c.body), c.content) << c.body.substr(0, 80);
}

// A member nested a few hundred thousand deep, then the content: the agent saves
// it and keeps serving (a parsed tree of that depth used to be copied
// recursively and overflow the stack).
TEST(WrapperJSON, DeepNestingThroughTheRoute) {
  AppEnv env;
  env.tree.addApp("foo");
  for (const auto& inner : {nested(300000, "[", "]", "1"), nested(150000, "{\"b\":", "}", "1")}) {
    const auto body = "{\"a\":" + inner + ",\"content\":\"#!/bin/sh\\n\"}";
    ASSERT_LE(body.size(), 1u << 20);
    auto r = http("POST", env.url("/app/wrapper?appname=foo"), body);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(readFile(env.apps("foo/AppRun.wrapper")), "#!/bin/sh\n");
    ASSERT_TRUE(env.agent->running());
  }
}
