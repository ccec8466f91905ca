/*
 * Tests the YAML layer on its own: parsing text into a Document, reading and changing its nodes,
 * and emitting them again. The central check is the round trip, in which a document is emitted,
 * parsed again and compared for meaning, and the second emission must equal the first. Around it
 * stand tests for type resolution, key order, tags, aliases and merge keys. The last part covers
 * refusals, where input that is malformed, too deep or too large once aliases are expanded must
 * give an error message and not a document.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "core/profile/yaml/emit.hpp"
#include "core/profile/yaml/parse.hpp"

namespace norvel::yaml {
namespace {

using namespace std::string_view_literals;

// Callers pass temporary strings, so the Document must remain usable after the text is gone. On
// failure an empty Document is returned and the test continues.
Document parse_ok(std::string_view text, ParseOptions options = {}) {
  auto doc = parse(text, options);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message) << "\n" << text;
  return doc ? std::move(*doc) : Document{};
}

std::string emit_ok(const Node& node) {
  auto text = emit(node);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? *text : std::string{};
}

// Success becomes the marker "(parsed)", so one string comparison covers both outcomes and a
// search for an expected message fails visibly when the input was accepted.
std::string parse_error(std::string_view text) {
  auto doc = parse(text);
  return doc ? std::string("(parsed)") : doc.error().message;
}

// Emits the document, reads the output back and checks that nothing
// changed meaning; returns the re-read document.
Document round_trip(const Document& doc) {
  std::string text = emit_ok(doc.root());
  Document again = parse_ok(text);
  EXPECT_TRUE(equivalent(doc.root(), again.root())) << text;
  // The first emission may change a style, for example single to double quotes around a tab. After
  // that the text must be stable, or a profile would keep changing each time it is read and
  // written.
  EXPECT_EQ(emit_ok(again.root()), text) << "a second round trip changed the text";
  return again;
}

struct ScalarCase {
  std::string_view name;
  std::string_view yaml;  // the value as written after "v: " (or on the lines below)
  // The content after quotes and escapes are resolved. Plain numbers keep their spelling, so 0x1F
  // stays 0x1F and is not turned into 31.
  std::string_view text;
  ValueType type;
  ScalarStyle style;  // the style the output keeps
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ScalarCase. It makes a failing parameter show its name.
void PrintTo(const ScalarCase& c, std::ostream* out) {
  *out << c.name;
}

// Passwords, ids and names that lose their meaning when a writer re-quotes
// or unquotes them, and texts that force a particular style.
class ScalarRoundTrip : public ::testing::TestWithParam<ScalarCase> {};

// Text and type are checked both after the first parse and after the round trip, which tells a
// parser error from an emitter error. Style is checked only at the end, because some cases are
// expected to change it.
TEST_P(ScalarRoundTrip, KeepsTextTypeAndStyle) {
  const ScalarCase& c = GetParam();
  // The newline added here matters for block scalars: with "|+" the case text ends in one line
  // break, this adds an empty line, and keeping it gives "keep" followed by two line breaks.
  Document doc = parse_ok("v: " + std::string(c.yaml) + "\n");
  const Node* value = doc.root().find("v");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->text(), c.text);
  EXPECT_EQ(value->type(), c.type);

  Document again = round_trip(doc);
  const Node* reread = again.root().find("v");
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->text(), c.text);
  EXPECT_EQ(reread->type(), c.type);
  EXPECT_EQ(reread->style(), c.style) << emit_ok(doc.root());
}

// Some expectations need working out. In MultiLinePlain one blank line between the parts folds to
// a single line break, and the result needs double quotes. In LiteralIndentIndicator the 2 fixes
// the indentation at two columns, so the first line keeps two of its four spaces. The sv suffix on
// the escape case keeps the final NUL, where a plain literal would end before it.
INSTANTIATE_TEST_SUITE_P(
    Yaml, ScalarRoundTrip,
    ::testing::Values(
        ScalarCase{"QuotedLeadingZero", R"("0123")", "0123", ValueType::String,
                   ScalarStyle::DoubleQuoted},
        ScalarCase{"QuotedTrue", "'true'", "true", ValueType::String, ScalarStyle::SingleQuoted},
        ScalarCase{"QuotedExponent", R"("1e3")", "1e3", ValueType::String,
                   ScalarStyle::DoubleQuoted},
        ScalarCase{"QuotedNull", "'null'", "null", ValueType::String, ScalarStyle::SingleQuoted},
        ScalarCase{"StrTaggedNumber", "!!str 12", "12", ValueType::String, ScalarStyle::Plain},
        ScalarCase{"EmojiName", "\"🇭🇰 香港 01\"", "🇭🇰 香港 01", ValueType::String,
                   ScalarStyle::DoubleQuoted},
        ScalarCase{"CjkName", "日本 東京 02", "日本 東京 02", ValueType::String,
                   ScalarStyle::Plain},
        ScalarCase{"PlainLeadingZeroIsInt", "0123", "0123", ValueType::Int, ScalarStyle::Plain},
        ScalarCase{"PlainHex", "0x1F", "0x1F", ValueType::Int, ScalarStyle::Plain},
        ScalarCase{"PlainExponent", "1e3", "1e3", ValueType::Float, ScalarStyle::Plain},
        ScalarCase{"PlainNegativeInfinity", "-.inf", "-.inf", ValueType::Float, ScalarStyle::Plain},
        ScalarCase{"Tilde", "~", "~", ValueType::Null, ScalarStyle::Plain},
        ScalarCase{"Empty", "", "", ValueType::Null, ScalarStyle::Plain},
        ScalarCase{"UpperTrue", "TRUE", "TRUE", ValueType::Bool, ScalarStyle::Plain},
        ScalarCase{"PlainYes", "yes", "yes", ValueType::String, ScalarStyle::Plain},
        ScalarCase{"EmptySingleQuoted", "''", "", ValueType::String, ScalarStyle::SingleQuoted},
        ScalarCase{"SingleQuotedIndicators", "'it''s: # x'", "it's: # x", ValueType::String,
                   ScalarStyle::SingleQuoted},
        ScalarCase{"PaddedDoubleQuoted", R"("  padded  ")", "  padded  ", ValueType::String,
                   ScalarStyle::DoubleQuoted},
        // Texts a style cannot carry are double-quoted, keeping the meaning.
        ScalarCase{"TabForcesDoubleQuotes", "'tab\there'", "tab\there", ValueType::String,
                   ScalarStyle::DoubleQuoted},
        ScalarCase{"MultiLinePlain", "a\n\n  b", "a\nb", ValueType::String,
                   ScalarStyle::DoubleQuoted},
        ScalarCase{"EscapesOnlyDoubleQuotesCarry", R"("nel\x85 ls\u2028 bom\uFEFF nul\0")",
                   "nel\u0085 ls\u2028 bom\uFEFF nul\0"sv, ValueType::String,
                   ScalarStyle::DoubleQuoted},
        ScalarCase{"LiteralKeep", "|+\n  keep\n", "keep\n\n", ValueType::String,
                   ScalarStyle::Literal},
        ScalarCase{"LiteralIndentIndicator", "|2-\n    indented\n  last", "  indented\nlast",
                   ValueType::String, ScalarStyle::Literal},
        ScalarCase{"FoldedParagraphs", ">\n  folded\n  words\n\n  para\n   more\n",
                   "folded words\npara\n more\n", ValueType::String, ScalarStyle::Folded},
        ScalarCase{"LiteralTrailingSpace", "|\n  trailing space \n", "trailing space \n",
                   ValueType::String, ScalarStyle::DoubleQuoted}),
    [](const ::testing::TestParamInfo<ScalarCase>& param) {
      // GoogleTest accepts only letters, digits and underscores in these names and requires them
      // to be unique, so a new case needs a name of that kind.
      return std::string(param.param.name);
    });

// Underscores, colons and a bare 0x do not make a number under this schema, so such texts stay
// strings. Type and value are separate questions: a text can have the form of an integer and still
// have no value that fits.
TEST(YamlModel, PlainScalarsResolveByTheCoreSchema) {
  struct Case {
    std::string_view text;
    ValueType type;
  };
  for (const Case& c :
       {Case{"0o17", ValueType::Int}, Case{"+12", ValueType::Int}, Case{"-0", ValueType::Int},
        Case{".5", ValueType::Float}, Case{"1.", ValueType::Float}, Case{".NaN", ValueType::Float},
        Case{"1_000", ValueType::String}, Case{"12:30", ValueType::String},
        Case{"0x", ValueType::String}, Case{"Null", ValueType::Null},
        Case{"false", ValueType::Bool}, Case{"e3", ValueType::String}}) {
    EXPECT_EQ(resolve_plain(c.text), c.type) << c.text;
  }
  // The value of c is 2^63, one more than a signed 64-bit integer can hold. It keeps the type Int,
  // but reading it gives nothing instead of a wrapped or clamped number.
  Document doc = parse_ok("a: 0o17\nb: 0x1F\nc: 9223372036854775808\nd: 2.5\ne: '7'\n");
  EXPECT_EQ(doc.root().find("a")->as_int(), 15);
  EXPECT_EQ(doc.root().find("b")->as_int(), 31);
  EXPECT_EQ(doc.root().find("c")->type(), ValueType::Int);
  EXPECT_EQ(doc.root().find("c")->as_int(), std::nullopt) << "out of range";
  EXPECT_EQ(doc.root().find("d")->as_double(), 2.5);
  EXPECT_EQ(doc.root().find("d")->as_int(), std::nullopt);
  EXPECT_EQ(doc.root().find("e")->as_int(), std::nullopt) << "a quoted number is text";
  EXPECT_EQ(doc.root().find("e")->as_string(), "7");
}

// Flow collections are rewritten in block form, except empty ones, which have no block form and
// stay {} and []. The lone dash must gain quotes, since it would otherwise read as a sequence
// entry. A missing value and a tilde are both null, yet each keeps its own spelling.
TEST(YamlModel, WritesBlockStyleWithUnicodeUnescaped) {
  Document doc = parse_ok(
      "flow: {name: \"🇯🇵 日本\", list: [1, -, [a, b], {}, []], empty: }\n"
      "seq:\n- - x\n  - y\n- k: v\n  k2: ~\n- ''\n-\n");
  EXPECT_EQ(emit_ok(doc.root()),
            "flow:\n"
            "  name: \"🇯🇵 日本\"\n"
            "  list:\n"
            "    - 1\n"
            "    - \"-\"\n"
            "    - - a\n"
            "      - b\n"
            "    - {}\n"
            "    - []\n"
            "  empty:\n"
            "seq:\n"
            "  - - x\n"
            "    - y\n"
            "  - k: v\n"
            "    k2: ~\n"
            "  - ''\n"
            "  -\n");
}

// A tag handle is resolved to the full tag while parsing, with %20 decoded to a space, so the %TAG
// line is not needed to understand a node. The lone exclamation mark makes 12 a string. The last
// key starts with three dashes but is no document marker, because no space or line break follows
// them.
TEST(YamlModel, TagsAndAwkwardKeysSurviveARoundTrip) {
  Document doc = parse_ok(
      "%TAG !e! tag:example.com,2000:app/\n---\n"
      "local: !point {x: 1}\n"
      "handle: !e!thing%20one value\n"
      "verbatim: !<tag:example.com,2000:x> 3\n"
      "nonspecific: ! 12\n"
      "map: !!omap [a, b]\n"
      "\"key: with colon\": 1\n"
      "? [complex, key]\n: 2\n"
      "? \n: null key\n"
      "'#not a comment': 3\n"
      "---x: 4\n");
  round_trip(doc);
  EXPECT_EQ(doc.root().find("handle")->tag(), "tag:example.com,2000:app/thing one");
  EXPECT_EQ(doc.root().find("nonspecific")->type(), ValueType::String);

  // Keys beyond the simple-key length limit are written in the explicit form.
  std::string long_key(3000, 'k');
  // YAML limits a simple key to 1024 characters. The second key has only 600, but each tab takes
  // two once it is escaped, so the written length of about 1200 is what has to be measured.
  round_trip(parse_ok("? " + long_key + "\n: v\n? \"" + std::string(600, '\t') + "\"\n: w\n"));
}

// Replacing must leave the key at index 1 and the size unchanged, and only the unknown key d makes
// the mapping grow. The last two checks show how string() differs from plain text: it adds quotes
// to 0123, which would otherwise read as an integer, and leaves harmless words alone.
TEST(YamlModel, MappingSetReplacesInPlaceAndAppendsNewKeys) {
  Document doc = parse_ok("a: 1\nb: 2\nc: 3\n");
  Node& root = doc.root();
  root.set(doc.scalar("b"), doc.string("two"));
  root.set(doc.scalar("d"), doc.scalar("4"));
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root.key_at(1).text(), "b");
  EXPECT_EQ(root.value_at(1).text(), "two");
  EXPECT_EQ(root.key_at(3).text(), "d");
  EXPECT_EQ(doc.string("0123").style(), ScalarStyle::DoubleQuoted);
  EXPECT_EQ(doc.string("plain words").style(), ScalarStyle::Plain);
}

// Keys are compared by content, so the quoted 'b' replaces the value of the plain b, and the key
// keeps its first spelling. The second half repeats the rule with 40 keys: k7 is given again at
// the end, the size stays 40 and index 7 holds the new value.
TEST(YamlModel, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  Document doc = parse_ok("a: 1\nb: 2\na: 3\n'b': 4\nc: 5\n");
  EXPECT_EQ(emit_ok(doc.root()), "a: 3\nb: 4\nc: 5\n");
  std::string many;
  for (int i = 0; i < 40; ++i) many += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  Document big = parse_ok(many + "k7: last\n");
  EXPECT_EQ(big.root().size(), 40u);
  EXPECT_EQ(big.root().value_at(7).text(), "last");
}

// With the option set, merged keys take the place of the merge key, and a key the mapping has
// itself is left out of the merge. So port appears once, as 3 and after name, although both
// sources offer one. A merge key whose value is no mapping, like 5, remains an ordinary key.
TEST(YamlModel, AliasesBecomeCopiesAndMergeKeysResolveOnRequest) {
  std::string_view text =
      "base: &base {type: ss, port: 1, cipher: x}\n"
      "extra: &extra {udp: true, port: 2}\n"
      "node:\n  <<: [*base, *extra]\n  name: a\n  port: 3\n"
      "copy: *base\n";

  Document kept = parse_ok(text);
  EXPECT_TRUE(equivalent(*kept.root().find("copy"), *kept.root().find("base")));
  ASSERT_NE(kept.root().find("node")->find("<<"), nullptr) << "an ordinary key by default";

  Document merged = parse_ok(text, {.resolve_merge_keys = true});
  EXPECT_EQ(emit_ok(*merged.root().find("node")),
            "type: ss\ncipher: x\nudp: true\nname: a\nport: 3\n");
  Document not_mergeable = parse_ok("a:\n  <<: 5\n  b: 1\n", {.resolve_merge_keys = true});
  EXPECT_NE(not_mergeable.root().find("a")->find("<<"), nullptr);
}

// Ten entries at a0 and nine further levels of ten aliases would expand to 10^10 scalars, so the
// limit has to apply to the expanded size and not to the length of the input.
TEST(YamlLimits, HostileDocumentsAreRefusedQuickly) {
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) laughs += ", " + prev;
    laughs += "]\n";
  }
  EXPECT_NE(parse_error(laughs).find("aliases expand beyond"), std::string::npos);

  // A single huge scalar copied many times is as bad as many nodes.
  std::string wide = "s: &s " + std::string(100'000, 'x') + "\nl: [";
  for (int i = 0; i < 2000; ++i) wide += "*s, ";
  // About 2000 nodes, but 2000 copies of 100,000 characters make 200 million, so counting nodes
  // alone would let it pass.
  EXPECT_NE(parse_error(wide + "]\n").find("aliases expand beyond"), std::string::npos);

  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 256 levels still parse and 257 do not.
  EXPECT_EQ(parse_error(nested(kMaxDepth)), "(parsed)");
  EXPECT_NE(parse_error(nested(kMaxDepth + 1)).find("nesting deeper than 256"), std::string::npos);
  EXPECT_NE(parse_error(nested(100'000)).find("nesting deeper"), std::string::npos);
  // An alias may not carry a tree past the limit either.
  std::string deep_alias = "a: &a " + nested(200) + "\nb: " + std::string(100, '[') + "*a" +
                           std::string(100, ']') + "\n";
  // Neither part is too deep alone, but 200 levels placed under another 100 make 300, so depth
  // must also be checked where an alias is expanded.
  EXPECT_NE(parse_error(deep_alias).find("nesting deeper"), std::string::npos);
}

TEST(YamlLimits, ErrorsNameThePlace) {
  EXPECT_NE(parse_error("a: 1\nb: [1, 2\nc: 3\n").find("line 3"), std::string::npos);
  EXPECT_NE(parse_error("a: *missing\n").find("unknown anchor 'missing'"), std::string::npos);
  EXPECT_NE(parse_error("a: &x [*x]\n").find("unknown anchor 'x'"), std::string::npos)
      << "an alias inside its own anchor";
  // The byte 0xFF cannot occur in UTF-8. Only the refusal is checked, not the wording.
  EXPECT_NE(parse_error("a: \"\xff\"\n"), "(parsed)");
}

// A stream without content is a successful parse with a null root, so callers that need a mapping
// have to check for it themselves. Content after the second document marker does not reach the
// result.
TEST(YamlModel, EmptyStreamIsNullAndOnlyTheFirstDocumentCounts) {
  EXPECT_TRUE(parse_ok("").root().is_null());
  EXPECT_TRUE(parse_ok("# only a comment\n").root().is_null());
  Document first = parse_ok("a: 1\n---\nb: 2\n");
  EXPECT_EQ(emit_ok(first.root()), "a: 1\n");
}

}  // namespace
}  // namespace norvel::yaml
