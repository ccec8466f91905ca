/*
 * Makes nodes whose text and tag are kept in the document's own store before the node refers to
 * them.
 */
#include "core/profile/yaml/document.hpp"

namespace norvel::yaml {

Node Document::scalar(std::string_view text, ScalarStyle style, std::string_view tag) {
  return Node(NodeKind::Scalar, style, text_.keep(text), text_.keep(tag));
}

Node Document::string(std::string_view text) {
  // Only the meaning is checked: "12" gets quotes, while "a: b" stays plain here and the emitter
  // quotes it.
  bool plain_reads_as_string = resolve_plain(text) == ValueType::String;
  return scalar(text, plain_reads_as_string ? ScalarStyle::Plain : ScalarStyle::DoubleQuoted);
}

Node Document::sequence(std::string_view tag) {
  return Node(NodeKind::Sequence, ScalarStyle::Plain, {}, text_.keep(tag));
}

Node Document::mapping(std::string_view tag) {
  return Node(NodeKind::Mapping, ScalarStyle::Plain, {}, text_.keep(tag));
}

}  // namespace norvel::yaml
