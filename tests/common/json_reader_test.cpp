#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/json_reader_check.hpp"

namespace tarvex::json {
namespace {

// Texts where a forward reader easily parts from the parser: each must be
// accepted or refused alike, read alike, and refused with the same words.
TEST(JsonReader, AgreesWithTheParser) {
  const std::vector<std::string> texts = {
      // Values and white space.
      "null", " true ", "false", "0", "-0", "-0.0", "12", "-12", "1.5", "1e2", "1E+2", "1e-2", "2.5e-400", "1e400",
      "-1e400", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "0.1", "1.7976931348623157e308", "4.9e-324", "\t\r\n [ ] \n",
      // Numbers the grammar refuses.
      "01", "-", "1.", ".5", "1e", "1e+", "+1", "0x10", "1.5.2", "--1", "NaN", "Infinity",
      // Texts.
      R"("")", R"("abc")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u4e2d")", R"("\ud83d\ude00")",
      R"("\u0000")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u12")", R"("\uZZZZ")",
      R"("\q")", "\"a\x01\"", "\"a\x7f\"", "\"unterminated", "\"\xe4\xb8\xad\"", "\"\xff\"", "\"a\xe4\xb8\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"", "\xff", "[\"ok\", \xff]",
      // Containers.
      "[]", "[1,2,3]", "[1,]", "[,1]", "[1 2]", "[", "]", "[[[]]]", "{}", R"({"a":1})", R"({"a":1,"a":2})",
      R"({"a":1,})", R"({,"a":1})", R"({"a" 1})", R"({"a":})", R"({a:1})", R"({"a":1 "b":2})", R"({"b":[1,{"c":null}],"a":"x"})",
      R"({"\u0061":1,"a":2})", "{", "}",
      // Literals and what follows the value.
      "nul", "nulll", "tru", "True", "[true,false,null]", "1 2", "{} x", "[] ]", "",
      // Byte order mark, NUL, depth.
      "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "\xEF\xBB\xBF", std::string("[1,\0]", 5), std::string(256, '[') + std::string(256, ']'),
      std::string(257, '[') + std::string(257, ']'), "[" + std::string(300, '[') + "x",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(testing::ReaderDisagrees(text), "") << text;
  }
}

// Documents broken and bent at random, byte by byte, from a few sound ones:
// the reader and the parser still agree on each.
TEST(JsonReader, AgreesOnMutatedDocuments) {
  const std::vector<std::string> seeds = {
      R"([{"id":"m1","device":{"settings":{"tenantId":" t1 ","token":"x\u00e9"},"tags":[{"id":"t","fixed":2.0,)"
      R"("range":{"minValue":-1e2,"active":"boundary"}}]},"devices":[{"id":"n1","name":null},null,{"id":"n2"}]}])",
      R"({"a":[1,-0,0.5,1e-7,18446744073709551616,true,false,null,"\ud83d\ude00\n"],"b":{"c":{}},"A":[]})",
      "[\"\xe4\xb8\xad\", \"\\\"\\\\\", 12345678901234567890, -9223372036854775808]",
  };
  std::string alphabet = "{}[]\":,\\ \t\n01-+.eEtrufalsnu\xff\xe4";
  alphabet.push_back('\0');
  std::mt19937 rng(20261218);
  for (int i = 0; i < 30000; ++i) {
    std::string text = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
        default: text.erase(at, 1 + rng() % 4); break;
      }
    }
    const std::string disagreement = testing::ReaderDisagrees(text);
    ASSERT_EQ(disagreement, "") << ::testing::PrintToString(text);
  }
}

// A value passed over unchecked and read later from its mark: the way a
// decoder reads a member that depends on members after it.
TEST(JsonReader, MarkAndSeek) {
  const std::string text = R"({"devices":[{"id":"a\"]"},{"id":"b"}],"device":{"x":1}})";
  Reader r(text);
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "devices");
  const Reader::Mark devices = r.Here();
  ASSERT_TRUE(r.SkipUnchecked());
  ASSERT_TRUE(r.NextMember(key));
  EXPECT_EQ(key, "device");
  ASSERT_TRUE(r.Skip());
  EXPECT_FALSE(r.NextMember(key));
  const Reader::Mark after = r.Here();

  r.Seek(devices);
  ASSERT_TRUE(r.BeginArray());
  std::vector<std::string> ids;
  while (r.NextElement()) {
    ASSERT_TRUE(r.BeginObject());
    while (r.NextMember(key)) {
      std::string id;
      ASSERT_TRUE(r.Text(id));
      ids.push_back(id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a\"]", "b"}));
  r.Seek(after);
  EXPECT_TRUE(r.End());
}

// The record rules' choice of member, made as the members come.
TEST(JsonReader, MemberChoice) {
  static constexpr std::string_view keys[] = {"productId", "id"};
  struct Case {
    std::vector<std::string> members;
    std::vector<int> want;  // the field each member is read into, -1 skipped
  } cases[] = {
      {{"productId", "PRODUCTID"}, {0, -1}},           // exact preferred, whatever the order
      {{"PRODUCTID", "productId"}, {0, 0}},            // the exact one replaces the folded one
      {{"productID", "PRODUCTID"}, {0, -1}},           // of folded ones the greatest in byte order
      {{"PRODUCTID", "productID"}, {0, 0}},
      {{"id", "id"}, {1, 1}},                          // equal names: the last
      {{"ID", "ID"}, {1, 1}},
      {{"other", "iD", "Id"}, {-1, 1, -1}},
  };
  for (const Case& c : cases) {
    MemberChoice choice(keys);
    std::vector<int> got;
    for (const std::string& m : c.members) got.push_back(choice.Field(m));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.members);
  }
}

}  // namespace
}  // namespace tarvex::json
