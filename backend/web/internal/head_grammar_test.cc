// The grammar of a request's lines, case by case.
#include "web/internal/head_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace web::internal {
namespace {

using namespace std::string_literals;

// Each case checks the verdict and, when the line is accepted, both version digits. Versions such
// as 2.0 and 0.9 parse, because serving them is left to the caller.
TEST(HeadGrammarTest, RequestLines) {
  struct Case {
    std::string line;
    bool ok;
    int major;
    int minor;
  };
  // The refused lines cover a doubled or trailing space, DEL or a tab in the target, a bad version
  // form, a bad method byte and a missing target.
  const Case cases[] = {
      {"GET / HTTP/1.1", true, 1, 1},
      {"GET /a?b=c HTTP/1.0", true, 1, 0},
      {"OPTIONS * HTTP/1.1", true, 1, 1},
      {"GET /\x80\xff HTTP/1.1", true, 1, 1},  // obs-text in a target is passed on
      {"GET / HTTP/1.2", true, 1, 2},
      {"GET / HTTP/2.0", true, 2, 0},
      {"GET / HTTP/0.9", true, 0, 9},
      {"GET  / HTTP/1.1", false, 0, 0},
      {"GET / HTTP/1.1 ", false, 0, 0},
      {"GET /a\x7f HTTP/1.1", false, 0, 0},
      {"GET /a\tb HTTP/1.1", false, 0, 0},
      {"G@T / HTTP/1.1", false, 0, 0},
      {"GET / HTTP/1.10", false, 0, 0},
      {"GET / HTTP/2", false, 0, 0},
      {"GET / HTTP/1,1", false, 0, 0},
      {"GET / HTTP/a.1", false, 0, 0},
      {"GET / http/1.1", false, 0, 0},
      {"GET HTTP/1.1", false, 0, 0},
      {" GET / HTTP/1.1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RequestLine out;
    // ASSERT ends the case on a wrong verdict, before the version fields are read.
    ASSERT_EQ(ParseRequestLine(c.line, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.version_major, c.major);
      EXPECT_EQ(out.version_minor, c.minor);
    }
  }
  // Method and target are views into the line, here a literal that outlives them.
  RequestLine out;
  ASSERT_TRUE(ParseRequestLine("PUT http://h/x HTTP/1.1", &out));
  EXPECT_EQ(out.method, "PUT");
  EXPECT_EQ(out.target, "http://h/x");
}

TEST(HeadGrammarTest, HostValues) {
  // Accepted values cover the empty value, ports, IP literals, percent-encodings and sub-delims.
  // Refused ones cover blanks, gen-delims, short or non-hex percent-encodings, a second colon, bad
  // brackets and non-ASCII bytes.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:3000", true},
      {"localhost:", true},  // port = *DIGIT
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"[v1.fe80::a+en1]", true},
      {"a%20b", true},
      {"a,b", true},  // sub-delims belong to a reg-name
      {"ex_ample.org", true},
      {"a b", false},
      {"a/b", false},
      {"a, b", false},
      {"a?b", false},
      {"a#b", false},
      {"a@b", false},
      {"a%2", false},
      {"a%zz", false},
      {"a:b", false},
      {"a:80:80", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(IsHostValue(value), ok);
  }
}

TEST(HeadGrammarTest, FieldLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    std::string value;
  };
  // Values come back without the blanks around them. The "s" suffix keeps the NUL inside the last
  // line, which a plain literal would cut short.
  const Case cases[] = {
      {"Host: x", true, "Host", "x"},
      {"Host:x", true, "Host", "x"},
      {"A: \t b c \t", true, "A", "b c"},
      {"A:", true, "A", ""},
      {"A: \x80\xff", true, "A", "\x80\xff"},
      {"Host : x", false, "", ""},
      {": x", false, "", ""},
      {"A", false, "", ""},
      {"A(: x", false, "", ""},
      {"A: b\rc", false, "", ""},
      {"A: \x7f", false, "", ""},
      {"A: \x01", false, "", ""},
      {"A: b\0c"s, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view name;
    std::string_view value;
    ASSERT_EQ(ParseFieldLine(c.line, &name, &value), c.ok);
    // Name and value are only compared for lines that were accepted.
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
  }
}

TEST(HeadGrammarTest, TokenLists) {
  // An empty list, empty elements and blanks around commas are all accepted.
  for (std::string_view ok : {"", "close", "a, b", " ,a,, b ,", "keep-alive,\tTE"}) {
    EXPECT_TRUE(IsTokenList(ok)) << ok;
  }
  // Blanks inside an element, other separators and quoted strings are refused.
  for (std::string_view bad : {"a b", "a;b", "\"a\"", "a,b c", "a/b"}) {
    EXPECT_FALSE(IsTokenList(bad)) << bad;
  }
}

TEST(HeadGrammarTest, ChunkExtensions) {
  // Blanks are allowed around ';' and '=', and quoted values may hold escapes and obs-text.
  for (std::string_view ok : {"", ";a", ";a=b", ";a=b;c", "; a = b", ";a=\"q \\\" \\x\"",
                              ";a=\"\x80\"", " ;a", ";a =b"}) {
    EXPECT_TRUE(AreChunkExtensions(ok)) << ok;
  }
  // Refused cases include an empty name or value, trailing blanks or ';', an unclosed quote, and
  // control bytes inside quotes, escaped or not.
  for (std::string_view bad : {";", ";;", ";=b", ";a=", ";a=b c", ";a ", ";a=b ", " ", "a",
                               ";a=\"x", ";a=\"\x01\"", ";a=\"\\\x01\"", ";a=b;"}) {
    EXPECT_FALSE(AreChunkExtensions(bad)) << bad;
  }
}

}  // namespace
}  // namespace web::internal
