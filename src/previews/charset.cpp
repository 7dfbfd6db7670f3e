// A page's bytes to UTF-8, by the HTML standard's encoding sniffing: a
// byte-order mark; else the Content-Type charset; else a meta declaration
// within the first 1024 bytes; else UTF-8 when those bytes are valid UTF-8;
// else windows-1252. glibc's iconv does the conversion.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "previews/previews.h"
#include "util/text.h"

namespace pelmar::previews {
namespace {

// Both the meta prescan and the UTF-8 check look only at this many leading bytes. A longer body
// counts as cut, so validPrefixUTF8 forgives a sequence split at the boundary.
constexpr size_t prescanBytes = 1024;

// These are the HTML whitespace bytes: tab, LF, FF, CR and space. Vertical tab is not one of them.
bool isWS(unsigned char c) { return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20; }
// Lowering is ASCII-only, so bytes at or above 0x80 pass through unchanged.
char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); }
bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// An encoding label (WHATWG Encoding Standard) → the iconv name; empty for
// an unknown label. The common labels only: anything else falls through to
// the next sniffing step.
std::string encodingFor(std::string_view label) {
  // Labels are compared after trimming and ASCII lowering, so " UTF-8 " and "Utf-8" both give
  // "UTF-8".
  std::string l = toLowerASCII(trimSpace(label));
  if (oneOf(l, {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"}))
    return "UTF-8";
  // A bare "utf-16" label means little-endian. When it comes from a meta, it is replaced by UTF-8
  // later in meta(); when it comes from Content-Type, it stays UTF-16LE.
  if (oneOf(l, {"utf-16", "utf-16le", "unicode", "ucs-2", "csunicode", "iso-10646-ucs-2", "unicodefeff"}))
    return "UTF-16LE";
  if (oneOf(l, {"utf-16be", "unicodefffe"})) return "UTF-16BE";
  // ASCII and Latin-1 labels decode as windows-1252, so their bytes 0x80–0x9F take windows-1252's
  // meanings.
  if (oneOf(l, {"ascii", "us-ascii", "latin1", "l1", "cp819", "ibm819", "iso-ir-100", "csisolatin1", "iso-8859-1",
                "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "x-cp1252", "cp1252", "windows-1252",
                "ansi_x3.4-1968", "x-user-defined"}))
    return "WINDOWS-1252";
  // This builds windows-1250 through windows-1258 with their cp and x-cp spellings. For d = '1',
  // the label "cp1251" gives "WINDOWS-1251".
  for (char d = '0'; d <= '8'; ++d) {
    std::string n = "125";
    n += d;
    if (l == "windows-" + n || l == "cp" + n || l == "x-cp" + n) return "WINDOWS-" + n;
  }
  if (oneOf(l, {"koi8-r", "koi8_r", "koi8", "koi", "cskoi8r"})) return "KOI8-R";
  if (oneOf(l, {"koi8-u", "koi8-ru"})) return "KOI8-U";
  if (oneOf(l, {"866", "cp866", "csibm866", "ibm866"})) return "IBM866";
  if (oneOf(l, {"cyrillic", "csisolatincyrillic"})) return "ISO-8859-5";
  if (oneOf(l, {"macintosh", "mac", "csmacintosh", "x-mac-roman"})) return "MACINTOSH";
  if (oneOf(l, {"x-mac-cyrillic", "x-mac-ukrainian"})) return "MAC-CYRILLIC";
  if (oneOf(l, {"gbk", "gb2312", "chinese", "csgb2312", "x-gbk", "gb_2312", "gb_2312-80", "csiso58gb231280"}))
    return "GBK";
  if (l == "gb18030") return "GB18030";
  if (oneOf(l, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"})) return "BIG5-HKSCS";
  if (oneOf(l, {"euc-jp", "x-euc-jp", "cseucpkdfmtjapanese"})) return "EUC-JP";
  if (oneOf(l, {"iso-2022-jp", "csiso2022jp"})) return "ISO-2022-JP";
  if (oneOf(l, {"shift_jis", "shift-jis", "sjis", "ms_kanji", "ms932", "windows-31j", "x-sjis", "csshiftjis"}))
    return "CP932";
  if (oneOf(l, {"euc-kr", "ks_c_5601-1987", "ks_c_5601-1989", "windows-949", "korean", "cseuckr", "csksc56011987"}))
    return "CP949";
  if (oneOf(l, {"windows-874", "tis-620", "iso-8859-11", "iso8859-11", "iso885911", "dos-874"})) return "TIS-620";
  // iso-8859-N in its spellings.
  for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-", "iso8859"}) {
    if (!startsWith(l, prefix)) continue;
    std::string_view n = std::string_view(l).substr(prefix.size());
    // A suffix after a colon is dropped, so "iso_8859-2:1987" leaves n = "2".
    if (auto colon = n.find(':'); colon != std::string_view::npos) n = n.substr(0, colon);
    // Numbers not listed here fall through to the named labels below and finally to an empty
    // result.
    if (oneOf(n, {"2", "3", "4", "5", "6", "7", "8", "10", "13", "14", "15", "16"})) return "ISO-8859-" + std::string(n);
    // iso-8859-9 is decoded as windows-1254, as in the Encoding Standard's mapping.
    if (n == "9") return "WINDOWS-1254";
  }
  if (oneOf(l, {"latin2", "l2"})) return "ISO-8859-2";
  if (oneOf(l, {"greek", "greek8", "elot_928", "ecma-118"})) return "ISO-8859-7";
  if (oneOf(l, {"hebrew", "visual", "logical"})) return "ISO-8859-8";
  if (oneOf(l, {"latin9", "l9"})) return "ISO-8859-15";
  if (oneOf(l, {"latin5", "l5"})) return "WINDOWS-1254";
  return {};
}

// The charset parameter of a Content-Type value.
std::string charsetParam(std::string_view contentType) {
  // Element 0 is the media type, so the search starts at 1. The first parameter named charset
  // wins, e.g. "text/html; Charset = \"koi8-r\"" gives koi8-r.
  auto params = split(contentType, ";");
  for (size_t i = 1; i < params.size(); ++i) {
    std::string_view param = trimSpace(params[i]);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || toLowerASCII(trimSpace(param.substr(0, eq))) != "charset") continue;
    std::string_view v = trimSpace(param.substr(eq + 1));
    // Only a pair of double quotes is stripped. A single-quoted value keeps its quotes and then
    // matches no label.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // The raw label is returned; decodeHTML maps it through encodingFor, and an unknown label
    // falls through to the prescan.
    return std::string(v);
  }
  return {};
}

// The "prescan a byte stream to determine its encoding" algorithm over at
// most the first 1024 bytes.
class prescanner {
 public:
  // Bytes past the window are invisible. A meta whose attributes run past byte 1024 ends in
  // attribute() returning false and yields nothing.
  explicit prescanner(std::string_view s) : s_(s.substr(0, prescanBytes)) {}

  // Every branch moves p_ forward, so the scan ends. It returns the first encoding any meta
  // yields, or empty.
  std::string run() {
    while (p_ < s_.size()) {
      // Searching from p_ + 2 lets "<!-->" close itself, because its "-->" starts at p_ + 2.
      if (at("<!--")) {
        size_t end = s_.find("-->", p_ + 2);
        // An unclosed comment ends the prescan with no answer instead of scanning the comment's
        // text as markup.
        if (end == std::string_view::npos) return {};
        p_ = end + 3;
      } else if (atFold("<meta") && p_ + 5 < s_.size() && (isWS(s_[p_ + 5]) || s_[p_ + 5] == '/')) {
        p_ += 6;
        if (std::string e = meta(); !e.empty()) return e;
      } else if (p_ + 1 < s_.size() && s_[p_] == '<' &&
                 (isAlpha(s_[p_ + 1]) || (s_[p_ + 1] == '/' && p_ + 2 < s_.size() && isAlpha(s_[p_ + 2])))) {
        while (p_ < s_.size() && !isWS(s_[p_]) && s_[p_] != '>') ++p_;
        std::string name, value;
        while (attribute(name, value)) {
        }
      } else if (at("<!") || at("</") || at("<?")) {
        size_t end = s_.find('>', p_);
        if (end == std::string_view::npos) return {};
        p_ = end + 1;
      } else {
        ++p_;
      }
    }
    return {};
  }

 private:
  bool at(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
  bool atFold(std::string_view t) const { return equalFoldASCII(s_.substr(p_, t.size()), t); }

  // A charset attribute is enough on its own. An encoding from content counts only with
  // http-equiv="content-type".
  std::string meta() {
    std::vector<std::string> seen;
    bool gotPragma = false;
    // The value is -1 when no encoding-bearing attribute was seen, 0 when the encoding came from
    // charset, and 1 when it came from content.
    int needPragma = -1;  // unset, false, true
    std::string charset;
    std::string name, value;
    while (attribute(name, value)) {
      // Only the first occurrence of an attribute name counts; later duplicates are ignored.
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (name == "http-equiv") {
        // The value arrives lowercased from attribute(), so "Content-Type" matches too.
        if (value == "content-type") gotPragma = true;
      } else if (name == "content") {
        // Once any encoding is set, a later content is ignored. A later charset attribute still
        // overwrites it and sets needPragma to 0.
        if (charset.empty()) {
          if (std::string e = fromContent(value); !e.empty()) {
            charset = e;
            needPragma = 1;
          }
        }
      } else if (name == "charset") {
        // An unknown label leaves charset empty. The meta then yields nothing and the prescan
        // continues.
        charset = encodingFor(value);
        needPragma = 0;
      }
    }
    // For example, <meta content="text/html; charset=koi8-r"> without http-equiv has needPragma 1
    // and gotPragma false, so it yields nothing.
    if (needPragma < 0 || (needPragma == 1 && !gotPragma) || charset.empty()) return {};
    // A meta read as ASCII bytes cannot truly be UTF-16, so a UTF-16 declaration becomes UTF-8.
    if (startsWith(charset, "UTF-16")) return "UTF-8";
    return charset;
  }

  // "Extracting a character encoding from a meta element".
  static std::string fromContent(std::string_view v) {
    size_t i = 0;
    while (true) {
      size_t found = std::string::npos;
      for (size_t k = i; k + 7 <= v.size(); ++k)
        if (equalFoldASCII(v.substr(k, 7), "charset")) {
          found = k;
          break;
        }
      if (found == std::string::npos) return {};
      i = found + 7;
      while (i < v.size() && isWS(v[i])) ++i;
      if (i < v.size() && v[i] == '=') break;
    }
    ++i;
    while (i < v.size() && isWS(v[i])) ++i;
    if (i >= v.size()) return {};
    // A quoted value needs a closing quote of the same kind; without one, the result is empty.
    if (v[i] == '"' || v[i] == '\'') {
      size_t end = v.find(v[i], i + 1);
      if (end == std::string_view::npos) return {};
      return encodingFor(v.substr(i + 1, end - i - 1));
    }
    size_t end = i;
    while (end < v.size() && !isWS(v[end]) && v[end] != ';') ++end;
    return encodingFor(v.substr(i, end - i));
  }

  // "Get an attribute": false when there is none (at ">" or the end).
  bool attribute(std::string& name, std::string& value) {
    name.clear();
    value.clear();
    while (p_ < s_.size() && (isWS(s_[p_]) || s_[p_] == '/')) ++p_;
    if (p_ >= s_.size() || s_[p_] == '>') return false;
    while (true) {
      if (p_ >= s_.size()) return false;
      unsigned char c = s_[p_];
      // An '=' as the first byte becomes part of the name instead of starting a value.
      if (c == '=' && !name.empty()) {
        ++p_;
        break;
      }
      if (isWS(c)) {
        while (p_ < s_.size() && isWS(s_[p_])) ++p_;
        if (p_ >= s_.size()) return false;
        // Whitespace followed by something other than '=' ends a valueless attribute, leaving p_
        // on the next name.
        if (s_[p_] != '=') return true;
        ++p_;
        break;
      }
      // p_ stays on the '/' or '>', so the next call skips the '/' or returns false at the '>'.
      if (c == '/' || c == '>') return true;
      name += lower(c);
      ++p_;
    }
    while (p_ < s_.size() && isWS(s_[p_])) ++p_;
    if (p_ >= s_.size()) return false;
    unsigned char c = s_[p_];
    if (c == '"' || c == '\'') {
      ++p_;
      while (true) {
        // An unclosed quote at the window's end returns false, which ends the tag's attribute
        // loop.
        if (p_ >= s_.size()) return false;
        if (s_[p_] == char(c)) {
          ++p_;
          return true;
        }
        value += lower(s_[p_++]);
      }
    }
    // "name=>" gives an empty value. p_ stays on the '>', so the next call returns false.
    if (c == '>') return true;
    while (p_ < s_.size() && !isWS(s_[p_]) && s_[p_] != '>') value += lower(s_[p_++]);
    // An unquoted value that runs to the window's end does not count as an attribute.
    return p_ < s_.size();
  }

  std::string_view s_;
  size_t p_ = 0;
};

// Valid UTF-8, ignoring a sequence cut off at the end of a cut prefix.
bool validPrefixUTF8(std::string_view s, bool cut) {
  // Only when cut, this steps back over at most three trailing bytes. Continuation bytes
  // (0x80–0xBF) are passed over; a lead byte (0xC0 and up) is dropped together with them. If the
  // window ends in E2 82, the first two bytes of "€", the check stops before E2.
  for (size_t i = s.size(), n = 0; cut && i > 0 && n < 3; --i, ++n) {
    unsigned char c = s[i - 1];
    if (c < 0x80) break;
    if (c >= 0xc0) {
      s = s.substr(0, i - 1);
      break;
    }
  }
  return isValidUTF8(s);
}

// Valid UTF-8 out of possibly broken UTF-8: bad bytes become U+FFFD.
std::string sanitizeUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // Each step decodes one code point at i and appends it re-encoded; the loop relies on decodeUTF8
  // moving i forward.
  for (size_t i = 0; i < s.size();) appendUTF8(out, decodeUTF8(s, i));
  return out;
}

// The result is nullopt only when iconv cannot open the conversion. Otherwise it is sanitized
// UTF-8.
std::optional<std::string> convert(std::string_view in, const std::string& from) {
  if (from == "UTF-8") return sanitizeUTF8(in);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == iconv_t(-1)) return std::nullopt;
  // The closer calls iconv_close on every return path.
  std::unique_ptr<void, void (*)(void*)> closer(cd, [](void* c) { iconv_close(iconv_t(c)); });
  // After an undefined sequence, UTF-16 input skips a whole two-byte unit so the units after it
  // stay aligned. Other encodings skip one byte.
  size_t unit = startsWith(from, "UTF-16") ? 2 : 1;
  std::string out;
  out.reserve(in.size() * 2);
  char buf[16384];
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  // Output goes through a 16 KiB buffer. E2BIG only means the buffer filled; its bytes are already
  // appended, so the call repeats.
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, dst - buf);
    if (r != size_t(-1)) break;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte sequence the encoding does not define
      // The min handles a single trailing byte of UTF-16.
      size_t skip = std::min(unit, left);
      src += skip;
      left -= skip;
      continue;
    }
    break;  // EINVAL: a sequence cut off by the size limit
  }
  return sanitizeUTF8(out);
}

}  // namespace

// The order is a BOM, then Content-Type, then meta, then a UTF-8 check, then windows-1252. A BOM's
// bytes are stripped before conversion.
std::optional<std::string> decodeHTML(std::string_view body, std::string_view contentType) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return convert(body.substr(3), "UTF-8");
  if (body.substr(0, 2) == "\xFE\xFF") return convert(body.substr(2), "UTF-16BE");
  if (body.substr(0, 2) == "\xFF\xFE") return convert(body.substr(2), "UTF-16LE");
  // An absent or unknown charset parameter maps to empty and falls through to the prescan.
  if (std::string e = encodingFor(charsetParam(contentType)); !e.empty()) return convert(body, e);
  if (std::string e = prescanner(body).run(); !e.empty()) return convert(body, e);
  // Only the first 1024 bytes are checked; invalid bytes later in the body become U+FFFD.
  if (validPrefixUTF8(body.substr(0, prescanBytes), body.size() > prescanBytes)) return convert(body, "UTF-8");
  return convert(body, "WINDOWS-1252");
}

}  // namespace pelmar::previews
