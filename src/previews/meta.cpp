// The meta tags and the title of a page's head, read with gumbo.
#include <gumbo.h>

#include <cstring>
#include <memory>

#include "previews/previews.h"
#include "util/text.h"

namespace pelmar::previews {
namespace {

// gumbo builds a tree and frees it recursively, so the input handed to it
// stops where the head is over (the first <body or </head>) and after a
// bounded number of tags: nesting depth, and with it stack use, stays small.
constexpr size_t maxTags = 1024;

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool tagAt(std::string_view s, size_t i, std::string_view name) {
  if (!equalFoldASCII(s.substr(i, name.size()), name)) return false;
  size_t after = i + name.size();
  return after >= s.size() || isWS(s[after]) || s[after] == '>' || s[after] == '/';
}

std::string_view headPart(std::string_view s) {
  size_t tags = 0;
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (tagAt(s, i, "<body") || tagAt(s, i, "</head")) return s.substr(0, i);
    if (i + 1 < s.size() && isAlpha(s[i + 1]) && ++tags > maxTags) return s.substr(0, i);
  }
  return s;
}

std::string trimmed(const char* s) { return std::string(trimSpace(s ? std::string_view(s) : std::string_view())); }

class reader {
 public:
  std::map<std::string, std::string> meta;

  // Walks the tree in document order, without recursion; stops at the body.
  void walk(const GumboNode* root) {
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
        if (waitingTitle_) {
          waitingTitle_ = false;
          if (!has("title")) meta["title"] = trimmed(n->v.text.text);
        }
        continue;
      }
      if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT && n->type != GUMBO_NODE_TEMPLATE)
        continue;
      const GumboVector* children = n->type == GUMBO_NODE_DOCUMENT ? &n->v.document.children : &n->v.element.children;
      if (n->type != GUMBO_NODE_DOCUMENT) {
        const GumboElement& e = n->v.element;
        // Only elements the parser met as tags count; implied ones (an
        // html or head it inserted) carry no original text.
        if (e.tag == GUMBO_TAG_BODY && e.original_tag.length > 0) return;
        if (e.tag == GUMBO_TAG_META) metaTag(e);
        if (e.tag == GUMBO_TAG_TITLE) {
          waitingTitle_ = !has("title");
          if (waitingTitle_ && children->length == 0) waitingTitle_ = false;
        }
      }
      for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }

 private:
  bool has(const std::string& key) const {
    auto it = meta.find(key);
    return it != meta.end() && !it->second.empty();
  }

  void metaTag(const GumboElement& e) {
    std::string key;
    const char* content = nullptr;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      if (key.empty() && (std::strcmp(a->name, "name") == 0 || std::strcmp(a->name, "property") == 0))
        key = toLowerASCII(trimmed(a->value));
      if (std::strcmp(a->name, "content") == 0) content = a->value;
    }
    if (key.empty() || has(key)) return;
    meta[key] = trimmed(content);
  }

  bool waitingTitle_ = false;
};

}  // namespace

std::map<std::string, std::string> readMeta(std::string_view html) {
  std::string_view head = headPart(html);
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> out(
      gumbo_parse_with_options(&kGumboDefaultOptions, head.data(), head.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  reader r;
  if (out) r.walk(out->document);
  return std::move(r.meta);
}

}  // namespace pelmar::previews
