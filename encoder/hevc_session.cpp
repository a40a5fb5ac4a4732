#include "encoder/hevc_session.h"

#include <x265.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>

#include "encoder/log.h"

namespace kestrova::encoder {
namespace {

// Frame counts of the key-frame interval assume this rate, whatever the real one.
constexpr double kKeyFrameCountRate = 90;
// Every encoder in a process must share one coding-unit size range (x265 refuses a session
// that differs from the first), so the range stays that of the fastest preset whatever the
// quality asks for.
constexpr int kMaxCodingUnit = 32;
constexpr int kMinCodingUnit = 16;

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
// seconds; a streaming link needs both. Each picture gets the quantiser that a simple model
// (size halves about every six quantiser steps) predicts for its target size:
// - its share of the bitrate at the source's frame rate, so an encoder that falls behind sends
//   fewer frames of the same size rather than bigger ones;
// - less what earlier frames took beyond their share (a key frame is paid back by the frames
//   after it), never more than a little of what they left unused;
// - never more than the room left in the last second under the data-rate limit.
class FrameQpController {
 public:
  FrameQpController(std::int32_t bitsPerSecond, double framesPerSecond, bool lowLatency)
      : bytesPerSecond_(bitsPerSecond / 8.0),
        expectedRate_(limitRate(framesPerSecond)),
        smoothing_(lowLatency ? 1.0 : 0.5) {}

  void setBitrate(std::int32_t bitsPerSecond) { bytesPerSecond_ = bitsPerSecond / 8.0; }
  void setExpectedFrameRate(double framesPerSecond) { expectedRate_ = limitRate(framesPerSecond); }

  int qpFor(bool keyFrame, std::int64_t presentationMicros) {
    const double share = this->share();
    // What the frames of the last second (this one's window) left of the limit.
    const std::int64_t windowStart = presentationMicros - kMicrosPerSecond;
    while (!window_.empty() && window_.front().micros <= windowStart) {
      windowBytes_ -= window_.front().bytes;
      window_.pop_front();
    }
    const double room = std::max(bytesPerSecond_ - windowBytes_, share * kMinTargetShares);
    double target = share * (keyFrame ? kKeyFrameShares : 1) - debt_ / paybackFrames();
    target = std::min(std::max(target, share * kMinTargetShares), room * kRoomUse);
    double& complexity = keyFrame ? keyComplexity_ : complexity_;
    if (std::isnan(complexity)) return kStartQp;
    const double qp = 6 * (complexity - std::log2(target));
    return static_cast<int>(std::lround(std::clamp(qp, kMinQp, kMaxQp)));
  }

  // After each picture: its size, kind, quantiser and presentation time.
  void update(std::size_t bytes, bool keyFrame, int qp, std::int64_t presentationMicros) {
    if (lastMicros_ >= 0 && presentationMicros > lastMicros_) {
      const double rate = 1e6 / static_cast<double>(presentationMicros - lastMicros_);
      inputRate_ = std::isnan(inputRate_) ? rate : 0.9 * inputRate_ + 0.1 * rate;
    }
    lastMicros_ = presentationMicros;

    const double size = std::max(static_cast<double>(bytes), 1.0);
    const double measured = std::log2(size) + qp / 6.0;
    double& complexity = keyFrame ? keyComplexity_ : complexity_;
    complexity =
        std::isnan(complexity) ? measured : complexity + smoothing_ * (measured - complexity);
    // Before the first predicted frame of a kind, guess from the other kind: a picture coded
    // without reference costs about four times one that has one.
    if (std::isnan(complexity_)) complexity_ = complexity - 2;
    if (std::isnan(keyComplexity_)) keyComplexity_ = complexity + 2;

    const double share = this->share();
    debt_ = std::max(debt_ + size - share, -share * kMaxCreditShares);
    window_.push_back({presentationMicros, size});
    windowBytes_ += size;
  }

 private:
  struct Sent {
    std::int64_t micros;
    double bytes;
  };
  static constexpr std::int64_t kMicrosPerSecond = 1'000'000;
  // Aims a little under the bitrate, so that key frames and misjudged frames fit the limit.
  static constexpr double kShareOfBitrate = 0.95;
  static constexpr double kKeyFrameShares = 4;
  static constexpr double kMaxCreditShares = 1;
  static constexpr double kMinTargetShares = 0.25;
  // A prediction can be off by half; a frame never plans on more than this of the room left.
  static constexpr double kRoomUse = 0.5;
  static constexpr int kStartQp = 30;
  static constexpr double kMinQp = 22, kMaxQp = 51;

  static double limitRate(double framesPerSecond) {
    return std::isfinite(framesPerSecond) ? std::clamp(framesPerSecond, 1.0, 90.0) : 30.0;
  }
  // Frames a second that share the bitrate: the source's rate, or more when more frames than
  // that arrive (the source's rate is measured only every few seconds).
  double rate() const {
    return std::isnan(inputRate_) ? expectedRate_ : std::max(expectedRate_, inputRate_);
  }
  double share() const { return kShareOfBitrate * bytesPerSecond_ / rate(); }
  // Debts are paid back over a quarter of a second.
  double paybackFrames() const { return std::max(1.0, rate() / 4); }

  double bytesPerSecond_;
  double expectedRate_;
  double smoothing_;
  double inputRate_ = std::nan("");
  double complexity_ = std::nan("");     // log2(bytes) + qp / 6 of predicted pictures
  double keyComplexity_ = std::nan("");  // the same for key frames
  double debt_ = 0;                      // bytes sent beyond the frames' shares
  std::deque<Sent> window_;              // the last second's frames
  double windowBytes_ = 0;
  std::int64_t lastMicros_ = -1;
};

class X265Session final : public HevcSession {
 public:
  X265Session(const x265_api* api, ParamPtr param, EncoderPtr encoder, const HevcSettings& s)
      : api_(api),
        param_(std::move(param)),
        encoder_(std::move(encoder)),
        settings_(s),
        rate_(s.bitrate, s.expectedFrameRate, s.lowLatency) {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    if (api_->encoder_headers(encoder_.get(), &nals, &count) >= 0) keepParameterSets(nals, count);
    warmUp();
  }

  using HevcSession::encode;
  int encode(const YuvFrame& picture, std::int64_t presentationMicros, bool forceKeyFrame,
             EncodedFrame& out) override {
    if (picture.width != settings_.width || picture.height != settings_.height) return -1;
    x265_picture in;
    api_->picture_init(param_.get(), &in);
    in.bitDepth = 8;  // a Main10 session widens the samples itself
    in.colorSpace = X265_CSP_I420;
    // x265 copies the planes before it returns; it never writes to them.
    in.planes[0] = const_cast<std::uint8_t*>(picture.y());
    in.planes[1] = const_cast<std::uint8_t*>(picture.u());
    in.planes[2] = const_cast<std::uint8_t*>(picture.v());
    in.stride[0] = picture.lumaStride;
    in.stride[1] = picture.chromaStride;
    in.stride[2] = picture.chromaStride;
    in.pts = presentationMicros;
    // Key frames also by time: the frame-count limit assumes 90 frames a second.
    const bool due =
        lastKeyMicros_ >= 0 && static_cast<double>(presentationMicros - lastKeyMicros_) >=
                                   settings_.keyFrameIntervalSeconds * 1e6;
    // Also the stream's first real picture: nothing may refer to the warm-up pictures.
    const bool key = forceKeyFrame || due || lastKeyMicros_ < 0;
    in.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
    const int qp = rate_.qpFor(key, presentationMicros);
    in.forceqp = qp + 1;  // x265 counts forced quantisers from 1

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
    rate_.update(out.data.size(), out.keyFrame, qp, result.pts);
    return 0;
  }

  int setBitrate(std::int32_t bitsPerSecond) override {
    if (bitsPerSecond <= 0) return -1;
    rate_.setBitrate(bitsPerSecond);
    return 0;
  }

  void setExpectedFrameRate(double framesPerSecond) override {
    rate_.setExpectedFrameRate(framesPerSecond);
  }

 private:
  // A fresh x265 encoder spends its first few pictures setting itself up: each takes several
  // times a steady picture's time (about 50 ms against 10 ms at 640x360), enough to back the
  // stream up and drop frames at its start. Spent here, while the session is created, they
  // delay no frame. Their output is thrown away; with one frame thread each comes back from
  // its own call.
  void warmUp() {
    const int chromaStride = (settings_.width + 1) / 2;
    const std::vector<std::uint8_t> y(static_cast<std::size_t>(settings_.width) * settings_.height,
                                      0x80);
    const std::vector<std::uint8_t> uv(
        static_cast<std::size_t>(chromaStride) * ((settings_.height + 1) / 2), 0x80);
    for (int i = 0; i < kWarmUpPictures; ++i) {
      x265_picture in;
      api_->picture_init(param_.get(), &in);
      in.bitDepth = 8;
      in.colorSpace = X265_CSP_I420;
      // x265 only reads the planes.
      in.planes[0] = const_cast<std::uint8_t*>(y.data());
      in.planes[1] = const_cast<std::uint8_t*>(uv.data());
      in.planes[2] = const_cast<std::uint8_t*>(uv.data());
      in.stride[0] = settings_.width;
      in.stride[1] = chromaStride;
      in.stride[2] = chromaStride;
      in.pts = i - kWarmUpPictures;  // before every real picture
      in.forceqp = 51 + 1;           // the cheapest pictures there are
      x265_picture out;
      api_->picture_init(param_.get(), &out);
      x265_nal* nals = nullptr;
      std::uint32_t count = 0;
      if (api_->encoder_encode(encoder_.get(), &nals, &count, &in, &out) < 0) return;
    }
  }
  static constexpr int kWarmUpPictures = 4;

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
  std::vector<std::uint8_t> vps_, sps_, pps_;
  std::int64_t lastKeyMicros_ = -1;
};

}  // namespace

const char* x265PresetFor(std::optional<double> quality) {
  if (!quality || *quality <= 0.9) return "ultrafast";
  if (*quality <= 0.95) return "superfast";
  if (*quality < 1.0) return "veryfast";
  return "faster";
}

X265Threads x265ThreadsFor(int height, unsigned cores) {
  X265Threads threads;
  // The wavefront runs rows of coding units two units apart, so a picture keeps about one worker
  // busy per two rows; more only wait on their neighbours and cost CPU in hand-offs.
  const int rows = (std::max(height, 1) + kMaxCodingUnit - 1) / kMaxCodingUnit;
  threads.poolThreads = std::clamp(rows / 2, 1, static_cast<int>(std::max(1u, cores)));
  threads.wavefront = threads.poolThreads > 1;
  return threads;
}

int HevcSession::encode(const BgraFrame& picture, std::int64_t presentationMicros,
                        bool forceKeyFrame, EncodedFrame& out) {
  YuvFrame planes = makeYuvFrame(picture.width, picture.height);
  convertRowsToYuv(picture.pixels.data(), picture.stride, PixelOrder::bgra, 0, picture.height,
                   planes);
  return encode(planes, presentationMicros, forceKeyFrame, out);
}

std::unique_ptr<HevcSession> createX265Session(const HevcSettings& s, int& status,
                                               const IgnoredSetting& ignored) {
  status = -1;
  const x265_api* api = x265_api_get(s.tenBit ? 10 : 8);
  if (api == nullptr || s.width < 2 || s.height < 2) return nullptr;
  ParamPtr param(api->param_alloc(), ParamFree{api});
  if (!param) return nullptr;
  if (api->param_default_preset(param.get(), x265PresetFor(s.quality), "zerolatency") < 0) {
    return nullptr;
  }
  param->sourceWidth = s.width;
  param->sourceHeight = s.height;
  param->internalCsp = X265_CSP_I420;
  param->logLevel = X265_LOG_ERROR;
  param->bEmitInfoSEI = 0;
  param->bRepeatHeaders = 1;                // every key frame carries its VPS, SPS and PPS
  param->rc.rateControlMode = X265_RC_CQP;  // the quantiser comes with each picture
  param->maxCUSize = kMaxCodingUnit;
  param->minCUSize = kMinCodingUnit;

  auto set = [&](const char* label, const char* name, const std::string& value) {
    const int result = api->param_parse(param.get(), name, value.c_str());
    if (result != 0) ignored(label, format("%d", result));
  };
  const int keyFrameFrames = static_cast<int>(s.keyFrameIntervalSeconds * kKeyFrameCountRate);
  const X265Threads threads =
      s.threads.value_or(x265ThreadsFor(s.height, std::thread::hardware_concurrency()));
  set("real-time mode", "rc-lookahead", "0");
  set("real-time mode", "frame-threads", "1");
  set("real-time mode", "pools", threads.wavefront ? std::to_string(threads.poolThreads) : "none");
  set("real-time mode", "wpp", threads.wavefront ? "1" : "0");
  set("colour primaries", "colorprim", "bt709");
  set("transfer function", "transfer", "iec61966-2-1");
  set("YCbCr matrix", "colormatrix", "bt709");
  set("no B-frames", "bframes", "0");
  set("expected frame rate", "fps",
      format("%d", static_cast<int>(std::lround(std::clamp(s.expectedFrameRate, 1.0, 90.0)))));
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
