/*
 * Turns YAML text into a Document by pulling libyaml events one at a time and feeding each to a
 * Composer, until the first document ends or a step fails. The Composer keeps open collections on
 * an explicit stack and their children on one shared stack: a start event pushes a frame, an end
 * event takes the children back off and hands the finished node to its parent, or to the document
 * root. Anchor and alias copies are charged to one running budget, so a small input cannot expand
 * without bound. An event's strings last only until the next event is read.
 */
#include "core/profile/yaml/libyaml_reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace norvel::yaml {
namespace {

// libyaml's parser, set up to read from a caller-owned string.
class ParserHandle {
 public:
  explicit ParserHandle(std::string_view input) : ready_(yaml_parser_initialize(&parser_) != 0) {
    if (ready_) {
      // libyaml keeps a pointer to these bytes instead of copying them, so the input must outlive
      // this handle.
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size());
    }
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
  ~ParserHandle() {
    if (ready_) yaml_parser_delete(&parser_);
  }

  bool ready() const noexcept { return ready_; }
  yaml_parser_t* get() noexcept { return &parser_; }

 private:
  // Declared before ready_ because members initialize in this order: the other way round, the {}
  // here would wipe what yaml_parser_initialize() had just set up.
  yaml_parser_t parser_{};
  bool ready_;
};

// The current event; reading the next one releases the previous.
class EventHandle {
 public:
  EventHandle() = default;
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  ~EventHandle() { release(); }

  // After a failure held_ is false, so nothing is deleted twice and get() must not be used.
  bool next(yaml_parser_t* parser) {
    release();
    held_ = yaml_parser_parse(parser, &event_) != 0;
    return held_;
  }
  const yaml_event_t& get() const noexcept { return event_; }

 private:
  void release() noexcept {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }

  yaml_event_t event_{};
  bool held_ = false;
};

// libyaml passes a null pointer for a tag or anchor that was not written; it becomes an empty
// view, which the Composer reads as "none".
std::string_view view(const yaml_char_t* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view{};
}

std::string position(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

Error libyaml_error(const yaml_parser_t& parser) {
  std::string problem = parser.problem ? parser.problem : "invalid YAML";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return {"out of memory"};
    case YAML_READER_ERROR:
      // Undecodable input is reported by byte offset, since it fails before the text is split into
      // tokens.
      return {problem + " at byte " + std::to_string(parser.problem_offset)};
    default:
      if (parser.context) {
        return {problem + " at " + position(parser.problem_mark) + ", " + parser.context + " at " +
                position(parser.context_mark)};
      }
      return {problem + " at " + position(parser.problem_mark)};
  }
}

ScalarStyle scalar_style(yaml_scalar_style_t style) noexcept {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Plain;
  }
}

// The size of a finished subtree, for the alias budget and the depth limit.
struct Extent {
  // Counts the node itself: [a, [b]] has 4 nodes, 2 text bytes and height 2.
  std::size_t nodes = 1;
  std::size_t text_bytes = 0;
  std::size_t height = 0;  // collection levels: 0 for a scalar
};

// A collection being read; its children wait on the shared child stack.
struct Frame {
  Node node;
  // An index, not a pointer, because the shared child stack may reallocate while this collection
  // is open.
  std::size_t first_child = 0;
  // An owned copy: the start event that carried the name is released long before the end event
  // needs it.
  std::string anchor;
  Extent extent{1, 0, 1};
  bool flow = false;  // written in flow style: [..] or {..}
};

}  // namespace

namespace detail {

// Builds the tree from libyaml's events, without recursion.
class Composer {
 public:
  // The budget grows with the input: 100 bytes allow 11,000 copied nodes and 1,050,176 copied
  // bytes.
  Composer(Document& doc, std::size_t input_size, const ParseOptions& options)
      : doc_(doc), options_(options), budget_(alias_budget(input_size)) {
    stack_.reserve(kMaxDepth);
    children_.reserve(1024);
  }

  bool finished() const noexcept { return finished_; }

  std::optional<Error> take(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Reading stops at the end of the first document, so later ones are not parsed and their
        // errors go unreported. A stream without a document ends here too, with the root never
        // assigned.
        finished_ = true;
        return std::nullopt;
      case YAML_SCALAR_EVENT: {
        const auto& s = event.data.scalar;
        // Takes the length from the event, since a double-quoted scalar can contain NUL bytes.
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        Node node = doc_.scalar(text, scalar_style(s.style), view(s.tag));
        // Flow context takes a lone "-" as plain ("[-]"), block context
        // as an entry; every other one-line plain text reads the same in both.
        node.read_as_plain_line_ = node.style() == ScalarStyle::Plain &&
                                   !(flow_depth_ > 0 && text == "-") &&
                                   text.find('\n') == std::string_view::npos;
        return complete(std::move(node), Extent{1, s.length, 0}, view(s.anchor), event.start_mark);
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& start = event.data.sequence_start;
        return open(doc_.sequence(view(start.tag)), view(start.anchor),
                    start.style == YAML_FLOW_SEQUENCE_STYLE, event.start_mark);
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& start = event.data.mapping_start;
        return open(doc_.mapping(view(start.tag)), view(start.anchor),
                    start.style == YAML_FLOW_MAPPING_STYLE, event.start_mark);
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close(event.start_mark);
      case YAML_ALIAS_EVENT:
        return expand(view(event.data.alias.anchor), event.start_mark);
      default:
        return std::nullopt;
    }
  }

 private:
  struct Anchored {
    Node node;
    Extent extent;
  };

  std::optional<Error> open(Node&& collection, std::string_view anchor, bool flow,
                            const yaml_mark_t& mark) {
    if (stack_.size() >= kMaxDepth) return too_deep(mark);
    stack_.push_back(Frame{std::move(collection), children_.size(), std::string(anchor), {}, flow});
    flow_depth_ += flow ? 1 : 0;
    return std::nullopt;
  }

  // Relies on libyaml pairing every end event with a start, so the stack is not empty here. Inner
  // collections have already taken their children away, so everything from first_child on belongs
  // to this frame. For {a: [1, 2]} the shared stack holds a, 1, 2 when the sequence closes with
  // first_child 1; it shrinks to a, then gains the sequence as a's value.
  std::optional<Error> close(const yaml_mark_t& mark) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    flow_depth_ -= frame.flow ? 1 : 0;
    // One exactly sized block per collection: no growth, no slack.
    auto first = children_.begin() + static_cast<std::ptrdiff_t>(frame.first_child);
    frame.node.children_.assign(std::make_move_iterator(first),
                                std::make_move_iterator(children_.end()));
    children_.erase(first, children_.end());
    if (frame.node.is_mapping()) {
      // Duplicates go first, so repeated "<<" keys are down to one before merging. Both steps
      // precede complete(), so an anchored mapping is stored, and later aliased, in its resolved
      // form. The extent still counts the entries dropped here.
      frame.node.remove_duplicate_keys();
      if (options_.resolve_merge_keys) frame.node.apply_merge_key();
    }
    return complete(std::move(frame.node), frame.extent, frame.anchor, mark);
  }

  // An anchor is registered only once its node is complete, so an alias inside its own collection
  // finds either an earlier anchor of that name or none, and no cycle can form.
  std::optional<Error> expand(std::string_view anchor, const yaml_mark_t& mark) {
    auto found = anchors_.find(std::string(anchor));
    if (found == anchors_.end()) {
      return Error{"unknown anchor '" + std::string(anchor) + "' at " + position(mark)};
    }
    const Anchored& anchored = found->second;
    // The copy brings its own levels: with 255 collections open, a node of height 2 would reach
    // 257 and is refused. Depth and budget are both checked before anything is copied.
    if (stack_.size() + anchored.extent.height > kMaxDepth) return too_deep(mark);
    if (auto error = charge(anchored.extent, mark)) return error;
    return complete(Node(anchored.node), anchored.extent, {}, mark);
  }

  std::optional<Error> complete(Node&& node, const Extent& extent, std::string_view anchor,
                                const yaml_mark_t& mark) {
    if (!anchor.empty()) {
      // The anchor keeps its own copy: the node itself moves into its parent.
      if (auto error = charge(extent, mark)) return error;
      // A reused anchor name replaces the old entry for later aliases; aliases already expanded
      // keep their copies.
      anchors_.insert_or_assign(std::string(anchor), Anchored{node, extent});
    }
    attach(std::move(node), extent);
    return std::nullopt;
  }

  void attach(Node&& node, const Extent& extent) {
    // No open collection means this node is the root of the document.
    if (stack_.empty()) {
      doc_.root() = std::move(node);
      return;
    }
    Frame& parent = stack_.back();
    // Adding up sizes as children arrive means an alias can be charged without walking its tree.
    parent.extent.nodes += extent.nodes;
    parent.extent.text_bytes += extent.text_bytes;
    parent.extent.height = std::max(parent.extent.height, extent.height + 1);
    children_.push_back(std::move(node));
  }

  // The totals run over the whole document and never reset; reaching a limit exactly is still
  // allowed.
  std::optional<Error> charge(const Extent& extent, const yaml_mark_t& mark) {
    copied_nodes_ += extent.nodes;
    copied_bytes_ += extent.text_bytes;
    if (copied_nodes_ <= budget_.nodes && copied_bytes_ <= budget_.text_bytes) return std::nullopt;
    return Error{"aliases expand beyond " + std::to_string(budget_.nodes) + " nodes or " +
                 std::to_string(budget_.text_bytes) + " bytes at " + position(mark)};
  }

  static Error too_deep(const yaml_mark_t& mark) {
    return Error{"nesting deeper than " + std::to_string(kMaxDepth) + " levels at " +
                 position(mark)};
  }

  Document& doc_;
  const ParseOptions& options_;
  AliasBudget budget_;
  std::vector<Frame> stack_;
  // Children of every open collection, innermost last (mapping keys and values interleaved).
  std::vector<Node> children_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t copied_nodes_ = 0;
  std::size_t copied_bytes_ = 0;
  std::size_t flow_depth_ = 0;  // open flow collections
  bool finished_ = false;
};

}  // namespace detail

Expected<Document, Error> read_with_libyaml(std::string_view text, const ParseOptions& options) {
  ParserHandle parser(text);
  if (!parser.ready()) return unexpected(Error{"out of memory"});
  Document doc;
  doc.reserve_text(text.size());
  detail::Composer composer(doc, text.size(), options);
  EventHandle event;
  while (!composer.finished()) {
    // The message is built from the parser's own state, so it must be taken while the parser is
    // alive. On any error the partial tree is dropped.
    if (!event.next(parser.get())) return unexpected(libyaml_error(*parser.get()));
    if (auto error = composer.take(event.get())) return unexpected(std::move(*error));
  }
  return doc;
}

}  // namespace norvel::yaml
