// Any bytes after a picture format's signature: decoding must never fault,
// and what comes out is a JPEG data URL. Build one target per format so
// each decoder gets the fuzzer's whole attention.
#include <cstdlib>
#include <string>

#include "previews/previews.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(PELMAR_FUZZ_SIGNATURE, sizeof(PELMAR_FUZZ_SIGNATURE) - 1);
  std::string_view tail(reinterpret_cast<const char*>(data), size);
  // Seeds are whole files: do not repeat their signature.
  if (tail.substr(0, in.size()) == in) tail.remove_prefix(in.size());
  in += tail;
  std::string url = pelmar::previews::shrinkImage(in);
  if (!url.empty() && url.rfind("data:image/jpeg;base64,", 0) != 0) std::abort();
  return 0;
}
