#include "store/records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/base64.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace pelmar::store {
namespace json = boost::json;

std::string pairKey(const std::string& a, const std::string& b) {
  return a <= b ? a + ":" + b : b + ":" + a;
}

std::string shortenQuote(std::string_view text) {
  constexpr size_t maxQuote = 160;
  std::string_view t = trimSpace(text);
  if (codePointCount(t) <= maxQuote) return std::string(t);
  return firstCodePoints(t, maxQuote) + "…";
}

json::value toJSON(const userRecord& u) {
  return json::object{{"uid", u.UID},           {"name", u.Name},   {"registered", u.Registered},
                      {"admin", u.Admin},       {"alias", u.Alias}, {"lastSeen", u.LastSeen},
                      {"role", u.Role},         {"owner", u.Owner}};
}

json::value toJSON(const banRecord& b) {
  return json::object{{"id", b.ID},         {"uid", b.UID},         {"ip", b.IP},
                      {"name", b.Name},     {"reason", b.Reason},   {"by", b.By},
                      {"created", b.Created}, {"expires", b.Expires}};
}

json::value toJSON(const userKeys& k) {
  return json::object{{"uid", k.UID},
                      {"name", k.Name},
                      {"publicKey", base64Encode(k.PublicKey)},
                      {"dhKey", base64Encode(k.DHKey)},
                      {"dhSig", base64Encode(k.DHSig)}};
}

json::value toJSON(const attachment& a) {
  json::object o{{"id", a.ID}};
  if (!a.Name.empty()) o["name"] = a.Name;
  if (!a.Mime.empty()) o["mime"] = a.Mime;
  if (!a.Kind.empty()) o["kind"] = a.Kind;
  if (a.Size) o["size"] = a.Size;
  if (a.Width) o["width"] = a.Width;
  if (a.Height) o["height"] = a.Height;
  if (a.Gone) o["gone"] = true;
  return o;
}

json::value toJSON(const replyQuote& q) {
  json::object o{{"id", q.ID}};
  if (!q.AuthorUID.empty()) o["authorUid"] = q.AuthorUID;
  if (!q.Author.empty()) o["author"] = q.Author;
  if (!q.Text.empty()) o["text"] = q.Text;
  if (q.File) o["file"] = true;
  if (q.Gone) o["gone"] = true;
  return o;
}

json::value toJSON(const message& m) {
  json::object o{{"id", m.ID},
                 {"channelId", m.ChannelID},
                 {"authorUid", m.AuthorUID},
                 {"author", m.Author},
                 {"text", m.Text}};
  if (m.File) o["file"] = toJSON(*m.File);
  o["at"] = rfc3339FromMillis(m.At);
  if (m.Edited) o["edited"] = true;
  if (!m.ReplyTo.empty()) o["replyTo"] = m.ReplyTo;
  if (m.Reply) o["reply"] = toJSON(*m.Reply);
  return o;
}

json::value toJSON(const post& p) {
  json::object o{{"id", p.ID},           {"channelId", p.ChannelID}, {"authorUid", p.AuthorUID},
                 {"author", p.Author},   {"title", p.Title},         {"text", p.Text}};
  if (p.File) o["file"] = toJSON(*p.File);
  o["at"] = rfc3339FromMillis(p.At);
  o["edited"] = p.Edited;
  o["comments"] = p.Comments;
  return o;
}

json::value toJSON(const comment& c) {
  return json::object{{"id", c.ID},         {"postId", c.PostID}, {"authorUid", c.AuthorUID},
                      {"author", c.Author}, {"text", c.Text},     {"at", rfc3339FromMillis(c.At)}};
}

json::value toJSON(const directMessage& d) {
  return json::object{{"id", d.ID},
                      {"from", d.From},
                      {"to", d.To},
                      {"iv", base64Encode(d.IV)},
                      {"body", base64Encode(d.Body)},
                      {"at", rfc3339FromMillis(d.At)}};
}

json::value toJSON(const dmPeer& p) {
  return json::object{
      {"uid", p.UID}, {"name", p.Name}, {"avatar", p.Avatar}, {"lastAt", rfc3339FromMillis(p.LastAt)}};
}

}  // namespace pelmar::store
