/*
 * Wraps a libavcodec HEVC decoder behind a private State that owns the codec context, one reused
 * packet and one reused frame, each freed by its own deleter. The constructor opens the codec.
 * decode then copies each access unit into the packet, sends it, and drains every frame the
 * decoder has ready, turning each into a DecodedPicture with 8-bit planes. profile reads the
 * profile the context picked up from the stream. nalTypes, expectedLuma and psnr are free helpers
 * for comparing decoded output with the test pattern.
 */
#include "tools/headset_app_client/hevc_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>

namespace kestrova::testing {

// The deleters take the pointer by value and pass its address, because the av*_free functions want
// a pointer to the pointer, which they null.
struct HevcDecoder::State {
  struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
  };
  struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
  };
  struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
  };
  std::unique_ptr<AVCodecContext, ContextFree> context;
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
};

HevcDecoder::HevcDecoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  state_->context.reset(avcodec_alloc_context3(codec));
  // One thread and low delay: a picture must come out for each access unit as it goes in.
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(state_->context.get(), codec, nullptr);
}

HevcDecoder::~HevcDecoder() = default;

bool HevcDecoder::decode(std::span<const std::uint8_t> accessUnit, std::int64_t pts,
                         std::vector<DecodedPicture>& out) {
  AVPacket* packet = state_->packet.get();
  if (av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) return false;
  std::copy(accessUnit.begin(), accessUnit.end(), packet->data);
  packet->pts = pts;
  const int sent = avcodec_send_packet(state_->context.get(), packet);
  // Unreferencing right after the send releases the packet's buffer whether or not the send
  // worked, so the reused packet is empty when av_new_packet fills it on the next call.
  av_packet_unref(packet);
  if (sent < 0) return false;
  AVFrame* frame = state_->frame.get();
  while (true) {
    const int received = avcodec_receive_frame(state_->context.get(), frame);
    // EAGAIN means the decoder wants more input. It ends a normal call with true, and the pictures
    // drained so far stay appended to out.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
    if (received < 0) return false;
    DecodedPicture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.keyFrame = frame->key_frame != 0;
    picture.bidirectional = frame->pict_type == AV_PICTURE_TYPE_B;
    picture.pts = frame->pts;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // With no descriptor the depth falls back to 8, so no shift is applied.
    picture.bitDepth = desc ? desc->comp[0].depth : 8;
    const char* matrix = av_color_space_name(frame->colorspace);
    picture.colorMatrix = matrix ? matrix : "";
    auto plane = [&](int index, int width, int height, std::vector<std::uint8_t>& to) {
      to.resize(static_cast<std::size_t>(width) * height);
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* row =
            frame->data[index] + static_cast<std::ptrdiff_t>(y) * frame->linesize[index];
        for (int x = 0; x < width; ++x) {
          std::uint8_t value = row[x];
          // Above 8 bits the row holds 16-bit samples; 2 is added for rounding before the extra
          // bits are dropped. For 10 bits, sample 514 gives 516 >> 2 = 129, and 1023 gives 256,
          // which is clamped to 255.
          if (picture.bitDepth > 8) {
            const int sample = reinterpret_cast<const std::uint16_t*>(row)[x];
            value =
                static_cast<std::uint8_t>(std::min(255, (sample + 2) >> (picture.bitDepth - 8)));
          }
          to[static_cast<std::size_t>(y) * width + x] = value;
        }
      }
    };
    plane(0, frame->width, frame->height, picture.luma);
    // Chroma is copied only for 4:2:0 layouts, where both log2 factors are 1; any other format
    // leaves cb and cr empty. A width of 1833 gives chroma planes 917 wide.
    if (desc && desc->nb_components >= 3 && desc->log2_chroma_w == 1 && desc->log2_chroma_h == 1) {
      plane(1, (frame->width + 1) / 2, (frame->height + 1) / 2, picture.cb);
      plane(2, (frame->width + 1) / 2, (frame->height + 1) / 2, picture.cr);
    }
    // The frame is unreferenced before the next receive, so the reused AVFrame can take the next
    // picture.
    av_frame_unref(frame);
    out.push_back(std::move(picture));
  }
}

std::string HevcDecoder::profile() const {
  const char* name = avcodec_profile_name(AV_CODEC_ID_HEVC, state_->context->profile);
  return name ? name : "";
}

std::vector<int> nalTypes(std::span<const std::uint8_t> au) {
  std::vector<int> types;
  // Looks for 00 00 01 start codes; a four-byte 00 00 00 01 code is found at its last three bytes.
  // The type is bits 1 to 6 of the header byte, so 0x40 gives 32. Skipping 2, plus the loop's
  // step, lands on that header byte.
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back((au[i + 3] >> 1) & 0x3F);
      i += 2;
    }
  }
  return types;
}

std::vector<std::uint8_t> expectedLuma(const std::vector<std::uint8_t>& bgra, int width,
                                       int height) {
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::uint8_t* p = &bgra[i * 4];
    // BT.709 weights applied to R (p[2]), G and B, then scaled into the limited range: white 255
    // maps to 16 + 219 = 235 and black maps to 16.
    const double luma = 0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0];
    y[i] = static_cast<std::uint8_t>(std::lround(16 + luma * 219 / 255));
  }
  return y;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Mismatched sizes or empty planes score 0, below any real match.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  // Identical planes would give log of infinity, so they are capped at 99. An MSE of 1 gives 10 *
  // log10(65025), about 48.1.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kestrova::testing
