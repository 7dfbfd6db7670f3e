// Writes small pictures of every kind the previewer decodes into a folder,
// as starting points for the picture fuzzers: seeds <folder>
#include <fstream>
#include <string>

#include "images.h"

using namespace pelmar::previews::testing;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  put("plain.png", makePNG(20, 18, 10, 20, 30, 255));
  put("alpha.png", makePNG(17, 33, 10, 20, 30, 100));
  put("interlaced.png", makePNG(24, 16, 1, 2, 3, 255, true));
  put("plain.jpg", makeJPEG(32, 16, 200, 100, 0));
  put("plain.gif", makeGIF(16, 20, 5, 6, 7));
  put("transparent.gif", makeGIF(18, 16, 5, 6, 7, true));
  put("interlaced.gif", makeGIF(16, 40, 5, 6, 7, false, true));
  return 0;
}
