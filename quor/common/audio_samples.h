// Microphone audio a client streams to us, on its way to an output device: 16-bit PCM turned
// into f32 samples, a queue shared by the receiving thread and the output, and the source the
// output pulls one sample at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quor::common {

// Little-endian signed 16-bit samples scaled by 2^-15; a trailing odd byte is ignored.
std::vector<float> pcm16_bytes_to_f32(std::span<const std::uint8_t> bytes);

// Removes the n oldest samples (all of them when fewer are queued) and returns them in order.
// Called with the owning queue's lock held.
std::vector<float> drain_audio_samples(std::deque<float>& samples, std::size_t n);

// Interleaved samples, frame after frame. The receiving thread appends, the source takes.
class AudioSampleQueue {
 public:
  void append(std::span<const float> samples);
  std::size_t size() const;

  // Runs f on the samples with the lock held, so a check and a take see the same queue.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mutex_);
    return f(samples_);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<float> samples_;  // guarded by mutex_
};

// Plays the queue in batches of `batch_frames` frames: silence while the queue holds less than
// a batch, and a batch that fades out when the queue is about to run dry, so a late packet
// costs a gap rather than a click. It never ends. With no channels or an empty batch it only
// gives silence.
class StreamingSource {
 public:
  // Throws std::invalid_argument when a batch would hold more samples than memory can index.
  StreamingSource(std::shared_ptr<AudioSampleQueue> queue, std::size_t channels,
                  std::size_t batch_frames);

  float next_sample();

 private:
  void refill();

  std::shared_ptr<AudioSampleQueue> queue_;
  std::size_t channels_;
  std::size_t batch_frames_;
  std::vector<float> batch_;
  std::size_t cursor_ = 0;
};

float streaming_source_next_sample(StreamingSource& source);

// Up to n samples of the source.
std::vector<float> collect_source_samples(StreamingSource& source, std::size_t n);
// The same, for a source that may give only `remaining` more samples; counts them off.
std::vector<float> collect_source_samples(StreamingSource& source, std::size_t n,
                                          std::size_t& remaining);

}  // namespace quor::common
