#include <gtest/gtest.h>

#include "media/proto/sdp.h"
#include "media/proto/sdp_answer.h"

using namespace pelmar::media;

namespace {

// A browser's offer to publish a screen: audio and video with many codecs,
// RTX, header extensions, simulcast-ready ids, and a data channel. CRLF ends.
std::string chromiumOffer() {
  const char* lines[] = {
      "v=0",
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1 2",
      "a=extmap-allow-mixed",
      "a=msid-semantic: WMS stream1",
      "m=audio 50000 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
      "c=IN IP4 127.0.0.1",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=candidate:1510613869 1 udp 2113937151 127.0.0.1 50000 typ host generation 0 network-cost 999",
      "a=candidate:842163049 1 udp 1677729535 198.51.100.7 50001 typ srflx raddr 127.0.0.1 rport 50000 generation 0",
      "a=ice-ufrag:Rkvn",
      "a=ice-pwd:kX1Qy5Ko2H9Vz3vE8b0dD7tN",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 9B:3C:5D:7E:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01:02:03:04:05:06:07:08:09:0A:0B:0C",
      "a=setup:actpass",
      "a=mid:0",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=sendrecv",
      "a=msid:stream1 track-audio",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:111 opus/48000/2",
      "a=rtcp-fb:111 transport-cc",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "a=rtpmap:63 red/48000/2",
      "a=fmtp:63 111/111",
      "a=rtpmap:9 G722/8000",
      "a=rtpmap:0 PCMU/8000",
      "a=rtpmap:8 PCMA/8000",
      "a=rtpmap:13 CN/8000",
      "a=rtpmap:110 telephone-event/48000",
      "a=rtpmap:126 telephone-event/8000",
      "a=ssrc:1001 cname:abcdEFGH",
      "a=ssrc:1001 msid:stream1 track-audio",
      "m=video 50000 UDP/TLS/RTP/SAVPF 96 97 102 103",
      "c=IN IP4 127.0.0.1",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=candidate:1510613869 1 udp 2113937151 127.0.0.1 50000 typ host generation 0 network-cost 999",
      "a=ice-ufrag:Rkvn",
      "a=ice-pwd:kX1Qy5Ko2H9Vz3vE8b0dD7tN",
      "a=ice-options:trickle",
      "a=fingerprint:sha-256 9B:3C:5D:7E:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01:02:03:04:05:06:07:08:09:0A:0B:0C",
      "a=setup:actpass",
      "a=mid:1",
      "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset",
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
      "a=extmap:13 urn:3gpp:video-orientation",
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
      "a=sendonly",
      "a=msid:stream1 track-video",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 goog-remb",
      "a=rtcp-fb:96 transport-cc",
      "a=rtcp-fb:96 ccm fir",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtpmap:97 rtx/90000",
      "a=fmtp:97 apt=96",
      "a=rtpmap:102 H264/90000",
      "a=rtcp-fb:102 nack",
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
      "a=rtpmap:103 rtx/90000",
      "a=fmtp:103 apt=102",
      "a=ssrc-group:FID 2001 2002",
      "a=ssrc:2001 cname:abcdEFGH",
      "a=ssrc:2001 msid:stream1 track-video",
      "a=ssrc:2002 cname:abcdEFGH",
      "a=ssrc:2002 msid:stream1 track-video",
      "m=application 50000 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 127.0.0.1",
      "a=ice-ufrag:Rkvn",
      "a=ice-pwd:kX1Qy5Ko2H9Vz3vE8b0dD7tN",
      "a=setup:actpass",
      "a=mid:2",
      "a=sctp-port:5000",
      "a=max-message-size:262144",
  };
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

// Another stack's offer to receive one audio track: LF line ends, the codec
// name in capitals, no header extensions, transport attributes at session
// level, complete candidates.
const char* weriftOffer =
    "v=0\n"
    "o=- 76539468 0 IN IP4 0.0.0.0\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic:WMS *\n"
    "a=ice-ufrag:c6a1\n"
    "a=ice-pwd:0ab1f3f3bd61f4bf45a4b9\n"
    "a=fingerprint:sha-256 0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0\n"
    "a=setup:actpass\n"
    "m=audio 41234 UDP/TLS/RTP/SAVPF 111\n"
    "c=IN IP4 127.0.0.1\n"
    "a=recvonly\n"
    "a=mid:0\n"
    "a=rtcp:9 IN IP4 0.0.0.0\n"
    "a=rtcp-mux\n"
    "a=rtpmap:111 OPUS/48000/2\n"
    "a=rtcp-fb:111 nack\n"
    "a=candidate:0a6a2bd4 1 udp 2130706431 127.0.0.1 41234 typ host\n"
    "a=end-of-candidates\n";

SdpAnswerInput serverInput() {
  SdpAnswerInput in;
  in.sessionId = 42;
  in.iceUfrag = "srvU";
  in.icePwd = "serverpasswordserverpass";
  in.fingerprint = "AA:BB";
  in.candidates = {{"127.0.0.1", 7700}, {"10.0.0.5", 7700}};
  return in;
}

SdpSession parsed(const std::string& text) {
  auto s = parseSdp(text);
  EXPECT_TRUE(s);
  return s ? *s : SdpSession{};
}

}  // namespace

TEST(Sdp, ParsesABrowserOffer) {
  auto s = parsed(chromiumOffer());
  ASSERT_EQ(s.media.size(), 3u);
  ASSERT_TRUE(s.bundle());
  EXPECT_EQ(s.bundle()->mids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(s.extmapAllowMixed);
  EXPECT_FALSE(s.iceLite);

  const auto& a = s.media[0];
  EXPECT_EQ(a.kind, "audio");
  EXPECT_EQ(a.mid, "0");
  EXPECT_EQ(a.direction, SdpDirection::sendrecv);
  EXPECT_EQ(a.codecs.size(), 8u);
  const auto* opus = a.codec(111);
  ASSERT_TRUE(opus);
  EXPECT_EQ(opus->name, "opus");
  EXPECT_EQ(opus->clockRate, 48000u);
  EXPECT_EQ(opus->channels, 2);
  EXPECT_EQ(opus->fmtp, "minptime=10;useinbandfec=1");
  EXPECT_EQ(opus->feedback, std::vector<std::string>{"transport-cc"});
  EXPECT_EQ(a.codec(0)->name, "PCMU");
  EXPECT_EQ(a.extensionId(rtpExtensionUri::transportWideCc), 3);
  EXPECT_EQ(a.extensionId(rtpExtensionUri::rid), 0);
  EXPECT_EQ(a.iceUfrag, "Rkvn");
  EXPECT_EQ(a.icePwd, "kX1Qy5Ko2H9Vz3vE8b0dD7tN");
  ASSERT_TRUE(a.fingerprint);
  EXPECT_EQ(a.fingerprint->algorithm, "sha-256");
  EXPECT_EQ(a.setup, "actpass");
  EXPECT_TRUE(a.rtcpMux);
  EXPECT_TRUE(a.rtcpRsize);
  EXPECT_EQ(a.msidStream, "stream1");
  EXPECT_EQ(a.msidTrack, "track-audio");
  ASSERT_EQ(a.candidates.size(), 2u);
  EXPECT_EQ(a.candidates[0].address, "127.0.0.1");
  EXPECT_EQ(a.candidates[0].port, 50000);
  EXPECT_EQ(a.candidates[0].priority, 2113937151u);
  EXPECT_EQ(a.candidates[0].type, "host");
  EXPECT_EQ(a.candidates[1].type, "srflx");
  EXPECT_EQ(a.candidates[1].relatedAddress, "127.0.0.1");
  EXPECT_EQ(a.candidates[1].relatedPort, 50000);
  ASSERT_EQ(a.ssrcs.size(), 1u);
  EXPECT_EQ(a.ssrcs[0].cname, "abcdEFGH");
  EXPECT_EQ(a.ssrcs[0].msid, "stream1 track-audio");

  const auto& v = s.media[1];
  EXPECT_EQ(v.direction, SdpDirection::sendonly);
  EXPECT_EQ(v.codec(96)->feedback,
            (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  EXPECT_EQ(v.codec(97)->fmtp, "apt=96");
  ASSERT_EQ(v.ssrcGroups.size(), 1u);
  EXPECT_EQ(v.ssrcGroups[0].semantics, "FID");
  EXPECT_EQ(v.mediaSsrcs(), std::vector<uint32_t>{2001});
  EXPECT_EQ(v.extensionId(rtpExtensionUri::repairedRid), 11);

  EXPECT_EQ(s.media[2].kind, "application");
  EXPECT_TRUE(s.media[2].codecs.empty());
}

TEST(Sdp, ParsesAnotherStacksOffer) {
  auto s = parsed(weriftOffer);
  ASSERT_EQ(s.media.size(), 1u);
  const auto& a = s.media[0];
  EXPECT_EQ(a.direction, SdpDirection::recvonly);
  EXPECT_EQ(a.codec(111)->name, "OPUS");
  EXPECT_TRUE(a.extensions.empty());
  // Inherited from the session level.
  EXPECT_EQ(a.iceUfrag, "c6a1");
  EXPECT_EQ(a.icePwd, "0ab1f3f3bd61f4bf45a4b9");
  EXPECT_EQ(a.setup, "actpass");
  ASSERT_TRUE(a.fingerprint);
  EXPECT_EQ(a.fingerprint->value.substr(0, 5), "0F:1E");
  EXPECT_TRUE(a.endOfCandidates);
  EXPECT_EQ(a.candidates.size(), 1u);
}

TEST(Sdp, AnswersABrowserPublishingAScreen) {
  auto offer = parsed(chromiumOffer());
  auto in = serverInput();
  in.sections = {{true, SdpDirection::recvonly, {}}, {true, SdpDirection::recvonly, {}}, {true, SdpDirection::recvonly, {}}};
  auto answer = writeSdpAnswer(offer, in);
  const char* want[] = {
      "v=0",
      "o=- 42 1 IN IP4 0.0.0.0",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1",
      "a=ice-lite",
      "m=audio 7700 UDP/TLS/RTP/SAVPF 111",
      "c=IN IP4 127.0.0.1",
      "a=candidate:1 1 udp 2130706431 127.0.0.1 7700 typ host",
      "a=candidate:2 1 udp 2130706175 10.0.0.5 7700 typ host",
      "a=end-of-candidates",
      "a=ice-ufrag:srvU",
      "a=ice-pwd:serverpasswordserverpass",
      "a=fingerprint:sha-256 AA:BB",
      "a=setup:passive",
      "a=mid:0",
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=recvonly",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:111 opus/48000/2",
      "a=rtcp-fb:111 transport-cc",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "m=video 7700 UDP/TLS/RTP/SAVPF 96",
      "c=IN IP4 127.0.0.1",
      "a=candidate:1 1 udp 2130706431 127.0.0.1 7700 typ host",
      "a=candidate:2 1 udp 2130706175 10.0.0.5 7700 typ host",
      "a=end-of-candidates",
      "a=ice-ufrag:srvU",
      "a=ice-pwd:serverpasswordserverpass",
      "a=fingerprint:sha-256 AA:BB",
      "a=setup:passive",
      "a=mid:1",
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=recvonly",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 goog-remb",
      "a=rtcp-fb:96 ccm fir",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 transport-cc",
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel",
      "c=IN IP4 0.0.0.0",
      "a=mid:2",
  };
  std::string text;
  for (const char* l : want) text += std::string(l) + "\r\n";
  EXPECT_EQ(answer.sdp, text);

  ASSERT_EQ(answer.sections.size(), 3u);
  const auto& a = answer.sections[0];
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.codec, &opusCodec());
  EXPECT_EQ(a.payloadType, 111);
  EXPECT_EQ(a.extensions.transportWideCc, 3);
  EXPECT_EQ(a.extensions.mid, 0);  // not negotiated for audio
  EXPECT_EQ(a.remoteSsrcs, std::vector<uint32_t>{1001});
  const auto& v = answer.sections[1];
  EXPECT_EQ(v.codec, &vp8Codec());
  EXPECT_EQ(v.payloadType, 96);
  EXPECT_EQ(v.extensions.mid, 4);
  EXPECT_EQ(v.extensions.rid, 10);
  EXPECT_EQ(v.extensions.repairedRid, 11);
  EXPECT_EQ(v.remoteSsrcs, std::vector<uint32_t>{2001});
  EXPECT_FALSE(answer.sections[2].accepted);

  // The answer reads back with this parser, too.
  auto back = parseSdp(answer.sdp);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->iceLite);
  EXPECT_EQ(back->media[1].codecs.size(), 1u);
  EXPECT_EQ(back->media[1].setup, "passive");
  EXPECT_EQ(back->media[2].port, 0);
}

TEST(Sdp, AnswersAnotherStackReceivingAVoice) {
  auto offer = parsed(weriftOffer);
  auto in = serverInput();
  in.candidates = {{"203.0.113.5", 7700}};  // a configured public address
  in.sections = {{true, SdpDirection::sendonly, SdpLocalTrack{777, "srvcname", "member1", "audio"}}};
  auto answer = writeSdpAnswer(offer, in);
  ASSERT_TRUE(answer.anyAccepted());
  EXPECT_EQ(answer.sections[0].direction, SdpDirection::sendonly);
  EXPECT_TRUE(answer.sections[0].feedback.empty());  // transport-cc was not offered
  auto back = parseSdp(answer.sdp);
  ASSERT_TRUE(back);
  const auto& m = back->media[0];
  EXPECT_EQ(m.port, 7700);
  EXPECT_EQ(m.direction, SdpDirection::sendonly);
  EXPECT_EQ(m.formats, std::vector<std::string>{"111"});
  EXPECT_EQ(m.codec(111)->name, "opus");
  EXPECT_TRUE(m.extensions.empty());
  EXPECT_EQ(m.msidStream, "member1");
  EXPECT_EQ(m.msidTrack, "audio");
  ASSERT_EQ(m.ssrcs.size(), 1u);
  EXPECT_EQ(m.ssrcs[0].ssrc, 777u);
  EXPECT_EQ(m.ssrcs[0].cname, "srvcname");
  EXPECT_EQ(m.ssrcs[0].msid, "member1 audio");
  ASSERT_EQ(m.candidates.size(), 1u);
  EXPECT_EQ(m.candidates[0].address, "203.0.113.5");
  EXPECT_EQ(m.candidates[0].port, 7700);
  EXPECT_NE(answer.sdp.find("c=IN IP4 203.0.113.5\r\n"), std::string::npos);
  EXPECT_FALSE(m.rtcpRsize);
}

TEST(Sdp, DirectionIsNarrowedToWhatTheOfferAllows) {
  struct Case {
    const char* offered;
    SdpDirection wanted;
    bool track;
    SdpDirection answered;
  } cases[] = {
      {"sendrecv", SdpDirection::recvonly, false, SdpDirection::recvonly},
      {"sendrecv", SdpDirection::sendonly, true, SdpDirection::sendonly},
      {"sendrecv", SdpDirection::sendonly, false, SdpDirection::inactive},  // nothing to send
      {"sendonly", SdpDirection::sendonly, true, SdpDirection::inactive},   // the offerer will not receive
      {"recvonly", SdpDirection::recvonly, false, SdpDirection::inactive},  // the offerer will not send
      {"recvonly", SdpDirection::sendrecv, true, SdpDirection::sendonly},
      {"inactive", SdpDirection::sendrecv, true, SdpDirection::inactive},
  };
  for (const auto& c : cases) {
    std::string text = weriftOffer;
    text.replace(text.find("a=recvonly"), 10, std::string("a=") + c.offered);
    auto in = serverInput();
    in.sections = {{true, c.wanted, c.track ? std::optional<SdpLocalTrack>(SdpLocalTrack{1, "c", "s", "t"}) : std::nullopt}};
    auto answer = writeSdpAnswer(parsed(text), in);
    EXPECT_EQ(answer.sections[0].direction, c.answered) << c.offered << " " << directionName(c.wanted);
    EXPECT_EQ(parseSdp(answer.sdp)->media[0].direction, c.answered);
  }
}

TEST(Sdp, RejectedSections) {
  struct Case {
    const char* what;
    std::string from, to;  // a change to the offer
    bool accept;
  } cases[] = {
      {"accepted as offered", "", "", true},
      {"not accepted by the caller", "", "", false},
      {"only codecs other than Opus", "a=rtpmap:111 OPUS/48000/2", "a=rtpmap:111 PCMU/8000", true},
      {"Opus in mono", "a=rtpmap:111 OPUS/48000/2", "a=rtpmap:111 OPUS/48000/1", true},
      {"no rtcp-mux", "a=rtcp-mux\n", "", true},
      {"no mid", "a=mid:0\n", "", true},
      {"outside the BUNDLE group", "a=group:BUNDLE 0", "a=group:BUNDLE 1", true},
      {"port 0 in the offer", "m=audio 41234", "m=audio 0", true},
  };
  for (const auto& c : cases) {
    std::string text = weriftOffer;
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    auto in = serverInput();
    in.sections = {{c.accept, SdpDirection::sendonly, SdpLocalTrack{1, "c", "s", "t"}}};
    auto answer = writeSdpAnswer(parsed(text), in);
    bool want = std::string(c.what) == "accepted as offered";
    EXPECT_EQ(answer.anyAccepted(), want) << c.what;
    auto back = parseSdp(answer.sdp);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->media[0].port, want ? 7700 : 0) << c.what;
    EXPECT_EQ(answer.sdp.find("a=group:BUNDLE") != std::string::npos, want) << c.what;
  }
  // With no caller decision for a section, it is rejected.
  auto answer = writeSdpAnswer(parsed(weriftOffer), serverInput());
  EXPECT_FALSE(answer.anyAccepted());
}

TEST(Sdp, WithoutBundleOnlyTheFirstSectionIsAccepted) {
  std::string text = chromiumOffer();
  text.erase(text.find("a=group:BUNDLE 0 1 2\r\n"), 22);
  auto in = serverInput();
  in.sections.assign(3, {true, SdpDirection::recvonly, {}});
  auto answer = writeSdpAnswer(parsed(text), in);
  EXPECT_TRUE(answer.sections[0].accepted);
  EXPECT_FALSE(answer.sections[1].accepted);
  EXPECT_EQ(answer.sdp.find("a=group:BUNDLE"), std::string::npos);
}

TEST(Sdp, MalformedDescriptionsAreRefused) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only blank lines", "\r\n\r\n"},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\nv=0\n"},
      {"version 1", "v=1\n"},
      {"a line without '='", "v=0\nhello\n"},
      {"o= with too few fields", "v=0\no=- 1 IN IP4\n"},
      {"m= without formats", "v=0\nm=audio 9 RTP/AVP\n"},
      {"m= port out of range", "v=0\nm=audio 70000 RTP/AVP 0\n"},
      {"m= port not a number", "v=0\nm=audio nine RTP/AVP 0\n"},
      {"rtpmap payload type 300", "v=0\nm=audio 9 RTP/AVP 0\na=rtpmap:300 PCMU/8000\n"},
      {"rtpmap without a clock rate", "v=0\nm=audio 9 RTP/AVP 0\na=rtpmap:0 PCMU\n"},
      {"extmap id 0", "v=0\nm=audio 9 RTP/AVP 0\na=extmap:0 urn:x\n"},
      {"extmap without a URI", "v=0\nm=audio 9 RTP/AVP 0\na=extmap:1\n"},
      {"candidate with a bad port", "v=0\nm=audio 9 RTP/AVP 0\na=candidate:1 1 udp 1 1.2.3.4 99999 typ host\n"},
      {"candidate without typ", "v=0\nm=audio 9 RTP/AVP 0\na=candidate:1 1 udp 1 1.2.3.4 9 host x\n"},
      {"ssrc not a number", "v=0\nm=audio 9 RTP/AVP 0\na=ssrc:abc cname:x\n"},
      {"ssrc-group with a word", "v=0\nm=audio 9 RTP/AVP 0\na=ssrc-group:FID 1 two\n"},
      {"rtcp-fb without a type", "v=0\nm=audio 9 RTP/AVP 0\na=rtcp-fb:0\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseSdp(c.text)) << c.what;
  // Unknown attributes and lines are no reason to refuse.
  EXPECT_TRUE(parseSdp("v=0\r\nx=anything\r\nm=audio 9 RTP/AVP 0\r\na=unknown:1 2 3\r\na=fmtp:5000 x\r\n"));
}
