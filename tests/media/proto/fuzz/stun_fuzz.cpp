// Parses anything; what parses must write back into a message that parses
// to the same attributes, and the integrity check must never fault.
#include <cstdlib>

#include "media/proto/stun.h"

using namespace pelmar::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  bool stun = isStun(in);
  stunIntegrityValid(in, "key");
  auto m = StunMessage::parse(in);
  if (!m) return 0;
  if (!stun && data[0] < 4) std::abort();  // isStun also wants the first byte in 0..3 (RFC 7983)
  m->username();
  m->xorMappedAddress();
  m->errorCode();
  m->unknownRequired();
  auto bytes = m->serialize("key", true);
  auto again = StunMessage::parse(bytes);
  if (!again || !stunIntegrityValid(bytes, "key") || again->attributes.size() != m->attributes.size()) std::abort();
  for (size_t i = 0; i < m->attributes.size(); ++i)
    if (again->attributes[i].type != m->attributes[i].type || again->attributes[i].value != m->attributes[i].value)
      std::abort();
  if (m->messageClass == StunClass::request) stunBindingSuccess(*m, TransportAddress{}, "key");
  return 0;
}
