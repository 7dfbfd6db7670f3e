// The voice hub's worker, keyframe limiting, gates and tear-down.
#include "media/voice/voice.h"

#include <exception>

#include "util/log.h"

namespace pelmar::media {

// ---- keyframeLimiter

void keyframeLimiter::setPublisher(std::weak_ptr<peerConnection> pc) {
  std::lock_guard lock(m_);
  publisher_ = std::move(pc);
}

void keyframeLimiter::setSsrc(uint32_t ssrc) {
  std::lock_guard lock(m_);
  ssrc_ = ssrc;
}

bool keyframeLimiter::request() {
  std::shared_ptr<peerConnection> pc;
  uint32_t ssrc = 0;
  {
    std::lock_guard lock(m_);
    auto now = std::chrono::steady_clock::now();
    if (lastPLI_.time_since_epoch().count() != 0 && now - lastPLI_ < interval) return false;
    lastPLI_ = now;
    pc = publisher_.lock();
    ssrc = ssrc_;
    if (pc && ssrc != 0) ++sent_;
  }
  if (pc && ssrc != 0) pc->requestKeyframe(ssrc);
  return true;
}

uint64_t keyframeLimiter::sent() const {
  std::lock_guard lock(m_);
  return sent_;
}

void requestKeyframe(screenShare& share) { share.keyframes.request(); }

// ---- voiceHub

voiceHub::voiceHub() : thread_([this] { run(); }) {}

voiceHub::~voiceHub() { stop(); }

void voiceHub::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void voiceHub::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void voiceHub::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      logLine(std::string("voice worker: ") + e.what());
    } catch (...) {
      logLine("voice worker: unknown exception");
    }
  }
}

void stopVoice(session::server& srv) {
  if (srv.voice) srv.voice->stop();
}

// ---- Gates and tear-down

void syncGatesLocked(session::session& s) {
  if (!s.voice) return;
  const auto& m = s.m;
  s.voice->micGate->set(!m.Muted && !m.ServerMuted && !m.NoVoice);
}

void closePeers(const peers& pcs) {
  for (const auto& pc : pcs)
    if (pc) pc->close();
}

void closeLater(session::server& srv, peers pcs) {
  if (pcs.empty()) return;
  if (srv.voice) {
    srv.voice->post([pcs = std::move(pcs)] { closePeers(pcs); });
  } else {
    closePeers(pcs);  // no worker (tests without the hub): closing never waits
  }
}

peers stopScreenLocked(session::server& srv, session::session& s) {
  peers out;
  if (!s.voice || !s.voice->screen) return out;
  auto share = std::move(s.voice->screen);
  share->gate->set(false);
  if (share->publisher) out.push_back(std::move(share->publisher));
  for (auto& [id, other] : srv.clients) {
    if (!other->voice) continue;
    auto& w = other->voice->watching;
    if (auto it = w.find(s.m.ID); it != w.end()) {
      out.push_back(std::move(it->second));
      w.erase(it);
    }
  }
  s.m.Screen.clear();
  s.m.ScreenAudio = false;
  return out;
}

peers leaveVoiceLocked(session::server& srv, session::session& s) {
  peers out;
  if (auto vs = s.voice) {
    out = stopScreenLocked(srv, s);
    vs->micGate->set(false);
    if (vs->publisher) out.push_back(std::move(vs->publisher));
    for (auto& [id, pc] : vs->subscribers) out.push_back(std::move(pc));
    vs->subscribers.clear();
    for (auto& [id, pc] : vs->watching) out.push_back(std::move(pc));
    vs->watching.clear();
    for (auto& [id, other] : srv.clients) {
      if (!other->voice || other.get() == &s) continue;
      auto& subs = other->voice->subscribers;
      if (auto it = subs.find(s.m.ID); it != subs.end()) {
        out.push_back(std::move(it->second));
        subs.erase(it);
      }
    }
  }
  s.voice.reset();
  auto& m = s.m;
  m.VoiceChannel.clear();
  m.VoiceSession.clear();
  m.Screen.clear();
  m.ScreenAudio = false;
  m.Speaking = false;
  m.Muted = false;
  m.Deafened = false;
  m.NoVoice = false;
  m.Hand = false;
  return out;
}

}  // namespace pelmar::media
