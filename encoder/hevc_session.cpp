#include "encoder/hevc_session.h"

#include <x265.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/log.h"
#include "libyuv/convert_from_argb.h"

namespace kestrova::encoder {
namespace {

// x265's fastest preset: the only one that keeps up with headset frame rates on a CPU (see
// bench/encoder_hevc_bench).
constexpr const char* kPreset = "ultrafast";
// Frame counts of the key-frame interval assume this rate, whatever the real one.
constexpr double kKeyFrameCountRate = 90;
constexpr int kExpectedFrameRate = 30;

enum NalType : int { kVps = 32, kSps = 33, kPps = 34 };

struct ParamFree {
  const x265_api* api;
  void operator()(x265_param* p) const { api->param_free(p); }
};
struct EncoderClose {
  const x265_api* api;
  void operator()(x265_encoder* e) const { api->encoder_close(e); }
};
using ParamPtr = std::unique_ptr<x265_param, ParamFree>;
using EncoderPtr = std::unique_ptr<x265_encoder, EncoderClose>;

// The NAL's bytes after its Annex-B start code.
std::span<const std::uint8_t> withoutStartCode(const x265_nal& nal) {
  std::span<const std::uint8_t> bytes(nal.payload, nal.sizeBytes);
  std::size_t skip = 0;
  while (skip < bytes.size() && bytes[skip] == 0) ++skip;
  if (skip >= 2 && skip < bytes.size() && bytes[skip] == 1) return bytes.subspan(skip + 1);
  return bytes;
}

int nalType(std::span<const std::uint8_t> nal) {
  return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F;
}

void appendLengthPrefixed(std::span<const std::uint8_t> nal, std::vector<std::uint8_t>& out) {
  const auto n = static_cast<std::uint32_t>(nal.size());
  const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), length, length + 4);
  out.insert(out.end(), nal.begin(), nal.end());
}

// Rate control by a quantiser per frame. x265's own bitrate control, as this build runs
// without lookahead, neither bounds single frames nor follows a bitrate change in less than
// seconds; a streaming link needs both, so each picture gets its quantiser from how the
// previous ones met their share of the bitrate.
class FrameQpController {
 public:
  FrameQpController(std::int32_t bitsPerSecond, bool lowLatency)
      : bitsPerSecond_(bitsPerSecond), gain_(lowLatency ? 1.0 : 0.5) {}

  void setBitrate(std::int32_t bitsPerSecond) { bitsPerSecond_ = bitsPerSecond; }
  int nextQp() const { return static_cast<int>(std::lround(qp_)); }

  // After each picture: its size, whether it was a key frame and its presentation time.
  void update(std::size_t bytes, bool keyFrame, std::int64_t presentationMicros) {
    if (lastMicros_ >= 0) {
      const double interval = static_cast<double>(presentationMicros - lastMicros_) / 1e6;
      if (interval > 0) {
        frameSeconds_ = 0.9 * frameSeconds_ + 0.1 * std::clamp(interval, kMinFrame, kMaxFrame);
      }
    }
    lastMicros_ = presentationMicros;
    // A key frame may take several frames' share; the ones after it pay that back.
    const double share = bitsPerSecond_ * frameSeconds_ / 8 * (keyFrame ? kKeyFrameShares : 1);
    const double error = std::log2(std::max(static_cast<double>(bytes), 1.0) / share);
    // About six quantiser steps halve a picture's size.
    qp_ = std::clamp(qp_ + std::clamp(6 * error * gain_, -kMaxStep, kMaxStep), kMinQp, kMaxQp);
  }

 private:
  static constexpr double kMinFrame = 1.0 / 240, kMaxFrame = 1.0 / 10;
  static constexpr double kKeyFrameShares = 4;
  static constexpr double kMaxStep = 6;
  static constexpr double kMinQp = 12, kMaxQp = 51;
  double bitsPerSecond_;
  double gain_;
  double qp_ = 30;
  double frameSeconds_ = 1.0 / kExpectedFrameRate;
  std::int64_t lastMicros_ = -1;
};

class X265Session final : public HevcSession {
 public:
  X265Session(const x265_api* api, ParamPtr param, EncoderPtr encoder, const HevcSettings& s)
      : api_(api),
        param_(std::move(param)),
        encoder_(std::move(encoder)),
        settings_(s),
        rate_(s.bitrate, s.lowLatency),
        y_(static_cast<std::size_t>(s.width) * s.height),
        u_(static_cast<std::size_t>((s.width + 1) / 2) * ((s.height + 1) / 2)),
        v_(u_.size()) {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (api_->encoder_headers(encoder_.get(), &nals, &count) >= 0) keepParameterSets(nals, count);
  }

  int encode(const BgraFrame& picture, std::int64_t presentationMicros, bool forceKeyFrame,
             EncodedFrame& out) override {
    const int chromaStride = (settings_.width + 1) / 2;
    // The one conversion to the encoder's layout (BT.601 coefficients, limited range: what
    // libyuv provides; the stream signals the same matrix).
    libyuv::ARGBToI420(picture.pixels.data(), picture.stride, y_.data(), settings_.width, u_.data(),
                       chromaStride, v_.data(), chromaStride, settings_.width, settings_.height);
    x265_picture in;
    api_->picture_init(param_.get(), &in);
    in.bitDepth = 8;  // a Main10 session widens the samples itself
    in.colorSpace = X265_CSP_I420;
    in.planes[0] = y_.data();
    in.planes[1] = u_.data();
    in.planes[2] = v_.data();
    in.stride[0] = settings_.width;
    in.stride[1] = chromaStride;
    in.stride[2] = chromaStride;
    in.pts = presentationMicros;
    in.forceqp = rate_.nextQp() + 1;  // x265 counts forced quantisers from 1
    // Key frames also by time: the frame-count limit assumes 90 frames a second.
    const bool due =
        lastKeyMicros_ >= 0 && static_cast<double>(presentationMicros - lastKeyMicros_) >=
                                   settings_.keyFrameIntervalSeconds * 1e6;
    in.sliceType = forceKeyFrame || due ? X265_TYPE_IDR : X265_TYPE_AUTO;

    x265_picture result;
    api_->picture_init(param_.get(), &result);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    const int produced = api_->encoder_encode(encoder_.get(), &nals, &count, &in, &result);
    if (produced < 0) return produced;
    if (produced == 0 || count == 0) return 1;

    out.data.clear();
    keepParameterSets(nals, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto nal = withoutStartCode(nals[i]);
      const int type = nalType(nal);
      if (type == kVps || type == kSps || type == kPps) continue;
      appendLengthPrefixed(nal, out.data);
    }
    out.vps = vps_;
    out.sps = sps_;
    out.pps = pps_;
    out.keyFrame = result.sliceType == X265_TYPE_IDR;
    out.presentationMicros = result.pts;
    if (out.keyFrame) lastKeyMicros_ = result.pts;
    rate_.update(out.data.size(), out.keyFrame, result.pts);
    return 0;
  }

  int setBitrate(std::int32_t bitsPerSecond) override {
    if (bitsPerSecond <= 0) return -1;
    rate_.setBitrate(bitsPerSecond);
    return 0;
  }

 private:
  void keepParameterSets(const x265_nal* nals, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto nal = withoutStartCode(nals[i]);
      std::vector<std::uint8_t>* target = nullptr;
      switch (nalType(nal)) {
        case kVps:
          target = &vps_;
          break;
        case kSps:
          target = &sps_;
          break;
        case kPps:
          target = &pps_;
          break;
        default:
          break;
      }
      if (target) target->assign(nal.begin(), nal.end());
    }
  }

  const x265_api* api_;
  ParamPtr param_;
  EncoderPtr encoder_;
  HevcSettings settings_;
  FrameQpController rate_;
  std::vector<std::uint8_t> y_, u_, v_;
  std::vector<std::uint8_t> vps_, sps_, pps_;
  std::int64_t lastKeyMicros_ = -1;
};

}  // namespace

std::unique_ptr<HevcSession> createX265Session(const HevcSettings& s, int& status,
                                               const IgnoredSetting& ignored) {
  status = -1;
  const x265_api* api = x265_api_get(s.tenBit ? 10 : 8);
  if (api == nullptr || s.width < 2 || s.height < 2) return nullptr;
  ParamPtr param(api->param_alloc(), ParamFree{api});
  if (!param) return nullptr;
  if (api->param_default_preset(param.get(), kPreset, "zerolatency") < 0) return nullptr;
  param->sourceWidth = s.width;
  param->sourceHeight = s.height;
  param->internalCsp = X265_CSP_I420;
  param->logLevel = X265_LOG_ERROR;
  param->bEmitInfoSEI = 0;
  param->bRepeatHeaders = 1;                // every key frame carries its VPS, SPS and PPS
  param->rc.rateControlMode = X265_RC_CQP;  // the quantiser comes with each picture

  auto set = [&](const char* label, const char* name, const std::string& value) {
    const int result = api->param_parse(param.get(), name, value.c_str());
    if (result != 0) ignored(label, format("%d", result));
  };
  const int keyFrameFrames = static_cast<int>(s.keyFrameIntervalSeconds * kKeyFrameCountRate);
  set("real-time mode", "rc-lookahead", "0");
  set("real-time mode", "frame-threads", "1");
  set("colour primaries", "colorprim", "bt709");
  set("transfer function", "transfer", "iec61966-2-1");
  set("YCbCr matrix", "colormatrix", "smpte170m");
  set("no B-frames", "bframes", "0");
  set("expected frame rate", "fps", std::to_string(kExpectedFrameRate));
  set("keyframe interval", "keyint", std::to_string(keyFrameFrames));
  set("keyframe interval", "open-gop", "0");
  set("keyframe interval", "scenecut", "0");
  if (api->param_apply_profile(param.get(), s.tenBit ? "main10" : "main") != 0) {
    ignored("profile", "-1");
  }

  EncoderPtr encoder(api->encoder_open(param.get()), EncoderClose{api});
  if (!encoder) return nullptr;
  status = 0;
  return std::make_unique<X265Session>(api, std::move(param), std::move(encoder), s);
}

std::optional<std::uint32_t> appendAnnexB(std::span<const std::uint8_t> data,
                                          std::vector<std::uint8_t>& out) {
  std::size_t offset = 0;
  bool any = false;
  while (offset + 4 <= data.size()) {
    const std::uint32_t n = static_cast<std::uint32_t>(data[offset]) << 24 |
                            static_cast<std::uint32_t>(data[offset + 1]) << 16 |
                            static_cast<std::uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
    if (n == 0 || n > data.size() - offset - 4) return n;
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset + 4),
               data.begin() + static_cast<std::ptrdiff_t>(offset + 4 + n));
    offset += 4 + n;
    any = true;
  }
  // A picture without a single NAL unit carries nothing to show: as broken as a zero length.
  if (!any) return 0;
  return std::nullopt;
}

}  // namespace kestrova::encoder
