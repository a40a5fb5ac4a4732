// Torvenc: streams the frames of the shared frame file as HEVC to the headset. Configured by
// its environment only; standard output is its log.
#include <cstdio>

#include "encoder/config.h"
#include "encoder/pipeline.h"

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return kestrova::encoder::runEncoder(kestrova::encoder::readEncoderConfig());
}
