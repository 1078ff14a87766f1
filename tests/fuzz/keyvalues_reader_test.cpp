#include "keyvalues_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyValuesReader, ReadsSectionsValuesAndComments) {
  std::vector<keyvalues_node> nodes;
  std::string err;
  ASSERT_TRUE(
      read_keyvalues("\"a\"\n{\n\t// note \"x\n\t\"k\"\t\"v w\"\n\t\"s\" { }\n}", &nodes, &err))
      << err;
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ("a", nodes[0].key);
  ASSERT_EQ(2u, nodes[0].children.size());
  EXPECT_EQ("v w", nodes[0].children[0].value);
  EXPECT_TRUE(nodes[0].children[1].is_section);
}

TEST(KeyValuesReader, RejectsBrokenStructure) {
  const char* broken[] = {
      "\"a\" {",                  // unclosed brace
      "\"a\" \"b\" }",            // stray brace
      "\"a\" \"b\"\"c\"",         // key without a value
      "\"a\" \"b",                // unclosed quote
      "\"a\" \"b\nc\"",           // a quote that runs past its line
      "\"a\" { \"k\" v }",        // unquoted token
      "\"a\" { \"k\" \"v\"\" }",  // stray quote
  };
  for (const char* text : broken) {
    std::vector<keyvalues_node> nodes;
    std::string err;
    EXPECT_FALSE(read_keyvalues(text, &nodes, &err)) << text;
  }
}

}  // namespace
