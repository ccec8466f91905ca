#include "core/profile/yaml/emit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace norvel::yaml {
namespace {

// Deeper trees cannot come from the reader; the limit only keeps the
// recursion bounded for trees built by hand.
constexpr std::size_t kMaxEmitDepth = 512;
// libyaml gives up on a simple key longer than 1024 characters; longer keys
// are written in the explicit "? key" form.
constexpr std::size_t kMaxSimpleKeyBytes = 1000;
// Block scalar content sits this far right of its parent's column, which is
// also the indentation indicator written when the text starts with a space.
constexpr std::size_t kIndentStep = 2;

// The output text, grown in large steps and written through raw pointers:
// the writer appends a few bytes per node, hundreds of thousands of times.
class Output {
 public:
  void put(char c) { *room(1) = c; }
  void put(std::string_view text) {
    if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
  }
  void spaces(std::size_t count) {
    // Indents are a few bytes: a loop beats a call to memset.
    for (char* at = room(count); count > 0; --count) *at++ = ' ';
  }
  // Room for this many bytes in one step: growing by doubling copies and
  // clears a few megabytes more for a large profile.
  void reserve(std::size_t bytes) {
    if (bytes > text_.size()) text_.resize(bytes);
  }
  std::string take() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  char* room(std::size_t bytes) {
    if (used_ + bytes > text_.size()) [[unlikely]] {
      grow(bytes);
    }
    char* at = text_.data() + used_;
    used_ += bytes;
    return at;
  }

  [[gnu::noinline]] void grow(std::size_t bytes) {
    text_.resize(std::max(2 * text_.size(), used_ + bytes + 64 * 1024));
  }

  std::string text_;
  std::size_t used_ = 0;
};

struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // 0: not well-formed UTF-8
};

Decoded decode(std::string_view text, std::size_t at) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

// Characters a reader takes as they are outside double quotes: everything
// printable except the line breaks beyond '\n' and the byte order mark.
bool printable(char32_t c) noexcept {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

// What one pass over a text tells about the styles that can carry it.
struct Facts {
  bool well_formed = true;
  bool special = false;         // a character only an escape can write (tab, controls, ...)
  bool line_break = false;      // '\n'
  bool space_break = false;     // a space right before '\n'
  bool plain_conflict = false;  // ": ", " #" or a ':' at the end
};

// Bytes that end the fast scan: everything but printable ASCII other than ':'.
constexpr std::array<bool, 256> kNoteworthy = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = c <= ' ' || c >= 0x7F || c == ':';
  return table;
}();

Facts analyze(std::string_view text) noexcept {
  Facts facts;
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!kNoteworthy[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      char next = i + 1 < n ? text[i + 1] : '\n';
      if (c == ' ') {
        facts.space_break |= i + 1 < n && next == '\n';
        facts.plain_conflict |= next == '#';
      } else if (c == ':') {
        facts.plain_conflict |= next == ' ' || next == '\n';
      } else if (c == '\n') {
        facts.line_break = true;
      } else {
        facts.special = true;
      }
      ++i;
      continue;
    }
    Decoded d = decode(text, i);
    if (d.length == 0) {
      facts.well_formed = false;
      return facts;
    }
    facts.special |= !printable(d.code);
    i += d.length;
  }
  return facts;
}

bool plain_fits(std::string_view text, const Facts& facts) noexcept {
  if (text.empty() || facts.special || facts.line_break || facts.plain_conflict) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;
  if (text.starts_with("---") || text.starts_with("...")) return false;
  switch (text.front()) {
    case '-':
    case '?':
    case ':':
      return text.size() > 1 && text[1] != ' ';
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return false;
    default:
      return true;
  }
}

bool single_quoted_fits(const Facts& facts) noexcept {
  return !facts.special && !facts.line_break;
}

bool block_fits(std::string_view text, const Facts& facts) noexcept {
  return !text.empty() && !facts.special && !facts.space_break && text.back() != ' ';
}

bool tag_shorthand_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_;/?:@&=+$.~*'()").find(c) != std::string_view::npos;
}

bool tag_verbatim_char(char c) noexcept {
  return tag_shorthand_char(c) || c == '!' || c == ',' || c == '[' || c == ']';
}

bool all_shorthand(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!tag_shorthand_char(c)) return false;
  }
  return true;
}

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

void append_hex(Output& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.put(kHexDigits[(value >> shift) & 0xF]);
}

void write_escape(Output& out, char32_t c) {
  switch (c) {
    case 0x00:
      out.put("\\0");
      return;
    case 0x07:
      out.put("\\a");
      return;
    case 0x08:
      out.put("\\b");
      return;
    case 0x09:
      out.put("\\t");
      return;
    case 0x0A:
      out.put("\\n");
      return;
    case 0x0B:
      out.put("\\v");
      return;
    case 0x0C:
      out.put("\\f");
      return;
    case 0x0D:
      out.put("\\r");
      return;
    case 0x1B:
      out.put("\\e");
      return;
    case '"':
      out.put("\\\"");
      return;
    case '\\':
      out.put("\\\\");
      return;
    case 0x85:
      out.put("\\N");
      return;
    case 0x2028:
      out.put("\\L");
      return;
    case 0x2029:
      out.put("\\P");
      return;
    default:
      break;
  }
  if (c <= 0xFF) {
    out.put("\\x");
    append_hex(out, c, 2);
  } else if (c <= 0xFFFF) {
    out.put("\\u");
    append_hex(out, c, 4);
  } else {
    out.put("\\U");
    append_hex(out, c, 8);
  }
}

// Bytes the double-quoted writer cannot copy as they are without a look.
constexpr std::array<bool, 256> kNeedsLook = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = c < 0x20 || c >= 0x7F || c == '"' || c == '\\';
  }
  return table;
}();

// One pass that copies, escapes and checks the UTF-8; false when the text
// is not UTF-8.
bool write_double_quoted(Output& out, std::string_view text) {
  out.put('"');
  std::size_t raw_from = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsLook[c]) {
      ++i;
      continue;
    }
    Decoded d = decode(text, i);
    if (d.length == 0) return false;
    if (c >= 0x80 && printable(d.code)) {
      i += d.length;
      continue;
    }
    out.put(text.substr(raw_from, i - raw_from));
    write_escape(out, d.code);
    i += d.length;
    raw_from = i;
  }
  out.put(text.substr(raw_from));
  out.put('"');
  return true;
}

void write_single_quoted(Output& out, std::string_view text) {
  out.put('\'');
  for (std::size_t quote = text.find('\''); quote != std::string_view::npos;
       quote = text.find('\'')) {
    out.put(text.substr(0, quote + 1));
    out.put('\'');
    text.remove_prefix(quote + 1);
  }
  out.put(text);
  out.put('\'');
}

// The block scalar header: the indentation indicator when the first line
// starts with a space or is empty, and the chomping indicator that gives
// back exactly the trailing line breaks of the text.
void write_block_header(Output& out, char indicator, std::string_view text) {
  out.put(indicator);
  if (text.front() == ' ' || text.front() == '\n') out.put(static_cast<char>('0' + kIndentStep));
  if (text.back() != '\n') {
    out.put('-');
  } else if (text.size() == 1 || text[text.size() - 2] == '\n') {
    out.put('+');
  }
  out.put('\n');
}

// Block scalar bodies leave the line break that ends their last line to the
// caller, like every other scalar: the text's own final '\n' is that break.
std::string_view body_of(std::string_view text) noexcept {
  return text.ends_with('\n') ? text.substr(0, text.size() - 1) : text;
}

void write_literal(Output& out, std::string_view text, std::size_t column) {
  write_block_header(out, '|', text);
  bool line_start = true;
  for (char c : body_of(text)) {
    if (c == '\n') {
      out.put('\n');
      line_start = true;
      continue;
    }
    if (line_start) out.spaces(column);
    out.put(c);
    line_start = false;
  }
}

// Folding turns a single line break between two ordinary lines into a
// space, so such breaks are written doubled; breaks next to more-indented
// lines are kept as they are.
void write_folded(Output& out, std::string_view text, std::size_t column) {
  write_block_header(out, '>', text);
  std::string_view body = body_of(text);
  bool breaks = true;
  bool leading_spaces = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\n') {
      if (!breaks && !leading_spaces) {
        std::size_t next = text.find_first_not_of('\n', i);
        if (next != std::string_view::npos && text[next] != ' ') out.put('\n');
      }
      out.put('\n');
      breaks = true;
      continue;
    }
    if (breaks) {
      out.spaces(column);
      leading_spaces = c == ' ';
    }
    out.put(c);
    breaks = false;
  }
}

bool empty_plain(const Node& node) noexcept {
  return node.is_scalar() && node.style() == ScalarStyle::Plain && node.text().empty();
}

class Writer {
 public:
  Writer() = default;

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  bool document(const Node& root) {
    if (root.is_scalar()) {
      if (empty_plain(root) && root.tag().empty()) return true;
      scalar(root, 0, false);
      return ok_;
    }
    if (root.empty()) {
      empty_collection(root);
      return ok_;
    }
    if (!root.tag().empty()) {
      out_.put("--- ");
      tag(root.tag());
      out_.put('\n');
    }
    block(root, 0, false, 1);
    return ok_;
  }

  const Error& error() const noexcept { return error_; }
  std::string take() { return out_.take(); }

 private:
  // A node after an indicator ("-", "?", ":" or "key:") standing at
  // `column`; the cursor is right after the indicator.
  void child(const Node& node, std::size_t column, bool after_key, std::size_t depth) {
    if (node.is_scalar()) {
      if (empty_plain(node) && node.tag().empty()) {
        out_.put('\n');
        return;
      }
      out_.put(' ');
      scalar(node, column, false);
      return;
    }
    if (node.empty()) {
      out_.put(' ');
      empty_collection(node);
    } else if (!node.tag().empty()) {
      out_.put(' ');
      tag(node.tag());
      out_.put('\n');
      block(node, column + kIndentStep, false, depth + 1);
    } else if (after_key) {
      out_.put('\n');
      block(node, column + kIndentStep, false, depth + 1);
    } else {
      out_.put(' ');
      block(node, column + kIndentStep, true, depth + 1);
    }
  }

  // A non-empty collection whose entries start at `column`; `continues`
  // means the first entry goes on the current line ("- a: 1").
  void block(const Node& node, std::size_t column, bool continues, std::size_t depth) {
    if (depth > kMaxEmitDepth) {
      fail("nesting deeper than " + std::to_string(kMaxEmitDepth) + " levels");
      return;
    }
    for (std::size_t i = 0; i < node.size() && ok_; ++i) {
      if (i > 0 || !continues) out_.spaces(column);
      if (node.is_sequence()) {
        out_.put('-');
        child(node.items()[i], column, false, depth);
        continue;
      }
      const Node& key = node.key_at(i);
      if (simple_key(key)) {
        scalar(key, column, true);
        out_.put(':');
        child(node.value_at(i), column, true, depth);
      } else {
        out_.put('?');
        child(key, column, false, depth);
        out_.spaces(column);
        out_.put(':');
        child(node.value_at(i), column, false, depth);
      }
    }
  }

  static bool simple_key(const Node& key) noexcept {
    if (!key.is_scalar() || empty_plain(key)) return false;
    // A block scalar key needs the explicit form, unless its text makes it
    // fall back to double quotes anyway.
    bool block = key.style() == ScalarStyle::Literal || key.style() == ScalarStyle::Folded;
    if (block && block_fits(key.text(), analyze(key.text()))) return false;
    // An escape is at most four bytes per byte of text.
    return key.tag().size() + 4 * key.text().size() + 4 < kMaxSimpleKeyBytes;
  }

  // A scalar with its tag; a key stays on the line, a value ends it.
  // `column` is the parent's column: block scalar lines go one step right.
  void scalar(const Node& node, std::size_t column, bool as_key) {
    if (!node.tag().empty()) {
      tag(node.tag());
      if (empty_plain(node)) {
        if (!as_key) out_.put('\n');
        return;
      }
      out_.put(' ');
    }
    if (!write_scalar_text(node, column, as_key)) fail("a scalar is not valid UTF-8");
    if (!as_key) out_.put('\n');
  }

  // The text in the node's style where the text allows it, double-quoted
  // where not. False on bad UTF-8.
  bool write_scalar_text(const Node& node, std::size_t column, bool as_key) {
    std::string_view text = node.text();
    ScalarStyle style = node.style();
    if (style == ScalarStyle::DoubleQuoted) return write_double_quoted(out_, text);
    if (style == ScalarStyle::Plain && node.read_as_plain_line() && !text.starts_with("---") &&
        !text.starts_with("...")) {
      out_.put(text);
      return true;
    }
    Facts facts = analyze(text);
    if (!facts.well_formed) return false;
    switch (style) {
      case ScalarStyle::Plain:
        if (!plain_fits(text, facts)) return write_double_quoted(out_, text);
        out_.put(text);
        return true;
      case ScalarStyle::SingleQuoted:
        if (!single_quoted_fits(facts)) return write_double_quoted(out_, text);
        write_single_quoted(out_, text);
        return true;
      default:
        if (as_key || !block_fits(text, facts)) return write_double_quoted(out_, text);
        if (style == ScalarStyle::Literal) {
          write_literal(out_, text, column + kIndentStep);
        } else {
          write_folded(out_, text, column + kIndentStep);
        }
        return true;
    }
  }

  void empty_collection(const Node& node) {
    if (!node.tag().empty()) {
      tag(node.tag());
      out_.put(' ');
    }
    out_.put(node.is_sequence() ? "[]\n" : "{}\n");
  }

  // "!!str" for the core tags, "!local" for simple local tags, the
  // verbatim "!<...>" form with %-escapes for everything else.
  void tag(std::string_view full) {
    if (full == kNonSpecificTag) {
      out_.put('!');
      return;
    }
    if (full.starts_with(kCoreTagPrefix) && all_shorthand(full.substr(kCoreTagPrefix.size()))) {
      out_.put("!!");
      out_.put(full.substr(kCoreTagPrefix.size()));
      return;
    }
    if (full.front() == '!' && all_shorthand(full.substr(1))) {
      out_.put(full);
      return;
    }
    out_.put("!<");
    for (char c : full) {
      if (tag_verbatim_char(c)) {
        out_.put(c);
      } else {
        out_.put('%');
        append_hex(out_, static_cast<unsigned char>(c), 2);
      }
    }
    out_.put('>');
  }

  void fail(std::string message) {
    if (ok_) error_.message = std::move(message);
    ok_ = false;
  }

  Output out_;
  Error error_;
  bool ok_ = true;
};

}  // namespace

Expected<std::string, Error> emit(const Node& root, std::size_t expected_bytes) {
  Writer writer;
  writer.reserve(expected_bytes);
  if (!writer.document(root)) return unexpected(writer.error());
  return writer.take();
}

}  // namespace norvel::yaml
