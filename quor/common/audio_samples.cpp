/*
 * Converts 16-bit PCM bytes into float samples and feeds them from a shared queue to a per-sample
 * source. The receiving thread appends to AudioSampleQueue under its mutex. StreamingSource
 * refills a whole batch through `locked`, so the count of waiting frames and the drain see the
 * same queue. It then hands out one sample per `next_sample` call from its cursor.
 */
#include "quor/common/audio_samples.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace quor::common {

namespace {
// Lists of unknown length start with a little room and grow.
constexpr std::size_t kMinReserve = 4;
}  // namespace

std::vector<float> pcm16_bytes_to_f32(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Low byte first, then reinterpreted as signed. Example: 00 80 gives -32768, which is -1.0,
    // and FF 7F gives 32767, about 0.99997, so results lie in [-1, 1).
    const auto raw = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    out[i] = static_cast<float>(static_cast<std::int16_t>(raw)) / 32768.0f;
  }
  return out;
}

std::vector<float> drain_audio_samples(std::deque<float>& samples, std::size_t n) {
  const std::size_t taken = std::min(n, samples.size());
  std::vector<float> out;
  // Reserves at least kMinReserve even when nothing is taken.
  out.reserve(std::max(taken, kMinReserve));
  const auto end = samples.begin() + static_cast<std::ptrdiff_t>(taken);
  out.assign(samples.begin(), end);
  samples.erase(samples.begin(), end);
  return out;
}

void AudioSampleQueue::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::size_t AudioSampleQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

StreamingSource::StreamingSource(std::shared_ptr<AudioSampleQueue> queue, std::size_t channels,
                                 std::size_t batch_frames)
    : queue_(std::move(queue)), channels_(channels), batch_frames_(batch_frames) {
  // Keeps `channels_ * batch_frames_` in `refill` from overflowing; with zero channels the product
  // is 0 and needs no check.
  if (channels_ != 0 && batch_frames_ > std::numeric_limits<std::size_t>::max() / channels_)
    throw std::invalid_argument("audio batch too large");
}

void StreamingSource::refill() {
  const std::size_t batch_samples = channels_ * batch_frames_;
  batch_ = queue_->locked([&](std::deque<float>& samples) {
    // Less than a full batch leaves the queue untouched and plays silence; the waiting samples
    // stay for a later refill.
    if (samples.size() / channels_ < batch_frames_) return std::vector<float>(batch_samples, 0.0f);
    std::vector<float> batch = drain_audio_samples(samples, batch_samples);
    // When less than one more batch remains, the drained batch fades linearly. Example: with 4
    // frames the gains are 1, 0.75, 0.5 and 0.25.
    if (samples.size() / channels_ < batch_frames_) {
      for (std::size_t frame = 0; frame < batch_frames_; ++frame) {
        const float gain = 1.0f - static_cast<float>(frame) / static_cast<float>(batch_frames_);
        for (std::size_t c = 0; c < channels_; ++c) batch[frame * channels_ + c] *= gain;
      }
    }
    return batch;
  });
}

float StreamingSource::next_sample() {
  // Returning early here keeps `refill` from dividing by zero channels and the cursor from
  // wrapping modulo an empty batch.
  if (channels_ == 0 || batch_frames_ == 0) return 0.0f;
  // A cursor of 0 marks the start of a batch, so a new batch is pulled each time the previous one
  // has been fully played.
  if (cursor_ == 0) refill();
  const float sample = batch_[cursor_];
  cursor_ = (cursor_ + 1) % batch_.size();
  return sample;
}

float streaming_source_next_sample(StreamingSource& source) {
  return source.next_sample();
}

std::vector<float> collect_source_samples(StreamingSource& source, std::size_t n) {
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(source.next_sample());
  return out;
}

std::vector<float> collect_source_samples(StreamingSource& source, std::size_t n,
                                          std::size_t& remaining) {
  // `count` never exceeds `remaining`, so the subtraction cannot wrap.
  const std::size_t count = std::min(n, remaining);
  remaining -= count;
  return collect_source_samples(source, count);
}

}  // namespace quor::common
