#include "core/profile/yaml/fast_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace norvel::yaml {
namespace {

// libyaml forgets a key whose ':' comes more than 1024 characters after its
// start (and refuses the text where a key must be); this many bytes are
// never more characters than that.
constexpr std::size_t kMaxKeyBytes = 1000;

// Whether the eight bytes at p are all printable ASCII (0x20 to 0x7E), as
// most of a subscription is: checked at once instead of byte by byte.
bool printable_ascii_word(const unsigned char* p) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x80 * kOnes;
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  // With every high bit clear, no byte carries or borrows into the next:
  // below_space has a byte's high bit set when it is under 0x20, and
  // word + kOnes when it is 0x7F.
  std::uint64_t below_space = ~((word | kHigh) - 0x20 * kOnes);
  return ((word | below_space | (word + kOnes)) & kHigh) == 0;
}

// Whether the text is valid shortest-form UTF-8 made only of line feeds and
// characters libyaml reads as plain text. Tabs and CRs, which libyaml takes
// but reads by rules of their own, are left out, and so are the characters
// it reads as line breaks or byte order marks (NEL, LS, PS, BOM).
bool ordinary_text(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (end - p >= 8 && printable_ascii_word(p)) {
      p += 8;
      continue;
    }
    unsigned char lead = *p;
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\n') || lead == 0x7F) return false;
      ++p;
      continue;
    }
    std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0) return false;
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};  // shortest form, by length
    char32_t code = lead & (0x7F >> length);
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < kSmallest[length] || code > 0x10FFFF) return false;
    if (code < 0xA0 || (code >= 0xD800 && code <= 0xDFFF)) return false;  // C1 controls, NEL
    if (code == 0x2028 || code == 0x2029 || code == 0xFEFF || code == 0xFFFE || code == 0xFFFF) {
      return false;
    }
    p += length;
  }
  return true;
}

constexpr bool is_flow_indicator(char c) noexcept {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Whether a plain scalar may start at p, by libyaml's rule; the starts it
// allows only in block context ("?x", ":x") are left to libyaml. The input
// ends with a line feed, so p[1] can be read whenever *p is not one.
bool starts_plain(const char* p) noexcept {
  switch (*p) {
    case '-':
      return p[1] != ' ' && p[1] != '\n';
    case ' ':
    case '\n':
    case '?':
    case ':':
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

// "-" and then a space or the line end: a block sequence entry.
bool is_entry(const char* p) noexcept {
  return p[0] == '-' && (p[1] == ' ' || p[1] == '\n');
}

// "---" and "..." at the start of a line may open or close a document.
bool is_document_marker(const char* p) noexcept {
  return (p[0] == '-' && p[1] == '-' && p[2] == '-') || (p[0] == '.' && p[1] == '.' && p[2] == '.');
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

namespace detail {

// A recursive descent over lines. Every read_* function returns false to
// decline; the block ones leave p_ at the next line with content (or at the
// end), the others just past what they read. Scalar texts without escapes
// are views into the document's copy of the input.
class FastReader {
 public:
  FastReader(Document& doc, std::string_view input, const ParseOptions& options)
      : doc_(doc),
        options_(options),
        p_(input.data()),
        end_(input.data() + input.size()),
        line_start_(p_) {
    pending_.reserve(1024);
  }

  bool read() {
    if (!next_line()) return false;
    if (at_end_) return true;  // only blanks and comments: a null root, as libyaml gives
    Node root;
    if (!read_block_node(root) || !at_end_) return false;
    doc_.root() = std::move(root);
    return true;
  }

 private:
  // --- lines -------------------------------------------------------------

  // Moves to the first character of the next line with content, past blank
  // and comment lines; p_ is at the start of the input or at a line end.
  bool next_line() {
    for (;;) {
      if (*p_ == '\n') {
        if (p_ == end_) {
          at_end_ = true;
          return true;
        }
        ++p_;
      }
      line_start_ = p_;
      skip_spaces();
      if (*p_ == '\n') continue;
      if (*p_ == '#') {
        skip_to_line_end();
        continue;
      }
      indent_ = column();
      return indent_ != 0 || !is_document_marker(p_);
    }
  }

  // What follows a value on its line: nothing, or a comment after a space.
  bool end_of_line() {
    skip_spaces();
    if (*p_ == '#' && p_[-1] == ' ') skip_to_line_end();
    return *p_ == '\n';
  }

  void skip_spaces() noexcept {
    while (*p_ == ' ') ++p_;
  }
  void skip_to_line_end() noexcept {
    while (*p_ != '\n') ++p_;
  }
  std::size_t column() const noexcept { return static_cast<std::size_t>(p_ - line_start_); }

  // --- block context -----------------------------------------------------

  // A block sequence or mapping starting at the current line's content.
  bool read_block_node(Node& out) {
    std::size_t at = indent_;
    if (is_entry(p_)) return read_block_sequence(at, out);
    Node key;
    bool is_key = false;
    if (!read_block_scalar(key, is_key) || !is_key) return false;
    return read_block_mapping(at, std::move(key), out);
  }

  // p_ is at the first entry's "-". The sequence ends at the first line
  // further left, or at its own column without an entry: that ends an
  // indentless sequence (a mapping value whose entries stand at the
  // mapping's own column), and the enclosing collection declines it after
  // any other.
  bool read_block_sequence(std::size_t at, Node& out) {
    if (!open()) return false;
    std::size_t first = pending_.size();
    for (;;) {
      Node item;
      if (!read_entry(at, item)) return false;
      pending_.push_back(std::move(item));
      if (at_end_ || indent_ < at) break;
      // Deeper lines after a finished item continue a scalar or are errors.
      if (indent_ > at) return false;
      if (!is_entry(p_)) break;
    }
    out = close(NodeKind::Sequence, first);
    return true;
  }

  // p_ is past the ':' of the first key, which stands at the given column.
  bool read_block_mapping(std::size_t at, Node key, Node& out) {
    if (!open()) return false;
    std::size_t first = pending_.size();
    for (;;) {
      Node value;
      skip_spaces();
      if (*p_ == '\n' || *p_ == '#') {
        skip_to_line_end();
        if (!next_line() || !read_value_below(at, true, value)) return false;
      } else if (!read_inline_value(value) || !end_of_line() || !next_line()) {
        return false;
      }
      pending_.push_back(std::move(key));
      pending_.push_back(std::move(value));
      if (at_end_ || indent_ < at) break;
      bool is_key = false;
      if (indent_ > at || !read_block_scalar(key, is_key) || !is_key) return false;
    }
    out = close(NodeKind::Mapping, first);
    return true;
  }

  // The entry whose "-" is at p_, in a sequence at the given column.
  bool read_entry(std::size_t at, Node& out) {
    ++p_;
    skip_spaces();
    if (*p_ == '\n' || *p_ == '#') {
      skip_to_line_end();
      return next_line() && read_value_below(at, false, out);
    }
    return read_compact_node(out);
  }

  // A node on its entry's line, after the "- ". A sequence or mapping that
  // starts here continues on the lines below at its own column.
  bool read_compact_node(Node& out) {
    std::size_t at = column();
    if (is_entry(p_)) return read_block_sequence(at, out);
    if (*p_ == '[' || *p_ == '{') return read_flow_collection(out) && end_of_line() && next_line();
    bool is_key = false;
    if (!read_block_scalar(out, is_key)) return false;
    if (!is_key) return end_of_line() && next_line();
    Node key = std::move(out);
    return read_block_mapping(at, std::move(key), out);
  }

  // The value of a key or entry whose line ends after its ':' or '-': a
  // collection on the lines below, or an empty scalar. p_ is at the next
  // line with content. A scalar alone on the lines below is left to libyaml.
  bool read_value_below(std::size_t at, bool mapping_value, Node& out) {
    if (!at_end_ && indent_ > at) return read_block_node(out);
    if (!at_end_ && indent_ == at && mapping_value && is_entry(p_)) {
      return read_block_sequence(at, out);
    }
    out = Node(NodeKind::Scalar, ScalarStyle::Plain, {}, {});
    out.read_as_plain_line_ = true;
    return true;
  }

  // A value on its key's line: a flow collection or a scalar. Neither
  // another key ("a: b: c") nor an entry ("a: - b") may stand there.
  bool read_inline_value(Node& out) {
    if (*p_ == '[' || *p_ == '{') return read_flow_collection(out);
    bool is_key = false;
    return read_block_scalar(out, is_key) && !is_key;
  }

  // A scalar in block context. When a ':' and a space or the line end
  // follow, it is a mapping key and p_ moves past the ':'.
  bool read_block_scalar(Node& out, bool& is_key) {
    const char* start = p_;
    if (*p_ == '\'' || *p_ == '"') {
      if (!read_quoted(out)) return false;
      skip_spaces();
    } else if (!starts_plain(p_) || !read_plain<false>(out)) {
      return false;
    }
    is_key = *p_ == ':' && (p_[1] == ' ' || p_[1] == '\n');
    if (!is_key) return true;
    if (static_cast<std::size_t>(p_ - start) > kMaxKeyBytes) return false;
    ++p_;
    return true;
  }

  // --- flow context ------------------------------------------------------

  // A flow collection that opens at p_ and closes on the same line.
  bool read_flow_collection(Node& out) {
    if (!open()) return false;
    bool mapping = *p_ == '{';
    char closing = mapping ? '}' : ']';
    std::size_t first = pending_.size();
    ++p_;
    skip_spaces();
    while (*p_ != closing) {
      if (mapping) {
        Node key;
        if (!read_flow_key(key)) return false;
        pending_.push_back(std::move(key));
      }
      Node value;
      if (!read_flow_node(value)) return false;
      pending_.push_back(std::move(value));
      skip_spaces();
      if (*p_ == ',') {
        ++p_;  // a comma may also come last: [a, b,]
        skip_spaces();
      } else if (*p_ != closing) {
        return false;
      }
    }
    ++p_;
    out = close(mapping ? NodeKind::Mapping : NodeKind::Sequence, first);
    return true;
  }

  // A flow mapping key and its ':'; p_ moves on to the value. Keys without
  // a value ({a, b: c}) and empty values ({a: }) are left to libyaml.
  bool read_flow_key(Node& out) {
    const char* start = p_;
    if (*p_ == '\'' || *p_ == '"') {
      if (!read_quoted(out)) return false;
      skip_spaces();
    } else if (!starts_plain(p_) || !read_plain<true>(out)) {
      return false;
    }
    if (*p_ != ':') return false;
    if (static_cast<std::size_t>(p_ - start) > kMaxKeyBytes) return false;
    ++p_;
    skip_spaces();
    return *p_ != ',' && *p_ != '}';
  }

  // An item or a value inside a flow collection. The collection declines
  // whatever a plain one ends at but a flow indicator: a ':' (in [a: b] it
  // is a key), a comment or the line end (the collection spans lines).
  bool read_flow_node(Node& out) {
    if (*p_ == '[' || *p_ == '{') return read_flow_collection(out);
    if (*p_ == '\'' || *p_ == '"') return read_quoted(out);
    return starts_plain(p_) && read_plain<true>(out);
  }

  // --- scalars -----------------------------------------------------------

  // A plain scalar on one line, by libyaml's rules. It ends at ':' before a
  // space or the line end (where p_ stays, so a caller sees a key), at '#'
  // after a space, at the line end, and in flow context at ,[]{}. Spaces
  // inside stay, trailing ones do not.
  template <bool kFlow>
  bool read_plain(Node& out) {
    const char* start = p_;
    const char* text_end = p_;
    for (;;) {
      char c = *p_;
      if (c == ' ') {
        skip_spaces();
        if (*p_ == '#' || *p_ == '\n') break;
        continue;
      }
      if (c == '\n') break;
      if (c == ':') {
        char next = p_[1];
        if (next == ' ' || next == '\n') break;
        // libyaml refuses these, as in [a:] or {a:?}.
        if (kFlow && (is_flow_indicator(next) || next == '?')) return false;
      } else if (kFlow && is_flow_indicator(c)) {
        break;
      }
      ++p_;
      text_end = p_;
    }
    out = scalar(start, text_end, ScalarStyle::Plain);
    // A lone "-" in flow context would be an entry in block context.
    out.read_as_plain_line_ = !(kFlow && out.text() == "-");
    return true;
  }

  bool read_quoted(Node& out) {
    return *p_ == '\'' ? read_single_quoted(out) : read_double_quoted(out);
  }

  // 'text' on one line, where '' stands for one quote.
  bool read_single_quoted(Node& out) {
    const char* start = ++p_;
    bool unquoted = false;  // the text is in scratch_
    for (;;) {
      const char* chunk = p_;
      while (*p_ != '\'' && *p_ != '\n') ++p_;
      if (*p_ == '\n') return false;  // continues on the next line, or never closes
      bool doubled = p_[1] == '\'';
      if (!doubled && !unquoted) {
        out = scalar(start, p_++, ScalarStyle::SingleQuoted);
        return true;
      }
      if (!unquoted) scratch_.clear();
      unquoted = true;
      scratch_.append(chunk, doubled ? p_ + 1 : p_);
      p_ += doubled ? 2 : 1;
      if (!doubled) {
        out = doc_.scalar(scratch_, ScalarStyle::SingleQuoted);
        return true;
      }
    }
  }

  // "text" on one line, with libyaml's escapes.
  bool read_double_quoted(Node& out) {
    const char* start = ++p_;
    bool unescaped = false;  // the text is in scratch_
    for (;;) {
      const char* chunk = p_;
      while (*p_ != '"' && *p_ != '\\' && *p_ != '\n') ++p_;
      if (*p_ == '\n') return false;  // continues on the next line, or never closes
      if (*p_ == '"') {
        if (unescaped) {
          scratch_.append(chunk, p_);
          out = doc_.scalar(scratch_, ScalarStyle::DoubleQuoted);
        } else {
          out = scalar(start, p_, ScalarStyle::DoubleQuoted);
        }
        ++p_;
        return true;
      }
      if (!unescaped) scratch_.clear();
      unescaped = true;
      scratch_.append(chunk, p_);
      ++p_;
      if (!append_escape()) return false;
    }
  }

  // The escape after a backslash. A backslash at the line end continues the
  // text on the next line, which is left to libyaml like unknown escapes.
  bool append_escape() {
    char c = *p_;
    if (c == '\n') return false;
    ++p_;
    switch (c) {
      case '0':
        scratch_ += '\0';
        return true;
      case 'a':
        scratch_ += '\a';
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'v':
        scratch_ += '\v';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 'e':
        scratch_ += '\x1B';
        return true;
      case ' ':
      case '"':
      case '/':
      case '\\':
        scratch_ += c;
        return true;
      case 'N':
        append_utf8(scratch_, 0x85);
        return true;
      case '_':
        append_utf8(scratch_, 0xA0);
        return true;
      case 'L':
        append_utf8(scratch_, 0x2028);
        return true;
      case 'P':
        append_utf8(scratch_, 0x2029);
        return true;
      case 'x':
        return append_code_point(2);
      case 'u':
        return append_code_point(4);
      case 'U':
        return append_code_point(8);
      default:
        return false;
    }
  }

  // \x, \u and \U: exactly this many hex digits naming a Unicode scalar
  // value. libyaml refuses surrogates, so a pair of \u escapes is refused too.
  bool append_code_point(int digits) {
    char32_t code = 0;
    for (int i = 0; i < digits; ++i, ++p_) {
      int digit = hex_digit(*p_);
      if (digit < 0) return false;
      code = code * 16 + static_cast<char32_t>(digit);
    }
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    append_utf8(scratch_, code);
    return true;
  }

  // --- nodes -------------------------------------------------------------

  static Node scalar(const char* begin, const char* end, ScalarStyle style) noexcept {
    // Empty texts refer to nothing, as the document's own copies do.
    std::string_view text = begin == end
                                ? std::string_view{}
                                : std::string_view(begin, static_cast<std::size_t>(end - begin));
    return Node(NodeKind::Scalar, style, text, {});
  }

  // The depth limit of the libyaml reader: deeper input is left to it.
  bool open() noexcept {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }

  Node close(NodeKind kind, std::size_t first_child) {
    --depth_;
    Node node(kind, ScalarStyle::Plain, {}, {});
    // One exactly sized block per collection, as the libyaml reader makes.
    auto first = pending_.begin() + static_cast<std::ptrdiff_t>(first_child);
    node.children_.assign(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
    pending_.erase(first, pending_.end());
    if (kind == NodeKind::Mapping) {
      node.remove_duplicate_keys();
      if (options_.resolve_merge_keys) node.apply_merge_key();
    }
    return node;
  }

  Document& doc_;
  const ParseOptions& options_;
  const char* p_;
  const char* end_;  // the line feed kept after the input
  const char* line_start_;
  std::size_t indent_ = 0;  // column of the current line's content
  bool at_end_ = false;     // no line with content is left
  std::size_t depth_ = 0;   // open collections
  // Children of every open collection, innermost last (mapping keys and values interleaved).
  std::vector<Node> pending_;
  std::string scratch_;  // the text of a quoted scalar with escapes
};

}  // namespace detail

std::optional<Document> fast_read(std::string_view text, const ParseOptions& options) {
  if (!ordinary_text(text)) return std::nullopt;
  Document doc;
  {
    detail::FastReader reader(doc, doc.keep_input(text), options);
    if (!reader.read()) return std::nullopt;
  }
  return doc;
}

}  // namespace norvel::yaml
