/*
 * Loads a RIFF/WAVE file into memory and walks its chunks up to the first "data" chunk. A "fmt "
 * chunk has to come before it, because the sample width found there decides whether the data is
 * decoded. Multi-byte numbers are put together byte by byte, so neither alignment nor the
 * machine's byte order matters.
 */
#include "tools/demo_host/wav_file.h"

#include <algorithm>
#include <cstring>

#include "tools/demo_host/input_file.h"

namespace demo {
namespace {

constexpr size_t kRiffHeaderBytes = 12;

// Low byte first: 44 AC 00 00 gives 0xAC44, 44100. Widening before the shift keeps a high top byte
// out of the sign bit.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

bool readWav(const std::string& path, WavAudio& audio, std::string& error) {
  InputFile file;
  std::string text;
  if (!file.open(path, path, kMaxWavBytes, error)) return false;
  // The header first: what is not a WAV file is not read any further.
  if (!file.read(kRiffHeaderBytes, text, error)) return false;
  if (text.size() < kRiffHeaderBytes || text.compare(0, 4, "RIFF") != 0 ||
      text.compare(8, 4, "WAVE") != 0) {
    error = path + " is not a WAV file";
    return false;
  }
  if (!file.readRest(text, error)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  bool haveFormat = false;
  size_t pos = kRiffHeaderBytes;
  while (pos + 8 <= text.size()) {
    const unsigned char* chunk = bytes + pos;
    const size_t size = le32(chunk + 4);
    const size_t body = pos + 8;
    // Streamed files may carry a placeholder size: take what is there.
    const size_t available = std::min(size, text.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (available < 16) break;
      const uint16_t format = le16(chunk + 8);
      audio.channels = le16(chunk + 10);
      audio.sampleRate = static_cast<int>(le32(chunk + 12));
      audio.bitsPerSample = le16(chunk + 22);
      bool pcm = format == kFormatPcm;
      // The extensible format keeps its real code 24 bytes into the chunk body, so 26 bytes must
      // be there.
      if (format == kFormatExtensible && available >= 26) pcm = le16(chunk + 32) == kFormatPcm;
      if (!pcm) {
        error = path + " holds no PCM samples (format " + std::to_string(format) + ")";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) break;
      // Other widths leave `samples` as it was and still succeed; the caller looks at
      // bitsPerSample. An odd last byte is dropped: 7 bytes give 3 samples.
      if (audio.bitsPerSample == 16) {
        audio.samples.resize(available / 2);
        for (size_t i = 0; i < audio.samples.size(); ++i) {
          audio.samples[i] = static_cast<int16_t>(le16(bytes + body + 2 * i));
        }
      }
      return true;
    }
    // Chunks are padded to an even length: a body at 20 of size 5 puts the next chunk at 26.
    pos = body + size + (size & 1);
  }
  error = path + " is not a WAV file (no " + (haveFormat ? "data" : "format") + " chunk)";
  return false;
}

}  // namespace demo
