// The pure pieces of file handling: classification, names, dispositions,
// picture headers, S3 addressing, and the local store's atomic writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "files/blob_store.h"
#include "files/files.h"
#include "files/media.h"

namespace pelmar::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Builds a 20-byte ftyp box whose size field claims 24 (0x18), then pads it with 40 zero bytes so
// the claimed size lies inside the 60 bytes returned.
std::string mp4Box(std::string_view major, std::string_view compatible) {
  std::string b = "\0\0\0\x18"s + "ftyp" + std::string(major) + "\0\0\0\0"s + std::string(compatible);
  return b + std::string(40, '\0');
}

// When a signature is known, content decides the type: a PNG named photo.txt stays image/png. The
// name only splits shared containers into audio or video, and MPEG frames without an ID3 tag count
// only under a .mp3 name. HTML, SVG and empty input all fall to application/octet-stream.
TEST(Classify, TableOfSignaturesAndNames) {
  struct tc {
    std::string head, name, kind, mime;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0"s, "photo.txt", "image", "image/png"},
      {"GIF87a.."s, "a", "image", "image/gif"},
      {"\xff\xd8\xff\xe0"s, "x.png", "image", "image/jpeg"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "x", "image", "image/webp"},
      {"RIFF\0\0\0\0WEBPXX"s, "x", "file", "application/octet-stream"},
      {"ID3\x04"s, "anything", "audio", "audio/mpeg"},
      {"RIFF\0\0\0\0WAVEfmt "s, "x.wav", "audio", "audio/wav"},
      {"OggS\0\x02"s, "talk.ogg", "audio", "audio/ogg"},
      {"OggS\0\x02"s, "film.OGV", "video", "video/ogg"},
      {"OggS1"s, "x.ogg", "file", "application/octet-stream"},
      {"\x1a\x45\xdf\xa3"s, "clip.webm", "video", "video/webm"},
      {"\x1a\x45\xdf\xa3"s, "voice.weba", "audio", "audio/webm"},
      {mp4Box("isom", "mp41"), "voice.m4a", "audio", "audio/mp4"},
      {mp4Box("mp42", "isom"), "clip.mov", "video", "video/mp4"},
      {mp4Box("qt  ", "qt  "), "clip.mp4", "file", "application/octet-stream"},
      {"\xff\xfb\x90\x64"s, "song.mp3", "audio", "audio/mpeg"},
      {"\xff\xfb\x90\x64"s, "song.bin", "file", "application/octet-stream"},
      {"\xff\xd0"s, "short.mp3", "file", "application/octet-stream"},
      {"\xff\x10\x00"s, "low.mp3", "file", "application/octet-stream"},
      {"\xff\xfb\x90"s, "dir.mp3/x", "file", "application/octet-stream"},
      {"<!DOCTYPE html><script>"s, "page.html", "file", "application/octet-stream"},
      {"<svg xmlns='http://www.w3.org/2000/svg'>"s, "a.svg", "file", "application/octet-stream"},
      {"", "empty.mp3", "file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto got = classify(c.head, c.name);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.mime, c.mime) << c.name;
  }
}

// With the 24-byte size, sniffing succeeds. 23 fails because it is not a multiple of four, 0x1018
// (4120) fails because it is longer than the 60 bytes, and an 11-byte prefix also fails.
TEST(Classify, MP4BoxSizeMustFitAndBeAMultipleOfFour) {
  std::string ok = mp4Box("isom", "mp41");
  EXPECT_EQ(sniffMime(ok), "video/mp4");
  std::string odd = ok;
  odd[3] = 0x17;  // 23: not a multiple of 4
  EXPECT_EQ(sniffMime(odd), "");
  std::string big = ok;
  big[2] = 0x10;  // larger than the data
  EXPECT_EQ(sniffMime(big), "");
  EXPECT_EQ(sniffMime(ok.substr(0, 11)), "");
}

TEST(CleanFileName, Table) {
  struct tc {
    std::string raw, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"C%3A%5CUsers%5C%D0%90%D0%BD%D1%8F%5Creport.pdf", "report.pdf"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"\\\\server\\share\\dir\\a.txt", "a.txt"},
      {"\\\\server\\share", "файл"},
      {"C:", "файл"},
      {"folder/sub/", "sub"},
      {"a+b.txt", "a+b.txt"},
      {"100%.txt", "100%.txt"},  // a malformed escape: taken as it is
      {"%zz%41.txt", "%zz%41.txt"},
      {"%41.txt", "A.txt"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"a\x01\x1f" "b\xc2\x85" "c.txt", "abc.txt"},
      {"<>:\"|?*", "файл"},
      {"   ", "файл"},
      {"..", "файл"},
      {"%2E", "файл"},
      {"what?.txt", "what.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFileName(c.raw), c.want) << c.raw;
}

// 30 two-byte letters, 116 x and ".txt" make 150 code points. The cut drops the first 30 from the
// front, so the extension survives, and a name of exactly 120 is kept whole.
TEST(CleanFileName, KeepsTheLast120CodePoints) {
  std::string name;
  for (int i = 0; i < 30; ++i) name += "я";
  for (int i = 0; i < 116; ++i) name += "x";
  name += ".txt";
  std::string want;
  for (int i = 0; i < 116; ++i) want += "x";
  EXPECT_EQ(cleanFileName(name), want + ".txt");
  EXPECT_EQ(cleanFileName(std::string(120, 'b')), std::string(120, 'b'));
}

// Plain token characters go bare, and other ASCII names are quoted with %, ' and * left as they
// are. Any non-ASCII character switches to the filename* form, which percent-encodes the UTF-8
// bytes and also space, % and *.
TEST(ContentDisposition, TokenQuotedOrExtended) {
  struct tc {
    std::string name, want;
  } cases[] = {
      {"notes.txt", "attachment; filename=notes.txt"},
      {"a b.png", "attachment; filename=\"a b.png\""},
      {"x(1).txt", "attachment; filename=\"x(1).txt\""},
      {"отчёт.pdf", "attachment; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf"},
      {"100%'s *.txt", "attachment; filename=\"100%'s *.txt\""},
      {"ü 100%*.txt", "attachment; filename*=utf-8''%C3%BC%20100%25%2A.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition("attachment", c.name), c.want) << c.name;
}

// Gives each test its own directory from mkdtemp and removes it with everything inside after the
// test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelmar-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(fs::path(dir) / name, std::ios::binary) << bytes;
  }
  std::string dir;
};

using ImageSize = TempDir;

// PNG stores width then height big-endian (0x100 and 0x20 give 256 by 32), and GIF stores them
// little-endian (0x11 and 0x09 give 17 by 9). The JPEG reader must skip the APP1 segment, whose
// length 0x2002 counts its own two length bytes, and then the extra 0xff, to reach a frame header
// holding height 0x01e0 before width 0x0280.
TEST_F(ImageSize, ReadsHeadersOnly) {
  // A JPEG with fill bytes and a large APP1 segment before its frame header.
  std::string jpeg = "\xff\xd8\xff\xe1\x20\x02"s + std::string(0x2000, 'E') + "\xff\xff\xc2\x00\x11\x08\x01\xe0\x02\x80\x03"s;
  write("a.jpg", jpeg);
  write("a.png", "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x00\0\0\0\x20"s);
  write("a.gif", "GIF89a\x11\x00\x09\x00"s);
  write("b.jpg", "\xff\xd8\xff\xda\x00\x08"s);  // scan before any frame header
  write("a.webp", "RIFF\0\0\0\0WEBPVP8 "s);
  struct tc {
    std::string name;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"a.jpg", std::pair{640, 480}}, {"a.png", std::pair{256, 32}}, {"a.gif", std::pair{17, 9}},
      {"b.jpg", std::nullopt},        {"a.webp", std::nullopt},      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = imageSize((fs::path(dir) / c.name).string());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::pair(got->width, got->height), *c.want) << c.name;
    }
  }
}

TEST(Pictures, VersionAndLimitTexts) {
  EXPECT_EQ(imageVersion(""), "e3b0c44298fc");
  // Sizes use 1024-based units and round down. 163840 is 160 × 1024 and 3145728 is 3 × 1048576.
  // 1048575, one byte short of 1024 КБ, shows as 1023 КБ rather than 1 МБ.
  EXPECT_EQ(formatKB(163840), "160 КБ");
  EXPECT_EQ(formatKB(524288), "512 КБ");
  EXPECT_EQ(formatKB(3145728), "3 МБ");
  EXPECT_EQ(formatKB(1048575), "1023 КБ");
}

// A scheme in the endpoint decides TLS and overrides the insecure flag, and any path after the
// host is dropped. Without a scheme, TLS is on unless insecure is set.
TEST(S3Addressing, EndpointsAndPrefixes) {
  struct tc {
    std::string endpoint;
    bool insecure;
    std::string host;
    bool tls;
  } cases[] = {
      {"http://127.0.0.1:9000", false, "127.0.0.1:9000", false},
      {"https://s3.example.com:8443/some/path", true, "s3.example.com:8443", true},
      {"minio.local:9000", false, "minio.local:9000", true},
      {"minio.local:9000", true, "minio.local:9000", false},
      {"s3.amazonaws.com", false, "s3.amazonaws.com", true},
  };
  for (const auto& c : cases) {
    auto t = s3Endpoint(c.endpoint, c.insecure);
    EXPECT_EQ(t.host, c.host) << c.endpoint;
    EXPECT_EQ(t.tls, c.tls) << c.endpoint;
  }
  // Prefixes lose their leading slashes and end in exactly one slash. A prefix made only of
  // slashes, or an empty one, becomes empty.
  EXPECT_EQ(s3Prefix("/pelmar/"), "pelmar/");
  EXPECT_EQ(s3Prefix("pelmar"), "pelmar/");
  EXPECT_EQ(s3Prefix("//a/b//"), "a/b/");
  EXPECT_EQ(s3Prefix(""), "");
  EXPECT_EQ(s3Prefix("///"), "");
}

using LocalStore = TempDir;

// The read offset sits behind a shared pointer, so every copy of the returned source advances the
// same position. Once the string is used up, each call returns 0.
byteSource fromString(const std::string& s) {
  auto at = std::make_shared<size_t>(0);
  return [s, at](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min(n, s.size() - *at);
    std::copy_n(s.data() + *at, take, buf);
    *at += take;
    return take;
  };
}

// The 7-byte buffer forces several reads per blob. Reading stops at 0 bytes or at an error, and an
// error also fails the test.
std::string readAll(blobReader& r) {
  std::string out;
  char buf[7];
  while (true) {
    auto n = r.read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(LocalStore, PutOpenSeekDelete) {
  localStore st(dir);
  // Only the final component of a key reaches the disk, so "../../etc/passwd" lands in the store's
  // own directory as passwd.
  EXPECT_EQ(st.path("../../etc/passwd"), (fs::path(dir) / "passwd").string());
  EXPECT_EQ(st.Describe(), "local " + dir);
  ASSERT_TRUE(st.Put("k", fromString("hello, world"), 12, "text/plain"));
  auto r = st.Open("k");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 12u);
  ASSERT_TRUE((*r)->seek(7));
  EXPECT_EQ(readAll(**r), "world");
  // Stored blobs get mode 0600, which allows read and write for the owner only.
  EXPECT_EQ(fs::status(fs::path(dir) / "k").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(st.Delete("k"));
  EXPECT_TRUE(st.Delete("k")) << "a missing blob is no error";
  auto gone = st.Open("k");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNoBlob(gone.error()));
  EXPECT_EQ(gone.error().text, "no such file");
}

// The source yields one byte and then fails. Put must report that failure's text unchanged, leave
// no k.part behind and keep the earlier "old" contents readable.
TEST_F(LocalStore, AFailedWriteKeepsTheOldBlobAndLeavesNoPart) {
  localStore st(dir);
  ASSERT_TRUE(st.Put("k", fromString("old"), 3, ""));
  int calls = 0;
  byteSource broken = [&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      buf[0] = 'n';
      return size_t(1);
    }
    return failure("peer went away");
  };
  auto put = st.Put("k", broken, 10, "");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text, "peer went away");
  EXPECT_FALSE(fs::exists(fs::path(dir) / "k.part"));
  auto r = st.Open("k");
  ASSERT_TRUE(r);
  EXPECT_EQ(readAll(**r), "old");
}

// Only the three plain files are copied. x.part, the sub directory with its inner file, and the
// symlink are all skipped. The callback sees the keys in the order listed.
TEST_F(LocalStore, MigrateCopiesRegularFilesOnly) {
  write("0123456789abcdef01234567", "file");
  write("avatar-abc", "avatar");
  write("server-banner", "banner");
  write("x.part", "half");
  fs::create_directory(fs::path(dir) / "sub");
  write("sub/inner", "inner");
  fs::create_symlink(fs::path(dir) / "avatar-abc", fs::path(dir) / "link");
  std::string target = dir + "-target";
  fs::create_directory(target);
  localStore dest(target);
  std::vector<std::string> seen;
  auto n = migrateToStore(dest, dir, [&](const std::string& k) { seen.push_back(k); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"0123456789abcdef01234567", "avatar-abc", "server-banner"}));
  auto r = readBlob(dest, "server-banner");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "banner");
  fs::remove_all(target);
  // A source directory that does not exist makes migration fail.
  EXPECT_FALSE(migrateToStore(dest, dir + "/missing", nullptr));
}

}  // namespace
}  // namespace pelmar::files
