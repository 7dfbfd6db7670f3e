// Client bytes as the reader sees them: framed, split into reads anywhere,
// then every message decoded as a command. The split must not change what
// the parser makes of the bytes, and nothing may fault.
#include <cstdlib>
#include <vector>

#include "session/command.h"
#include "session/ws_frame.h"

using namespace pelmar::session;

namespace {

bool sameEvents(const std::vector<ws::event>& a, const std::vector<ws::event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].what != b[i].what || a[i].payload != b[i].payload || a[i].code != b[i].code) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the bytes are split into two reads; a
  // small message limit reaches the size checks with small inputs.
  size_t maxMessage = (data[0] & 1) ? 65536 : 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  size_t cut = in.empty() ? 0 : size_t(data[0]) % (in.size() + 1);

  ws::frameParser whole(maxMessage);
  std::vector<ws::event> once;
  whole.feed(in, once);

  ws::frameParser split(maxMessage);
  std::vector<ws::event> twice;
  split.feed(in.first(cut), twice);
  split.feed(in.subspan(cut), twice);
  if (!sameEvents(once, twice) || whole.finished() != split.finished()) std::abort();

  for (const auto& e : once) {
    if (e.what == ws::event::kind::message && e.payload.size() > maxMessage) std::abort();
    if (e.what != ws::event::kind::message) continue;
    auto cmd = decodeCommand(e.payload);
    (void)cmd;
  }
  // The text itself as one command, whatever framing it lacks.
  auto direct = decodeCommand(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  (void)direct;
  return 0;
}
