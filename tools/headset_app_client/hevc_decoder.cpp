#include "tools/headset_app_client/hevc_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>

#include "libyuv/convert_from_argb.h"

namespace kestrova::testing {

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
  av_packet_unref(packet);
  if (sent < 0) return false;
  AVFrame* frame = state_->frame.get();
  while (true) {
    const int received = avcodec_receive_frame(state_->context.get(), frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
    if (received < 0) return false;
    DecodedPicture picture;
    picture.width = frame->width;
    picture.height = frame->height;
    picture.keyFrame = frame->key_frame != 0;
    picture.bidirectional = frame->pict_type == AV_PICTURE_TYPE_B;
    picture.pts = frame->pts;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    picture.bitDepth = desc ? desc->comp[0].depth : 8;
    picture.luma.resize(static_cast<std::size_t>(frame->width) * frame->height);
    for (int y = 0; y < frame->height; ++y) {
      const std::uint8_t* row =
          frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
      for (int x = 0; x < frame->width; ++x) {
        std::uint8_t value = row[x];
        if (picture.bitDepth > 8) {
          const int sample = reinterpret_cast<const std::uint16_t*>(row)[x];
          value = static_cast<std::uint8_t>(std::min(255, (sample + 2) >> (picture.bitDepth - 8)));
        }
        picture.luma[static_cast<std::size_t>(y) * frame->width + x] = value;
      }
    }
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
  std::vector<std::uint8_t> u(static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2));
  std::vector<std::uint8_t> v(u.size());
  libyuv::ARGBToI420(bgra.data(), width * 4, y.data(), width, u.data(), (width + 1) / 2, v.data(),
                     (width + 1) / 2, width, height);
  return y;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace kestrova::testing
