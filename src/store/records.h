#pragma once
// The rows of the store as records, and the JSON shapes in which they travel
// to clients. Times: Unix seconds for users, bans and files; Unix
// milliseconds for messages, posts, comments and direct messages.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace pelmar::store {

// One known user, as given to administrators. Every key is always written.
struct userRecord {
  std::string UID;         // "uid"
  std::string Name;        // "name": last display name
  std::string Registered;  // "registered"
  bool Admin = false;      // "admin": the flag of older builds
  std::string Alias;       // "alias"
  int64_t LastSeen = 0;    // "lastSeen": Unix seconds
  std::string Role;        // "role": filled only by knownUsers
  bool Owner = false;      // "owner": set by the caller for the server owner

  bool operator==(const userRecord&) const = default;
};

struct banRecord {
  std::string ID;      // "id"
  std::string UID;     // "uid": empty when the ban is not by user
  std::string IP;      // "ip": empty when the ban is not by address
  std::string Name;    // "name"
  std::string Reason;  // "reason"
  std::string By;      // "by"
  int64_t Created = 0;  // "created": Unix seconds
  int64_t Expires = 0;  // "expires": Unix seconds, 0 = never

  bool operator==(const banRecord&) const = default;
};

// What a client needs to start an encrypted conversation with a user.
struct userKeys {
  std::string UID;                 // "uid"
  std::string Name;                // "name": registered name, else last name
  std::vector<uint8_t> PublicKey;  // "publicKey"
  std::vector<uint8_t> DHKey;      // "dhKey": empty when not set
  std::vector<uint8_t> DHSig;      // "dhSig"
};

// An uploaded file as carried by messages and posts. Every key but "id" is
// left out when empty.
struct attachment {
  std::string ID;    // "id"
  std::string Name;  // "name"
  std::string Mime;  // "mime"
  std::string Kind;  // "kind": "image", "video", "audio" or "file"
  int64_t Size = 0;  // "size"
  int64_t Width = 0;   // "width"
  int64_t Height = 0;  // "height"
  bool Gone = false;   // "gone": the file's row no longer exists; only ID is set

  bool operator==(const attachment&) const = default;
};

// The row of the files table; not sent to clients as a whole.
struct fileRecord : attachment {
  std::string Uploader;  // user id
  int64_t Created = 0;   // Unix seconds
};

// A short copy of the message replied to.
struct replyQuote {
  std::string ID;         // "id"
  std::string AuthorUID;  // "authorUid", left out when empty
  std::string Author;     // "author", left out when empty
  std::string Text;       // "text", left out when empty; shortened
  bool File = false;      // "file", left out when false
  bool Gone = false;      // "gone", left out when false; only ID is then set

  bool operator==(const replyQuote&) const = default;
};

struct message {
  std::string ID;                   // "id"
  std::string ChannelID;            // "channelId"
  std::string AuthorUID;            // "authorUid"
  std::string Author;               // "author"
  std::string Text;                 // "text"
  std::optional<attachment> File;   // "file", left out when none
  int64_t At = 0;                   // "at": Unix milliseconds
  bool Edited = false;              // "edited", left out when false
  std::string ReplyTo;              // "replyTo", left out when empty
  std::optional<replyQuote> Reply;  // "reply", left out when none
};

struct post {
  std::string ID;                  // "id"
  std::string ChannelID;           // "channelId"
  std::string AuthorUID;           // "authorUid"
  std::string Author;              // "author"
  std::string Title;               // "title"
  std::string Text;                // "text"
  std::optional<attachment> File;  // "file", left out when none
  int64_t At = 0;                  // "at": Unix milliseconds
  bool Edited = false;             // "edited", always written
  int64_t Comments = 0;            // "comments"
};

struct comment {
  std::string ID;         // "id"
  std::string PostID;     // "postId"
  std::string AuthorUID;  // "authorUid"
  std::string Author;     // "author"
  std::string Text;       // "text"
  int64_t At = 0;         // "at": Unix milliseconds

  bool operator==(const comment&) const = default;
};

// An end-to-end encrypted direct message; IV and Body are opaque here.
struct directMessage {
  std::string ID;             // "id"
  std::string From;           // "from"
  std::string To;             // "to"
  std::vector<uint8_t> IV;    // "iv"
  std::vector<uint8_t> Body;  // "body"
  int64_t At = 0;             // "at": Unix milliseconds

  bool operator==(const directMessage&) const = default;
};

// One conversation partner.
struct dmPeer {
  std::string UID;     // "uid"
  std::string Name;    // "name": registered name, else last name, else empty
  std::string Avatar;  // "avatar"
  int64_t LastAt = 0;  // "lastAt": Unix milliseconds of the newest message

  bool operator==(const dmPeer&) const = default;
};

// The stored layout: categories and channels in display order. Only the
// persisted fields; temporary rooms are never stored.
struct categoryRow {
  std::string ID;
  std::string Name;

  bool operator==(const categoryRow&) const = default;
};

struct channelRow {
  std::string ID;
  std::string CategoryID;
  std::string Name;
  std::string Kind;  // "text", "voice" or "posts"
  std::string Topic;
  bool Moderated = false;
  std::string PassHash;     // empty: no password (the room shows as locked otherwise)
  std::string PassVersion;  // changes with every new password
  bool Knock = false;
  int64_t Limit = 0;    // user_limit; 0 = the server-wide limit
  int64_t Bitrate = 0;  // 0 = default

  bool operator==(const channelRow&) const = default;
};

struct layoutRows {
  std::vector<categoryRow> categories;
  std::vector<channelRow> channels;
};

// The conversation key of two user ids: the smaller in byte order, ":", the other.
std::string pairKey(const std::string& a, const std::string& b);

// A quoted text: trimmed, and cut to 160 characters followed by "…" when longer.
std::string shortenQuote(std::string_view text);

boost::json::value toJSON(const userRecord& u);
boost::json::value toJSON(const banRecord& b);
boost::json::value toJSON(const userKeys& k);
boost::json::value toJSON(const attachment& a);
boost::json::value toJSON(const replyQuote& q);
boost::json::value toJSON(const message& m);
boost::json::value toJSON(const post& p);
boost::json::value toJSON(const comment& c);
boost::json::value toJSON(const directMessage& d);
boost::json::value toJSON(const dmPeer& p);

}  // namespace pelmar::store
